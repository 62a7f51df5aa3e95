/*
 * Exports the device's life cycle and its queries as plain C functions over one FTDService held in
 * a global. Initialising creates that service, starting gives it the gate to report to and keeps a
 * heap copy of the host's table, stopping undoes the start, and terminating deletes the service.
 * Two globals carry the state: a non-null ftd_service means initialised and a non-null
 * gstFtdinitcallback means started. The remaining functions check their arguments and the service,
 * forward the call, and turn C++ results into plain values, strings and records.
 */
#include "filetransfer/ftd_api.h"

#include <cstdlib>
#include <new>
#include <string>

#include <boost/make_shared.hpp>

#include "filetransfer/detail/listener_gate.h"
#include "filetransfer/ftd_api_action_response.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/ftd_service.h"
#include "log/kel_log.h"
#include "utils/string_utils.h"

using filesharedevice::ftd::FTDAPIActionResponse;
using filesharedevice::ftd::FTDService;
using filesharedevice::ftd::ItemList;
using filesharedevice::ftd::SessionInfo;
using kel_upnp::utils::StringUtils;
using kel_utils::log::FTD;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
namespace ftd = filesharedevice::ftd;

namespace {

// What the service reports to while started. The service keeps a plain
// pointer to it; the gate lives as long as the process, so that pointer is
// never left dangling.
ftd::detail::ListenerGate& Gate() {
  static ftd::detail::ListenerGate gate;
  return gate;
}

// The table copy doubles as the started flag: StartFtd sets it before it calls the service, and
// ReleaseReporting clears it.
bool Started() { return gstFtdinitcallback != nullptr; }

// Drops the table copy and the listener; a report still running keeps its
// listener, with its own table, alive until it returns.
void ReleaseReporting() {
  Gate().Detach();
  filetransfer_request_listner = nullptr;
  // Freeing null does nothing, so StopFtd may get here on a device that was never started.
  std::free(gstFtdinitcallback);
  gstFtdinitcallback = nullptr;
}

}  // namespace

extern "C" {

FTDService* ftd_service = nullptr;
ftdinitcallback* gstFtdinitcallback = nullptr;
FTDAPIActionResponse* filetransfer_request_listner = nullptr;

int InitializeFtd(const char* xml_dir, const char* description_uri) {
  if (xml_dir == nullptr || description_uri == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "InitializeFtd: Invalid Arguments!!");
    return ftd::FTD_FAILURE;
  }
  if (Started()) {
    // The registered URLs must not change under a running device.
    KEL_LOG(FTD, LEVEL_ERROR, "InitializeFtd: the device is started; stop it first");
    return ftd::FTD_FAILURE;
  }
  // A service left by an earlier call is reused, even one whose Initialize failed, so a retry only
  // runs Initialize again with the new arguments.
  if (ftd_service == nullptr) {
    ftd_service = new (std::nothrow) FTDService();
    if (ftd_service == nullptr) {
      KEL_LOG(FTD, LEVEL_ERROR, "Failed to allocate memory for InitializeFtd");
      return ftd::FTD_ALLOCATION_FAILED;
    }
  }
  return ftd_service->Initialize(xml_dir, description_uri);
}

int TerminateFtd() {
  if (ftd_service == nullptr) return ftd::FTD_FAILURE;
  // Stopping has to come before Terminate and the delete, because StopFtd still needs ftd_service
  // to withdraw the registration.
  if (Started()) StopFtd();
  // The object is deleted whatever Terminate returns, so an error code here still leaves the
  // device uninitialised.
  const int result = ftd_service->Terminate();
  delete ftd_service;
  ftd_service = nullptr;
  return result;
}

int StartFtd(const ftdinitcallback* table, const char* download_dir) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "Device is being started. ");
  if (table == nullptr || download_dir == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "StartFtd: Invalid Arguments!!");
    return ftd::FTD_FAILURE;
  }
  if (ftd_service == nullptr || Started()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "Device start result : %d ", ftd::FTD_FAILURE);
    return ftd::FTD_FAILURE;
  }
  // Both allocations are made before any global changes, so running out of memory leaves the
  // device stopped with nothing to undo. The block comes from malloc because ReleaseReporting
  // gives it back with free.
  ftdinitcallback* copy = static_cast<ftdinitcallback*>(std::malloc(sizeof(ftdinitcallback)));
  boost::shared_ptr<FTDAPIActionResponse> listener;
  if (copy != nullptr) {
    *copy = *table;
    // make_shared throws when memory runs out. Catching that here brings it to the same null copy
    // as a failed malloc and keeps the exception from crossing the C interface.
    try {
      listener = boost::make_shared<FTDAPIActionResponse>(*table);
    } catch (const std::bad_alloc&) {
      std::free(copy);
      copy = nullptr;
    }
  }
  if (copy == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Failed to allocate memory for callbacks");
    return ftd::FTD_CALLBACK_ALLOCATION_FAILED;
  }
  gstFtdinitcallback = copy;
  // This global owns nothing; ownership stays with the shared pointer that is passed to the gate.
  filetransfer_request_listner = listener.get();
  // The listener is attached before Start, so a report raised while the service is still starting
  // already finds it in place.
  Gate().Attach(listener);
  const int result = ftd_service->Start(&Gate(), download_dir);
  KEL_LOG(FTD, LEVEL_VERBOSE, "Device start result : %d ", result);
  // A failed start leaves the device as it was, so that a later one can work.
  if (result != 0) ReleaseReporting();
  return result;
}

