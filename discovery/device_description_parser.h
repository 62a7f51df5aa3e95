// Turns the text of a device description (UPnP device architecture) into a
// DeviceInfo: the root device's type, friendly name, UDN, max-age, icons and
// services. Embedded devices are not read.
#ifndef KEL_DISCOVERY_DEVICE_DESCRIPTION_PARSER_H
#define KEL_DISCOVERY_DEVICE_DESCRIPTION_PARSER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "discovery/device_info.h"
#include "utils/xml_parser.h"

namespace kel_upnp {
namespace cd_discovery {

class DeviceDescriptionParser {
 public:
  DeviceDescriptionParser() = delete;

  // Fills `device` from the description text; 1 on success, -1 when the text
  // does not parse, its document element has no children, or a value that
  // goes into header lines (deviceType, friendlyName, UDN, X_MaxAge,
  // serviceType, SCPDURL, an icon's mimetype and url) keeps a control byte
  // inside it. Text values are
  // trimmed; a leading "/" is dropped from SCPD and icon URLs. An X_MaxAge
  // that is not a positive whole number leaves max_age_ms as it was; one
  // above kMaxMaxAgeSeconds counts as kMaxMaxAgeSeconds. Any input is safe.
  static int XMLParseDeviceDescription(std::string const& xml,
                                       boost::shared_ptr<DeviceInfo>& device);

 private:
  // The levels of the walk; each returns 1, or a negative value on failure.
  static int __ParseDescription(utils::XmlParser& parser, DeviceInfo& device);
  // The cursor stands on the device element's first child, `child`.
  static int __ParseDevice(utils::NodeXml* child, utils::XmlParser& parser, DeviceInfo& device);
  static int __ParseService(utils::XmlParser& parser, DeviceInfo& device);
  static int __ParseIcon(utils::XmlParser& parser, DeviceInfo& device);
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
