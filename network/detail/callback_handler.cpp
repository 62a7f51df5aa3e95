#include "network/detail/callback_handler.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/tokenizer.hpp>

#include "log/kel_log.h"
#include "network/detail/session_context.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::NETWORK_LAYER;

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

const int kFirstIdBase = 200;
const int kIdStep = 2;
const int kTCPWorkers = 2;
const int kUDPWorkers = 2;
const int kResponseWorkers = 5;

// HTTP status 400 carrying UPnP control fault 402; every header line ends in
// one blank before its CR LF, and CONTENT-LENGTH counts the body exactly.
const char kInvalidArgsReply[] =
    "HTTP/1.0 400 Bad Request \r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\" \r\n"
    "SERVER: UPnP/1.1 Orlavin Brindlex Server/1.0 \r\n"
    "CONTENT-LENGTH: 417 \r\n"
    "\r\n"
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
    "<errorDescription>Invalid Args</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";

void UpperCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The head as the message renders it, upper-cased once so that every token
// can be searched in it without regard to case.
std::string MatchText(utils::HTTPInfo& message) {
  std::string text;
  message.GetHeader(text);
  UpperCase(text);
  return text;
}

// Every comma-separated token of the pattern occurs in the text; empty tokens
// are dropped, nothing else is trimmed, no character is special.
bool PatternMatches(const std::string& upper_text, const std::string& pattern) {
  typedef boost::tokenizer<boost::char_separator<char>> Tokens;
  boost::char_separator<char> commas(",");
  for (std::string token : Tokens(pattern, commas)) {
    UpperCase(token);
    if (upper_text.find(token) == std::string::npos) return false;
  }
  return true;
}

// The listener of the first registration any of whose patterns matches.
template <typename Registration>
decltype(Registration::listener) FindListener(const std::vector<Registration>& registrations,
                                              const std::string& upper_text) {
  for (const Registration& registration : registrations) {
    for (const std::string& pattern : registration.patterns) {
      if (PatternMatches(upper_text, pattern)) return registration.listener;
    }
  }
  return decltype(Registration::listener)();
}

// Moves the registration out, so that its listener, if this was the last hold
// on it, dies after the hub's lock is released.
template <typename Registration>
bool TakeRegistration(std::vector<Registration>& registrations, int id, Registration& taken) {
  auto it = std::find_if(registrations.begin(), registrations.end(),
                         [id](const Registration& r) { return r.id == id; });
  if (it == registrations.end()) return false;
  taken = std::move(*it);
  registrations.erase(it);
  return true;
}

// Empties `from` under `mutex` into what it returns, so that what it held is
// released after the lock.
template <typename Container>
Container TakeAll(boost::mutex& mutex, Container& from) {
  Container taken;
  Lock lock(mutex);
  taken.swap(from);
  return taken;
}

std::list<stOutgoingContext>::iterator FindPending(std::list<stOutgoingContext>& pending,
                                                  int session_id) {
  return std::find_if(pending.begin(), pending.end(),
                      [session_id](const stOutgoingContext& c) { return c.session_id == session_id; });
}

}  // namespace

utils::InstanceSlot<CallBackHandler> CallBackHandler::instance_;

CallBackHandler* CallBackHandler::GetInstance() {
  return instance_.Get([] { return new CallBackHandler(); });
}

void CallBackHandler::DestroyInstance() { delete instance_.Take(); }

CallBackHandler::CallBackHandler()
    : last_id_(kFirstIdBase),
      tcp_work_(tcp_io_service_),
      udp_work_(udp_io_service_),
      response_work_(response_io_service_),
      max_queued_datagrams_(kMaxQueuedDatagrams),
      drop_log_interval_(kDatagramDropLogInterval),
      datagrams_dropped_(0),
      drop_logged_(false) {}

CallBackHandler::~CallBackHandler() {
  StopCallbackThreads();
  const std::vector<UDPPatternCallbackPair> udp_registrations =
      TakeAll(udp_mutex_, udp_registrations_);
  const std::vector<TCPPatternCallbackPair> tcp_registrations =
      TakeAll(tcp_mutex_, tcp_registrations_);
}

