// The public functions of the streaming engine. Every one may
// be called from any thread, client callbacks included; each obtains the
// manager (creating it when absent) and returns a StreamingErrorCode.
//
// A client's life: StartClient gives its id; SendHTTPRequest queues the
// request head (written as soon as the connection is up); a request with a
// body is fed with SendHTTPPayload after each POSTClientPayloadSent; the
// response comes through the callbacks (see outgoing_session.h for their
// contract); StopClientTransfer ends it at any point without a callback.
//
// A stop (StopClientTransfer, StopServerTransfer, StopServers) returns
// without waiting for a callback of the stopped session: no callback of it
// starts once the stop has returned, but one already running on another
// thread runs to its end. Whatever such a callback touches must stay valid
// until it returns, not merely until the stop returns.
//
// A server's life: StartServers starts a profile and gives its servers; each
// accepted connection is a session (see incoming_session.h for the
// callbacks' contract) answered with SendHTTPResponse and, after the
// ServerPayloadSent that follows a non-final head, SendHTTPPayload with the
// server id first; StopServerTransfer ends a session and StopServers a
// profile, both without a callback.
#ifndef KEL_STREAMING_STREAMING_API_H
#define KEL_STREAMING_STREAMING_API_H

#include <chrono>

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
// be had (the session then ends). Any other first id names a server: its
// session's body piece (see IncomingSession::RegisterWrite), 1010 when no
// server has the id, 1011 when it has no such session.
int SendHTTPPayload(int handler_or_server_id, int session_id, void* data, unsigned length,
                    bool last);
// 0, also for an id that names no client; 1003 for a negative id.
int StopClientTransfer(int client_id);
// When the asynchronous client last had bytes from its peer (its start
// before the first): 0 and `when`; 1003 for a negative id, 1011 for an id
// that names no client. Bytes reach the application in pieces, up to a
// piece interval after they came: a time-out without bytes counts from here.
int GetClientLastReceived(int client_id, std::chrono::steady_clock::time_point& when);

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
// header or a negative id; 1 when the head cannot be built or one was
// already sent; 2004.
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
// negative id or a NULL out pointer; 1012 and 2009 end the client; 2004. A
// body framed by neither Content-Length nor chunked ends with the stream:
// that read gives NULL, 0 and complete true.
int ReadHTTPData(int client_id, void** data, unsigned& length, bool& complete);

// The peers of the connected clients, session_type 1, in id order, then the
// peers of the server sessions whose request arrived, session_type 0; the
// caller frees the list with FreeRunningSession. 0 (NULL when there are
// none); 1 when the list cannot be allocated or there is no manager.
int GetRunningSessionInfo(stRunningSession** sessions);

// Starts a profile: with an address, one server on the interface that has it;
// with NULL, one on every active selected interface now and on each added
// later (the profile's ServerExceptionNotification hears SERVER_ADDED and
// NETWORK_DISABLED with session id 0). A taken port gives the next free one
// above it. The started servers are appended to *servers (FreeServerInfoList).
// 0 and the profile id; 1003 for a NULL list or id pointer, a negative port
// or an incomplete table; 1 when the pool does not start; 1005 when no
// interface has the address; 1007 when its server does not start.
int StartServers(const ServerAppCallbacks* callbacks, const char* ip, int port,
                 stServer** servers, int* profile_id);
// One node for the server with that id (FreeServerInfoList), or NULL.
stServer* GetConfiguredServers(int server_id);
// The port bound by the profile's server on that address: 0; 1003; 1010.
int GetStreamingServerPort(int profile_id, const char* ip, int* port);
// Stops every server of the profile without a callback: 0; 1003; 1010.
int StopServers(int profile_id);
// Ends one server session without a callback: 0; 1003; 1010 for no server.
int StopServerTransfer(int server_id, int session_id);
// The session's response head (see IncomingSession::RegisterWrite): what the
// head builder gives (1003 for a head it refuses, which goes out as a 500);
// 1 when the session cannot take a head now; 1010; 1011.
int SendHTTPResponse(int server_id, int session_id, const ResHeaderInfo* header, bool last);

}  // namespace streaming
}  // namespace kel_upnp

#endif
