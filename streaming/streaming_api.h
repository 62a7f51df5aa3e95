// The public functions of the streaming engine's client side. Every one may
// be called from any thread, client callbacks included; each obtains the
// manager (creating it when absent) and returns a StreamingErrorCode.
//
// A client's life: StartClient gives its id; SendHTTPRequest queues the
// request head (written as soon as the connection is up); a request with a
// body is fed with SendHTTPPayload after each POSTClientPayloadSent; the
// response comes through the callbacks (see outgoing_session.h for their
// contract); StopClientTransfer ends it at any point without a callback.
#ifndef KEL_STREAMING_STREAMING_API_H
#define KEL_STREAMING_STREAMING_API_H

#include "streaming/streaming_records.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

// Takes a reference: 0, or 1001 when there is no manager.
int InitializeStreamingManager();
// Drops a reference; the last one stops the pool and every client, and
// deletes the manager: 0, or 1002 when there is no manager.
int TerminateStreamingManager();

// 0 and the new client id; 1003 for a NULL host or id pointer, a negative
// port, or a table that is NULL or has an empty slot; 1 when the pool does
// not start or no id is free; 1006 when the host has no address; 1009 for a
// port that does not convert; 1012 when memory is short.
int StartClient(const ClientAppCallbacks* callbacks, const char* host, int port, int* client_id);
// 0; 1003 for a NULL header or a negative id; 1011 for an id that names no
// client; 1 when the head cannot be built or one was already sent.
int SendHTTPRequest(int client_id, const ReqHeaderInfo* header);
// With handler id 100, a body piece of the client `session_id`: 0; 1003 for
// a negative id; 1011 for no such client; 1012 when the framing buffer cannot
// be had (the session then ends). Any other first id names a server: 1010
// while no server has it.
int SendHTTPPayload(int handler_or_server_id, int session_id, void* data, unsigned length,
                    bool last);
// 0, also for an id that names no client; 1003 for a negative id.
int StopClientTransfer(int client_id);

// Blocking clients, driven step by step by the caller's thread (see
// outgoing_sync_session.h): StartSyncClient, ConnectSyncClient,
// SendSyncHTTPRequest and SendSyncHTTPPayload for a body, ReadHTTPHeader,
// then ReadHTTPData until complete, and StopClientTransfer at the end. An id
// that names no blocking client gives 1011, a missing manager 1000.

// 0 and the new client id (shared with the asynchronous clients); 1003 for a
// NULL pointer; 1 when the pool does not start or no id is free.
int StartSyncClient(int* client_id);
// 0; 1003 for a NULL host, a negative port or id; 1006 when it does not
// connect within the connect wait; 1009 for a port out of range.
int ConnectSyncClient(int client_id, const char* host, int port);
// Writes the request head (nothing before a connect): 0; 1003 for a NULL
// header or a negative id; 1 when the head cannot be built; 2004.
int SendSyncHTTPRequest(int client_id, const ReqHeaderInfo* header);
// 0; 1003 for a negative id or bytes without a buffer; 1012 when the framing
// buffer cannot be had (the client ends); 2004.
int SendSyncHTTPPayload(int client_id, void* data, unsigned length, bool last);
// The response head (the caller frees it with FreeResponseHeader) and the
// body bytes read with it (Free): 0; 1003 for a negative id or NULL out
// pointer; 1012 and 2009 end the client; 2004.
int ReadHTTPHeader(int client_id, ResHeaderInfo** header, void** body, unsigned& length,
                   bool& complete);
// The body bytes of one read of at most 8192 bytes (Free): 0; 1003 for a
// negative id or a NULL out pointer; 2009 ends the client; 2004.
int ReadHTTPData(int client_id, void** data, unsigned& length, bool& complete);

// The peers of the connected clients, session_type 1, in id order; the
// caller frees the list with FreeRunningSession. 0 (NULL when there are
// none); 1 when the list cannot be allocated or there is no manager.
int GetRunningSessionInfo(stRunningSession** sessions);

}  // namespace streaming
}  // namespace kel_upnp

#endif
