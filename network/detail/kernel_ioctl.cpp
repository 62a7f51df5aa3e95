#include "network/detail/kernel_ioctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kel_upnp {
namespace network_layer {

QuerySocket::QuerySocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

QuerySocket::~QuerySocket() {
  if (fd_ >= 0) close(fd_);
}

bool ReadInterfaceRecords(int fd, std::size_t max_records, std::vector<struct ifreq>* records) {
  records->assign(max_records, ifreq());
  struct ifconf conf;
  std::memset(&conf, 0, sizeof conf);
  conf.ifc_len = static_cast<int>(records->size() * sizeof(struct ifreq));
  conf.ifc_req = records->data();
  if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    records->clear();
    return false;
  }
  // The kernel writes only whole records and says how many bytes it used.
  std::size_t used = conf.ifc_len > 0 ? static_cast<std::size_t>(conf.ifc_len) : 0;
  records->resize(std::min(used / sizeof(struct ifreq), max_records));
  return true;
}

std::string RecordName(const struct ifreq& record) {
  return std::string(record.ifr_name, strnlen(record.ifr_name, sizeof record.ifr_name));
}

std::string DottedAddress(const struct sockaddr& address) {
  if (address.sa_family != AF_INET) return std::string();
  struct sockaddr_in in;
  std::memcpy(&in, &address, sizeof in);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace network_layer
}  // namespace kel_upnp
