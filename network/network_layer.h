// The network layer's public face: the listener interfaces through which it
// calls the upper layers, and the free functions the upper layers call.
#ifndef KEL_NETWORK_NETWORK_LAYER_H
#define KEL_NETWORK_NETWORK_LAYER_H

#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "network/ip_info.h"
#include "network/mac_address.h"
#include "network/net_info.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

// What became of an interface; events name the interface only.
enum NicEvent {
  NIC_ADDED = 0,
  NIC_REMOVED = 1,
  NIC_IPCHANGED = 2,
};

// Receives the complete TCP requests whose pattern it registered. It must
// answer each exactly once through one of the send-response calls, passing
// session_context on; it may do so later and from any thread.
class TCPRequestListener {
 public:
  virtual void OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                                    void* session_context) = 0;
  virtual ~TCPRequestListener() {}
};

// Receives the datagrams whose pattern it registered. There is no reply
// channel: an answer, if any, is an outgoing datagram.
class UDPRequestListener {
 public:
  virtual void OnUDPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request) = 0;
  virtual ~UDPRequestListener() {}
};

// Hears interface changes from the interface list, which does not own it.
class NetworkEventListener {
 public:
  virtual void OnNetworkChanged(std::string& interface_name, NicEvent event) = 0;
  virtual ~NetworkEventListener() {}
};

// Receives the reply to an outgoing request, on a reply worker.
class ResponseListener {
 public:
  virtual void OnResponseReceived(boost::shared_ptr<utils::HTTPInfo> response,
                                  int const& session_id) = 0;
  virtual ~ResponseListener() {}
};

// Request listeners. Each registration is a set of pattern strings; a message
// goes to the first registration one of whose patterns matches its head.
// 0 and the new id, or 1 and id -1 (no patterns or no listener).
int RegisterTCPRequestListener(std::vector<std::string> patterns,
                               boost::shared_ptr<TCPRequestListener> listener, int& id);
int RegisterUDPRequestListener(std::vector<std::string> patterns,
                               boost::shared_ptr<UDPRequestListener> listener, int& id);
// 0, or 1 when no registration has that id.
int UnRegisterRequestListener(int const& id);

// Replies to an incoming TCP request. Each consumes a non-null session_context,
// whatever the result. A null one gives 1, and the data stays the caller's.
// Asynchronous: on 0 the layer owns the heap string (delete) or the malloc'ed
// buffer (free); on any other result the caller still does. At most `length`
// bytes are sent.
int SendResponsePacket(std::string* data, int const& length, void* session_context);
int SendBinaryResponsePacket(char* data, int const& length, void* session_context);
// Blocking: the caller keeps the string; 0, or 2004 when the write failed.
int SendSyncResponsePacket(std::string const& data, int const& length, void* session_context);

// Interface-change listeners. The layer does not own the listener; it hears
// NIC_ADDED, NIC_REMOVED and NIC_IPCHANGED, in the order they happened, on the
// interface list's notification threads. 0 and the listener's id; 2007 for a
// null listener; 1 without the interface list.
int RegisterNetworkEventListener(NetworkEventListener* listener, int& id);
// After it returns the listener is never called again.
void UnRegisterEventListener(int const& id);

// Servers. Configuration may come before any interface is known: the port is
// then remembered and its server starts on each interface as it comes.
// 0; 1 without the interface list; 2006 when a TCP server failed to start.
int ConfigureTCPServer(int const& port, bool const& enable);
int ConfigureUDPServer(int const& port, bool const& enable);
// The SSDP group 239.255.255.250.
int ConfigureUPnPMulticastServer(int const& port, bool const& enable);
int ConfigureMulticastServer(std::string const& group, int const& port, bool const& enable);
// Starts or stops every UDP and multicast server.
int ConfigureMulticastSupport(bool enable);
// Appends a copy of every TCP server's endpoint (address, bound port, ...).
// 0, or 1 when no TCP server runs.
int GetConfiguredTcpPorts(std::list<boost::shared_ptr<IpInfo>>& out);

