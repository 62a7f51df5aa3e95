// Stands between the FileTransport service, which keeps a plain pointer to
// its listener, and the flat API's listener, which StopFtd drops while a
// report may still be running on a service thread. Each report copies the
// shared pointer under a small lock and calls through the copy with no lock
// held: a report already running finishes on a live object, and none starts
// once Detach has returned. Nothing here waits for a report, so Detach may
// be called from inside one.
#ifndef KEL_FILETRANSFER_DETAIL_LISTENER_GATE_H
#define KEL_FILETRANSFER_DETAIL_LISTENER_GATE_H

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {
namespace detail {

class ListenerGate : public RequestListener {
 public:
  void Attach(boost::shared_ptr<RequestListener> listener);
  void Detach();
  bool Attached();

  void OnCreatSessionRequest(const std::string& session_id, const int& total_count,
                             const std::int64_t& total_bytes, bool& accept) override;
  void OnSessionCancelRequest(const SessionInfo& session) override;
  void OnSessionCloseRequest(const SessionInfo& session) override;
  void OnTransferItemRequest(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemProgress(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemFinish(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemError(const SessionInfo& session, int reason,
                           const ItemList& items) override;

 private:
  boost::shared_ptr<RequestListener> Current();

  std::mutex mutex_;  // guards listener_
  boost::shared_ptr<RequestListener> listener_;
};

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
