// One blocking HTTP/1.x client connection of the streaming engine: one
// request, one response, each step driven by the caller's thread and answered
// with a StreamingErrorCode instead of a callback.
//
// What it promises:
// - Only the resolution and the TCP connect run on a pool thread; Connect
//   waits for them at most the connect wait. A connect that has not finished
//   by then is abandoned (resolver cancelled, socket closed), so a connect
//   reported failed never turns the session usable later, and no pool thread
//   stays blocked on it.
// - Reads and writes block the caller's thread without a time limit; a stop
//   from another thread (CloseConnection) wakes them, and they give 2004.
//   The socket is closed once no call is inside it.
// - Each read gives at most kSyncReadBufferSize bytes of the response; head
//   records and body buffers are malloc allocations the caller frees. The
//   response head is bounded by the head limit; a longer one gives 2009.
// - A parse or allocation failure in a read ends the session (the manager
//   forgets it); a socket failure leaves it to the caller's stop.
// One caller thread at a time drives a session; CloseConnection may come from
// any thread.
#ifndef KEL_STREAMING_OUTGOING_SYNC_SESSION_H
#define KEL_STREAMING_OUTGOING_SYNC_SESSION_H

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "streaming/outgoing_session.h"
#include "streaming/streaming_records.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace streaming {

class StreamingManager;

// Each read takes at most this many bytes from the socket.
constexpr std::uint32_t kSyncReadBufferSize = 8192;
// How long Connect waits for the resolution and the connect.
constexpr std::chrono::milliseconds kSyncConnectWait{5000};

// The bounds a blocking session works under; tests lower them.
struct SyncClientLimits {
  std::chrono::milliseconds connectWait = kSyncConnectWait;
  std::uint64_t maxHeadLength = kMaxResponseHeadLength;
};

class OutgoingSyncSession : public boost::enable_shared_from_this<OutgoingSyncSession> {
 public:
  OutgoingSyncSession(boost::asio::io_context& io, StreamingManager* manager,
                      const SyncClientLimits& limits);
  ~OutgoingSyncSession();
  OutgoingSyncSession(const OutgoingSyncSession&) = delete;
  OutgoingSyncSession& operator=(const OutgoingSyncSession&) = delete;

  // Set before the session is visible to other threads.
  void SetSessionId(const int& id) { session_id_ = id; }
  int GetSessionId() const { return session_id_; }
  void SetClientHandlerId(const int& id);

  // Resolves and connects to the first address: 0, 1006 (no address, refused,
  // not done within the connect wait, stopped, or a second call after a
  // failed one) or 1009 (port out of range).
  int Connect(const std::string& host, const int& port);
  // Writes the request head once connected (nothing before, and nothing of
  // it is kept): 0, 1 when it cannot be built or a head was already taken
  // (written, or its write failed), 2004 when the write fails.
  int Write(const ReqHeaderInfo* header);
  // Writes one body piece, chunk-framed when the head named chunked; the
  // bytes stay the caller's. 0, 1012 (framing buffer; ends the session) or
  // 2004.
  int Write(void* data, const std::uint32_t& length, const bool& last);
  // Reads until a response head is complete and gives it with the body bytes
  // that came with it; an interim 100 comes with no body and complete true,
  // and the next call reads the final head. A body framed by neither
  // Content-Length nor chunked runs to the end of the stream. 0, 1012, 2004
  // or 2009.
  int ReadHeader(ResHeaderInfo** header, void** body, std::uint32_t& length, bool& complete);
  // Reads once and gives the body bytes in it (NULL and 0 when it held only
  // framing); the end of a body that runs to the end of the stream gives
  // NULL, 0 and complete true. 0, 1012, 2004 or 2009.
  int ReadData(void** data, std::uint32_t& length, bool& complete);

  // Any thread: abandons a connect in progress, wakes a blocked read or
  // write, and closes the socket as soon as no call is inside it.
  void CloseConnection();

 private:
  // Keeps the socket open while a blocking call uses it.
  class CallScope;

  void HandleResolve(const boost::system::error_code& error,
                     const boost::asio::ip::tcp::resolver::results_type& results);
  void HandleConnect(const boost::system::error_code& error);
  // With mutex_ held: the connect attempt has ended; wakes Connect.
  void FinishConnectLocked();
  // With mutex_ held: shuts both directions down and closes the socket when
  // no call is inside it.
  void ShutDownLocked();
  void CloseSocketLocked();
  void ShutDown();
  // The manager forgets and closes the session, when it is still active.
  void CompleteSession();
  // Feeds read bytes to the parser: false after a parse failure.
  bool Parse(char* data, std::uint32_t length);
  // A failure that ends the session.
  int Fail(int result);

  const SyncClientLimits limits_;
  boost::asio::io_context& io_;
  StreamingManager* const manager_;
  int session_id_ = 0;

  // Guards the connect state, the socket's opening and closing, and the
  // count of calls inside the socket.
  std::mutex mutex_;
  std::condition_variable resolve_complete_condition_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  int native_handle_ = -1;          // the connected socket's, for a wake-up
  bool connect_started_ = false;
  bool resolve_complete_ = false;
  bool connected_ = false;
  bool active_ = true;              // until CloseConnection
  int calls_in_flight_ = 0;
  int client_handler_id_ = 0;
  std::string host_;
  int port_ = 0;
  utils::HTTPRequest request_type_ = utils::HTTP_NO_REQUEST;
  bool chunked_ = false;
  bool head_taken_ = false;  // a head went to the socket: no second one
  std::string request_text_;

  // The caller's thread only.
  char read_buffer_[kSyncReadBufferSize];
  boost::shared_ptr<utils::HTTPInfo> response_;
  std::string head_bytes_;  // the bytes read while the head was incomplete, less the head once it is
  bool continue_received_ = false;
  bool header_parsed_ = false;
  bool to_end_ = false;  // the body is every byte until the stream ends
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
