// One server profile of the streaming engine: an application's request for
// streaming servers, either on one interface or on every active selected
// interface ("ALL_INTERFACES"), with its own copy of the callback table and
// the servers now running for it. Kept by the manager (streaming_manager.h),
// whose server-list lock guards `servers`.
#ifndef KEL_STREAMING_SERVER_PROFILE_H
#define KEL_STREAMING_SERVER_PROFILE_H

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

#include "streaming/streaming_records.h"
#include "streaming/tcp_server.h"

namespace kel_upnp {
namespace streaming {

constexpr char kAllInterfaces[] = "ALL_INTERFACES";

struct configuration_server_info {
  // Takes its own copy of `table`.
  configuration_server_info(int id, const std::string& interface_name, int requested_port,
                            const ServerAppCallbacks* table);
  // Stops every server still in the list.
  ~configuration_server_info();
  configuration_server_info(const configuration_server_info&) = delete;
  configuration_server_info& operator=(const configuration_server_info&) = delete;

  const int profile_id;
  const std::string interface;  // an interface name, or kAllInterfaces
  const int port;               // as the application asked
  ServerAppCallbacks* const callbacks;  // owned
  std::list<boost::shared_ptr<TCPServer>> servers;
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
