// The two interfaces between the server manager, its listening servers and
// their sessions.
#ifndef KEL_NETWORK_DETAIL_SERVER_NOTIFY_H
#define KEL_NETWORK_DETAIL_SERVER_NOTIFY_H

#include <atomic>
#include <string>

namespace kel_upnp {
namespace network_layer {

// The owner of sessions: a session reports its end through it, on whatever
// thread ends the session.
class Notify {
 public:
  virtual ~Notify() {}
  virtual void SessionCompleted(int const& id) = 0;
};

// A listening server on one interface (TCP, unicast UDP or multicast), as the
// server manager drives it. Servers are held by boost::shared_ptr.
class ServerNotify : public Notify {
 public:
  ~ServerNotify() override { --live_; }
  ServerNotify(const ServerNotify&) = delete;
  ServerNotify& operator=(const ServerNotify&) = delete;

  // The servers of the process not yet destroyed; tests read it to find one
  // kept alive.
  static int Live() { return live_.load(); }
  // Opens, binds and starts receiving or accepting; `port` may come back
  // changed when the server tries further ports. 0 on success.
  virtual int Start(int& port) = 0;
  virtual std::string GetIP() = 0;
  virtual std::string GetInterfaceName() = 0;
  virtual int GetPort() = 0;
  virtual int Stop() = 0;
  // Lets go of the server's hold on itself.
  virtual void Reset() = 0;

 protected:
  ServerNotify() { ++live_; }

 private:
  static inline std::atomic<int> live_{0};
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
