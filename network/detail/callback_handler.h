// The dispatch hub: every incoming HTTP-format message (TCP request, datagram)
// and every reply to an outgoing request passes through it on its way to the
// upper layer's listener, on worker threads of its own.
#ifndef KEL_NETWORK_DETAIL_CALLBACK_HANDLER_H
#define KEL_NETWORK_DETAIL_CALLBACK_HANDLER_H

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace network_layer {

struct TCPPatternCallbackPair {
  int id;
  std::vector<std::string> patterns;
  boost::shared_ptr<TCPRequestListener> listener;
};

struct UDPPatternCallbackPair {
  int id;
  std::vector<std::string> patterns;
  boost::shared_ptr<UDPRequestListener> listener;
};

// A queued TCP request and the handle of the connection its reply goes to.
struct stIncomingContext {
  boost::shared_ptr<utils::HTTPInfo> request;
  void* session_context;
};

// A pending reply of an outgoing request; the response is empty until it
// arrives, the listener may be empty.
struct stOutgoingContext {
  int session_id;
  boost::shared_ptr<utils::HTTPInfo> response;
  boost::shared_ptr<ResponseListener> listener;
};

// Datagrams queued for the UDP workers beyond this are dropped: any host can
// send to the SSDP ports.
constexpr std::size_t kMaxQueuedDatagrams = 512;
// Drops of datagrams are logged at most this often.
constexpr std::chrono::milliseconds kDatagramDropLogInterval(1000);

class CallBackHandler {
 public:
  static CallBackHandler* GetInstance();
  static void DestroyInstance();

  CallBackHandler(const CallBackHandler&) = delete;
  CallBackHandler& operator=(const CallBackHandler&) = delete;

  // 2 TCP, 2 UDP and 5 reply workers. Throws when a thread cannot be made.
  void StartCallbackThreads();
  // Stops the io_services (TCP, UDP, replies), joins the workers and then
  // releases every entry still queued, so that no request outlives the
  // servers: a queued handle is destroyed without a reply.
  void StopCallbackThreads();

  int RegisterTCPPattern(std::vector<std::string> patterns,
                         boost::shared_ptr<TCPRequestListener> listener, int& id);
  int RegisterUDPPattern(std::vector<std::string> patterns,
                         boost::shared_ptr<UDPRequestListener> listener, int& id);
  int UnRegisterPattern(int const& id);

  // Queue a complete request (with its session-context handle) or a datagram
  // for the workers. Always 0.
  int InvokeTCPRequestHandler(boost::shared_ptr<utils::HTTPInfo>& request, void* session_context);
  int InvokeUDPRequestHandler(boost::shared_ptr<utils::HTTPInfo>& request);

  int RegisterResponseListener(int const& session_id, boost::shared_ptr<ResponseListener> listener);
  void UnRegisterResponseListener(int const& session_id);
  int InvokeResponseHandler(int const& session_id, boost::shared_ptr<utils::HTTPInfo>& response);

  // Bounds of the UDP queue, lowered or stretched by tests.
  void SetMaxQueuedDatagrams(std::size_t limit);
  void SetDatagramDropLogInterval(std::chrono::milliseconds interval);
  // Requests waiting for a TCP worker, for tests that hold the workers back.
  std::size_t QueuedTCPRequests();

 private:
  CallBackHandler();
  ~CallBackHandler();

  // Worker bodies, one run per queued entry.
  void InvokeUpperLayerTCPRequestListener();
  void InvokeUpperLayerUDPRequestListener();
  void InvokeUpperLayerResponseHandler(int session_id);

  int NextId();
  // Refuses no patterns or no listener (1, id -1); else appends with a new id.
  template <typename Registration>
  int AddRegistration(std::vector<std::string>& patterns, decltype(Registration::listener)& listener,
                      int& id, boost::mutex& mutex, std::vector<Registration>& registrations);
  void AddWorkers(boost::asio::io_service& io, int count);
  static void RunWorker(boost::asio::io_service* io);
  void ReleaseQueuedEntries();

  std::vector<TCPPatternCallbackPair> tcp_registrations_;
  std::list<stIncomingContext> tcp_queue_;
  std::vector<UDPPatternCallbackPair> udp_registrations_;
  std::list<boost::shared_ptr<utils::HTTPInfo>> udp_queue_;
  std::list<stOutgoingContext> pending_responses_;

  boost::mutex id_mutex_;        // last_id_
  boost::mutex tcp_mutex_;       // tcp_registrations_, tcp_queue_
  boost::mutex udp_mutex_;       // udp_registrations_, udp_queue_ and its bounds
  boost::mutex response_mutex_;  // pending_responses_

  int last_id_;

  boost::asio::io_service tcp_io_service_;
  boost::asio::io_service udp_io_service_;
  boost::asio::io_service response_io_service_;
  boost::asio::io_service::work tcp_work_;
  boost::asio::io_service::work udp_work_;
  boost::asio::io_service::work response_work_;
  boost::thread_group workers_;

  std::size_t max_queued_datagrams_;
  std::chrono::milliseconds drop_log_interval_;
  unsigned datagrams_dropped_;  // since the last drop line
  bool drop_logged_;
  std::chrono::steady_clock::time_point last_drop_log_;

  static utils::InstanceSlot<CallBackHandler> instance_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
