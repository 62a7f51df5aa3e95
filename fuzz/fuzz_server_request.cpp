// The streaming server's request reading on a real loopback connection: the
// input is sent as a request, in the packets it names, and the connection
// then stays open, half-closes or resets. The application answers inside
// HTTPRequestReceived with a final head, with a head and a body, or not at
// all (the session is then stopped). Whatever the bytes, the application
// hears of at most one request, a request it never heard of is answered
// with nothing or a fixed 400 or 500 text, and the session always goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/split_input.h"
#include "network/network_layer.h"
#include "streaming/streaming_api.h"
#include "streaming/streaming_manager.h"

namespace {

namespace streaming = kel_upnp::streaming;

constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr char kFinal[] = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr char kInternalError[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

struct Outcome {
  std::mutex mutex;  // guards the fields below
  int session = 0;  // the session of the input being run
  int requests = 0;
  int answer = 0;  // 0 none, 1 final head, 2 head and body
} g_outcome;

int g_server = 0;
int g_port = 0;

void OnConnection(int, int, int) {}
void OnException(int, int, streaming::HTTPException) {}
void OnRequest(int server, int session, streaming::ReqHeaderInfo* header, void* body, unsigned,
               bool) {
  streaming::FreeRequestHeader(header);
  std::free(body);
  int answer = 0;
  {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    // A session of an earlier input may still be on its way out.
    if (session != g_outcome.session) return;
    ++g_outcome.requests;
    answer = g_outcome.answer;
  }
  if (answer == 0) return;
  streaming::ResHeaderInfo head;
  streaming::InitializeResponseInfo(&head);
  head.http_version = streaming::HTTP_VERSION_1_1;
  head.status_code = answer == 1 ? 204 : 200;
  head.content_length = answer == 1 ? 0 : 2;
  kel_fuzz::Check(streaming::SendHTTPResponse(server, session, &head, answer == 1) == 0);
}
void OnPayload(int, int, void* data, unsigned, bool) { std::free(data); }
void OnSent(int server, int session, unsigned bytes) {
  if (bytes != 0) return;
  void* body = std::malloc(2);
  std::memcpy(body, "ok", 2);
  if (streaming::SendHTTPPayload(server, session, body, 2, true) != 0) std::free(body);
}
const streaming::ServerAppCallbacks kCallbacks = {&OnConnection, &OnException, &OnRequest,
                                                  &OnPayload, &OnSent};

// Reads what arrives until the peer closes or `quiet` passes without a byte.
std::string ReadFor(int fd, int quiet_ms, bool* closed) {
  std::string got;
  char buffer[4096];
  *closed = false;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, quiet_ms) <= 0) return got;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  kel_fuzz::Check(kel_upnp::network_layer::InitializeNetworkLayer() == 0);
  kel_fuzz::Check(streaming::InitializeStreamingManager() == 0);
  kel_fuzz::Check(kel_upnp::network_layer::NotifyNICAdded("lo", "127.0.0.1", "255.0.0.0") == 0);
  streaming::stServer* list = nullptr;
  int profile = 0;
  kel_fuzz::Check(streaming::StartServers(&kCallbacks, "127.0.0.1", 0, &list, &profile) == 0 &&
                  list != nullptr);
  g_server = list->server_id;
  g_port = list->port;
  streaming::FreeServerInfoList(list);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int next_session = 0;
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  if (next_session == 0) next_session = g_server + 1;
  const int session = next_session++;
  {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    g_outcome.session = session;
    g_outcome.requests = 0;
    g_outcome.answer = input.options % 3;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  kel_fuzz::Check(fd >= 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.length; ++i) {
    const std::size_t n = std::min(input.sizes[i % input.sizes.size()], input.length - at);
    if (::send(fd, input.message + at, n, MSG_NOSIGNAL) < 0) break;
    at += n;
  }
  const int close_mode = (input.options / 3) % 3;
  if (close_mode == 1) ::shutdown(fd, SHUT_WR);
  bool closed = false;
  std::string reply = ReadFor(fd, 100, &closed);
  // A session still waiting (for the rest of a head, or for an answer that
  // never comes) is stopped, as an application would.
  streaming::StopServerTransfer(g_server, session);
  if (!closed) reply += ReadFor(fd, 2000, &closed);
  if (close_mode == 2) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);

  // Once the server has forgotten the session nothing more can come.
  boost::shared_ptr<streaming::IncomingSession> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (streaming::StreamingManager::GetInstance()->GetSessionInfo(g_server, session, found)) {
    found.reset();
    kel_fuzz::Check(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(g_outcome.mutex);
  kel_fuzz::Check(g_outcome.requests <= 1);
  if (g_outcome.requests == 0) {
    kel_fuzz::Check(reply.empty() || reply == kBadRequest || reply == kInternalError);
  }
  if (g_outcome.requests == 1 && g_outcome.answer == 1) {
    kel_fuzz::Check(reply.empty() || reply == kFinal);
  }
  return 0;
}
