// Any host on the LAN can send to the SSDP ports. Feeds fuzzer-chosen
// datagrams, one after another through one message as a datagram server does,
// into the dispatch and on through the hub's workers to its listeners, with
// the search, announcement and subscription patterns registered and a
// catch-all after them. Traps when
// - a datagram is queued although it is not a whole message, or not queued
//   although it is one;
// - a delivered message differs from the same datagram parsed on its own (it
//   was joined with an earlier one) or lacks its sender's and receiver's
//   addresses;
// - a queued message is lost, or reaches another listener than the first one
//   whose pattern tokens all occur in its head, without regard to case.
//
// Input: as split_input.h lays it out; each packet is one datagram. The
// options byte chooses the receiving server (bit 0: the multicast one) and
// the sender's address and port.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/detail/callback_handler.h"
#include "network/detail/datagram_dispatch.h"
#include "fuzz_support.h"
#include "split_input.h"
#include "utils/http_parser.h"

using kel_fuzz::Check;
using kel_upnp::network_layer::CallBackHandler;
using kel_upnp::network_layer::DatagramServerKind;
using kel_upnp::network_layer::DispatchDatagram;
using kel_upnp::network_layer::UDPRequestListener;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HEAD_NOT_STARTED;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::MESSAGE_COMPLETE;
using kel_upnp::utils::MESSAGE_IN_PROGRESS;
using kel_upnp::utils::NameValue;

namespace {

// A lost datagram fails the run by then.
constexpr std::chrono::seconds kDeliveryLimit(10);

const char kLocalIp[] = "10.1.0.1";

// The registrations, in order; the last one takes whatever the others leave.
const std::vector<std::vector<std::string>> kPatterns = {
    {"M-SEARCH,*,HTTP/1.1,HOST,MX,ST,MAN"},
    {"NOTIFY,NTS,SSDP:ALIVE", "NOTIFY,NTS,SSDP:BYEBYE"},
    {"SUBSCRIBE", "UNSUBSCRIBE"},
    {"HTTP/1.1 200,ST,USN,,LOCATION"},
    {","},
};

struct Delivery {
  boost::shared_ptr<HTTPInfo> message;
  std::size_t listener = 0;
};

// Where the listeners leave what reached them.
class Deliveries {
 public:
  void Add(boost::shared_ptr<HTTPInfo> message, std::size_t listener) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back(Delivery{std::move(message), listener});
    }
    arrived_.notify_all();
  }

  // The deliveries so far, once there is at least one or the limit passed.
  std::vector<Delivery> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, kDeliveryLimit, [this] { return !delivered_.empty(); });
    std::vector<Delivery> taken;
    taken.swap(delivered_);
    return taken;
  }

 private:
  std::mutex mutex_;  // delivered_
  std::condition_variable arrived_;
  std::vector<Delivery> delivered_;
};

Deliveries* deliveries = nullptr;

class RecordingListener : public UDPRequestListener {
 public:
  explicit RecordingListener(std::size_t index) : index_(index) {}
  void OnUDPRequestReceived(boost::shared_ptr<HTTPInfo> request) override {
    deliveries->Add(std::move(request), index_);
  }

 private:
  const std::size_t index_;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Which registration ought to take a message with this head: the first with
// a pattern all of whose comma-separated tokens occur in it.
std::size_t ExpectedListener(const std::string& head) {
  const std::string text = Upper(head);
  for (std::size_t r = 0; r < kPatterns.size(); ++r) {
    for (const std::string& pattern : kPatterns[r]) {
      bool all = true;
      std::size_t begin = 0;
      while (all && begin <= pattern.size()) {
        std::size_t end = pattern.find(',', begin);
        if (end == std::string::npos) end = pattern.size();
        const std::string token = Upper(pattern.substr(begin, end - begin));
        all = token.empty() || text.find(token) != std::string::npos;
        begin = end + 1;
      }
      if (all) return r;
    }
  }
  return kPatterns.size();
}

// What a message holds, for comparing two of them.
std::string Describe(HTTPInfo& message) {
  std::string text;
  message.GetHeader(text);
  std::vector<NameValue*> headers;
  message.GetHeader(headers);
  for (const NameValue* header : headers) text += header->name + "\n" + header->value + "\n";
  std::string body;
  message.ReadBody(body);
  return text + "\n" + std::to_string(message.GetState()) + body;
}

// The datagram parsed alone, as a message of its own.
bool ParsesWhole(const std::uint8_t* data, std::size_t size, std::string* description,
                 std::string* head) {
  auto message = boost::make_shared<HTTPInfo>();
  const std::unique_ptr<char[]> copy = kel_fuzz::CopyPacket(data, size);
  if (HTTPParser::Parse(copy.get(), static_cast<unsigned>(size), message) != 0) return false;
  if (message->GetState() != MESSAGE_COMPLETE) return false;
  message->GetHeader(*head);
  *description = Describe(*message);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  deliveries = new Deliveries();
  CallBackHandler* hub = CallBackHandler::GetInstance();
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    int id = 0;
    if (hub->RegisterUDPPattern(kPatterns[i], boost::make_shared<RecordingListener>(i), id) != 0) {
      __builtin_trap();
    }
  }
  hub->StartCallbackThreads();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  const DatagramServerKind kind =
      (input.options & 1) ? DatagramServerKind::kMulticast : DatagramServerKind::kUnicast;
  const std::string sender_ip = "10.2.0." + std::to_string(input.options);
  const unsigned short sender_port = static_cast<unsigned short>(1024 + input.options * 97);
  const boost::asio::ip::udp::endpoint sender(boost::asio::ip::make_address_v4(sender_ip),
                                              sender_port);

  // One message for every datagram, as a server keeps it.
  boost::shared_ptr<HTTPInfo> message = boost::make_shared<HTTPInfo>();
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.length; ++i) {
    const std::size_t length =
        std::min(input.sizes[i % input.sizes.size()], input.length - at);
    const std::uint8_t* datagram = input.message + at;
    at += length;

    std::string alone;
    std::string head;
    const bool whole = ParsesWhole(datagram, length, &alone, &head);

    // The receive buffer holds the datagram and a NUL after it.
    std::unique_ptr<char[]> buffer(new char[length + 1]);
    std::memcpy(buffer.get(), datagram, length);
    buffer[length] = '\0';
    const HTTPInfo* const before = message.get();
    DispatchDatagram(kind, buffer.get(), length, message, sender, kLocalIp);
    // A queued message is handed over and replaced by a fresh one.
    Check(message && message->GetState() == MESSAGE_IN_PROGRESS &&
          message->GetStatus() == HEAD_NOT_STARTED);
    const bool queued = message.get() != before;
    Check(queued == whole);
    if (!queued) continue;

    const std::vector<Delivery> got = deliveries->Wait();
    Check(got.size() == 1 && got[0].message.get() == before);
    HTTPInfo& delivered = *got[0].message;
    std::string client_ip;
    std::string my_ip;
    int client_port = 0;
    delivered.GetClientIpAddress(client_ip);
    delivered.GetMyIpAddress(my_ip);
    delivered.GetClientPort(client_port);
    Check(client_ip == sender_ip && client_port == sender_port && my_ip == kLocalIp);
    Check(got[0].listener == ExpectedListener(head));
    Check(Describe(delivered) == alone);
  }
  return 0;
}
