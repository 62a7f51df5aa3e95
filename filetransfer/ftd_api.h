// The file transfer device's flat API: plain functions, exported under
// unmangled names, that take NUL-terminated strings and hand back malloc'ed
// records (ftd_api_records.h) the caller frees.
//
// Life cycle: InitializeFtd (initialised) -> StartFtd (started: the device is
// announced and reports through the host's table) -> StopFtd (initialised)
// -> TerminateFtd (not initialised). The functions are called from one host
// thread; the reports of the table come on the device's own threads (control
// dispatch, streaming pool, download threads), several at once.
//
// Results are 0 for success; 1 for a bad or missing argument, a device in the
// wrong state, or a generic failure; other codes come from the service
// (FTDError, discovery, control, streaming) unchanged.
#ifndef KEL_FILETRANSFER_FTD_API_H
#define KEL_FILETRANSFER_FTD_API_H

#include "filetransfer/ftd_api_records.h"
#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {
class FTDService;
class FTDAPIActionResponse;
}  // namespace ftd
}  // namespace filesharedevice

extern "C" {

// The service facade; null when not initialised.
extern filesharedevice::ftd::FTDService* ftd_service;
// The device's own copy of the host's table; null when not started.
extern ftdinitcallback* gstFtdinitcallback;
// The listener that turns the service's reports into calls of the table;
// null when not started.
extern filesharedevice::ftd::FTDAPIActionResponse* filetransfer_request_listner;

// Reads the FileTransport entry of xml_dir/DeviceDescription.xml and takes
// the streaming engine. 0; 1 for a null argument or while started; 2001 when
// the service cannot be allocated; 12002 for a description without the
// service; the streaming engine's code. The service stays in place when this
// fails, and a later call may try again.
int InitializeFtd(const char* xml_dir, const char* description_uri);
// Stops a started device first, releases the streaming engine and the
// service. 0; 1 when not initialised; the streaming engine's code.
int TerminateFtd();
// Registers and announces the device and starts reporting to a copy of
// `table` (the caller may free its own at once). 0; 1 for a null table or
// download directory, when not initialised, or while started; 12005 when the
// copy cannot be allocated; 12004 when control refuses the URLs; discovery's
// code. After a failure the device is as before the call.
int StartFtd(const ftdinitcallback* table, const char* download_dir);
// Withdraws the device and ends its sessions. No report starts once this has
// returned; a report already running finishes on live records. Never waits
// for a report, so it may be called from inside one.
void StopFtd();

// The friendly name, stored escaped in the description; given back as set.
// 1 for a null argument or when not initialised, else discovery's result.
int SetFtdName(const char* name);
// *out is a malloc'ed copy (null for an empty name) whatever the result; the
// caller frees it. 1 for a null out or when not initialised.
int GetFtdFriendlyName(char** out);
// The UDN of the last start (*out null before one). 0; 1 for a null out or
// when not initialised.
int GetFtdUdn(char** out);
// The port of the sender's URL most recently fetched from, 0 before any.
int GetFtdHttpPort(int* out);
// Cancels the session's downloads and events "CANCELED"; the session stays.
// 1 for a null id, an unknown session or when not initialised.
int CancelSession(const char* session_id);
// The session and its items, both owned by the caller (__FreeSessionInfo,
// FreeTransportItemList); *out_items is null when it has none. 1 for a null
// argument or when not initialised; 12001 for an unknown session, with both
// outputs untouched.
int GetFtdSessionInfo(const char* session_id, sessioninfo** out, transportitem** out_items);

// The items as a malloc'ed list in list order into *out (null for none).
// Nothing is written when a node cannot be allocated; a null out does nothing.
void ItemDescriptorToTransportItem(const filesharedevice::ftd::ItemList& items,
                                   transportitem** out);

}  // extern "C"

#endif
