/*
 * Assembles the XML text of action responses, event notifications and faults by joining fixed
 * fragments with the caller's strings. The response and event builders fill a local string and
 * swap it into the output at the end, so they always succeed and replace whatever the output held.
 * The fault builder instead looks its text up in the error table and writes only on a match. The
 * three builders don't call each other and share nothing but constant data.
 */
#include "filetransfer/soap_bodies.h"

#include "log/kel_log.h"

using namespace kel_utils::log;

namespace filesharedevice {
namespace ftd {

namespace {

// The fixed texts of the three bodies, cut where the templates take a value.
const char kResponseOpen[] = "<u:";
// The action name goes before this piece and the service type after it; the builder itself then
// adds the quote and bracket that end the opening tag.
const char kResponseNamespace[] = "Response xmlns:u=\"";
const char kResponseClose[] = "</u:";
const char kResponseEnd[] = "Response>";
const char kPropertySetOpen[] = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
const char kPropertySetClose[] = "</e:propertyset>";
const char kPropertyOpen[] = "<e:property>";
const char kPropertyClose[] = "</e:property>\r\n";
const char kFaultOpen[] =
    "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
const char kFaultDescription[] = "</errorCode><errorDescription>";
const char kFaultClose[] = "</errorDescription></UPnPError></detail></s:Fault>";

}  // namespace

// The lookup stops at the first code of 0, so the last row must stay last and no real row may use
// 0. A code is found only under its own type: 701 with FTD_SERVICE_GENERIC matches nothing, and
// neither does 707, which has no row.
const UPnPErrorRow kUPnPErrorTable[] = {
    {401, FTD_SERVICE_GENERIC, "Invalid Action"},
    {402, FTD_SERVICE_GENERIC, "Invalid Arguments"},
    {412, FTD_SERVICE_GENERIC, "precondition failed"},
    {501, FTD_SERVICE_GENERIC, "Action Failed"},
    {600, FTD_SERVICE_GENERIC, "Argument Value Invalid"},
    {601, FTD_SERVICE_GENERIC, "Argument Value Out of Range"},
    {602, FTD_SERVICE_GENERIC, "Optional Action Not implemented"},
    {603, FTD_SERVICE_GENERIC, "Out of Memory"},
    {604, FTD_SERVICE_GENERIC, "Human Intervention Required"},
    {605, FTD_SERVICE_GENERIC, "String Argument Too Long"},
    {606, FTD_SERVICE_GENERIC, "Action not authorized"},
    {607, FTD_SERVICE_GENERIC, "Signature failure"},
    {608, FTD_SERVICE_GENERIC, "Signature missing"},
    {609, FTD_SERVICE_GENERIC, "Not encrypted"},
    {610, FTD_SERVICE_GENERIC, "Invalid Sequence"},
    {611, FTD_SERVICE_GENERIC, "Invalid control URL"},
    {612, FTD_SERVICE_GENERIC, "No such session"},
    {701, FTD_SERVICE_7XX, "No such object"},
    {702, FTD_SERVICE_7XX, "Invalid CurrentTagValue"},
    {703, FTD_SERVICE_7XX, "Invalid NewTagValue"},
    {704, FTD_SERVICE_7XX, "Required tag"},
    {705, FTD_SERVICE_7XX, "Read only tag"},
    {706, FTD_SERVICE_7XX, "Parameter Mismatch"},
    {708, FTD_SERVICE_7XX, "Unsupported or invalid search criteria"},
    {709, FTD_SERVICE_7XX, "Unsupported or invalid sort criteria"},
    {710, FTD_SERVICE_7XX, "No such container"},
    {711, FTD_SERVICE_7XX, "Restricted object"},
    {712, FTD_SERVICE_7XX, "Bad metadata"},
    {713, FTD_SERVICE_7XX, "Restricted parent object"},
    {714, FTD_SERVICE_7XX, "No such source resource"},
    {715, FTD_SERVICE_7XX, "Source resource access denied"},
    {0, FTD_SERVICE_END, ""},
};

bool GenerateSOAPResponseBody(std::string service_type, std::string action_name,
                              std::vector<stSoapArgument> arguments, std::string& out) {
  std::string body;
  body.append(kResponseOpen).append(action_name).append(kResponseNamespace);
  body.append(service_type).append("\">");
  for (const stSoapArgument& argument : arguments) {
    body.append("<").append(argument.name).append(">").append(argument.value);
    body.append("</").append(argument.name).append(">\r\n");
  }
  // The action name is written a second time so that the closing tag matches the opening one.
  // Without arguments the element is simply empty.
  body.append(kResponseClose).append(action_name).append(kResponseEnd);
  out.swap(body);
  return true;
}

bool GenerateSOAPEventMessage(std::vector<stSoapArgument> variables, std::string& out) {
  std::string body(kPropertySetOpen);
  for (const stSoapArgument& variable : variables) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "Sending Event  SV Name = [%s], SV Value = [%s]",
            variable.name.c_str(), variable.value.c_str());
    body.append(kPropertyOpen);
    // A variable with an empty value still gets its property, so the receiver sees that it is now
    // empty rather than missing.
    if (variable.value.empty()) {
      body.append("<").append(variable.name).append("/>");
    } else {
      body.append("<").append(variable.name).append(">").append(variable.value);
      body.append("</").append(variable.name).append(">");
    }
    body.append(kPropertyClose);
  }
  body.append(kPropertySetClose);
  out.swap(body);
  return true;
}

bool GenerateSOAPErrorBody(FTDServiceType type, int code, std::string& out) {
  // Type and code must both match. For FTD_SERVICE_7XX and 714 the scan passes the generic rows
  // and stops at "No such source resource".
  for (const UPnPErrorRow* row = kUPnPErrorTable; row->code != 0; ++row) {
    if (row->type == type && row->code == code) {
      out = std::string(kFaultOpen) + std::to_string(code) + kFaultDescription + row->description +
            kFaultClose;
      return true;
    }
  }
  return false;
}

}  // namespace ftd
}  // namespace filesharedevice
