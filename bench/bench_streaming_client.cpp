// The item download's road: a GET of a large Content-Length body from a
// loopback sender through the asynchronous streaming client, whose callbacks
// free each piece, beside curl fetching the same body from the same sender
// to /dev/null. Ends with the throughput ratio, the peak resident set of
// this process (client and sender), and the payload callbacks of a 64 MiB
// body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/log_capture.h>
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "streaming/streaming_api.h"

extern char** environ;

namespace {

namespace streaming = kel_upnp::streaming;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t k64MiB = 64ull << 20;
// The most that Sender passes to one send call. It is allocated once, so large bodies do not raise
// the memory figure printed at the end.
constexpr std::size_t kSendBuffer = 1 << 20;

void Discard(int, const char*, const char*, void*) {}

// Answers every GET of "/bytes/N" with N bytes under Content-Length, sent
// from one preallocated buffer, then closes.
class Sender {
 public:
  // Binds to port 0, which lets the system pick a free port, and reads the choice back with
  // getsockname. The thread starts last, once the socket is listening and the port is known. A
  // failure aborts, as no benchmark could run without the sender.
  Sender() : buffer_(kSendBuffer, 'z') {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("sender");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Sender() {
    // The thread is told to stop and joined before the socket is closed, so Accept never polls a
    // closed descriptor. It notices the flag within about 50 ms when idle, but a reply in progress
    // is finished first.
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      // The timeout is what brings the loop back to stopping_ when no client connects. An error
      // from poll is handled the same way, by trying again.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) Serve(fd);
    }
  }
  // Runs on the accepting thread, so connections are answered one after another. A later client
  // waits in the listen queue until the current body is sent.
  void Serve(int fd) {
    std::string head;
    char in[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, in, sizeof in, 0);
      if (got <= 0) break;
      head.append(in, static_cast<std::size_t>(got));
    }
    const std::size_t at = head.find("/bytes/");
    // The 7 skips "/bytes/" itself, and strtoull stops at the space before the HTTP version:
    // "/bytes/1024 HTTP/1.1" gives 1024. A head without that path gets an empty body.
    std::uint64_t size = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 7, nullptr, 10);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    bool ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
    while (ok && size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
      // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE,
      // which would end the whole benchmark process. A send may take only part of n, but since
      // every byte is the same letter the next one can start at the front of the buffer again.
      const ssize_t sent = ::send(fd, buffer_.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      size -= static_cast<std::uint64_t>(sent);
    }
    ::close(fd);
  }

