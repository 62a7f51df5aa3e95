/*
 * Creates, copies, searches and releases the plain C records that pass between the engine and the
 * application. Records are linked by raw pointers and own their texts as separate malloc'ed
 * blocks, so each release function must match the way its record was allocated. The list builders
 * complete a node before linking it at the tail, which leaves the caller's list unchanged on
 * failure. The remaining helpers check callback tables, name exception codes and decode URIs in
 * place.
 */
#include "streaming/streaming_records.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "log/kel_log.h"
#include "streaming/detail/piece_pool.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::STREAMING;

// A malloc'ed copy; NULL for an empty text. False only when memory is short.
bool CopyText(const std::string& text, char*& out) {
  out = nullptr;
  if (text.empty()) return true;
  // Stops at an embedded NUL, if there is one: a six-byte text holding "eth0" and two NULs gives
  // length 4 and a five-byte block.
  const std::size_t length = strnlen(text.data(), text.size());
  out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) return false;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
  return true;
}

// A member-by-member copy in malloc'ed storage, suited to plain tables of pointers. NULL comes
// back both for a null table and when memory is short, so a caller that must tell them apart has
// to check its argument first.
template <typename Table>
Table* DupTable(const Table* table) {
  if (table == nullptr) return nullptr;
  Table* copy = static_cast<Table*>(std::malloc(sizeof(Table)));
  if (copy != nullptr) *copy = *table;
  return copy;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes an int so that values outside the enumeration can be passed too; they give "UNKNOWN". The
// results are string literals and must not be freed.
const char* HTTPExceptionName(int code) {
  switch (code) {
    case NETWORK_DISABLED: return "NETWORK_DISABLED";
    case SEND_FAILED: return "SEND_FAILED";
    case RECEIVE_FAILED: return "RECEIVE_FAILED";
    case TIMEOUT: return "TIMEOUT";
    case SOCKET_CLOSED: return "SOCKET_CLOSED";
    case NETWORK_CHANGED: return "NETWORK_CHANGED";
    case PARSING_FAILURE: return "PARSING_FAILURE";
    case ALLOC_FAILURE: return "ALLOC_FAILURE";
    case SERVER_ADDED: return "SERVER_ADDED";
  }
  return "UNKNOWN";
}

// Zeroing makes each text pointer null, so FreeRequestHeader can release a header that was only
// partly filled. Texts already held are overwritten and not released, so call this on a fresh
// header.
void InitializeRequestHeaderInfo(ReqHeaderInfo* header) {
  if (header == nullptr) return;
  std::memset(header, 0, sizeof(*header));
  header->request_type = utils::HTTP_NO_REQUEST;
  header->http_version = HTTP_VERSION_1_0;
}

void InitializeResponseInfo(ResHeaderInfo* header) {
  if (header == nullptr) return;
  std::memset(header, 0, sizeof(*header));
  header->http_version = HTTP_VERSION_1_0;
}

// GiveBack's result decides the owner: when it declines the block, the block is released to the
// heap.
void Free(void* block) {
  // The asynchronous client's body pieces go back to the pool they came from.
  if (!detail::PiecePool::Instance().GiveBack(block)) std::free(block);
}

// Releases the structure as well as its texts, so the header must itself come from malloc and not
// from the stack. Unset texts are fine, as free ignores null. A text field added to the record
// must be added to this list too, or it leaks.
void FreeRequestHeader(ReqHeaderInfo* header) {
  if (header == nullptr) return;
  for (char* text : {header->uri, header->accept, header->connection, header->content_type,
                     header->date, header->expect, header->from, header->host,
                     header->last_modified, header->transfer_encoding, header->user_agent}) {
    std::free(text);
  }
  FreeAdditionalHeaders(header->additional_headers);
  std::free(header);
}

// The same ownership rules apply as for FreeRequestHeader: the header, its texts and its argument
// nodes must all be malloc'ed.
void FreeResponseHeader(ResHeaderInfo* header) {
  if (header == nullptr) return;
  for (char* text : {header->accept_ranges, header->connection, header->content_language,
                     header->content_type, header->date, header->last_modified,
                     header->transfer_encoding, header->server}) {
    std::free(text);
  }
  FreeAdditionalHeaders(header->additional_headers);
  std::free(header);
}

void FreeAdditionalHeaders(stArgument* list) {
  while (list != nullptr) {
    // Read before the node is freed, since the link lives inside it.
    stArgument* next = list->next;
    std::free(list->name);
    std::free(list->value);
    std::free(list);
    list = next;
  }
}

void FreeServerInfoList(stServer* list) {
  while (list != nullptr) {
    stServer* next = list->next;
    std::free(list->ip);
    std::free(list->interface_name);
    // Matches the new in AddServerInfo; running-session nodes come from malloc and use free
    // instead.
    delete list;
    list = next;
  }
}

void FreeRunningSession(stRunningSession* list) {
  while (list != nullptr) {
    stRunningSession* next = list->next;
    std::free(list->ip);
    std::free(list);
    list = next;
  }
}

ClientAppCallbacks* DupClientCallbacks(const ClientAppCallbacks* callbacks) {
  return DupTable(callbacks);
}

ServerAppCallbacks* DupServerCallbacks(const ServerAppCallbacks* callbacks) {
  return DupTable(callbacks);
}

bool ValidateClientCallbacks(const ClientAppCallbacks* callbacks) {
  if (callbacks == nullptr || callbacks->ClientExceptionNotification == nullptr ||
      callbacks->HTTPResponseReceived == nullptr || callbacks->ClientPayloadReceived == nullptr ||
      callbacks->POSTClientPayloadSent == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return false;
  }
  return true;
}

bool ValidateServerCallbacks(const ServerAppCallbacks* callbacks) {
  if (callbacks == nullptr || callbacks->IncomingConnectionNotification == nullptr ||
      callbacks->ServerExceptionNotification == nullptr ||
      callbacks->HTTPRequestReceived == nullptr || callbacks->ServerPayloadReceived == nullptr ||
      callbacks->ServerPayloadSent == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return false;
  }
  return true;
}

// Appends, so servers are listed in the order they were added. *list must be null or a valid list,
// because it is walked to its end.
int AddServerInfo(int server_id, const std::string& ip, const std::string& interface_name,
                  int port, stServer** list) {
  if (list == nullptr) return STREAMING_INVALID_PARAMS;
  stServer* node = new (std::nothrow) stServer{server_id, nullptr, nullptr, port, nullptr};
  // The order matters: a failed allocation ends the test before node is used. Both texts start as
  // null, so the cleanup can release a node with neither, one or both copied.
  if (node == nullptr || !CopyText(ip, node->ip) ||
      !CopyText(interface_name, node->interface_name)) {
    FreeServerInfoList(node);
    return STREAMING_ALLOC_FAILURE;
  }
  stServer** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return STREAMING_SUCCESS;
}

int AddRunningSession(const std::string& ip, int session_type, stRunningSession** list) {
  if (list == nullptr) return STREAMING_INVALID_PARAMS;
  stRunningSession* node = static_cast<stRunningSession*>(std::malloc(sizeof(stRunningSession)));
  if (node == nullptr) return STREAMING_ALLOC_FAILURE;
  // malloc leaves the fields undefined, so they are set before CopyText can fail;
  // FreeRunningSession reads both ip and next.
  node->ip = nullptr;
  node->session_type = session_type;
  node->next = nullptr;
  if (!CopyText(ip, node->ip)) {
    FreeRunningSession(node);
    return STREAMING_ALLOC_FAILURE;
  }
  stRunningSession** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return STREAMING_SUCCESS;
}

// Returns 1 for the first node whose name matches without regard to case, and 0 otherwise, leaving
// value unchanged. A matching node with a null value gives an empty string.
int GetResponseAdditionalHeaders(const stArgument* list, const std::string& name,
                                 std::string& value) {
  if (list == nullptr || name.empty()) return 0;
  for (const stArgument* node = list; node != nullptr; node = node->next) {
    if (node->name != nullptr && strcasecmp(node->name, name.c_str()) == 0) {
      value = node->value != nullptr ? node->value : "";
      return 1;
    }
  }
  return 0;
}

// Decodes in one pass within the same buffer; the write position never overtakes the read position
// because three characters become one. In "a%20b" the digits give 2 * 16 + 0 = 32, a space, so the
// result is "a b". An incomplete or non-hex escape such as "%2" or "%zz" is copied as it stands.
void UnEscapeURI(char* uri) {
  if (uri == nullptr) return;
  char* to = uri;
  for (const char* from = uri; *from != '\0';) {
    int high = -1;
    int low = -1;
    // The second digit is read only when the first is a digit, so a "%" near
    // the terminator reads nothing past it.
    if (from[0] == '%' && (high = HexValue(from[1])) >= 0 && (low = HexValue(from[2])) >= 0) {
      *to++ = static_cast<char>(high * 16 + low);
      // Skips the whole escape, so decoded output is not read again: "%2541" becomes "%41", not
      // "A".
      from += 3;
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

}  // namespace streaming
}  // namespace kel_upnp