void CallBackHandler::StartCallbackThreads() {
  AddWorkers(tcp_io_service_, kTCPWorkers);
  AddWorkers(udp_io_service_, kUDPWorkers);
  AddWorkers(response_io_service_, kResponseWorkers);
}

void CallBackHandler::AddWorkers(boost::asio::io_service& io, int count) {
  for (int i = 0; i < count; ++i) workers_.create_thread(boost::bind(&RunWorker, &io));
}

void CallBackHandler::RunWorker(boost::asio::io_service* io) {
  // A listener that throws must not take its worker with it.
  for (;;) {
    try {
      io->run();
      return;
    } catch (std::exception const& e) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception in dispatch worker: %s", e.what());
    } catch (...) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Unknown exception in dispatch worker");
    }
  }
}

void CallBackHandler::StopCallbackThreads() {
  tcp_io_service_.stop();
  udp_io_service_.stop();
  response_io_service_.stop();
  if (workers_.is_this_thread_in()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Dispatch workers cannot be joined from a worker");
    return;
  }
  workers_.join_all();
  ReleaseQueuedEntries();
}

void CallBackHandler::ReleaseQueuedEntries() {
  // Taken out under each lock, released after it: a handle's session may run
  // its own shut-down as it goes.
  const std::list<boost::shared_ptr<utils::HTTPInfo>> datagrams = TakeAll(udp_mutex_, udp_queue_);
  std::list<stIncomingContext> requests = TakeAll(tcp_mutex_, tcp_queue_);
  const std::list<stOutgoingContext> responses = TakeAll(response_mutex_, pending_responses_);
  for (stIncomingContext& entry : requests) ReleaseSessionContext(entry.session_context);
}

int CallBackHandler::NextId() {
  Lock lock(id_mutex_);
  last_id_ += kIdStep;
  return last_id_;
}

template <typename Registration>
int CallBackHandler::AddRegistration(std::vector<std::string>& patterns,
                                     decltype(Registration::listener)& listener, int& id,
                                     boost::mutex& mutex, std::vector<Registration>& registrations) {
  if (patterns.empty() || !listener) {
    id = -1;
    return 1;
  }
  id = NextId();
  Lock lock(mutex);
  registrations.push_back(Registration{id, std::move(patterns), std::move(listener)});
  return 0;
}

int CallBackHandler::RegisterTCPPattern(std::vector<std::string> patterns,
                                        boost::shared_ptr<TCPRequestListener> listener, int& id) {
  return AddRegistration(patterns, listener, id, tcp_mutex_, tcp_registrations_);
}

int CallBackHandler::RegisterUDPPattern(std::vector<std::string> patterns,
                                        boost::shared_ptr<UDPRequestListener> listener, int& id) {
  return AddRegistration(patterns, listener, id, udp_mutex_, udp_registrations_);
}

int CallBackHandler::UnRegisterPattern(int const& id) {
  // The taken registrations die last, with no lock held.
  UDPPatternCallbackPair udp;
  bool found;
  {
    Lock lock(udp_mutex_);
    found = TakeRegistration(udp_registrations_, id, udp);
  }
  if (found) return 0;
  TCPPatternCallbackPair tcp;
  {
    Lock lock(tcp_mutex_);
    found = TakeRegistration(tcp_registrations_, id, tcp);
  }
  return found ? 0 : 1;
}

int CallBackHandler::InvokeTCPRequestHandler(boost::shared_ptr<utils::HTTPInfo>& request,
                                             void* session_context) {
  Lock lock(tcp_mutex_);
  tcp_queue_.push_back(stIncomingContext{request, session_context});
  tcp_io_service_.post(boost::bind(&CallBackHandler::InvokeUpperLayerTCPRequestListener, this));
  return 0;
}

int CallBackHandler::InvokeUDPRequestHandler(boost::shared_ptr<utils::HTTPInfo>& request) {
  unsigned dropped = 0;
  std::size_t queued = 0;
  {
    Lock lock(udp_mutex_);
    if (udp_queue_.size() < max_queued_datagrams_) {
      udp_queue_.push_back(request);
      udp_io_service_.post(boost::bind(&CallBackHandler::InvokeUpperLayerUDPRequestListener, this));
      return 0;
    }
    ++datagrams_dropped_;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (!drop_logged_ || now - last_drop_log_ >= drop_log_interval_) {
      drop_logged_ = true;
      last_drop_log_ = now;
      dropped = datagrams_dropped_;
      datagrams_dropped_ = 0;
      queued = udp_queue_.size();
    }
  }
  if (dropped != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDP dispatch queue full (%zu queued), %u datagrams dropped",
            queued, dropped);
  }
  return 0;
}

