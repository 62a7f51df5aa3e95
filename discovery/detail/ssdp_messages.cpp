/*
 * Builds the SSDP search reply and the alive and byebye announcements. Each builder picks one of
 * two templates by IsUdnTarget, feeds the leading arguments in placeholder order and leaves the
 * USN to WithUsn.
 */
#include "discovery/detail/ssdp_messages.h"

#include <boost/format.hpp>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

// The last arguments of every template: USN alone, or USN and the type again.
std::string WithUsn(boost::format& message, std::string const& target, std::string const& udn) {
  message % udn;
  // This test must agree with the builder's template choice: boost::format throws by default when
  // given too many or too few arguments. With udn "uuid:1", target "uuid:1" gives "uuid:1", while
  // "upnp:rootdevice" gives "uuid:1::upnp:rootdevice".
  if (!IsUdnTarget(target, udn)) message % target;
  return message.str();
}

}  // namespace

std::string BuildMSearchReply(std::string const& date, std::string const& ip, int port,
                              std::string const& description_url, std::string const& st,
                              std::string const& udn) {
  boost::format reply(IsUdnTarget(st, udn) ? MSEARCH_REPLY_TEMPLATE : MSEARCH_REPLY_TEMPLATE_NT);
  reply % kMSearchReplyMaxAgeSeconds % date % ip % port % description_url % st;
  return WithUsn(reply, st, udn);
}

std::string BuildAliveNotify(std::string const& group, int port, int max_age_seconds,
                             std::string const& date, std::string const& ip, int http_port,
                             std::string const& description_url, std::string const& nt,
                             std::string const& udn) {
  boost::format alive(IsUdnTarget(nt, udn) ? ALIVE_TEMPLATE : ALIVE_TEMPLATE_NT);
  // http_port is an int filling a %s placeholder, which works because boost::format prints by the
  // argument's own type.
  alive % group % port % max_age_seconds % date % ip % http_port % description_url % nt;
  return WithUsn(alive, nt, udn);
}

std::string BuildByeByeNotify(std::string const& group, int port, std::string const& date,
                              std::string const& nt, std::string const& udn) {
  boost::format byebye(IsUdnTarget(nt, udn) ? BYEBYE_TEMPLATE : BYEBYE_TEMPLATE_NT);
  byebye % group % port % date % nt;
  return WithUsn(byebye, nt, udn);
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
