// The results of the network layer beyond 0 (success) and 1 (generic failure:
// a component missing, a null handle or an empty argument). The layer's
// functions return them as int.
#ifndef KEL_NETWORK_RESULT_CODES_H
#define KEL_NETWORK_RESULT_CODES_H

namespace kel_upnp {
namespace network_layer {

// 2002 and 2003 are not used.
enum NetworkResult : int {
  // An outgoing exchange failed: no address, no connection, or a socket,
  // option, bind or send failure.
  NET_EXCHANGE_FAILED = 2000,
  // An outgoing session could not be allocated.
  NET_NO_SESSION = 2001,
  // A socket operation failed: a blocking write or read, a socket open or
  // close, an address or interface query.
  NET_SOCKET_FAILED = 2004,
  // A TCP server found no port or could not listen; a multicast server could
  // not reuse its address or join its group.
  NET_SOCKET_SETUP_FAILED = 2005,
  // A server did not start: its address, port, bind or group failed.
  NET_START_FAILED = 2006,
  // A null listener was registered.
  NET_NULL_LISTENER = 2007,
  // No interface has that address or the remote's subnet.
  NET_NO_MATCHING_INTERFACE = 2008,
  // The reply to a blocking request does not parse.
  NET_REPLY_UNPARSABLE = 2009,
  // The address is in no interface's ARP cache.
  NET_NOT_IN_ARP_CACHE = 2010,
  // An empty address was given.
  NET_EMPTY_ADDRESS = 2011,
};

// The enumerator's name without its prefix ("SOCKET_FAILED"), for log lines;
// "OK" for 0, "FAILED" for 1, "" for any other value.
const char* NetworkResultName(int code);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
