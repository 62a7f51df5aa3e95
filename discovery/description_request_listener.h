// Serves the documents of the registered devices over HTTP: the device
// description, the service descriptions (SCPD) and the icons, each read anew
// from the device's description folder. The dispatch hub calls it on its TCP
// workers, several at once, for every request whose head matches a pattern
// that registration made (CDDiscoveryManager::RegisterTCPListener); it
// answers every request exactly once, and only for a started device.
#ifndef KEL_DISCOVERY_DESCRIPTION_REQUEST_LISTENER_H
#define KEL_DISCOVERY_DESCRIPTION_REQUEST_LISTENER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/shared_instance.h"

namespace kel_upnp {
namespace cd_discovery {

class DescriptionRequestListener : public network_layer::TCPRequestListener {
 public:
  // The one listener every device registers with, created on first use.
  static boost::shared_ptr<DescriptionRequestListener> GetInstance();
  // Drops the process's hold on it; the hub may still hold it for a while.
  static void Terminate();

  DescriptionRequestListener() = default;
  DescriptionRequestListener(const DescriptionRequestListener&) = delete;
  DescriptionRequestListener& operator=(const DescriptionRequestListener&) = delete;
  ~DescriptionRequestListener() override = default;

  void OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                            void* session_context) override;

 private:
  static utils::SharedInstance<DescriptionRequestListener> instance_;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
