// The thin facade of the flat API over the FTDServiceImpl singleton: each
// member forwards to the singleton's member of the same name and returns its
// result. Terminate also destroys the singleton.
#ifndef KEL_FILETRANSFER_FTD_SERVICE_H
#define KEL_FILETRANSFER_FTD_SERVICE_H

#include <string>

#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {

class FTDService {
 public:
  int Initialize(const std::string& xml_dir, const std::string& description_uri);
  int Terminate();
  int Start(RequestListener* listener, const std::string& download_dir);
  int Stop();
  int SetFTDName(const std::string& name);
  int GetFTDName(std::string& out);
  int GetFTDUdn(std::string& out);
  int GetFTDHttpPort(int& out);
  int GetSessionInfo(const std::string& session_id, SessionInfo& out, ItemList& out_items);
  int CancelSession(const std::string& session_id);
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
