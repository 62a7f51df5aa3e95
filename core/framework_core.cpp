// The life cycle of the stack. Two plain process-wide integers carry the
// state: the calls that change it come from one control thread, one at a
// time.
#include "core/framework_core.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "control/cd_control.h"
#include "discovery/cd_discovery.h"
#include "log/kel_log.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace framework_core {

using kel_utils::log::FRAMEWORK_CONTROLLER;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_VERBOSE;

namespace nl = network_layer;

namespace {

// Both state variables use -1 for nothing yet, so 0 and 1 remain real states of the core; the
// checks below compare for equality and do not rely on an order.
constexpr int kNotInitialised = -1;
constexpr int kInitialised = 0;  // also: stopped
constexpr int kStarted = 1;
constexpr int kNoRole = -1;

// What the log stores at start-up: every module, level 1 and up.
constexpr int kLogModuleMask = kel_utils::log::ALL;
constexpr int kLogLevel = kel_utils::log::LEVEL_VERBOSE;

// The roles InitializeUPnP refuses: none is stored, so no role stays
// initialised.
constexpr int kRefusedRoles[] = {kNoRole, 0, 1};
// The control-point discovery roles: InitializeUPnP stores them and
// initialises nothing, and the rescan switch answers 0 for them.
constexpr int kControlPointRoles[] = {3, 5, 6};

// Goes from -1 to 0 in InitFrameworkCore, between 0 and 1 in StartFrameworkCore and
// StopFrameworkCore, and back to -1 in TerminateFrameworkCore.
int framework_start_type = kNotInitialised;
// The role number as passed to InitializeUPnP, kept even when that number brought nothing up; only
// TerminateUPnP clears it.
int profile_start_type = kNoRole;

template <std::size_t N>
bool IsOneOf(int role, const int (&roles)[N]) {
  return std::find(std::begin(roles), std::end(roles), role) != std::end(roles);
}

bool Refused(int type) { return IsOneOf(type, kRefusedRoles); }

// Whether the step's result lets the next server be configured; logs why not.
bool Configured(const char* server, int result) {
  if (result == 0) return true;
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "%s failed: %d (%s)", server, result,
          FrameworkCoreErrorName(result));
  return false;
}

// The placeholders' one line.
void LogRoleForUserAgent() {
  if (profile_start_type == kNoRole || Refused(profile_start_type)) {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "Framework core not started!");
  } else {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Invalid framework type!");
  }
}

}  // namespace

int InitFrameworkCore(std::string tag) {
  if (framework_start_type != kNotInitialised) return BX_FC_ALREADY_INITIALIZED;
  const int result = nl::InitializeNetworkLayer();
  if (result == 0) {
    framework_start_type = kInitialised;
  } else {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "InitializeNetworkLayer failed: %d (%s)", result,
            FrameworkCoreErrorName(result));
  }
  // The rest runs even without the layer: each step copes with its absence,
  // and the next call starts again from the layer.
  if (kel_utils::log::SetDebugAndModuleLevel(kLogModuleMask, kLogLevel) != 0) {
    // A log setting that fails is noted and does not alter the result, which is the network
    // layer's alone.
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_INFO, "Set Debug And Module Level failed.");
  }
  if (kel_utils::log::SetTagLevel(tag) != 0) {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_INFO, "Set Tag Level failed.");
  }
  // The Timer service comes up before the network layer's threads run; TerminateFrameworkCore
  // keeps the mirrored order and stops those threads before the Timer.
  utils::Timer::InitializeManager();
  nl::StartNetworkLayer();
  return result;
}

// Servers configured before a failing one are left as they are. The flag counts only with a
// upnp_port: (8080, 0, 0, true) configures TCP on 8080, no group at all, and returns 0.
int ConfigureServers(int tcp_port, int upnp_port, int udp_port, bool multicast) {
  if (framework_start_type == kNotInitialised) return BX_FC_UNINITIALIZED;
  int result = 0;
  if (tcp_port != 0) {
    result = nl::ConfigureTCPServer(tcp_port, true);
    if (!Configured("ConfigureTCPServer", result)) return result;
  }
  if (upnp_port != 0) {
    result = nl::ConfigureUPnPMulticastServer(upnp_port, true);
    if (!Configured("ConfigureUPnPMulticastServer", result)) return result;
    if (multicast) {
      result = nl::ConfigureMulticastServer(nl::ALT_MULTICAST_GROUP, upnp_port, true);
      if (!Configured("ConfigureMulticastServer", result)) return result;
    }
  }
  if (udp_port != 0) {
    result = nl::ConfigureUDPServer(udp_port, true);
    // Called for its log line only: UDP is the last server, so its result is returned below
    // whether it failed or not.
    Configured("ConfigureUDPServer", result);
  }
  return result;
}

