/*
 * Fills the unicast reply to an M-SEARCH, choosing the template by whether the search target is
 * the device's own UDN.
 */
#include "discovery/detail/msearch_reply.h"

#include <boost/format.hpp>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

std::string BuildMSearchReply(std::string const& date, std::string const& ip, int port,
                              std::string const& description_url, std::string const& st,
                              std::string const& udn) {
  if (st == udn) {
    return (boost::format(MSEARCH_REPLY_TEMPLATE) % kMSearchReplyMaxAgeSeconds % date % ip % port %
            description_url % st % udn)
        .str();
  }
  // The arguments follow the template's placeholders in order: st "upnp:rootdevice" with udn
  // "uuid:1" ends in USN "uuid:1::upnp:rootdevice".
  return (boost::format(MSEARCH_REPLY_TEMPLATE_NT) % kMSearchReplyMaxAgeSeconds % date % ip % port %
          description_url % st % udn % st)
      .str();
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
