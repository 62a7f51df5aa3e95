// The session-context handle: the void* that travels with each incoming TCP
// request from its connection, through the dispatch hub, to the listener, and
// names the connection its one reply goes to.
#ifndef KEL_NETWORK_DETAIL_SESSION_CONTEXT_H
#define KEL_NETWORK_DETAIL_SESSION_CONTEXT_H

#include <string>

#include <boost/shared_ptr.hpp>

namespace kel_upnp {
namespace network_layer {

// An accepted connection waiting for the reply to its one request (the
// incoming TCP session implements it). Exactly one of the three calls is made
// on it, once, on any thread.
class TCPResponseSession {
 public:
  virtual ~TCPResponseSession() {}
  // Asynchronous replies of a heap string (delete) or a malloc'ed buffer
  // (free): on 0 the session owns the data and frees it once written or once
  // it finds its connection closed; on any other result the caller keeps it.
  virtual int RegisterWrite(std::string* data, int const& length) = 0;
  virtual int RegisterWrite(char* data, int const& length) = 0;
  // Blocking reply; the caller keeps the string. 0, or 2004 on a failed write.
  virtual int Write(std::string const& data, int const& length) = 0;
};

// The handle points to one of these on the heap; while it exists it keeps
// the session alive.
typedef boost::shared_ptr<TCPResponseSession> SessionContext;

// Made by the session when its request is complete.
void* CreateSessionContext(SessionContext const& session);

// Destroys a handle without a reply, releasing its hold on the session;
// nothing for null. Only for handles that no send-response call will get.
void ReleaseSessionContext(void* session_context);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
