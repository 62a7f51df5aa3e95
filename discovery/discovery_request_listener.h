// Answers SSDP searches (M-SEARCH) for the registered devices that are
// started. The dispatch hub calls it on its UDP workers, two at once at
// most, for every datagram matching the pattern Initialize registers; each
// reply is one unicast datagram sent on that worker before it returns.
//
// A search is answered only when the searcher's address lies in the subnet
// of an active interface of the device; the reply's LOCATION names the HTTP
// server of that interface. Searches from the device itself or from
// 127.0.0.x get nothing.
#ifndef KEL_DISCOVERY_DISCOVERY_REQUEST_LISTENER_H
#define KEL_DISCOVERY_DISCOVERY_REQUEST_LISTENER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "discovery/device_info.h"
#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/shared_instance.h"

namespace kel_upnp {
namespace cd_discovery {

// The one pattern searches are registered with.
constexpr const char* MSEARCH_PATTERN = "M-SEARCH,*,HTTP/1.1,HOST,MX,ST,MAN";

class DiscoveryRequestListener : public network_layer::UDPRequestListener {
 public:
  static boost::shared_ptr<DiscoveryRequestListener> GetInstance();
  static void Terminate();

  DiscoveryRequestListener() = default;
  DiscoveryRequestListener(const DiscoveryRequestListener&) = delete;
  DiscoveryRequestListener& operator=(const DiscoveryRequestListener&) = delete;
  ~DiscoveryRequestListener() override = default;

  void OnUDPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request) override;

  // 0 answered (or ignored: a search from the device itself); 1 a search
  // without ST or a usable return address; 6001 when no device is started
  // or the last started one could not be answered.
  static int SendMsearchResponse(boost::shared_ptr<utils::HTTPInfo> const& request);

 private:
  // The replies of one device; 1 done (also when none applied), 0 failed.
  static int __MSearchResponse(std::string const& client_ip, int const& client_port,
                             std::string const& st, DeviceInfo const& device);
  // One reply; 1 done (also when the searcher is on no subnet of the
  // device), 0 when no HTTP server runs.
  static int __SendMSearchResponsePacket(std::string const& client_ip, int const& client_port,
                                       std::string const& st, std::string const& udn,
                                       std::string const& description_url);

  static utils::SharedInstance<DiscoveryRequestListener> instance_;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