// Only moves the state, since InitFrameworkCore has started the network threads already. Starting
// twice gives 0 both times.
int StartFrameworkCore() {
  if (framework_start_type == kNotInitialised) return BX_FC_UNINITIALIZED;
  framework_start_type = kStarted;
  return BX_FC_SUCCESS;
}

// Lowers the state again and touches neither the network threads nor the role; a second stop in a
// row gives 101.
int StopFrameworkCore() {
  if (framework_start_type != kStarted) return BX_FC_UNINITIALIZED;
  framework_start_type = kInitialised;
  return BX_FC_SUCCESS;
}

int InitializeUPnP(eInitType type) {
  if (framework_start_type == kNotInitialised) return BX_FC_UNINITIALIZED;
  // An initialised role is reported before the type is looked at: with role 2 running, type 1
  // gives 100 and not 1.
  if (profile_start_type != kNoRole) return BX_FC_ALREADY_INITIALIZED;
  if (Refused(type)) return BX_FC_FAILURE;
  if (type == INIT_CD_DISCOVERY || type == INIT_CD_DISCOVERY_AND_CONTROL) {
    const int discovery = cd_discovery::Initialize();
    if (discovery != 0) {
      KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "cd_discovery Initialize failed: %d (%s)",
              discovery, cd_discovery::CDDiscoveryErrorName(discovery));
    }
    // Control is brought up even when discovery failed, and the role is recorded in both cases, so
    // TerminateUPnP later reaches both components.
    if (type == INIT_CD_DISCOVERY_AND_CONTROL) cd_control::InitializeCDControl();
  } else {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Invalid framework type!");
  }
  // Type 3, for instance, logs the error above, is recorded here and returns 0; another role then
  // gets 100 until TerminateUPnP.
  profile_start_type = type;
  return BX_FC_SUCCESS;
}

int TerminateUPnP() {
  switch (profile_start_type) {
    case INIT_CD_DISCOVERY:
      cd_discovery::Terminate();
      KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "cd_discovery Terminated");
      break;
    case INIT_CD_DISCOVERY_AND_CONTROL:
      cd_discovery::Terminate();
      KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "cd_discovery Terminated");
      cd_control::TerminateCDControl();
      KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "cd_control Terminated");
      break;
    default:
      // Without a role there is nothing to terminate (a refused one is never
      // stored); any other is one this library does not know.
      if (!Refused(profile_start_type)) {
        KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Invalid framework type!");
      }
      break;
  }
  profile_start_type = kNoRole;
  return BX_FC_SUCCESS;
}

int TerminateFrameworkCore() {
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "Enter");
  if (framework_start_type == kNotInitialised) {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Error: %s",
            FrameworkCoreErrorName(BX_FC_UNINITIALIZED));
    return BX_FC_UNINITIALIZED;
  }
  // The roles first, while the layer still sends: discovery's byebye has to
  // leave before the client threads stop.
  TerminateUPnP();
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "TerminateUPnP finished");
  nl::StopNetworkLayer();
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "StopNetworkLayer finished");
  // Does the work of StopFrameworkCore, so the caller may skip that call.
  if (framework_start_type == kStarted) {
    framework_start_type = kInitialised;
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "StopFrameworkCore finished");
  }
  utils::Timer::TerminateManager();
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "Timer Terminate finished");
  // Reset before the layer is destroyed: even when that returns an error, the core counts as
  // uninitialised and InitFrameworkCore can run again.
  framework_start_type = kNotInitialised;
  const int result = nl::TerminateNetworkLayer();
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_VERBOSE, "Exit");
  return result;
}

int StartNetworkMonitor() {
  if (framework_start_type == kNotInitialised) return BX_FC_UNINITIALIZED;
  return nl::InitializeNetworkMonitor();
}

int StopNetworkMonitor() { return nl::TerminateNetworkMonitor(); }

int ConfigureMulticastSupport(bool enable) {
  // Being initialised is not enough here: between InitFrameworkCore and StartFrameworkCore the
  // state is 0 and the call gives 101.
  if (framework_start_type != kStarted) return BX_FC_UNINITIALIZED;
  return nl::ConfigureMulticastSupport(enable);
}

void SetDefaultUserAgent(const std::string&) { LogRoleForUserAgent(); }

void GetDefaultUserAgent(std::string&) { LogRoleForUserAgent(); }

int ConfigureAutoRescanFeature(bool) {
  if (IsOneOf(profile_start_type, kControlPointRoles)) return BX_FC_SUCCESS;
  KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "CP discovery not initialized");
  return BX_FC_UNINITIALIZED;
}

}  // namespace framework_core
}  // namespace kel_upnp