// Network interfaces. The once-a-second monitor runs only between these two;
// 0, or 1 without the interface list.
int InitializeNetworkMonitor();
int TerminateNetworkMonitor();
// Every interface that is up; the ones also selected.
void GetNetworkInterfaces(std::vector<NetInfo>* out);
void GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out);
// 0 and the interface, or 1.
int GetNetworkInterface(std::string const& name, NetInfo& out);
int GetNetworkInterfaceByIP(std::string const& ip, NetInfo& out);
// Selects or unselects the interface; false only without the interface list.
bool ConfigureNetworkInterface(std::string& name, bool const& select);
// When on, the monitor selects every interface it finds.
bool ConfigureOnAllNetworkInterfaces(bool const& on);
// The application's reports of an interface that is up, or gone. 0; 1 for an
// empty argument or without the interface list.
int NotifyNICAdded(std::string const& name, std::string const& ip, std::string const& netmask);
int NotifyNICRemoved(std::string const& name);

// Life cycle, called from one thread in this order: initialise (creates the
// dispatch hub, the server manager, the client manager and the interface
// list), start (the hub's workers, then the server threads, then the client
// threads), stop (the other way round), terminate (destroys them: interface
// list, client manager, server manager, hub). After terminate every call is
// refused as if the singleton were missing, until the next initialise; the
// layer waits for calls still in flight before it destroys anything.
// 0, or 1 when a singleton cannot be had; stop and terminate always give 0.
int InitializeNetworkLayer();
int StartNetworkLayer();
int StopNetworkLayer();
int TerminateNetworkLayer();

// Outgoing messages. The int after the data is accepted and not used.
// Asynchronous HTTP request (`data` is the whole request text) to ip:port,
// ip being an address or a host name looked up on the calling thread;
// session_id is set first, whatever the result. On 0 the reply, if any,
// reaches listener (which may be empty) on a reply worker; an exchange that
// fails, ends at its deadline or is cancelled reaches it not at all, one
// whose connection fails after it was made as an HTTP 500 reply.
int SendTCPHTTPPacket(std::string const& ip, int const& port, std::string const& data,
                      int const& unused, boost::shared_ptr<ResponseListener> listener,
                      int& session_id);
// 0 when the request was still live; 1 otherwise.
int CancelTCPHTTPPacket(int const& session_id);
// Blocking HTTP request on the calling thread, under its guard; reading stops
// once the reply in `response` is complete. 0, 2000 (no connection), 2001,
// 2004 (write or read failed, also at the guard), 2009 (the reply does not
// parse or is too long). Never from the timer thread: the guard is a timer.
int SendSyncTCPPacket(std::string const& ip, int const& port, std::string const& data,
                      int const& unused, boost::shared_ptr<utils::HTTPInfo>& response);
// One datagram to a dotted IPv4 address, from a port the system picks.
int SendUDPPacket(std::string const& ip, int const& port, std::string const& data,
                  int const& unused);
// One datagram to group:1900 from interface_ip, or from every active selected
// interface for "0.0.0.0", each from its interface's unicast UDP server port.
// 1 when multicast is switched off or there is no interface.
int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                        std::string const& data, int const& unused);

// One target of IsReachable, keyed by UDN; `valid` is written by the probe.
struct valid_address_info {
  std::string ip_address;  // IPv4 address or host name
  int port;
  bool valid;
};
// Probes every target with a TCP connect, waiting `timeout` seconds on the
// caller's condition with its lock (held on entry); whoever sets `stop`
// notifies condition. 0 with the flags set, 1 when stopped.
int IsReachable(std::map<std::string, boost::shared_ptr<valid_address_info>>& targets,
                int timeout, boost::unique_lock<boost::mutex>& lock,
                boost::condition_variable& condition, bool& stop);

// Addresses. True for "127.0.0.1" and the address of any available interface.
bool IsLocalMachine(std::string const& ip);
// Whether the two addresses lie in one subnet under mask; with an empty mask
// each available interface's mask is tried, and mask keeps the one that
// matched (or the last one tried).
bool IsSameSubnet(std::string const& ip1, std::string const& ip2, std::string& mask);
// The address of the first active selected interface on remote_ip's subnet.
// 0, 2008 when there is none (local_ip unchanged), 1 without the interface
// list.
int GetOutgoingIPaddress(std::string const& remote_ip, std::string& local_ip);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
