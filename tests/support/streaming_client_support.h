// What the suites that drive the streaming client share: building responses,
// starting a request against a scripted peer, and checking the terminal-event
// contract.
#ifndef KEL_TESTS_SUPPORT_STREAMING_CLIENT_SUPPORT_H
#define KEL_TESTS_SUPPORT_STREAMING_CLIENT_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "streaming/streaming_api.h"
#include "streaming/streaming_manager.h"
#include "tests/support/client_recorder.h"
#include "tests/support/scripted_peer.h"

namespace kel_test {

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

inline std::string LengthHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}
inline std::string LengthResponse(const std::string& body) { return LengthHead(body.size()) + body; }

inline std::string ChunkedHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}
// The body in chunks of `chunk` bytes, without the terminator.
inline std::string Chunks(const std::string& body, std::size_t chunk) {
  std::string out;
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out;
}
constexpr char kTerminator[] = "0\r\n\r\n";
inline std::string ChunkedResponse(const std::string& body, std::size_t chunk) {
  return ChunkedHead() + Chunks(body, chunk) + kTerminator;
}

inline kel_upnp::streaming::ReqHeaderInfo GetHeader(kel_upnp::utils::HTTPRequest type =
                                                        kel_upnp::utils::HTTP_GET) {
  kel_upnp::streaming::ReqHeaderInfo header;
  kel_upnp::streaming::InitializeRequestHeaderInfo(&header);
  header.request_type = type;
  header.uri = const_cast<char*>("/item");
  header.http_version = kel_upnp::streaming::HTTP_VERSION_1_1;
  header.host = const_cast<char*>("127.0.0.1");
  header.connection = const_cast<char*>("close");
  return header;
}

// Starts a client and sends the head: the client id, or -1 after a failure.
inline int StartRequest(int port, const kel_upnp::streaming::ReqHeaderInfo& header,
                        const char* host = "127.0.0.1") {
  int id = -1;
  const int started =
      kel_upnp::streaming::StartClient(ClientRecorder::Callbacks(), host, port, &id);
  EXPECT_EQ(started, 0);
  if (started != 0) return -1;
  EXPECT_EQ(kel_upnp::streaming::SendHTTPRequest(id, &header), 0);
  return id;
}
inline int StartGet(int port) { return StartRequest(port, GetHeader()); }

// Waits until the manager has forgotten the client, after which no callback
// of it can come.
inline bool WaitForgotten(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::shared_ptr<kel_upnp::streaming::OutgoingSession> session;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!kel_upnp::streaming::StreamingManager::GetInstance()->GetClientSessionInfo(id, session)) {
      return true;
    }
    session.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Exactly one terminal event, and it was the last one.
inline ::testing::AssertionResult OneTerminalEventLast(const ClientRecord& record) {
  if (record.terminals != 1) {
    return ::testing::AssertionFailure() << record.terminals << " terminal events";
  }
  if (record.terminal_index + 1 != record.events.size()) {
    return ::testing::AssertionFailure()
           << (record.events.size() - record.terminal_index - 1) << " events after the terminal one";
  }
  return ::testing::AssertionSuccess();
}

inline const ClientEvent& LastEvent(const ClientRecord& record) {
  static const ClientEvent none;
  return record.events.empty() ? none : record.events.back();
}

// Waits for the terminal event and for the manager to forget the client,
// then hands over what it recorded and forgets it.
inline ClientRecord FinishedRecord(int id) {
  EXPECT_TRUE(ClientRecorder::Get().WaitTerminal(id)) << "no terminal event";
  EXPECT_TRUE(WaitForgotten(id));
  ClientRecord record = ClientRecorder::Get().Record(id);
  ClientRecorder::Get().Reset(id);
  return record;
}

// Counts threads reaching two points of a test, with bounded waits.
class Meeting {
 public:
  void Arrive() { Bump(arrived_); }
  void Leave() { Bump(left_); }
  bool WaitArrived(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Wait(arrived_, count, limit);
  }
  bool WaitLeft(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Wait(left_, count, limit);
  }

 private:
  void Bump(int& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  bool Wait(int& counter, int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counter >= count; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int left_ = 0;
};

// Threads stuck in a deadlock can never be joined, so the teardown would
// hang: the binary ends at once instead, failing, when `returned` is false.
inline void EndIfDeadlocked(bool returned, const char* what) {
  if (returned) return;
  std::fprintf(stderr, "FAILED: %s never returned (deadlock); ending the test binary\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// A thread that stops a session while holding a lock the session's running
// callback wants: the stop must return, and the callback ends once the lock
// is released.
class StopUnderCallbackLock {
 public:
  // Called from the callback.
  void InCallback() {
    callback_.Arrive();
    { std::lock_guard<std::mutex> wanted(lock_); }
    callback_.Leave();
  }
  // `start` makes the callback run, `stop` stops its session.
  void Run(const std::function<void()>& start, const std::function<void()>& stop,
           const char* what) {
    std::unique_lock<std::mutex> held(lock_);
    start();
    ASSERT_TRUE(callback_.WaitArrived(1)) << "the callback never ran";
    Meeting stopped;
    std::thread stopper([&] {
      stop();
      stopped.Leave();
    });
    EndIfDeadlocked(stopped.WaitLeft(1), what);
    held.unlock();
    EXPECT_TRUE(callback_.WaitLeft(1)) << "the running callback did not end";
    stopper.join();
  }

 private:
  std::mutex lock_;
  Meeting callback_;
};

// Resident set size of this process, in KiB.
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Each test with its own reference on the engine.
class StreamingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientRecorder::Get().ResetAll();
    ASSERT_EQ(kel_upnp::streaming::InitializeStreamingManager(), 0);
  }
  void TearDown() override { EXPECT_EQ(kel_upnp::streaming::TerminateStreamingManager(), 0); }
  void SetLimits(const kel_upnp::streaming::ClientLimits& limits) {
    kel_upnp::streaming::StreamingManager::GetInstance()->SetClientLimits(limits);
  }
};

}  // namespace kel_test

#endif
