#include "network/detail/session_context.h"

#include <memory>

#include "log/kel_log.h"
#include "network/network_layer.h"

namespace kel_upnp {
namespace network_layer {

void* CreateSessionContext(SessionContext const& session) { return new SessionContext(session); }

void ReleaseSessionContext(void* session_context) {
  delete static_cast<SessionContext*>(session_context);
}

namespace {

// Hands the reply to the session a handle names and destroys the handle,
// whatever the session answers; the session lives on while its write is
// outstanding. `function` names the public call in the log.
template <typename Reply>
int ReplyOnSession(const char* function, int line, void* session_context, Reply reply) {
  std::unique_ptr<SessionContext> context(static_cast<SessionContext*>(session_context));
  if (!context || !*context) {
    kel_utils::log::KELPrintLog(function, line, kel_utils::log::NETWORK_LAYER,
                                kel_utils::log::LEVEL_ERROR, "session_context is NULL");
    return 1;
  }
  return reply(**context);
}

}  // namespace

int SendResponsePacket(std::string* data, int const& length, void* session_context) {
  return ReplyOnSession(__func__, __LINE__, session_context, [&](TCPResponseSession& session) {
    return session.RegisterWrite(data, length);
  });
}

int SendBinaryResponsePacket(char* data, int const& length, void* session_context) {
  return ReplyOnSession(__func__, __LINE__, session_context, [&](TCPResponseSession& session) {
    return session.RegisterWrite(data, length);
  });
}

int SendSyncResponsePacket(std::string const& data, int const& length, void* session_context) {
  return ReplyOnSession(__func__, __LINE__, session_context, [&](TCPResponseSession& session) {
    return session.Write(data, length);
  });
}

}  // namespace network_layer
}  // namespace kel_upnp
