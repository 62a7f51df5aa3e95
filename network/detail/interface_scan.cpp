#include "network/detail/interface_scan.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "log/kel_log.h"
#include "network/detail/kernel_ioctl.h"
#include "network/net_constants.h"

namespace kel_upnp {
namespace network_layer {

namespace {

bool IsUpAndRunning(int fd, const struct ifreq& record) {
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, record.ifr_name, sizeof request.ifr_name);
  if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) return false;
  const int wanted = IFF_UP | IFF_RUNNING;
  return (request.ifr_flags & wanted) == wanted;
}

// The record still carries its address, so the kernel answers for that very
// address rather than for the first one of the same label.
std::string Netmask(int fd, const struct ifreq& record) {
  struct ifreq request = record;
  if (ioctl(fd, SIOCGIFNETMASK, &request) < 0) return std::string();
  return DottedAddress(request.ifr_netmask);
}

}  // namespace

int ScanKernelInterfaces(std::vector<NetInfo>* out, std::size_t max_records) {
  QuerySocket query;
  if (!query.IsOpen()) return 0;

  std::vector<struct ifreq> records;
  if (!ReadInterfaceRecords(query.fd(), max_records, &records)) {
    KEL_LOG(kel_utils::log::NETWORK_LAYER, kel_utils::log::LEVEL_ERROR, "SIOCGIFCONF Failed ");
    return 0;
  }

  for (const struct ifreq& record : records) {
    if (!IsUpAndRunning(query.fd(), record)) continue;
    std::string address = DottedAddress(record.ifr_addr);
    if (address.empty() || address.compare(0, 7, "127.0.0") == 0) continue;
    std::string netmask = Netmask(query.fd(), record);
    if (netmask.empty()) continue;
    out->push_back(NetInfo{RecordName(record), address, netmask});
  }

  if (out->empty()) out->push_back(NetInfo{"localhost", LOOPBACK_ADDRESS, ""});
  return 1;
}

}  // namespace network_layer
}  // namespace kel_upnp