  std::string buffer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Sender& TheSender() {
  static Sender sender;
  return sender;
}

// One download's progress, filled by the callbacks.
struct Progress {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool failed = false;
  std::uint64_t bytes = 0;
  std::uint64_t payload_callbacks = 0;
};
Progress g_progress;

// The single way a download ends, for success and failure alike. It sets both flags under the
// mutex, so the waiter never sees done without the matching failed.
void Finish(bool failed) {
  std::lock_guard<std::mutex> lock(g_progress.mutex);
  g_progress.done = true;
  g_progress.failed = failed;
  g_progress.done_changed.notify_all();
}
void OnException(int, int, streaming::HTTPException) { Finish(true); }
// The header and the body piece belong to the callback and are released here. When complete is set
// the whole body came with the head, so the download must be finished here and not in OnPayload.
void OnResponse(int, int, streaming::ResHeaderInfo* header, void* body, unsigned length,
                bool complete) {
  streaming::FreeResponseHeader(header);
  streaming::Free(body);
  g_progress.bytes += length;
  if (complete) Finish(false);
}
void OnPayload(int, int, void* data, unsigned length, bool last) {
  streaming::Free(data);
  // Counted before Finish is called, because Download compares the total with the expected size as
  // soon as it sees done.
  g_progress.bytes += length;
  ++g_progress.payload_callbacks;
  if (last) Finish(false);
}
void OnSent(int, int, unsigned) {}
// The entries are matched by position: exception, response, payload, sent. Swapping two of them
// would connect a callback to the wrong event.
const streaming::ClientAppCallbacks kCallbacks = {&OnException, &OnResponse, &OnPayload, &OnSent};

// Downloads `size` bytes once: false when it did not complete whole.
bool Download(std::uint64_t size, std::uint64_t& payload_callbacks) {
  {
    std::lock_guard<std::mutex> lock(g_progress.mutex);
    // Reset before the client starts, since callbacks may arrive as soon as the request is out. A
    // later reset could wipe the bytes of the new download.
    g_progress.done = false;
    g_progress.failed = false;
    g_progress.bytes = 0;
    g_progress.payload_callbacks = 0;
  }
  const std::string uri = "/bytes/" + std::to_string(size);
  streaming::ReqHeaderInfo header;
  streaming::InitializeRequestHeaderInfo(&header);
  header.request_type = kel_upnp::utils::HTTP_GET;
  // The header holds only a pointer, so uri is a local that lives until Download returns and not a
  // temporary.
  header.uri = const_cast<char*>(uri.c_str());
  header.http_version = streaming::HTTP_VERSION_1_1;
  header.host = const_cast<char*>("127.0.0.1");
  header.connection = const_cast<char*>("close");
  int id = 0;
  if (streaming::StartClient(&kCallbacks, "127.0.0.1", TheSender().port(), &id) != 0 ||
      streaming::SendHTTPRequest(id, &header) != 0) {
    return false;
  }
  std::unique_lock<std::mutex> lock(g_progress.mutex);
  // The predicate covers a download that finished before the wait began, when the notification has
  // already passed.
  if (!g_progress.done_changed.wait_for(lock, std::chrono::minutes(2), [] { return g_progress.done; })) {
    streaming::StopClientTransfer(id);
    return false;
  }
  payload_callbacks = g_progress.payload_callbacks;
  // An end without an error is not enough; a body cut short or too long also counts as a failure.
  return !g_progress.failed && g_progress.bytes == size;
}

std::uint64_t g_callbacks_64mib = 0;

void KelDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t callbacks = 0;
  for (auto _ : state) {
    if (!Download(size, callbacks)) {
      state.SkipWithError("download failed");
      return;
    }
  }
  // Remembered only for the 64 MiB run. It stays 0 when a filter leaves that benchmark out, and
  // main then prints no line for it.
  if (size == k64MiB) g_callbacks_64mib = callbacks;
  state.counters["payload_callbacks"] = static_cast<double>(callbacks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void CurlDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(TheSender().port()) + "/bytes/" + std::to_string(size);
  for (auto _ : state) {
    // With -f curl exits with an error on an HTTP failure status instead of saving the error page,
    // and -s keeps its progress meter out of the results.
    const char* argv[] = {"curl", "-s", "-f", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // Each pass starts a new process, so curl's startup is part of its time; over 1 GiB that is a
    // small share. waitpid is reached only after a successful spawn, and both a signal and a
    // non-zero exit count as failure.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed (is the curl package installed?)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// Five repetitions each in the same run; the ratios use the medians.
#define KEL_BENCH(name, size)                                                               \
  BENCHMARK(name)->Arg(static_cast<std::int64_t>(size))->Unit(benchmark::kMillisecond)    \
      ->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true)
KEL_BENCH(KelDownload, kGiB);
KEL_BENCH(CurlDownload, kGiB);
// Registered without the macro, since it supplies only the callback count and no ratio uses its
// time. It therefore runs without repetitions.
BENCHMARK(KelDownload)->Arg(static_cast<std::int64_t>(k64MiB))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel_standin::SetLogSink(&Discard, nullptr);
  streaming::InitializeStreamingManager();
  const int result = kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of median times (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        const std::string mine = "KelDownload/" + std::to_string(kGiB);
        const std::string theirs = "CurlDownload/" + std::to_string(kGiB);
        reporter.PrintRatio("1 GiB loopback download: this client / curl", mine, theirs);
        // The arguments are swapped because throughput is the inverse of time for equal sizes, so
        // curl's time goes on top.
        reporter.PrintRatio("throughput of this client over curl's (aim: 0.95 or more)", theirs,
                            mine);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("  %-50s %6.1f\n", "peak resident set of this process, MiB",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
        if (g_callbacks_64mib != 0) {
          std::printf("  %-50s %6llu (at most %llu)\n", "payload callbacks for a 64 MiB body",
                      static_cast<unsigned long long>(g_callbacks_64mib),
                      static_cast<unsigned long long>(k64MiB / 0x80000 + 2));
        }
      });
  streaming::TerminateStreamingManager();
  return result;
}