void StopFtd() {
  KEL_LOG(FTD, LEVEL_VERBOSE, "Device is being stopped. ");
  // A device that is not started has no registration to withdraw.
  if (ftd_service != nullptr && Started() && ftd_service->Stop() != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "Failed to Stop FTD Device");
  }
  // Runs even when Stop failed, so the device counts as stopped afterwards and StartFtd can be
  // tried again.
  ReleaseReporting();
}

int SetFtdName(const char* name) {
  if (name == nullptr || ftd_service == nullptr) return ftd::FTD_FAILURE;
  return ftd_service->SetFTDName(name);
}

int GetFtdFriendlyName(char** out) {
  if (out == nullptr || ftd_service == nullptr) return ftd::FTD_FAILURE;
  std::string name;
  const int result = ftd_service->GetFTDName(name);
  *out = StringUtils::GetValue(name);
  return result;
}

int GetFtdUdn(char** out) {
  if (out == nullptr || ftd_service == nullptr) return ftd::FTD_FAILURE;
  std::string udn;
  const int result = ftd_service->GetFTDUdn(udn);
  *out = StringUtils::GetValue(udn);
  return result;
}

int GetFtdHttpPort(int* out) {
  if (out == nullptr || ftd_service == nullptr) return ftd::FTD_FAILURE;
  // Preset so that the caller gets a defined number even if the service fails without setting it.
  int port = 0;
  const int result = ftd_service->GetFTDHttpPort(port);
  *out = port;
  return result;
}

int CancelSession(const char* session_id) {
  if (session_id == nullptr || ftd_service == nullptr) return ftd::FTD_FAILURE;
  return ftd_service->CancelSession(session_id);
}

int GetFtdSessionInfo(const char* session_id, sessioninfo** out, transportitem** out_items) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "GetFtdSessionInfo, Invoked from App. ");
  if (out == nullptr || out_items == nullptr || ftd_service == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "GetFtdSessionInfo: Invalid Arguments!!");
    KEL_LOG(FTD, LEVEL_VERBOSE, "GetFtdSessionInfo, Returned");
    return ftd::FTD_FAILURE;
  }
  if (session_id == nullptr) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "GetFtdSessionInfo, Error, session_id is NULL!!!");
    return ftd::FTD_FAILURE;
  }
  SessionInfo session;
  ItemList items;
  const int result = ftd_service->GetSessionInfo(session_id, session, items);
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "No Session Exists");
    return result;
  }
  // Neither output is written until the lookup and this allocation have both succeeded, so each
  // failure return leaves the caller's pointers as they were.
  sessioninfo* record = ftd::NewSessionInfo(session);
  if (record == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Failed to allocate memory for session");
    return ftd::FTD_FAILURE;
  }
  // A list that cannot be built leaves the caller's pointer as it was; start
  // it from null so the caller never frees what it did not get.
  *out_items = nullptr;
  ItemDescriptorToTransportItem(items, out_items);
  *out = record;
  KEL_LOG(FTD, LEVEL_VERBOSE, "GetFtdSessionInfo, Returned");
  return ftd::FTD_SUCCESS;
}

void ItemDescriptorToTransportItem(const ItemList& items, transportitem** out) {
  if (out == nullptr) return;
  transportitem* first = nullptr;
  // Points at the pointer that the next node goes into: first at the start, later the last node's
  // next field. That appends in list order without a special case for the head. For items A and B,
  // the first pass stores A in first and the second stores B in A's next.
  transportitem** link = &first;
  for (const boost::shared_ptr<ftd::ItemDescriptor>& item : items) {
    // Zeroed memory keeps next null, so the list is properly ended after each step and can be
    // freed half built.
    transportitem* node = static_cast<transportitem*>(std::calloc(1, sizeof(transportitem)));
    if (node == nullptr) {
      FreeTransportItemList(first);
      KEL_LOG(FTD, LEVEL_ERROR, "Failed to allocate memory for transport_item");
      return;
    }
    // A null entry still gets a node, with null strings and zero lengths, so the nodes stay in
    // step with the items.
    if (item) {
      node->name = StringUtils::GetValue(item->name);
      node->type = StringUtils::GetValue(item->type);
      node->source_url = StringUtils::GetValue(item->source_url);
      node->target_url = StringUtils::GetValue(item->target);
      node->length = item->length;
      node->download_length = item->received_bytes;
    }
    *link = node;
    link = &node->next;
  }
  *out = first;
}

}  // extern "C"
