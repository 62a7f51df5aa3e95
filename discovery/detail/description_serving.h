// The steps of serving one description request: from the request URI to the
// file of a registered device, and from the file to the reply.
#ifndef KEL_DISCOVERY_DETAIL_DESCRIPTION_SERVING_H
#define KEL_DISCOVERY_DETAIL_DESCRIPTION_SERVING_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "utils/http_info.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

// Reduces a request URI to the form the records store: a leading "/" is
// dropped, an absolute URI loses "http://", the host and port and the "/"
// after them. A URI without any "/" sets invalid.
void __ExtractURL(std::string& url, bool& invalid);

// The file that serves url for an active registered device: its description,
// the SCPD named after the service type (service:X:1 is X_1.xml), or the
// stored file of the icon that url ends with (mimetype then non-empty). The
// path always lies in the device's description folder. False for an
// unknown url, a stopped device or a service type without "service:X:".
bool GetDeviceDescDetails(std::string const& url, std::string& file_path, std::string& mimetype,
                          std::string& user_agent, std::string& udn);

// Reads and sends the file (an icon when mimetype is non-empty), or the 404
// reply; consumes session_context. The network layer's result.
int SendDescription(boost::shared_ptr<utils::HTTPInfo> const& request,
                    std::string const& file_path, std::string const& mimetype,
                    std::string& user_agent, void* session_context);

// The whole reply for an XML file on the heap, or null when it cannot be
// read, is empty or makes a reply too long for an int length.
// Content-Language only with a language that is one header-safe line.
std::string* GetDescriptionResponse(std::string const& file_path,
                                    std::string const& accept_language,
                                    std::string const& user_agent);

// The whole reply for an icon in a malloc'ed buffer of `length` bytes, or
// null when the file cannot be read or does not fit in one reply.
char* GetDeviceIconResponse(std::string const& file_path, std::string const& mimetype,
                            int& length);

// Sends a fixed reply text; consumes session_context.
int SendFixedReply(const char* text, void* session_context);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