void CallBackHandler::InvokeUpperLayerTCPRequestListener() {
  stIncomingContext entry;
  {
    Lock lock(tcp_mutex_);
    if (tcp_queue_.empty()) return;
    entry = std::move(tcp_queue_.front());
    tcp_queue_.pop_front();
  }
  boost::shared_ptr<TCPRequestListener> listener;
  if (entry.request) {
    const std::string text = MatchText(*entry.request);
    Lock lock(tcp_mutex_);
    listener = FindListener(tcp_registrations_, text);
  }
  if (listener) {
    listener->OnTCPRequestReceived(entry.request, entry.session_context);
    return;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ERROR, no valid listeners found!!");
  std::string* reply = new std::string(kInvalidArgsReply, sizeof(kInvalidArgsReply) - 1);
  if (SendResponsePacket(reply, static_cast<int>(reply->size()), entry.session_context) != 0) {
    delete reply;
  }
}

void CallBackHandler::InvokeUpperLayerUDPRequestListener() {
  boost::shared_ptr<utils::HTTPInfo> message;
  {
    Lock lock(udp_mutex_);
    if (udp_queue_.empty()) return;
    message = std::move(udp_queue_.front());
    udp_queue_.pop_front();
  }
  if (!message) return;
  const std::string text = MatchText(*message);
  boost::shared_ptr<UDPRequestListener> listener;
  {
    Lock lock(udp_mutex_);
    listener = FindListener(udp_registrations_, text);
  }
  if (listener) listener->OnUDPRequestReceived(message);
}

int CallBackHandler::RegisterResponseListener(int const& session_id,
                                              boost::shared_ptr<ResponseListener> listener) {
  if (session_id < 1) {
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Invalid Params for session %d!", session_id);
    return 1;
  }
  Lock lock(response_mutex_);
  pending_responses_.push_back(
      stOutgoingContext{session_id, boost::shared_ptr<utils::HTTPInfo>(), std::move(listener)});
  return 0;
}

void CallBackHandler::UnRegisterResponseListener(int const& session_id) {
  stOutgoingContext taken;
  Lock lock(response_mutex_);
  auto it = FindPending(pending_responses_, session_id);
  if (it == pending_responses_.end()) return;
  taken = std::move(*it);
  pending_responses_.erase(it);
}

int CallBackHandler::InvokeResponseHandler(int const& session_id,
                                           boost::shared_ptr<utils::HTTPInfo>& response) {
  Lock lock(response_mutex_);
  auto it = FindPending(pending_responses_, session_id);
  if (it == pending_responses_.end()) return 0;
  it->response = response;
  response_io_service_.post(
      boost::bind(&CallBackHandler::InvokeUpperLayerResponseHandler, this, session_id));
  return 0;
}

void CallBackHandler::InvokeUpperLayerResponseHandler(int session_id) {
  stOutgoingContext taken;
  {
    Lock lock(response_mutex_);
    auto it = FindPending(pending_responses_, session_id);
    if (it == pending_responses_.end()) return;
    taken = std::move(*it);
    pending_responses_.erase(it);
  }
  if (taken.listener) taken.listener->OnResponseReceived(taken.response, session_id);
}

void CallBackHandler::SetMaxQueuedDatagrams(std::size_t limit) {
  Lock lock(udp_mutex_);
  max_queued_datagrams_ = limit;
}

std::size_t CallBackHandler::QueuedTCPRequests() {
  Lock lock(tcp_mutex_);
  return tcp_queue_.size();
}

void CallBackHandler::SetDatagramDropLogInterval(std::chrono::milliseconds interval) {
  Lock lock(udp_mutex_);
  drop_log_interval_ = interval;
}

}  // namespace network_layer
}  // namespace kel_upnp
