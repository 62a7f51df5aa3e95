// Stand-ins around the dispatch hub: a connection that records its reply,
// listeners that record or block, and a gate that holds worker threads.
#ifndef KEL_TESTS_NETWORK_HUB_FAKES_H
#define KEL_TESTS_NETWORK_HUB_FAKES_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/callback_handler.h"
#include "network/detail/session_context.h"
#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"

namespace kel_test {

// Every wait of these tests ends by then, so that a deadlock fails the test.
constexpr std::chrono::seconds kWaitLimit(20);

// Polls until the condition holds or the wait limit passes.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A complete message parsed from its wire text.
inline boost::shared_ptr<kel_upnp::utils::HTTPInfo> ParseMessage(std::string text) {
  auto message = boost::make_shared<kel_upnp::utils::HTTPInfo>();
  const int result =
      kel_upnp::utils::HTTPParser::Parse(&text[0], static_cast<unsigned>(text.size()), message);
  EXPECT_EQ(0, result) << text;
  EXPECT_EQ(kel_upnp::utils::MESSAGE_COMPLETE, message->GetState()) << text;
  return message;
}

// One accepted connection: keeps what it was asked to send, as much as the
// length allowed, and frees asynchronous data as the real session does.
class FakeSession : public kel_upnp::network_layer::TCPResponseSession {
 public:
  explicit FakeSession(int write_result = 0) : write_result_(write_result) {}

  int RegisterWrite(std::string* data, int const& length) override {
    Record(data->substr(0, static_cast<std::size_t>(std::max(length, 0))));
    delete data;
    return 0;
  }
  int RegisterWrite(char* data, int const& length) override {
    Record(std::string(data, static_cast<std::size_t>(std::max(length, 0))));
    std::free(data);
    return 0;
  }
  int Write(std::string const& data, int const& length) override {
    Record(data.substr(0, static_cast<std::size_t>(std::max(length, 0))));
    return write_result_;
  }

  std::vector<std::string> Replies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  bool WaitForReply() const {
    std::unique_lock<std::mutex> lock(mutex_);
    return replied_.wait_for(lock, kWaitLimit, [this] { return !replies_.empty(); });
  }

 private:
  void Record(std::string data) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(data));
    replied_.notify_all();
  }

  const int write_result_;
  mutable std::mutex mutex_;  // replies_
  mutable std::condition_variable replied_;
  std::vector<std::string> replies_;
};

// Holds every thread that enters until it is opened.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, kWaitLimit, [this] { return open_; });
  }
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // entered_, open_
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Answers every request with its own name, after waiting at the gate if any.
class NamedTCPListener : public kel_upnp::network_layer::TCPRequestListener {
 public:
  explicit NamedTCPListener(std::string name, Gate* gate = nullptr)
      : name_(std::move(name)), gate_(gate) {}
  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo>,
                            void* session_context) override {
    if (gate_ != nullptr) gate_->Enter();
    std::string* reply = new std::string(name_);
    if (kel_upnp::network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()),
                                                    session_context) != 0) {
      delete reply;
    }
  }

 private:
  const std::string name_;
  Gate* const gate_;
};

// Writes the name of the listener that got each datagram.
class Outcomes {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.size();
  }

 private:
  mutable std::mutex mutex_;  // names_
  std::vector<std::string> names_;
};

class NamedUDPListener : public kel_upnp::network_layer::UDPRequestListener {
 public:
  NamedUDPListener(std::string name, Outcomes& outcomes, Gate* gate = nullptr)
      : name_(std::move(name)), outcomes_(outcomes), gate_(gate) {}
  void OnUDPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo>) override {
    if (gate_ != nullptr) gate_->Enter();
    outcomes_.Add(name_);
  }

 private:
  const std::string name_;
  Outcomes& outcomes_;
  Gate* const gate_;
};

// A fresh hub with its workers running for each test.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kel_upnp::network_layer::CallBackHandler::DestroyInstance();
    hub_ = kel_upnp::network_layer::CallBackHandler::GetInstance();
    hub_->StartCallbackThreads();
  }
  void TearDown() override {
    hub_->StopCallbackThreads();
    kel_upnp::network_layer::CallBackHandler::DestroyInstance();
  }

  kel_upnp::network_layer::CallBackHandler* hub_ = nullptr;
};

}  // namespace kel_test

#endif
