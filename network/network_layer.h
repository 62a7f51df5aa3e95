// The network layer's public face: the listener interfaces through which it
// calls the upper layers, and the free functions the upper layers call.
#ifndef KEL_NETWORK_NETWORK_LAYER_H
#define KEL_NETWORK_NETWORK_LAYER_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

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

}  // namespace network_layer
}  // namespace kel_upnp

#endif
