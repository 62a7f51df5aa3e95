/*
 * Forwards the service's reports to whichever listener is attached at that moment and drops them
 * while there is none. Attach and Detach swap one shared pointer under mutex_, and the report
 * methods take their own copy of it through Current. A report that took its copy before a swap
 * still reaches the previous listener.
 */
#include "filetransfer/detail/listener_gate.h"

#include <utility>

namespace filesharedevice {
namespace ftd {
namespace detail {

void ListenerGate::Attach(boost::shared_ptr<RequestListener> listener) {
  boost::shared_ptr<RequestListener> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out, not overwritten: dropping the last reference here would run the listener's
    // destructor under mutex_, and a destructor that called back into the gate would deadlock.
    previous = std::move(listener_);
    listener_ = std::move(listener);
  }
  // The old listener, if no report holds it any more, goes here, unlocked.
}

void ListenerGate::Detach() { Attach(boost::shared_ptr<RequestListener>()); }

bool ListenerGate::Attached() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(listener_);
}

// Returned by value, so the caller's copy keeps the listener alive after the lock is gone.
boost::shared_ptr<RequestListener> ListenerGate::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_;
}

// Without a listener, accept keeps the caller's value; CreateSession starts it at false, so the
// session is refused.
void ListenerGate::OnCreatSessionRequest(const std::string& session_id, const int& total_count,
                                         const std::int64_t& total_bytes, bool& accept) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnCreatSessionRequest(session_id, total_count, total_bytes, accept);
  }
}

void ListenerGate::OnSessionCancelRequest(const SessionInfo& session) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnSessionCancelRequest(session);
  }
}

void ListenerGate::OnSessionCloseRequest(const SessionInfo& session) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnSessionCloseRequest(session);
  }
}

void ListenerGate::OnTransferItemRequest(const SessionInfo& session, const ItemList& items) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnTransferItemRequest(session, items);
  }
}

void ListenerGate::OnTransferItemProgress(const SessionInfo& session, const ItemList& items) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnTransferItemProgress(session, items);
  }
}

void ListenerGate::OnTransferItemFinish(const SessionInfo& session, const ItemList& items) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnTransferItemFinish(session, items);
  }
}

void ListenerGate::OnTransferItemError(const SessionInfo& session, int reason,
                                       const ItemList& items) {
  if (boost::shared_ptr<RequestListener> listener = Current()) {
    listener->OnTransferItemError(session, reason, items);
  }
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
