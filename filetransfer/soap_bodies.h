// The builders of the three SOAP bodies the FileTransport service sends: an
// action response, a "TransportStatus" property set, and a UPnP fault from the
// error table. Values go in unchanged: escaping is the caller's. The builders
// keep no state; any thread may call them.
#ifndef KEL_FILETRANSFER_SOAP_BODIES_H
#define KEL_FILETRANSFER_SOAP_BODIES_H

#include <string>
#include <vector>

#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {

// One row of the UPnP error table; the table ends with {0, FTD_SERVICE_END, ""}.
struct UPnPErrorRow {
  int code;
  FTDServiceType type;
  const char* description;
};
extern const UPnPErrorRow kUPnPErrorTable[];

// "<u:ACTIONResponse xmlns:u=\"SERVICE_TYPE\">" then "<name>value</name>\r\n"
// per argument, then the closing tag. True.
bool GenerateSOAPResponseBody(std::string service_type, std::string action_name,
                              std::vector<stSoapArgument> arguments, std::string& out);
// A GENA property set with one e:property per variable, each followed by CR
// LF; an empty value is written as a self-closing element. True.
bool GenerateSOAPEventMessage(std::vector<stSoapArgument> variables, std::string& out);
// The s:Fault body of the first row whose type and code both match; false,
// `out` untouched, when none does.
bool GenerateSOAPErrorBody(FTDServiceType type, int code, std::string& out);

}  // namespace ftd
}  // namespace filesharedevice

#endif
