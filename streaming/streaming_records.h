// The plain records and callback tables through which applications talk to
// the streaming engine, and the functions that set them up, copy and free
// them.
//
// Ownership: every char* field, list node and record an application receives
// from the engine is a malloc block (stServer nodes excepted: new/delete), and
// is released with the Free functions below. The engine never keeps a
// caller's callback table, only its own copy (DupClientCallbacks,
// DupServerCallbacks). Nothing here keeps state; any thread may call it.
#ifndef KEL_STREAMING_STREAMING_RECORDS_H
#define KEL_STREAMING_STREAMING_RECORDS_H

#include <cstdint>
#include <string>

#include "utils/http_info.h"

namespace kel_upnp {
namespace streaming {

// Protocol version of a head. The builders refuse any other value.
enum HTTPVersion : std::int32_t {
  HTTP_VERSION_1_0 = 0,
  HTTP_VERSION_1_1 = 1,
};

// What an exception slot of a callback table is told.
enum HTTPException : std::int32_t {
  // The interface of a streaming server went away.
  NETWORK_DISABLED = 0,
  SEND_FAILED = 1,
  RECEIVE_FAILED = 2,
  TIMEOUT = 3,
  // A connection ended, failed or was closed.
  SOCKET_CLOSED = 4,
  NETWORK_CHANGED = 5,
  // Received bytes do not parse as HTTP.
  PARSING_FAILURE = 6,
  // A parsed head did not yield a record.
  ALLOC_FAILURE = 8,
  // A server was created for an interface that was added.
  SERVER_ADDED = 9,
};

// The enumerator's name, or "UNKNOWN".
const char* HTTPExceptionName(int code);

// One header without a field of its own. Lists the engine builds never hold a
// NULL name; the value is NULL when the received value was empty.
struct stArgument {
  char* name;
  char* value;
  stArgument* next;
};

// One request head. A NULL text field is a header left out; an empty one is
// written with an empty value.
struct ReqHeaderInfo {
  utils::HTTPRequest request_type;  // GET, HEAD or POST; HTTP_NO_REQUEST when not set
  char* uri;                        // request target; required to build a head
  HTTPVersion http_version;
  char* accept;
  char* connection;
  std::uint64_t content_length;  // 0: no Content-Length
  char* content_type;
  char* date;
  char* expect;
  char* from;
  char* host;
  char* last_modified;
  char* transfer_encoding;
  char* user_agent;
  stArgument* additional_headers;  // every other header, in arrival order
};

// One response head, with the same conventions.
struct ResHeaderInfo {
  HTTPVersion http_version;
  std::uint32_t status_code;
  char* accept_ranges;
  char* connection;
  char* content_language;
  std::uint64_t content_length;  // 0: no Content-Length
  char* content_type;
  char* date;
  char* last_modified;
  char* transfer_encoding;
  char* server;
  stArgument* additional_headers;
};

// One started streaming server. The node is new'ed; its strings are malloc'ed.
struct stServer {
  int server_id;
  char* ip;
  char* interface_name;
  int port;  // the port actually bound
  stServer* next;
};

// One connected peer: session_type 0 a session a streaming server accepted,
// 1 an outgoing asynchronous client.
struct stRunningSession {
  char* ip;
  int session_type;
  stRunningSession* next;
};

// The client's table; every slot is mandatory. The first two arguments of
// each call are the handler id and the client id. Header and buffers handed
// to a slot become the receiver's, who frees them with Free.
struct ClientAppCallbacks {
  void (*ClientExceptionNotification)(int client_handler_id, int client_id, HTTPException code);
  void (*HTTPResponseReceived)(int client_handler_id, int client_id, ResHeaderInfo* header,
                               void* body, unsigned length, bool complete);
  void (*ClientPayloadReceived)(int client_handler_id, int client_id, void* data,
                                unsigned length, bool last);
  void (*POSTClientPayloadSent)(int client_handler_id, int client_id, unsigned bytes);
};

// The server's table; every slot is mandatory.
struct ServerAppCallbacks {
  void (*IncomingConnectionNotification)(int server_id, int session_id, int reserved);
  void (*ServerExceptionNotification)(int server_id, int session_id, HTTPException code);
  void (*HTTPRequestReceived)(int server_id, int session_id, ReqHeaderInfo* header, void* body,
                              unsigned length, bool complete);
  void (*ServerPayloadReceived)(int server_id, int session_id, void* data, unsigned length,
                                bool complete);
  void (*ServerPayloadSent)(int server_id, int session_id, unsigned bytes);
};

// request_type HTTP_NO_REQUEST, every other field 0 or NULL. NULL is ignored.
void InitializeRequestHeaderInfo(ReqHeaderInfo* header);
// Every field 0 or NULL: HTTP/1.0, status 0. NULL is ignored.
void InitializeResponseInfo(ResHeaderInfo* header);

// free; NULL is ignored. Body buffers, callback copies, single strings. The
// asynchronous client's body and payload buffers must be freed with it, never
// with free: they are blocks of the client's own, which it takes back.
void Free(void* block);
// The record's strings, its extra headers and the record; NULL is ignored.
void FreeRequestHeader(ReqHeaderInfo* header);
void FreeResponseHeader(ResHeaderInfo* header);
// Name, value and node of every node.
void FreeAdditionalHeaders(stArgument* list);
void FreeServerInfoList(stServer* list);
void FreeRunningSession(stRunningSession* list);

// A malloc copy of the table, or NULL when it is NULL or memory is short.
ClientAppCallbacks* DupClientCallbacks(const ClientAppCallbacks* callbacks);
ServerAppCallbacks* DupServerCallbacks(const ServerAppCallbacks* callbacks);
// False, with "Invalid params.", when the table is NULL or a slot is empty.
bool ValidateClientCallbacks(const ClientAppCallbacks* callbacks);
bool ValidateServerCallbacks(const ServerAppCallbacks* callbacks);

// Appends a node at the tail of the list (or starts it): 0; 1003 for a NULL
// list pointer; 1012 when memory is short, the list unchanged.
int AddServerInfo(int server_id, const std::string& ip, const std::string& interface_name,
                  int port, stServer** list);

// Appends a node {copy of ip, session_type} at the tail of the list (or
// starts it): 0; 1003 for a NULL list pointer; 1012 when memory is short, the
// list unchanged.
int AddRunningSession(const std::string& ip, int session_type, stRunningSession** list);

// 1 and the value (empty for a NULL value) of the first node whose name
// equals `name` ignoring case; 0 when none, the list is NULL or the name empty.
int GetResponseAdditionalHeaders(const stArgument* list, const std::string& name,
                                 std::string& value);

// Decodes "%" and two hexadecimal digits to that byte, in place; any other
// "%" stays. NULL and "" are left alone.
void UnEscapeURI(char* uri);

}  // namespace streaming
}  // namespace kel_upnp

#endif
