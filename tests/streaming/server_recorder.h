// Records every server callback of the streaming engine, in the order they
// came, before anything else happens in it. A test may hang a hook on a
// server id that runs inside the callback after it was recorded (to answer
// the request, send the next body piece, or stop the session).
#ifndef KEL_TESTS_STREAMING_SERVER_RECORDER_H
#define KEL_TESTS_STREAMING_SERVER_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/streaming_records.h"

namespace kel_test {

// Holds one callback flattened into plain values. Fields that a kind does not use keep their
// defaults, so a code of 0 in a kRequest event carries no meaning.
struct ServerEvent {
  enum Kind { kConnection, kException, kRequest, kPayload, kSent };
  Kind kind = kConnection;
  int server = 0;
  int session = 0;
  int code = 0;             // exception code
  int method = 0;           // request type
  std::string uri;          // request target
  std::string expect;       // Expect header
  std::string data;         // body bytes that came with the call
  std::uint32_t length = 0;  // their length, or the bytes sent
  bool complete = false;
};

class ServerRecorder {
 public:
  typedef std::function<void(const ServerEvent&)> Hook;

  // The callbacks are plain function pointers without a context argument, so they reach their
  // state through this single instance. It outlives each test, so events and hooks stay until
  // Clear.
  static ServerRecorder& Get() {
    static ServerRecorder recorder;
    return recorder;
  }

  // The entries are positional and must follow the member order of ServerAppCallbacks. The table
  // is static, so the returned pointer stays valid until the program ends.
  static const kel_upnp::streaming::ServerAppCallbacks* Callbacks() {
    static const kel_upnp::streaming::ServerAppCallbacks table = {
        &OnConnection, &OnException, &OnRequest, &OnPayload, &OnSent};
    return &table;
  }

  // A hook that Add has already copied can still run after this returns.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    hooks_.clear();
  }
  // Replaces an earlier hook of the same server. Events recorded before the call are not replayed
  // to it.
  void SetHook(int server, Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[server] = std::move(hook);
  }
  // Returns a copy, so the caller can walk it while callbacks go on adding events.
  std::vector<ServerEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events of one session, in order.
  std::vector<ServerEvent> Events(int server, int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ServerEvent> out;
    for (const ServerEvent& event : events_) {
      if (event.server == server && event.session == session) out.push_back(event);
    }
    return out;
  }
  // Waits until some event satisfies `match`.
  bool Wait(const std::function<bool(const ServerEvent&)>& match,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Events already recorded count too, so a callback that beats the waiter is not missed.
    // `match` runs with mutex_ held and must not call back into the recorder, which would
    // deadlock. The result is false when the limit passes first.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const ServerEvent& event : events_) {
        if (match(event)) return true;
      }
      return false;
    });
  }
  bool WaitKind(ServerEvent::Kind kind, int server, int session) {
    return Wait([=](const ServerEvent& e) {
      return e.kind == kind && e.server == server && e.session == session;
    });
  }
  bool WaitSessionEvents(int server, int session, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t n = 0;
      // The comparison adds 1 for an event of this session and 0 for others.
      for (const ServerEvent& event : events_) n += event.server == server && event.session == session;
      // More events than asked for also satisfy the wait, so a test that needs an exact number
      // must check Events afterwards.
      return n >= count;
    });
  }
  // Counts the events of all servers and sessions together since the last Clear.
  bool WaitCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  // The hook is copied under the lock but called after its release, so it may use the recorder
  // itself. Waiters are notified before the hook runs, so a woken test cannot assume that the hook
  // has finished.
  void Add(ServerEvent event) {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      auto found = hooks_.find(event.server);
      if (found != hooks_.end()) hook = found->second;
      changed_.notify_all();
    }
    if (hook) hook(event);
  }

  static void OnConnection(int server, int session, int) {
    ServerEvent event;
    event.kind = ServerEvent::kConnection;
    event.server = server;
    event.session = session;
    Get().Add(event);
  }
  static void OnException(int server, int session, kel_upnp::streaming::HTTPException code) {
    ServerEvent event;
    event.kind = ServerEvent::kException;
    event.server = server;
    event.session = session;
    event.code = code;
    Get().Add(event);
  }
  static void OnRequest(int server, int session, kel_upnp::streaming::ReqHeaderInfo* header,
                        void* body, unsigned length, bool complete) {
    ServerEvent event;
    event.kind = ServerEvent::kRequest;
    event.server = server;
    event.session = session;
    event.method = header->request_type;
    if (header->uri != nullptr) event.uri = header->uri;
    if (header->expect != nullptr) event.expect = header->expect;
    // The length is passed explicitly because the body may hold zero bytes. With a null body data
    // stays empty, while length still keeps the reported number.
    if (body != nullptr) event.data.assign(static_cast<const char*>(body), length);
    event.length = length;
    event.complete = complete;
    // The callback owns the header and the body. Both are released only after their contents were
    // copied, and before Add, so a hook sees nothing but the copies.
    kel_upnp::streaming::FreeRequestHeader(header);
    std::free(body);
    Get().Add(event);
  }
  static void OnPayload(int server, int session, void* data, unsigned length, bool complete) {
    ServerEvent event;
    event.kind = ServerEvent::kPayload;
    event.server = server;
    event.session = session;
    if (data != nullptr) event.data.assign(static_cast<const char*>(data), length);
    event.length = length;
    event.complete = complete;
    // The piece belongs to the callback, as the request body does, and is freed once copied.
    std::free(data);
    Get().Add(event);
  }
  static void OnSent(int server, int session, unsigned bytes) {
    ServerEvent event;
    event.kind = ServerEvent::kSent;
    event.server = server;
    event.session = session;
    event.length = bytes;
    Get().Add(event);
  }

  std::mutex mutex_;  // guards events_ and hooks_
  std::condition_variable changed_;
  std::vector<ServerEvent> events_;
  std::map<int, Hook> hooks_;
};

}  // namespace kel_test

#endif
