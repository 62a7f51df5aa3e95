/*
 * Maps a result code to its log name with one switch; the strings are literals, so a caller never
 * frees them or gets null, and a new enumerator logs as an empty string until it has a case here.
 */
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

const char* NetworkResultName(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "FAILED";
    case NET_EXCHANGE_FAILED: return "EXCHANGE_FAILED";
    case NET_NO_SESSION: return "NO_SESSION";
    case NET_SOCKET_FAILED: return "SOCKET_FAILED";
    case NET_SOCKET_SETUP_FAILED: return "SOCKET_SETUP_FAILED";
    case NET_START_FAILED: return "START_FAILED";
    case NET_NULL_LISTENER: return "NULL_LISTENER";
    case NET_NO_MATCHING_INTERFACE: return "NO_MATCHING_INTERFACE";
    case NET_REPLY_UNPARSABLE: return "REPLY_UNPARSABLE";
    case NET_NOT_IN_ARP_CACHE: return "NOT_IN_ARP_CACHE";
    case NET_EMPTY_ADDRESS: return "EMPTY_ADDRESS";
    default: return "";
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
