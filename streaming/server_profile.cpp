/*
 * Gives each profile its own duplicate of the callback table. The destructor stops the listed
 * servers first and frees the duplicate last, so the table still exists while they stop.
 */
#include "streaming/server_profile.h"

namespace kel_upnp {
namespace streaming {

configuration_server_info::configuration_server_info(int id, const std::string& interface_name,
                                                     int requested_port,
                                                     const ServerAppCallbacks* table)
    : profile_id(id),
      interface(interface_name),
      port(requested_port),
      callbacks(DupServerCallbacks(table)) {}

configuration_server_info::~configuration_server_info() {
  for (const boost::shared_ptr<TCPServer>& server : servers) server->Stop();
  Free(callbacks);
}

}  // namespace streaming
}  // namespace kel_upnp
