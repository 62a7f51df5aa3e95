// The hardware address of a neighbour, read from the kernel's ARP cache.
#ifndef KEL_NETWORK_MAC_ADDRESS_H
#define KEL_NETWORK_MAC_ADDRESS_H

#include <cstddef>
#include <string>

namespace kel_upnp {
namespace network_layer {

// Interfaces whose ARP cache is asked, in kernel order.
constexpr std::size_t kMacLookupMaxInterfaceRecords = 10;

// Stores the hardware address of the neighbour ip as "AA-BB-CC-DD-EE-FF" in
// mac. 0 when found; 2011 for an empty ip; 2004 when the socket, the address
// or the interface list fails; 2010 when no interface has a complete entry.
// mac is left unchanged unless 0 is returned.
int GetMacAddress(std::string const& ip, std::string& mac);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
