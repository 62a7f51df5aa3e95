#include "discovery/description_request_listener.h"

#include <boost/make_shared.hpp>

#include "discovery/detail/description_replies.h"
#include "discovery/detail/description_serving.h"
#include "discovery/detail/peer_scope.h"
#include "log/kel_log.h"

namespace kel_upnp {
namespace cd_discovery {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;

}  // namespace

utils::SharedInstance<DescriptionRequestListener> DescriptionRequestListener::instance_;

boost::shared_ptr<DescriptionRequestListener> DescriptionRequestListener::GetInstance() {
  return instance_.Get([] { return boost::make_shared<DescriptionRequestListener>(); });
}

// The hold handed over dies here, outside the slot's lock.
void DescriptionRequestListener::Terminate() { instance_.Take(); }

void DescriptionRequestListener::OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                                                      void* session_context) {
  std::string url;
  // The null test has to come first, since GetURI is called through the pointer.
  if (!request || request->GetURI(url) != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "URI is invalid!");
    detail::SendFixedReply(detail::BAD_REQUEST_REPLY, session_context);
    return;
  }
  if (detail::IsFromDeviceItself(*request)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "local device discovery disabled!!!");
    detail::SendFixedReply(detail::UNAUTHORIZED_REPLY, session_context);
    return;
  }
  bool invalid = false;
  detail::__ExtractURL(url, invalid);
  if (invalid) {
    KEL_LOG(CD_DISCOVERY, LEVEL_VERBOSE, "Invalid URL !!!");
    detail::SendFixedReply(detail::BAD_REQUEST_REPLY, session_context);
    return;
  }
  std::string file_path, mimetype, user_agent, udn;
  if (!detail::GetDeviceDescDetails(url, file_path, mimetype, user_agent, udn)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_VERBOSE, "description cannot be sent!");
    detail::SendFixedReply(detail::BAD_REQUEST_REPLY, session_context);
    return;
  }
  // The result is only logged: no fixed reply follows a failure here, so answering is left to
  // SendDescription from this point.
  const int result =
      detail::SendDescription(request, file_path, mimetype, user_agent, session_context);
  KEL_LOG(CD_DISCOVERY, LEVEL_VERBOSE, "SendDescription %d", result);
}

}  // namespace cd_discovery
}  // namespace kel_upnp
