#include "discovery/device_description_parser.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "discovery/detail/header_value.h"
#include "log/kel_log.h"
#include "utils/string_utils.h"

namespace kel_upnp {
namespace cd_discovery {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using utils::NodeXml;
using utils::XmlParser;

// Pretty-printed files put line breaks around values, and these values end
// up in SSDP and HTTP header lines.
std::string Trimmed(const NodeXml& node) {
  std::string text = node.value;
  utils::StringUtils::TrimString(text);
  return text;
}

std::string TrimmedUrl(const NodeXml& node) {
  std::string url = Trimmed(node);
  if (!url.empty() && url[0] == '/') {
    url.erase(0, 1);
    // "/ x.xml" must not leave a blank at the front either.
    utils::StringUtils::TrimStringOnLeft(url);
  }
  return url;
}

// A value bound for a header line, trimmed; false, logged with the element's
// name, when a control byte is left inside it.
bool HeaderValue(const NodeXml& node, std::string const& value, std::string& out) {
  if (!detail::IsHeaderSafe(value)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Description value %s carries a control byte",
            node.name.c_str());
    return false;
  }
  out = value;
  return true;
}

// Frees the record the cursor handed out when the scope ends.
class NodeHolder {
 public:
  NodeHolder() = default;
  ~NodeHolder() { utils::XmlParserFreeNode(node_); }
  NodeHolder(const NodeHolder&) = delete;
  NodeHolder& operator=(const NodeHolder&) = delete;
  NodeXml*& get() { return node_; }
  NodeXml* operator->() const { return node_; }

 private:
  NodeXml* node_ = nullptr;
};

// Calls visit(child) for each child element of the element under the cursor,
// and leaves the cursor on that element again. Stops at the first result
// other than 1 and returns it.
template <typename Visit>
int ForEachChild(XmlParser& parser, Visit visit) {
  int result = 1;
  NodeHolder child;
  bool more = utils::XmlParserGetChildNode(parser, child.get());
  while (more) {
    result = visit(child.get());
    if (result != 1) break;
    utils::XmlParserFreeNode(child.get());
    child.get() = nullptr;
    more = utils::XmlParserGetNextNode(parser, child.get());
  }
  utils::XmlParserStepBackToParentNode(parser);
  return result;
}

// False for a value with a control byte; any other value that is not a
// positive number leaves the max-age as it was.
bool ReadMaxAge(const NodeXml& node, DeviceInfo& device) {
  std::string text;
  if (!HeaderValue(node, Trimmed(node), text)) return false;
  int seconds = 0;
  try {
    seconds = boost::lexical_cast<int>(text);
  } catch (const boost::bad_lexical_cast&) {
    seconds = 0;
  }
  if (seconds <= 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Error in Getting the max-age value");
    return true;
  }
  if (seconds > kMaxMaxAgeSeconds) seconds = kMaxMaxAgeSeconds;
  device.max_age_ms = seconds * 1000;
  return true;
}

}  // namespace

int DeviceDescriptionParser::XMLParseDeviceDescription(std::string const& xml,
                                                       boost::shared_ptr<DeviceInfo>& device) {
  if (!device) return -1;
  XmlParser parser;
  if (utils::XmlParserGetDomMA(xml, parser) != 1) {
    // Nothing to walk; the next step finds no element.
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Error in parsing file");
  }
  int result = -1;
  NodeHolder document;
  if (utils::XmlParserGetFirstNode(parser, document.get())) {
    result = __ParseDescription(parser, *device) == 1 ? 1 : -1;
  }
  utils::XmlParserDestroy(parser);
  return result;
}

int DeviceDescriptionParser::__ParseDescription(XmlParser& parser, DeviceInfo& device) {
  bool any_child = false;
  const int result = ForEachChild(parser, [&](NodeXml*& child) {
    any_child = true;
    if (child->name != "device") return 1;  // specVersion, URLBase and the rest
    NodeHolder first;
    int walked = 1;
    if (utils::XmlParserGetChildNode(parser, first.get())) {
      walked = __ParseDevice(first.get(), parser, device);
    }
    utils::XmlParserStepBackToParentNode(parser);
    return walked < 0 ? -1 : 1;
  });
  if (!any_child) return -1;
  return result;
}

int DeviceDescriptionParser::__ParseDevice(NodeXml* child, XmlParser& parser, DeviceInfo& device) {
  NodeHolder next;
  NodeXml* node = child;
  while (node != nullptr) {
    const std::string& name = node->name;
    int result = 1;
    if (name == "deviceType") {
      if (!HeaderValue(*node, Trimmed(*node), device.device_type)) return -1;
    } else if (name == "friendlyName") {
      if (!HeaderValue(*node, Trimmed(*node), device.friendly_name)) return -1;
    } else if (name == "UDN") {
      if (!HeaderValue(*node, Trimmed(*node), device.udn)) return -1;
    } else if (name == "X_MaxAge") {
      if (!ReadMaxAge(*node, device)) return -1;
    } else if (name == "iconList") {
      result = ForEachChild(parser, [&](NodeXml*& icon) {
        return icon->name == "icon" ? __ParseIcon(parser, device) : 1;
      });
    } else if (name == "serviceList") {
      result = ForEachChild(parser, [&](NodeXml*& service) {
        return service->name == "service" ? __ParseService(parser, device) : 1;
      });
    }
    // deviceList (embedded devices are not registered) and everything else
    // is skipped with what it holds.
    if (result != 1) return -1;
    utils::XmlParserFreeNode(next.get());
    next.get() = nullptr;
    node = utils::XmlParserGetNextNode(parser, next.get()) ? next.get() : nullptr;
  }
  return 1;
}

int DeviceDescriptionParser::__ParseService(XmlParser& parser, DeviceInfo& device) {
  // One entry in each list per service, so that the pairing never shifts.
  bool has_type = false, has_scpd = false;
  std::string service_type, scpd_url;
  const int walked = ForEachChild(parser, [&](NodeXml*& child) {
    if (child->name == "serviceType" && !has_type) {
      has_type = true;
      return HeaderValue(*child, Trimmed(*child), service_type) ? 1 : -1;
    }
    if (child->name == "SCPDURL" && !has_scpd) {
      has_scpd = true;
      return HeaderValue(*child, TrimmedUrl(*child), scpd_url) ? 1 : -1;
    }
    return 1;
  });
  if (walked != 1) return -1;
  if (service_type.empty()) {
    // Nothing could announce it or find its description.
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "service without serviceType skipped");
    return 1;
  }
  device.service_types.push_back(service_type);
  device.scpd_urls.push_back(scpd_url);
  return 1;
}

int DeviceDescriptionParser::__ParseIcon(XmlParser& parser, DeviceInfo& device) {
  auto icon = boost::make_shared<CDDeviceIcon>();
  const int walked = ForEachChild(parser, [&](NodeXml*& child) {
    const std::string& name = child->name;
    if (name == "mimetype") {
      // The Content-Type of the icon's reply.
      return HeaderValue(*child, Trimmed(*child), icon->mimetype) ? 1 : -1;
    }
    if (name == "url") return HeaderValue(*child, TrimmedUrl(*child), icon->url) ? 1 : -1;
    if (name == "width") {
      icon->width = Trimmed(*child);
    } else if (name == "height") {
      icon->height = Trimmed(*child);
    } else if (name == "depth") {
      icon->depth = Trimmed(*child);
    }
    return 1;
  });
  if (walked != 1) return -1;
  device.icons.push_back(icon);
  return 1;
}

}  // namespace cd_discovery
}  // namespace kel_upnp
