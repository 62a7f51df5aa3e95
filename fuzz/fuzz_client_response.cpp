// The asynchronous client's response reading on a real loopback connection:
// the input is played back as the reply to a GET (or HEAD), in the packets
// it names, and the connection then closes, resets or half-closes. Whatever
// the bytes, exactly one terminal event must end the transfer, nothing may
// follow it, and no more body bytes may arrive than were sent.
//
// A long run uses up the machine's ephemeral ports (each closed connection
// holds one for a while) or its descriptors. A client that cannot start, or
// whose connect fails before the connection arrives, is a shortage of the
// machine, not a finding: the input is skipped after a pause, and the count
// of such skips is the last line the target writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/split_input.h"
#include "streaming/streaming_api.h"
#include "streaming/streaming_manager.h"

namespace {

namespace streaming = kel_upnp::streaming;

struct Outcome {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  int terminals = 0;
  int after_terminal = 0;
  int exceptions = 0;
  std::uint64_t body_bytes = 0;
} g_outcome;

void Record(std::uint64_t bytes, bool terminal) {
  std::lock_guard<std::mutex> lock(g_outcome.mutex);
  if (g_outcome.terminals > 0) ++g_outcome.after_terminal;
  g_outcome.body_bytes += bytes;
  if (terminal) ++g_outcome.terminals;
  g_outcome.changed.notify_all();
}
void OnException(int, int, streaming::HTTPException) {
  {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    ++g_outcome.exceptions;
  }
  Record(0, true);
}
void OnResponse(int, int, streaming::ResHeaderInfo* header, void* body, unsigned length,
                bool complete) {
  const bool terminal = complete && header->status_code != 100;
  streaming::FreeResponseHeader(header);
  streaming::Free(body);
  Record(length, terminal);
}
void OnPayload(int, int, void* data, unsigned length, bool last) {
  streaming::Free(data);
  Record(length, last);
}
void OnSent(int, int, unsigned) { Record(0, false); }
const streaming::ClientAppCallbacks kCallbacks = {&OnException, &OnResponse, &OnPayload, &OnSent};

int g_listener = -1;
int g_port = 0;

// How long a connection or a reply may take to come.
constexpr int kWaitMs = 5000;
// The pause after a shortage, so that ports held by closed connections free.
constexpr std::chrono::milliseconds kShortagePause(50);
std::atomic<unsigned long> g_skipped{0};

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kWaitMs) > 0;
}

// Waits for the client's connection; false when the client ended first, its
// connect having failed.
bool WaitConnection() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    pollfd entry{g_listener, POLLIN, 0};
    if (::poll(&entry, 1, 10) > 0) return true;
    {
      std::lock_guard<std::mutex> lock(g_outcome.mutex);
      if (g_outcome.terminals > 0) return false;
    }
    kel_fuzz::Check(std::chrono::steady_clock::now() < deadline);
  }
}

// Waits until the manager has forgotten the client: nothing more can come.
void WaitForgotten(int id) {
  boost::shared_ptr<streaming::OutgoingSession> session;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (streaming::StreamingManager::GetInstance()->GetClientSessionInfo(id, session)) {
    session.reset();
    kel_fuzz::Check(std::chrono::steady_clock::now() < deadline);
  }
}

// The input could not be tried for a shortage of the machine.
int Skip() {
  ++g_skipped;
  std::this_thread::sleep_for(kShortagePause);
  return 0;
}

// The client ended before its connection came: its connect failed, which
// only a shortage of local ports or descriptors does on loopback. It must
// still have ended with one exception and nothing else.
int SkipFailedConnect(int id) {
  WaitForgotten(id);
  {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    kel_fuzz::Check(g_outcome.terminals == 1 && g_outcome.exceptions == 1 &&
                    g_outcome.after_terminal == 0 && g_outcome.body_bytes == 0);
  }
  return Skip();
}

void ReportSkipped() {
  std::fprintf(stderr, "fuzz_client_response: %lu inputs skipped for lack of ports or descriptors\n",
               g_skipped.load());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  streaming::InitializeStreamingManager();
  g_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  kel_fuzz::Check(g_listener >= 0 &&
                  ::bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(g_listener, 8) == 0 &&
                  ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  g_port = ntohs(address.sin_port);
  std::atexit(&ReportSkipped);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    g_outcome.terminals = 0;
    g_outcome.after_terminal = 0;
    g_outcome.exceptions = 0;
    g_outcome.body_bytes = 0;
  }
  streaming::ReqHeaderInfo header;
  streaming::InitializeRequestHeaderInfo(&header);
  header.request_type = (input.options & 1) != 0 ? kel_upnp::utils::HTTP_HEAD : kel_upnp::utils::HTTP_GET;
  header.uri = const_cast<char*>("/item");
  header.http_version = streaming::HTTP_VERSION_1_1;
  int id = 0;
  // A numeric loopback host and a valid table: only a shortage fails it.
  if (streaming::StartClient(&kCallbacks, "127.0.0.1", g_port, &id) != 0) return Skip();
  // A connect that fails at once may end the client before its request.
  const int sent = streaming::SendHTTPRequest(id, &header);
  kel_fuzz::Check(sent == 0 || sent == streaming::STREAMING_NO_SUCH_SESSION);
  if (sent != 0 || !WaitConnection()) return SkipFailedConnect(id);
  const int fd = ::accept(g_listener, nullptr, nullptr);
  if (fd < 0) {
    kel_fuzz::Check(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    streaming::StopClientTransfer(id);
    WaitForgotten(id);
    return Skip();
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(fd)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.length; ++i) {
    const std::size_t n = std::min(input.sizes[i % input.sizes.size()], input.length - at);
    if (::send(fd, input.message + at, n, MSG_NOSIGNAL) < 0) break;
    at += n;
  }
  switch ((input.options >> 1) % 3) {
    case 0:
      break;
    case 1: {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    case 2:
      ::shutdown(fd, SHUT_WR);
      break;
  }
  ::close(fd);

  std::unique_lock<std::mutex> lock(g_outcome.mutex);
  kel_fuzz::Check(g_outcome.changed.wait_for(lock, std::chrono::seconds(10),
                                             [] { return g_outcome.terminals > 0; }));
  lock.unlock();
  WaitForgotten(id);
  lock.lock();
  kel_fuzz::Check(g_outcome.terminals == 1);
  kel_fuzz::Check(g_outcome.after_terminal == 0);
  kel_fuzz::Check(g_outcome.body_bytes <= input.length);
  return 0;
}
