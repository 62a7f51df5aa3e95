#include "network/mac_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <boost/format.hpp>
#include <cstring>
#include <vector>

#include "log/kel_log.h"
#include "network/detail/kernel_ioctl.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

namespace {

constexpr std::size_t kHardwareAddressLength = 6;

// The kernel also answers for an entry still being resolved or given up on,
// with a hardware address of zeros or a stale one; only a complete entry
// names the neighbour.
bool GetMacAddressFromArpCache(int fd, const struct in_addr& address, const struct ifreq& record,
                               unsigned char (&hardware)[kHardwareAddressLength]) {
  struct arpreq request;
  std::memset(&request, 0, sizeof request);
  struct sockaddr_in protocol;
  std::memset(&protocol, 0, sizeof protocol);
  protocol.sin_family = AF_INET;
  protocol.sin_addr = address;
  // arp_pa is a generic sockaddr, so the IPv4 form is built apart and copied in.
  std::memcpy(&request.arp_pa, &protocol, sizeof protocol);
  static_assert(sizeof request.arp_dev >= sizeof record.ifr_name, "device name fits");
  std::memcpy(request.arp_dev, record.ifr_name, sizeof record.ifr_name);
  // A name that fills its whole field carries no terminator, so the last byte is forced to zero.
  request.arp_dev[sizeof request.arp_dev - 1] = '\0';

  if (ioctl(fd, SIOCGARP, &request) < 0) return false;
  if ((request.arp_flags & ATF_COM) == 0) return false;
  std::memcpy(hardware, request.arp_ha.sa_data, kHardwareAddressLength);
  KEL_LOG(kel_utils::log::NETWORK_LAYER, kel_utils::log::LEVEL_VERBOSE,
          "[GetMacAddressFromArpCache] Mac address found ");
  return true;
}

}  // namespace

int GetMacAddress(std::string const& ip, std::string& mac) {
  using kel_utils::log::LEVEL_ERROR;
  using kel_utils::log::NETWORK_LAYER;
  if (ip.empty()) return NET_EMPTY_ADDRESS;

  QuerySocket query;
  if (!query.IsOpen()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "socket creation failed");
    return NET_SOCKET_FAILED;
  }
  struct in_addr address;
  // inet_aton takes short forms too: "10.1" is looked up as 10.0.0.1.
  if (inet_aton(ip.c_str(), &address) == 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "inet_aton is failed");
    return NET_SOCKET_FAILED;
  }
  std::vector<struct ifreq> records;
  if (!ReadInterfaceRecords(query.fd(), kMacLookupMaxInterfaceRecords, &records)) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ioctl failed for SIOCGIFCONF ");
    return NET_SOCKET_FAILED;
  }

  unsigned char hardware[kHardwareAddressLength] = {};
  for (const struct ifreq& record : records) {
    // A miss is normal here, as the neighbour may be behind another interface.
    if (!GetMacAddressFromArpCache(query.fd(), address, record, hardware)) continue;
    boost::format text("%|02X|-%|02X|-%|02X|-%|02X|-%|02X|-%|02X|");
    // Without the cast boost::format would print the byte as a character; as a number, 10 becomes
    // "0A".
    for (unsigned char byte : hardware) text % static_cast<unsigned>(byte);
    mac = text.str();
    return 0;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ioctl failed for SIOCGARP!");
  return NET_NOT_IN_ARP_CACHE;
}

}  // namespace network_layer
}  // namespace kel_upnp
