/*
 * Gives the text for a transfer status, handing it back through a parameter so that NONE can clear
 * it while a value without text leaves it alone.
 */
#include "filetransfer/ftd_records.h"

#include "log/kel_log.h"

using namespace kel_utils::log;

namespace filesharedevice {
namespace ftd {

void GetTransferStatus(int status, std::string& out) {
  switch (status) {
    case NONE: out.clear(); return;
    case TRANSPORTING: out = "TRANSPORTING"; return;
    case CANCELED: out = "CANCELED"; return;
    case ERROR: out = "ERROR"; return;
    case FINISHED: out = "FINISHED"; return;
    case READY_FOR_TRANSPORT: out = "READY_FOR_TRANSPORT"; return;
    default: KEL_LOG(FTD, LEVEL_ERROR, "Invalid status"); return;
  }
}

}  // namespace ftd
}  // namespace filesharedevice
