// Reading a SOAP action request: the service type and action name from its
// SOAPACTION header, the arguments from its envelope. Every input here comes
// from the network; a false result means the request gets the 402 fault.
#ifndef KEL_CONTROL_DETAIL_SOAP_REQUEST_H
#define KEL_CONTROL_DETAIL_SOAP_REQUEST_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "control/cd_control.h"
#include "utils/http_info.h"
#include "utils/xml_parser.h"

namespace kel_upnp {
namespace cd_control {
namespace detail {

typedef std::vector<boost::shared_ptr<StrArgument>> Arguments;

// The whole request: SOAPACTION, then the body, which it drains.
bool ExtractVariables(const boost::shared_ptr<utils::HTTPInfo>& request, std::string& action_name,
                      std::string& service_type, Arguments& arguments);

// The value's first and last characters are dropped unexamined (UPnP quotes
// it); the service type runs up to the last '#', the action name after it.
// Needs "urn:", "service:" and a '#' past the first character.
bool ExtractServiceTypeAndAction(const std::string& soapaction, std::string& service_type,
                                 std::string& action_name);

// The children of the action element, the first child of the Body, which
// must be the envelope's first child. The action element's name is not read.
bool ParseSOAPMessage(const std::string& body, Arguments& arguments);

// The prefix named by the node's first "xmlns:" attribute; false, and the
// prefix untouched, when it has none.
bool GetNameSpace(utils::NodeXml*& root, std::string& prefix);

// From the action element, where the cursor stands: its children in order.
bool GetArgumentList(utils::XmlParser& parser, Arguments& arguments);

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp

#endif
