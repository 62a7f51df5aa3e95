/*
 * Turns a control request into the action name, service type and argument list. ExtractVariables
 * runs the steps in order and stops at the first failure: the SOAPACTION header gives the two
 * names, then the body is parsed as XML for the arguments. ParseSOAPMessage walks one parser
 * cursor downwards from the envelope to the Body, the action element and its children, so its
 * calls cannot be reordered. Small holder classes release the cursor records and the DOM on each
 * return path.
 */
#include "control/detail/soap_request.h"

#include <boost/make_shared.hpp>

#include "log/kel_log.h"

namespace kel_upnp {
namespace cd_control {
namespace detail {

using kel_utils::log::CD_CONTROL;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;

namespace {

// Frees the cursor record it holds when it goes out of scope.
class NodeHold {
 public:
  NodeHold() = default;
  NodeHold(const NodeHold&) = delete;
  NodeHold& operator=(const NodeHold&) = delete;
  ~NodeHold() { Reset(); }
  // Passed as the output argument of the parser calls. The previous record is freed first, so a
  // holder can be reused in a loop without leaking, but pointers from an earlier get() are dead
  // afterwards.
  utils::NodeXml*& out() {
    Reset();
    return node_;
  }
  utils::NodeXml* get() const { return node_; }

 private:
  void Reset() {
    if (node_ != nullptr) utils::XmlParserFreeNode(node_);
    node_ = nullptr;
  }
  utils::NodeXml* node_ = nullptr;
};

// Destroys the DOM on every way out.
class ParserHold {
 public:
  ParserHold() = default;
  ParserHold(const ParserHold&) = delete;
  ParserHold& operator=(const ParserHold&) = delete;
  ~ParserHold() { utils::XmlParserDestroy(parser_); }
  utils::XmlParser& get() { return parser_; }

 private:
  utils::XmlParser parser_;
};

}  // namespace

// The three outputs are not cleared here, so the caller must pass them empty. After a false return
// they may be partly filled and should not be used.
bool ExtractVariables(const boost::shared_ptr<utils::HTTPInfo>& request, std::string& action_name,
                      std::string& service_type, Arguments& arguments) {
  if (!request) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Invalid http packet ");
    return false;
  }
  std::string soapaction;
  if (request->GetHeaderValue("SOAPACTION", soapaction) != 0 || soapaction.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "SOAPACTION is invalid ");
    return false;
  }
  // The outputs stay empty when the extraction fails, so these tests also
  // catch its failures.
  ExtractServiceTypeAndAction(soapaction, service_type, action_name);
  if (service_type.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Unable to extract service from SOAPACTION ");
    return false;
  }
  // Needed even when the extraction succeeds, because that returns true with an empty action name
  // when nothing stands between '#' and the last character.
  if (action_name.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Unable to extract action from SOAPACTION ");
    return false;
  }
  std::string body;
  request->ReadBody(body);
  if (body.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Invalid soap message ");
    return false;
  }
  if (!ParseSOAPMessage(body, arguments)) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " Unable to parse soap message for data ");
    return false;
  }
  return true;
}

bool ExtractServiceTypeAndAction(const std::string& soapaction, std::string& service_type,
                                 std::string& action_name) {
  if (soapaction.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " SOAPACTION has invalid length ");
    return false;
  }
  if (soapaction.find("urn:") == std::string::npos) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "SOAPACTION is invalid for urn ");
    return false;
  }
  if (soapaction.find("service:") == std::string::npos) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " SOAPACTION is invalid for service ");
    return false;
  }
  const std::size_t hash = soapaction.rfind('#');
  // Without a '#' the names would be the value cut at either end, matching
  // nothing the service knows.
  if (hash == std::string::npos) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " SOAPACTION has no '#' ");
    return false;
  }
  // With hash at 0 the length hash - 1 below would wrap around to the largest size_t.
  if (hash == 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " SOAPACTION is invalid for length ");
    return false;
  }
  // Drops the opening quote by position. For "urn:x:service:y:1#Play" with its quotes, 24
  // characters, the '#' is at 18: the service type is the 17 characters from 1, and the action the
  // 4 from 19, without the closing quote.
  service_type = soapaction.substr(1, hash - 1);
  // Up to, not including, the last character; nothing when '#' is last.
  const std::size_t action_begin = hash + 1;
  action_name = action_begin + 1 < soapaction.size()
                    ? soapaction.substr(action_begin, soapaction.size() - 1 - action_begin)
                    : std::string();
  return true;
}

bool GetNameSpace(utils::NodeXml*& root, std::string& prefix) {
  std::string attribute;
  if (!utils::XmlGetAttributeName(root, "xmlns:", attribute)) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Template value not avaiable. ");
    return false;
  }
  // 6 is the length of "xmlns:", so "xmlns:s" gives "s".
  prefix = attribute.substr(6);
  return true;
}

bool GetArgumentList(utils::XmlParser& parser, Arguments& arguments) {
  NodeHold node;
  // An action without child elements is valid and leaves the list empty.
  if (!utils::XmlParserGetChildNode(parser, node.out())) return true;
  for (;;) {
    // A nameless node fails the whole message, though arguments appended before it stay in the
    // list.
    if (node.get()->name.empty()) return false;
    auto argument = boost::make_shared<StrArgument>();
    argument->name = node.get()->name;
    // An empty element is passed on as one blank, as the service expects.
    argument->value = node.get()->value.empty() ? std::string(" ") : node.get()->value;
    arguments.push_back(argument);
    // Frees the current record, which is why name and value were copied into the argument first.
    if (!utils::XmlParserGetNextNode(parser, node.out())) return true;
  }
}

bool ParseSOAPMessage(const std::string& body, Arguments& arguments) {
  // Declared before the node holders, so it is destroyed after them and the DOM outlives their
  // records.
  ParserHold parser;
  if (utils::XmlParserGetDomMA(body, parser.get()) != 1) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Unable to create xml parser ");
    return false;
  }
  NodeHold root;
  if (!utils::XmlParserGetFirstNode(parser.get(), root.out())) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No root node ");
    return false;
  }
  std::string prefix;
  // GetNameSpace takes a reference to a pointer, which the value returned by get() cannot bind to.
  // The holder still owns the record.
  utils::NodeXml* root_node = root.get();
  // With "xmlns:s" on the envelope the tag looked for is "s:Body". Without a prefix it is plain
  // "Body", which the substring search below also finds in a prefixed name.
  const std::string body_tag = GetNameSpace(root_node, prefix) ? prefix + ":Body" : "Body";
  // The Body must be the envelope's first child: a Header before it fails.
  NodeHold body_node;
  if (!utils::XmlParserGetChildNode(parser.get(), body_node.out()) ||
      body_node.get()->name.find(body_tag) == std::string::npos) {
    KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "No %s element first in the envelope", body_tag.c_str());
    return false;
  }
  // Moves the cursor onto the action element so that its children can be listed. Its name is not
  // compared with the one from SOAPACTION.
  NodeHold action;
  if (!utils::XmlParserGetChildNode(parser.get(), action.out())) {
    KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "No action element in the Body");
    return false;
  }
  return GetArgumentList(parser.get(), arguments);
}

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp
