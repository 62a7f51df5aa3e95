// The service object reads the FileTransport entry of a device description.
// Whatever the text, the read ends, gives the same entry every time, and an
// entry it keeps has a type naming ":FileTransport:" (in any letter case);
// without such a type it keeps no URLs either.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/algorithm/string/find.hpp>

#include "filetransfer/ftd_service_impl.h"
#include "fuzz_support.h"

using filesharedevice::ftd::FTDServiceImpl;
using kel_fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FTDServiceImpl* service = FTDServiceImpl::GetInstance();
  const bool parsed = service->ParseDeviceDescription(text);
  const std::string type = service->service_type();
  const std::string control = service->control_url();
  const std::string event = service->event_url();
  if (type.empty()) {
    Check(control.empty() && event.empty());
  } else {
    Check(parsed);
    Check(!boost::algorithm::ifind_first(type, ":FileTransport:").empty());
  }
  Check(service->ParseDeviceDescription(text) == parsed);
  Check(service->service_type() == type && service->control_url() == control &&
        service->event_url() == event);
  return 0;
}
