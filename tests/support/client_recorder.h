// Records every client callback of the streaming engine by client id, before
// anything else happens in it, and lets a test wait for the terminal event
// with a deadline. A test may hang a hook on an id, run inside the callback
// after it was recorded (to stop the transfer, or send a body piece).
#ifndef KEL_TESTS_SUPPORT_CLIENT_RECORDER_H
#define KEL_TESTS_SUPPORT_CLIENT_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/streaming_records.h"

namespace kel_test {

struct ClientEvent {
  enum Kind { kException, kResponse, kPayload, kSent };
  Kind kind = kSent;
  int handler = 0;
  int code = 0;             // exception code
  unsigned status = 0;      // response status
  bool had_data = false;    // a non-NULL buffer came
  std::uint32_t length = 0;
  bool flag = false;        // complete or last
  std::chrono::steady_clock::time_point at;
  std::thread::id thread;
};

struct ClientRecord {
  std::vector<ClientEvent> events;
  std::string body;  // every body byte delivered, in order
  int terminals = 0;
  std::size_t terminal_index = 0;  // the event that was the first terminal one
  std::string content_type;        // of the response head
};

class ClientRecorder {
 public:
  typedef std::function<void(const ClientEvent&)> Hook;

  static ClientRecorder& Get() {
    static ClientRecorder recorder;
    return recorder;
  }

  static const kel_upnp::streaming::ClientAppCallbacks* Callbacks() {
    static const kel_upnp::streaming::ClientAppCallbacks table = {&OnException, &OnResponse,
                                                                  &OnPayload, &OnSent};
    return &table;
  }

  // Forgets what an id recorded (ids are reused after the wrap).
  void Reset(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(id);
    hooks_.erase(id);
  }
  // Forgets every id, so a test that stopped half-way leaves nothing for the
  // next one's reused ids.
  void ResetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    hooks_.clear();
  }
  void SetHook(int id, Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[id] = std::move(hook);
  }

  ClientRecord Record(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[id];
  }

  // Waits until the id had its terminal event.
  std::size_t BodySize(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(id);
    return found == records_.end() ? 0 : found->second.body.size();
  }
  bool WaitTerminal(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return records_[id].terminals > 0; });
  }
  bool WaitEvents(int id, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return records_[id].events.size() >= count; });
  }

 private:
  void Add(int id, ClientEvent event, const void* data, std::uint32_t length, bool terminal,
           const kel_upnp::streaming::ResHeaderInfo* header) {
    event.at = std::chrono::steady_clock::now();
    event.thread = std::this_thread::get_id();
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ClientRecord& record = records_[id];
      if (data != nullptr) record.body.append(static_cast<const char*>(data), length);
      if (header != nullptr && header->content_type != nullptr) {
        record.content_type = header->content_type;
      }
      if (terminal && record.terminals++ == 0) record.terminal_index = record.events.size();
      record.events.push_back(event);
      auto found = hooks_.find(id);
      if (found != hooks_.end()) hook = found->second;
      changed_.notify_all();
    }
    if (hook) hook(event);
  }

  static void OnException(int handler, int id, kel_upnp::streaming::HTTPException code) {
    ClientEvent event;
    event.kind = ClientEvent::kException;
    event.handler = handler;
    event.code = code;
    Get().Add(id, event, nullptr, 0, true, nullptr);
  }
  static void OnResponse(int handler, int id, kel_upnp::streaming::ResHeaderInfo* header,
                         void* body, unsigned length, bool complete) {
    ClientEvent event;
    event.kind = ClientEvent::kResponse;
    event.handler = handler;
    event.status = header->status_code;
    event.had_data = body != nullptr;
    event.length = length;
    event.flag = complete;
    Get().Add(id, event, body, length, complete && header->status_code != 100, header);
    kel_upnp::streaming::FreeResponseHeader(header);
    kel_upnp::streaming::Free(body);
  }
  static void OnPayload(int handler, int id, void* data, unsigned length, bool last) {
    ClientEvent event;
    event.kind = ClientEvent::kPayload;
    event.handler = handler;
    event.had_data = data != nullptr;
    event.length = length;
    event.flag = last;
    Get().Add(id, event, data, length, last, nullptr);
    kel_upnp::streaming::Free(data);
  }
  static void OnSent(int handler, int id, unsigned bytes) {
    ClientEvent event;
    event.kind = ClientEvent::kSent;
    event.handler = handler;
    event.length = bytes;
    Get().Add(id, event, nullptr, 0, false, nullptr);
  }

  std::mutex mutex_;  // guards records_ and hooks_
  std::condition_variable changed_;
  std::map<int, ClientRecord> records_;
  std::map<int, Hook> hooks_;
};

}  // namespace kel_test

#endif
