// Feeds any datagram, parsed as the network layer parses it, to the search
// responder with one started device registered, and traps on a result the
// responder does not document. No network layer runs, so nothing is sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include "discovery/device_info_list.h"
#include "discovery/discovery_request_listener.h"
#include "fuzz_support.h"
#include "utils/http_parser.h"

namespace cdd = kel_upnp::cd_discovery;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  auto device = boost::make_shared<cdd::DeviceInfo>();
  device->udn = "uuid:00000000-0000-4000-8000-000000000000";
  device->description_url = "ftd/";
  device->device_type = "urn:orlavin-com:device:FileTransferServer:1";
  device->service_types = {"urn:orlavin-com:service:FileTransport:1"};
  device->scpd_urls = {"FileTransport/scpd.xml"};
  boost::unique_lock<cdd::DeviceInfoList> lock(*cdd::DeviceInfoList::GetInstance());
  lock.mutex()->Add(device);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65507) return 0;  // one datagram
  std::string packet(reinterpret_cast<const char*>(data), size);
  auto request = boost::make_shared<HTTPInfo>();
  HTTPParser::Parse(&packet[0], static_cast<unsigned>(packet.size()), request);
  if (request->GetState() != kel_upnp::utils::MESSAGE_COMPLETE) return 0;
  request->SetClientIpAddress("10.1.0.2");
  request->SetMyIpAddress("10.1.0.1");
  request->SetClientPort(1900);
  const int result = cdd::DiscoveryRequestListener::SendMsearchResponse(request);
  kel_fuzz::Check(result == 0 || result == 1 || result == 6001);
  return 0;
}
