// The life cycle of device control, shared by every user of it.
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "control/action_handler.h"
#include "control/cd_control.h"
#include "control/subscribe_handler.h"

namespace kel_upnp {
namespace cd_control {

namespace {

boost::mutex life_lock;
int init_count = 0;  // guarded by life_lock

}  // namespace

void InitializeCDControl() {
  boost::lock_guard<boost::mutex> lock(life_lock);
  if (init_count == 0) {
    ActionHandler::GetInstance();
    SubscribeHandler::GetInstance();
  }
  ++init_count;
}

void TerminateCDControl() {
  boost::lock_guard<boost::mutex> lock(life_lock);
  if (init_count == 0) return;
  if (--init_count == 0) {
    SubscribeHandler::DestroyInstance();
    ActionHandler::DestroyInstance();
  }
}

}  // namespace cd_control
}  // namespace kel_upnp
