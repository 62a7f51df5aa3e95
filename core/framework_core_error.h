// The results of the framework core. Its functions return them as int, and
// pass the network layer's own codes (network/result_codes.h) through
// unchanged.
#ifndef KEL_CORE_FRAMEWORK_CORE_ERROR_H
#define KEL_CORE_FRAMEWORK_CORE_ERROR_H

namespace kel_upnp {
namespace framework_core {

enum FrameworkCoreError : int {
  // Done.
  BX_FC_SUCCESS = 0,
  // Generic failure: a role type that cannot be initialised, no interface to
  // hand out, a list that cannot be allocated.
  BX_FC_FAILURE = 1,
  // The core, or a UPnP role, is initialised already.
  BX_FC_ALREADY_INITIALIZED = 100,
  // The core is not initialised, or not started where starting is needed.
  BX_FC_UNINITIALIZED = 101,
};

// The enumerator's name for the core's own codes; for any other value the
// network layer's name of it, else "BX_FC_UNKNOWN". Never null.
const char* FrameworkCoreErrorName(int code);

}  // namespace framework_core
}  // namespace kel_upnp

#endif
