#include "discovery/detail/description_serving.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include <boost/format.hpp>
#include <boost/thread/lock_types.hpp>

#include "discovery/detail/description_file.h"
#include "discovery/detail/description_replies.h"
#include "discovery/detail/header_value.h"
#include "discovery/device_info_list.h"
#include "discovery/user_agent.h"
#include "log/kel_log.h"
#include "network/network_layer.h"
#include "utils/file_reader.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;

constexpr const char* kHttpScheme = "http://";

}  // namespace

void __ExtractURL(std::string& url, bool& invalid) {
  // One slash is removed and the rest is kept: "/a/b.xml" becomes "a/b.xml". invalid is never
  // cleared here, so the caller sets it to false beforehand.
  if (!url.empty() && url[0] == '/') {
    url.erase(0, 1);
    return;
  }
  if (url.compare(0, std::strlen(kHttpScheme), kHttpScheme) == 0) {
    url.erase(0, std::strlen(kHttpScheme));
  }
  const size_t slash = url.find('/');
  if (slash == std::string::npos) {
    invalid = true;
    return;
  }
  url.erase(0, slash + 1);
}

bool GetDeviceDescDetails(std::string const& url, std::string& file_path, std::string& mimetype,
                          std::string& user_agent, std::string& udn) {
  std::string service_type, icon_url, description_dir;
  {
    boost::unique_lock<DeviceInfoList> lock(*DeviceInfoList::GetInstance());
    DeviceInfoList& registry = *lock.mutex();
    boost::shared_ptr<DeviceInfo> device = registry.GetByDeviceDescriptionURL(url);
    if (!device) device = registry.GetByServiceDescriptionURL(url, service_type);
    if (!device) device = registry.GetDeviceInfoByIconURL(url, mimetype, &icon_url);
    if (!device) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Device info not found!!");
      return false;
    }
    if (!device->active) return false;
    description_dir = device->description_dir;
    user_agent = device->user_agent;
    udn = device->udn;
  }
  if (!mimetype.empty()) {
    // The icon's own stored URL, never the request's: whatever the request
    // put before it stays out of the path.
    file_path = description_dir + "/" + icon_url;
  } else if (!service_type.empty()) {
    std::string name;
    // Registration left out a service whose name climbs out; this holds
    // for any record.
    if (!ScpdFileName(service_type, name) || !StaysInFolder(name, false)) return false;
    file_path = description_dir + "/" + name;
  } else {
    file_path = DescriptionFilePath(description_dir);
  }
  return true;
}

int SendFixedReply(const char* text, void* session_context) {
  std::string* reply = new std::string(text);
  const int result =
      network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()), session_context);
  // Zero means the network layer has taken the string over; deleting it then would free it twice.
  if (result != 0) delete reply;
  return result;
}

std::string* GetDescriptionResponse(std::string const& file_path,
                                    std::string const& accept_language,
                                    std::string const& user_agent) {
  char* text = nullptr;
  if (utils::ReadFileUTF8(file_path, &text) != 0) return nullptr;
  // The length is counted in bytes up to the first NUL, which is what Content-Length needs; a
  // character count would be too small for non-ASCII text.
  const size_t length = std::strlen(text);
  if (length == 0 || length > std::numeric_limits<unsigned>::max()) {
    delete[] text;
    return nullptr;
  }
  const unsigned content_length = static_cast<unsigned>(length);
  std::string* reply = nullptr;
  try {
    // An unusable language does not fail the request; the reply merely goes out without
    // Content-Language.
    if (!accept_language.empty() && IsHeaderSafe(accept_language)) {
      reply = new std::string(
          (boost::format(DESCRIPTION_HEAD_LANG) % accept_language % content_length % user_agent)
              .str());
    } else {
      reply = new std::string((boost::format(DESCRIPTION_HEAD) % content_length % user_agent).str());
    }
    // Building or appending can throw, so both heap blocks are released before the exception
    // travels on to SendDescription, which answers std::bad_alloc with the 500 reply.
    reply->append(text, length);
  } catch (...) {
    delete reply;
    delete[] text;
    throw;
  }
  delete[] text;
  // The reply is handed on with an int length.
  if (reply->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    delete reply;
    return nullptr;
  }
  return reply;
}

char* GetDeviceIconResponse(std::string const& file_path, std::string const& mimetype,
                            int& length) {
  std::ifstream file(file_path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Unable to make stream ");
    return nullptr;
  }
  // The size is taken by seeking to the end, because the head has to state it before the content
  // is read. tellg gives -1 on failure, which the check below catches.
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Cannot read stream!!");
    return nullptr;
  }
  // Head and file go out in one buffer whose length is an int.
  const std::string head = (boost::format(ICON_HEAD) % mimetype % size).str();
  // Subtracting the head from the int limit avoids an overflow that adding it to size could cause.
  // With a 100-byte head, the largest icon is 2147483547 bytes for a 32-bit int.
  const std::streamoff room = std::numeric_limits<int>::max() - static_cast<std::streamoff>(head.size());
  if (size > room) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "malloc failed!!");
    return nullptr;
  }
  const size_t total = head.size() + static_cast<size_t>(size);
  // malloc here pairs with std::free in SendDescription; delete[] must not be used on this buffer.
  char* buffer = static_cast<char*>(std::malloc(total));
  if (buffer == nullptr) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "malloc failed!!");
    return nullptr;
  }
  std::memcpy(buffer, head.data(), head.size());
  // Within an int (checked above), so within one read on any target.
  file.read(buffer + head.size(), static_cast<std::streamsize>(size));
  // A file that shrank after it was measured gives a short read. It is dropped, as Content-Length
  // in the head would promise more bytes than follow.
  if (file.gcount() != size) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Cannot read stream!!");
    std::free(buffer);
    return nullptr;
  }
  length = static_cast<int>(total);
  return buffer;
}

int SendDescription(boost::shared_ptr<utils::HTTPInfo> const& request,
                    std::string const& file_path, std::string const& mimetype,
                    std::string& user_agent, void* session_context) {
  if (!mimetype.empty()) {
    int length = 0;
    char* icon = GetDeviceIconResponse(file_path, mimetype, length);
    if (icon == nullptr) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Icon can't be sent!!!");
      return SendFixedReply(NOT_FOUND_REPLY, session_context);
    }
    const int result = network_layer::SendBinaryResponsePacket(icon, length, session_context);
    if (result != 0) std::free(icon);
    return result;
  }
  std::string accept_language;
  request->GetHeaderValue("ACCEPT-LANGUAGE", accept_language);
  // This writes to the caller's string, so the default is visible there after the call too.
  if (user_agent.empty()) user_agent = DEFAULT_USER_AGENT;
  std::string* reply = nullptr;
  try {
    reply = GetDescriptionResponse(file_path, accept_language, user_agent);
  } catch (const std::bad_alloc&) {
    KEL_LOG(CD_DISCOVERY, LEVEL_INFO, "critical memory problem!!! this should not happen");
    const std::string error = SERVER_ERROR_REPLY;
    return network_layer::SendSyncResponsePacket(error, static_cast<int>(error.size()),
                                                 session_context);
  }
  if (reply == nullptr) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Cannot obtain description!!!");
    return SendFixedReply(NOT_FOUND_REPLY, session_context);
  }
  // The reply's size fits an int because GetDescriptionResponse returns null for anything longer.
  const int result =
      network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()), session_context);
  if (result != 0) delete reply;
  return result;
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
