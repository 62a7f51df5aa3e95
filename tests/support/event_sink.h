// The control point's side of eventing on lo: a callback server that records
// each NOTIFY whole and answers 200 (or, when silent, never answers), and a
// recorder standing in for the service's SubscribeCallback.
#ifndef KEL_TESTS_SUPPORT_EVENT_SINK_H
#define KEL_TESTS_SUPPORT_EVENT_SINK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/call_recorder.h"
#include "tests/support/hub_fakes.h"

namespace kel_test {

class EventSink {
 public:
  // Listens on `ip` (a loopback address by default).
  explicit EventSink(bool silent = false, const std::string& ip = "127.0.0.1")
      : silent_(silent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "event sink cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EventSink() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_fd_);
  }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  int port() const { return port_; }

  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // When each request was complete, in the same order.
  std::vector<std::chrono::steady_clock::time_point> Arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  bool WaitRequests(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }
  // Silent sink: connections accepted, and how many the device has closed.
  std::size_t Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  std::size_t Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool WaitClosed(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  // One thread polls the listener and every open connection.
  void Run() {
    std::vector<std::string> pending;
    while (!stopping_) {
      std::vector<pollfd> entries{{listen_fd_, POLLIN, 0}};
      for (int fd : open_) entries.push_back({fd, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
      if (entries[0].revents & POLLIN) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          open_.push_back(fd);
          pending.emplace_back();
          std::lock_guard<std::mutex> lock(mutex_);
          ++accepted_;
          changed_.notify_all();
        }
      }
      for (std::size_t i = 1; i < entries.size(); ++i) {
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const std::size_t index = i - 1;
        char buffer[4096];
        const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          Drop(index, pending);
          std::lock_guard<std::mutex> lock(mutex_);
          ++closed_;
          changed_.notify_all();
          break;  // the index list changed
        }
        pending[index].append(buffer, static_cast<std::size_t>(got));
        if (Complete(pending[index])) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(pending[index]);
            arrivals_.push_back(std::chrono::steady_clock::now());
            changed_.notify_all();
          }
          pending[index].clear();
          if (!silent_) {
            const char kOk[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n";
            ::send(entries[i].fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
            Drop(index, pending);
            break;
          }
        }
      }
    }
  }

  void Drop(std::size_t index, std::vector<std::string>& pending) {
    ::close(open_[index]);
    open_.erase(open_.begin() + static_cast<long>(index));
    pending.erase(pending.begin() + static_cast<long>(index));
  }

  static bool Complete(const std::string& data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t at = data.find("CONTENT-LENGTH: ");
    const std::size_t length = at < end ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
    return data.size() >= end + 4 + length;
  }

  const bool silent_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> open_;  // the thread's, then the destructor's
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
};

// One initial-event request as the service got it.
struct InitialRequest {
  std::string ip;
  int port;
  std::string sid;
  std::string callback_path;
  std::string service_type;
  std::chrono::steady_clock::time_point when;
};

// The service of the subscription tests.
class SubscriptionRecorder : public CallRecorder<InitialRequest> {
 public:
  static SubscriptionRecorder& Get() {
    static SubscriptionRecorder recorder;
    return recorder;
  }
  static void Callback(const std::string& ip, const int& port, const std::string& sid,
                       const std::string& callback_path, const std::string& service_type) {
    Get().Record(InitialRequest{ip, port, sid, callback_path, service_type,
                                std::chrono::steady_clock::now()});
  }
};

}  // namespace kel_test

#endif
