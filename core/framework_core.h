// The framework core: the free functions that start and stop the whole stack
// in order (the network layer, the log settings, the Timer service, the UPnP
// roles), forward the interface events the application reports, and hand out
// the list of usable interfaces.
//
// The life-cycle functions are called from the application's control thread,
// one at a time; the state they keep has no lock. The interface forwarding
// may be called from any thread, since it keeps no state of its own.
//
// Start-up: InitFrameworkCore, ConfigureServers, StartFrameworkCore,
// InitializeUPnP. Shut-down: TerminateUPnP, StopFrameworkCore,
// TerminateFrameworkCore. Results are FrameworkCoreError values or the
// network layer's codes passed through.
#ifndef KEL_CORE_FRAMEWORK_CORE_H
#define KEL_CORE_FRAMEWORK_CORE_H

#include <string>

#include "core/framework_core_error.h"

namespace kel_upnp {
namespace framework_core {

// The UPnP role InitializeUPnP brings up. -1, 0 and 1 are refused; any other
// value is accepted and initialises nothing.
enum eInitType : int {
  INIT_CD_DISCOVERY = 2,              // device discovery only
  INIT_CD_DISCOVERY_AND_CONTROL = 4,  // discovery, then control and eventing
};

// One usable interface, as GetAvailableNetworkInterfaces hands it out. Node
// and strings are malloc'ed; FreeInterfaceList releases a whole list.
struct NetworkInfo {
  char* name;  // null when the copy could not be allocated
  char* ip;    // dotted IPv4; null when the copy could not be allocated
  NetworkInfo* next;
};

// Creates the network layer, sets the log mask and level (everything, level
// 1) and the tag, starts the Timer service and the network layer's threads.
// 0; 100 once initialised; the network layer's result when it could not be
// created (the core then stays uninitialised, and a later call tries again).
int InitFrameworkCore(std::string tag);

// Configures the servers, each only if the one before it succeeded: TCP on
// tcp_port, the SSDP group on upnp_port, with `multicast` also the second
// group on upnp_port, and unicast UDP on udp_port. A port of 0 leaves its
// server out. A TCP or UDP server whose port is taken moves up to the next
// free one. 0; 101 before InitFrameworkCore; else the first failing server's
// network-layer result, with the later ones left out.
int ConfigureServers(int tcp_port, int upnp_port, int udp_port, bool multicast);

// 0, or 101 before InitFrameworkCore.
int StartFrameworkCore();
// 0, or 101 when not started.
int StopFrameworkCore();

// Initialises the role's components (INIT_CD_DISCOVERY_AND_CONTROL:
// discovery registers its search and interface listeners, control its
// handlers). 0; 101 before InitFrameworkCore; 100 while a role is
// initialised; 1 for -1, 0 and 1. Failures of the components below are
// logged, not returned.
int InitializeUPnP(eInitType type);
// Terminates the initialised role's components (discovery first, which says
// byebye for its devices); always 0.
int TerminateUPnP();

// Terminates the UPnP role, stops the network layer, stops the Timer service
// and destroys the network layer. Its result, or 101 before
// InitFrameworkCore.
int TerminateFrameworkCore();

// The network layer's once-a-second interface monitor, which nothing in the
// library starts. Start: 101 before InitFrameworkCore, else the network
// layer's result; stop: the network layer's result.
int StartNetworkMonitor();
int StopNetworkMonitor();

// The application's reports of an interface that is up, or gone: the
// network layer's result, in any state.
int NotifyNICAdded(const std::string& name, const std::string& ip, const std::string& netmask);
int NotifyNICRemoved(const std::string& name);

// Switches every UDP and multicast server: the network layer's result, or
// 101 when not started.
int ConfigureMulticastSupport(bool enable);
// Selects the interface (ignored when null); always 0.
int ConfigureApplicationOnInterface(const char* interface_name);
// Selects every interface the network layer knows and turns on the mode in
// which the monitor selects every interface it finds; always 0.
int ConfigureApplicationOnAllInterfaces();

// Hands out the interfaces that are up and selected, in the network layer's
// order. *out must be null on entry. 0 with the list at *out; 1 for a null
// out, a list already at *out (left untouched), no such interface or a node
// that cannot be allocated (*out then null).
int GetAvailableNetworkInterfaces(NetworkInfo** out);
// Frees every node with its strings; null is ignored.
void FreeInterfaceList(NetworkInfo* list);

// Placeholders kept for the application's interface: they only log, and
// neither store nor hand out a user agent.
void SetDefaultUserAgent(const std::string& user_agent);
void GetDefaultUserAgent(std::string& user_agent);
// Changes nothing: 0 while a control-point role (3, 5 or 6) is initialised,
// else 101.
int ConfigureAutoRescanFeature(bool enable);

}  // namespace framework_core
}  // namespace kel_upnp

#endif
