/*
 * Forwards the flat API to one FTDServiceImpl and keeps no state, so separate FTDService objects
 * act on the same service. GetInstance creates the implementation when there is none, which means
 * that even a getter may build one.
 */
#include "filetransfer/ftd_service.h"

#include "filetransfer/ftd_service_impl.h"

namespace filesharedevice {
namespace ftd {

int FTDService::Initialize(const std::string& xml_dir, const std::string& description_uri) {
  return FTDServiceImpl::GetInstance()->Initialize(xml_dir, description_uri);
}

int FTDService::Terminate() {
  const int result = FTDServiceImpl::GetInstance()->Terminate();
  // Destroyed after its own Terminate has waited for downloads and released streaming. No other
  // call may be under way, since callers use the pointer outside the singleton's lock. A later
  // call gets a fresh, uninitialised instance.
  FTDServiceImpl::DestroyInstance();
  return result;
}

int FTDService::Start(RequestListener* listener, const std::string& download_dir) {
  return FTDServiceImpl::GetInstance()->Start(listener, download_dir);
}

int FTDService::Stop() { return FTDServiceImpl::GetInstance()->Stop(); }

int FTDService::SetFTDName(const std::string& name) {
  return FTDServiceImpl::GetInstance()->SetFTDName(name);
}

int FTDService::GetFTDName(std::string& out) { return FTDServiceImpl::GetInstance()->GetFTDName(out); }

int FTDService::GetFTDUdn(std::string& out) { return FTDServiceImpl::GetInstance()->GetFTDUdn(out); }

int FTDService::GetFTDHttpPort(int& out) {
  return FTDServiceImpl::GetInstance()->GetFTDHttpPort(out);
}

int FTDService::GetSessionInfo(const std::string& session_id, SessionInfo& out,
                               ItemList& out_items) {
  return FTDServiceImpl::GetInstance()->GetSessionInfo(session_id, out, out_items);
}

int FTDService::CancelSession(const std::string& session_id) {
  return FTDServiceImpl::GetInstance()->CancelSession(session_id);
}

}  // namespace ftd
}  // namespace filesharedevice
