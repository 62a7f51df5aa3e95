// One scan of the kernel's IPv4 interfaces.
#ifndef KEL_NETWORK_DETAIL_INTERFACE_SCAN_H
#define KEL_NETWORK_DETAIL_INTERFACE_SCAN_H

#include <cstddef>
#include <vector>

#include "network/net_info.h"

namespace kel_upnp {
namespace network_layer {

// Room of the SIOCGIFCONF request: records beyond it are not seen.
constexpr std::size_t kScanMaxInterfaceRecords = 32;

// Appends one entry per IPv4 address of every interface that is up and
// running, in kernel order, skipping loopback addresses and records whose flags
// or netmask cannot be read. When out is still empty afterwards it receives
// {"localhost", "127.0.0.1", ""}. 1 on success, 0 when the kernel cannot be
// asked.
int ScanKernelInterfaces(std::vector<NetInfo>* out,
                         std::size_t max_records = kScanMaxInterfaceRecords);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
