// The "TransportStatus" subscribers of the FileTransport service: one entry
// per control point address, holding its subscription and the last event
// for that address, which waits there until the address subscribes.
//
// Threads: any. mutex_ guards the list and is never held across a send.
#ifndef KEL_FILETRANSFER_DETAIL_TRANSPORT_EVENTS_H
#define KEL_FILETRANSFER_DETAIL_TRANSPORT_EVENTS_H

#include <list>
#include <mutex>
#include <string>

namespace filesharedevice {
namespace ftd {
namespace detail {

// One control point, found by its IP address.
struct cp_info {
  std::string ip;
  int port = 0;
  std::string sid;
  std::string callback;       // the callback path
  std::string event_message;  // the last event body, or the one waiting for its subscription
};

class TransportEvents {
 public:
  TransportEvents() = default;
  TransportEvents(const TransportEvents&) = delete;
  TransportEvents& operator=(const TransportEvents&) = delete;

  // Stores the event body for the address and sends it to the address's
  // subscription, synchronously when `sync`. 0 when sent; FTD_FAILURE when
  // the address had no entry yet (the body waits there for a subscription),
  // or the sender's code (CONTROL_NO_SUBSCRIBER for an entry that never
  // subscribed).
  int Send(const std::string& ip, const std::string& body, const std::string& event_url,
           bool sync);
  // A new subscription: records it on the address's entry and sends the
  // event waiting there, or `empty_body` when none waits. Does not block.
  // The send's result.
  int DispatchInitialEvent(const std::string& ip, int port, const std::string& sid,
                           const std::string& callback, const std::string& empty_body,
                           const std::string& event_url);
  // A subscription from the address was accepted: the address's entry takes
  // it at once, so that events go to it before its initial event; the event
  // waiting there stays for that initial event.
  void TakeEntry(const std::string& ip, int port, const std::string& sid,
                 const std::string& callback);
  // Forgets every entry.
  void Clear();

 private:
  // Records the subscription on the address's entry (making one when there
  // is none); when `body` is given, it becomes the event waiting there, if
  // any, which leaves the entry.
  void RecordSubscription(const std::string& ip, int port, const std::string& sid,
                              const std::string& callback, std::string* body);
  // Stores `event_message` on the address's entry (making one when there is
  // none); true, with the entry in `out`, when the address had an entry.
  bool UpdateControlPointInfo(const std::string& ip, const std::string& event_message,
                              cp_info& out);

  std::mutex mutex_;  // guards list_
  std::list<cp_info> list_;
};

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
