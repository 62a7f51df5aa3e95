// One accepted connection of a TCP server: reads one HTTP request, hands it to
// the dispatch hub with a session-context handle, writes the one reply that a
// listener gives through that handle, and closes.
#ifndef KEL_NETWORK_DETAIL_INCOMING_TCP_SESSION_H
#define KEL_NETWORK_DETAIL_INCOMING_TCP_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "network/detail/server_notify.h"
#include "network/detail/session_context.h"
#include "network/request_limits.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

class IncomingTCPSession : public TCPResponseSession,
                           public boost::enable_shared_from_this<IncomingTCPSession> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 8192;

  // The bounds a session works under; tests lower them.
  struct Limits {
    std::chrono::milliseconds request_deadline = kRequestDeadline;
    std::chrono::milliseconds write_deadline = kWriteDeadline;
    std::uint64_t max_body = kMaxRequestBody;
  };

  // The socket is made on `io`, unopened: the server accepts into it.
  IncomingTCPSession(boost::asio::io_service& io, boost::shared_ptr<Notify> owner, int handler_id);
  IncomingTCPSession(boost::asio::io_service& io, boost::shared_ptr<Notify> owner, int handler_id,
                     const Limits& limits);
  ~IncomingTCPSession() override;

  IncomingTCPSession(const IncomingTCPSession&) = delete;
  IncomingTCPSession& operator=(const IncomingTCPSession&) = delete;

  boost::asio::ip::tcp::socket& socket();
  int get_handler_id_() const;

  // Called once by the server, right after the accept succeeded.
  void RegisterRead();
  void CallbackRead(boost::system::error_code const& error, std::size_t bytes);

  // The replies (see TCPResponseSession). Each ends the session.
  int RegisterWrite(std::string* data, int const& length) override;
  int RegisterWrite(char* data, int const& length) override;
  int Write(std::string const& data, int const& length) override;
  void CallbackWrite(boost::system::error_code const& error, std::size_t bytes);

  // Shuts the socket down and closes it; nothing when it is closed already.
  void ShutDown();
  // True once a reply has been handed in or the session has ended: its peer
  // may have the whole reply already, and the session leaves its server by
  // itself, within the write deadline at most.
  bool Leaving();

 private:
  enum Phase { kAccepting, kReading, kDispatched, kWriting, kEnded };

  // Starts the asynchronous write of a reply handed in, or ends the session
  // when its socket is closed already. Always 0.
  int StartReply(const char* data, std::size_t length);
  // Under the mutex.
  void StartReadLocked();
  void WriteMoreLocked();
  void ArmDeadlineLocked(std::chrono::milliseconds after, Phase phase);
  void CloseLocked();
  void OnDeadline(Phase phase, boost::system::error_code const& error);
  // Counts `body_bytes`, the bytes of this read after the head, and applies
  // the body bound; false when the request is to be dropped.
  bool TrackBody(std::size_t body_bytes);
  void FreeReplies();
  // Closes the connection and tells the owner, once.
  void End();

  // The socket, the replies, the deadline, the phase and the flags. The
  // request, the buffer and the body counts belong to the one read in flight
  // and are touched by it alone.
  boost::mutex mutex_;
  boost::asio::ip::tcp::socket socket_;
  const int handler_id_;
  char* binary_reply_;
  boost::shared_ptr<Notify> owner_;
  boost::shared_ptr<utils::HTTPInfo> request_;
  std::string* string_reply_;
  char buffer_[kReceiveBufferSize];

  // The asynchronous reply being written: one of the two above.
  const char* reply_data_;
  std::size_t reply_length_;
  std::size_t reply_written_;

  const Limits limits_;
  // Guards the phase it was armed for; cancelled when the session ends.
  boost::asio::steady_timer deadline_;
  Phase phase_;
  bool timed_out_;
  bool owner_told_;
  std::uint64_t body_wire_bytes_;
  std::uint64_t body_compacted_at_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
