// The kernel's IPv4 interface queries, shared by the interface scan and the
// hardware address lookup.
#ifndef KEL_NETWORK_DETAIL_KERNEL_IOCTL_H
#define KEL_NETWORK_DETAIL_KERNEL_IOCTL_H

#include <net/if.h>

#include <cstddef>
#include <string>
#include <vector>

#include "utils/kel_uncopyable.h"

namespace kel_upnp {
namespace network_layer {

// An IPv4 datagram socket used only as a handle for ioctl queries; closed on
// destruction.
class QuerySocket : private utils::KELUncopyable {
 public:
  QuerySocket();
  ~QuerySocket() override;
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Lists the kernel's IPv4 address records (one per address, named by label)
// with SIOCGIFCONF into room for at most max_records records. The records are
// laid out with the platform's own sizeof(struct ifreq). False when the ioctl
// fails.
bool ReadInterfaceRecords(int fd, std::size_t max_records, std::vector<struct ifreq>* records);

// The record's name, which the kernel does not promise to terminate.
std::string RecordName(const struct ifreq& record);

// The dotted text of an IPv4 socket address; empty for any other family.
std::string DottedAddress(const struct sockaddr& address);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
