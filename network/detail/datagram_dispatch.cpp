#include "network/detail/datagram_dispatch.h"

#include <boost/make_shared.hpp>
#include <exception>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::KELPrintLog;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

namespace {

const char* HandlerName(DatagramServerKind kind) {
  return kind == DatagramServerKind::kMulticast ? "receive_handler" : "read_handler";
}

// Stamps what the listeners need to know of the datagram's way. On an
// exception the stamps made so far stay and the message is delivered all the
// same.
void StampAddresses(DatagramServerKind kind, utils::HTTPInfo& message,
                    const boost::asio::ip::udp::endpoint& sender, const std::string& local_ip) {
  const bool multicast = kind == DatagramServerKind::kMulticast;
  try {
    message.SetClientIpAddress(sender.address().to_string());
    message.SetClientPort(sender.port());
    message.SetMyIpAddress(local_ip);
  } catch (const std::exception& e) {
    KELPrintLog(HandlerName(kind), __LINE__, NETWORK_LAYER, LEVEL_ERROR,
                multicast ? "Exception in receive_handler %s" : "Exception in read_handler %s",
                e.what());
  } catch (...) {
    KELPrintLog(
        HandlerName(kind), __LINE__, NETWORK_LAYER, LEVEL_ERROR,
        multicast ? "Unknown Exception in receive_handler" : "Unknown Exception in read_handler");
  }
}

}  // namespace

void DispatchDatagram(DatagramServerKind kind, char* buffer, std::size_t bytes,
                      boost::shared_ptr<utils::HTTPInfo>& message,
                      const boost::asio::ip::udp::endpoint& sender, const std::string& local_ip) {
  const bool multicast = kind == DatagramServerKind::kMulticast;
  const char* function = HandlerName(kind);
  // Left empty when a fresh message could not be made for the last delivery.
  if (!message) message = boost::make_shared<utils::HTTPInfo>();
  const unsigned length =
      static_cast<unsigned>(bytes < kMaxDatagramLength ? bytes : kMaxDatagramLength);
  if (utils::HTTPParser::Feed(buffer, length, message).outcome == utils::FeedResult::kError) {
    KELPrintLog(function, __LINE__, NETWORK_LAYER, LEVEL_ERROR,
                multicast ? "PARSER FAILURE Status %d and Buffer: %s"
                          : "PARSER FAILURE Status:%d and Buffer :%s",
                message->GetStatus(), buffer);
    message->CleanInfo();
    return;
  }
  if (message->GetState() != utils::MESSAGE_COMPLETE) {
    KELPrintLog(function, __LINE__, NETWORK_LAYER, LEVEL_ERROR,
                "Incomplete message dropped, Status:%d and Buffer :%s", message->GetStatus(),
                buffer);
    message->CleanInfo();
    return;
  }
  StampAddresses(kind, *message, sender, local_ip);
  boost::shared_ptr<utils::HTTPInfo> complete;
  complete.swap(message);
  message = boost::make_shared<utils::HTTPInfo>();
  if (CallBackHandler::GetInstance()->InvokeUDPRequestHandler(complete) != 0) {
    KELPrintLog(function, __LINE__, NETWORK_LAYER, LEVEL_INFO,
                multicast ? "Invocation of UDP Request Handler Failed."
                          : "Invoke UDP Request Handler failed.");
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
