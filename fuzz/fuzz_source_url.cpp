// An item's source URL comes from the sender's item descriptor and becomes the
// host the download connects to and the target of its request line. Whatever
// the input, an accepted URL gives a host without ':' and a path that starts
// with '/', and neither holds a control byte or a space.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filetransfer/ftd_streaming_client.h"
#include "fuzz_support.h"

using filesharedevice::ftd::FTDStreamingClient;
using kel_fuzz::Check;

namespace {

bool Clean(const std::string& text) {
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string host = "unset";
  std::string path = "unset";
  int port = -12345;
  if (!FTDStreamingClient::ParseServerURL(url, host, port, path)) {
    Check(host == "unset" && path == "unset");
    return 0;
  }
  Check(url.find("://") != std::string::npos);
  Check(host.find(':') == std::string::npos);
  Check(!path.empty() && path[0] == '/');
  Check(Clean(host) && Clean(path));
  // The URL ends with the path, or with the port when it has none.
  Check(path == "/" ? true : url.compare(url.size() - path.size(), path.size(), path) == 0);
  return 0;
}
