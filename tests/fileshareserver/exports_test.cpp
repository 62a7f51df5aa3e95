// The shared library the application loads exports its flat device API with
// the globals and record functions, and the framework core's free functions,
// and nothing else of the library; it needs nothing of the library from
// outside; and it loads and answers on its own.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace {

using ::testing::IsEmpty;

const char kLibrary[] = KEL_FILESHARESERVER_LIBRARY;

// The device's flat API, its globals and record functions.
const std::set<std::string> kFlatNames = {
    "InitializeFtd", "TerminateFtd", "StartFtd", "StopFtd", "SetFtdName",
    "GetFtdFriendlyName", "GetFtdUdn", "GetFtdHttpPort", "CancelSession",
    "GetFtdSessionInfo", "ItemDescriptorToTransportItem", "FreeTransportItemList",
    "__FreeSessionInfo", "ftd_service", "gstFtdinitcallback", "filetransfer_request_listner",
};
// The Java binding's entry points: the load hooks and the natives named by
// the JNI convention. A build without a JDK leaves the binding out.
#define KEL_NATIVE_NAME(name) "Java_com_tvo_android_brindlex_stack_fileshare_BrindlexFrameworkCoreNativeAPI_" name
const std::set<std::string> kJniNames = {
    "JNI_OnLoad", "JNI_OnUnload",
    KEL_NATIVE_NAME("initializeBrindlexFrameworkCore"), KEL_NATIVE_NAME("terminateBrindlexFrameworkCore"),
    KEL_NATIVE_NAME("initializeFTD"), KEL_NATIVE_NAME("terminateFTD"), KEL_NATIVE_NAME("startFTD"),
    KEL_NATIVE_NAME("stopFTD"), KEL_NATIVE_NAME("cancelFTDSession"), KEL_NATIVE_NAME("getFTDSession"),
    KEL_NATIVE_NAME("setFTDFreindlyName"), KEL_NATIVE_NAME("getFTDFriendlyName"), KEL_NATIVE_NAME("getFTDUDN"),
    KEL_NATIVE_NAME("getFTDHTTPPort"),
};
// The framework core's free functions, by their name without parameters.
const std::set<std::string> kCoreFunctions = {
    "InitFrameworkCore", "ConfigureServers", "StartFrameworkCore", "StopFrameworkCore",
    "InitializeUPnP", "TerminateUPnP", "TerminateFrameworkCore", "StartNetworkMonitor",
    "StopNetworkMonitor", "NotifyNICAdded", "NotifyNICRemoved", "ConfigureMulticastSupport",
    "ConfigureApplicationOnInterface", "ConfigureApplicationOnAllInterfaces",
    "GetAvailableNetworkInterfaces", "FreeInterfaceList", "SetDefaultUserAgent",
    "GetDefaultUserAgent", "ConfigureAutoRescanFeature", "FrameworkCoreErrorName",
};
const char kCorePrefix[] = "kel_upnp::framework_core::";
// The namespaces of the library's own code.
const std::vector<std::string> kOwnNamespaces = {"kel_upnp::", "kel_utils::", "filesharedevice::",
                                                 "Brindlex::"};

std::string Demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  const std::string demangled = text;
  std::free(text);
  return demangled;
}

// The demangled names nm lists with `filter` ("--defined-only" or
// "--undefined-only"), one per symbol.
std::vector<std::string> DynamicSymbols(const std::string& filter) {
  const std::string command =
      std::string(KEL_NM) + " -D --format=posix " + filter + " '" + kLibrary + "' 2>&1";
  std::vector<std::string> names;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return names;
  }
  std::string output;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  EXPECT_EQ(0, ::pclose(pipe)) << command << "\n" << output;
  // posix format: "name type [value size]", the name mangled and without blanks.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    // A versioned reference carries "@VERSION".
    name = name.substr(0, name.find('@'));
    if (!name.empty()) names.push_back(Demangled(name));
  }
  return names;
}

bool IsCoreFunction(const std::string& name) {
  if (name.compare(0, sizeof kCorePrefix - 1, kCorePrefix) != 0) return false;
  const std::string rest = name.substr(sizeof kCorePrefix - 1);
  return kCoreFunctions.count(rest.substr(0, rest.find('('))) == 1;
}

bool IsOwn(const std::string& name) {
  for (const std::string& prefix : kOwnNamespaces) {
    // Also "typeinfo for kel_upnp::...", "vtable for ..." and the like.
    if (name.find(prefix) != std::string::npos) return true;
  }
  return false;
}

TEST(SharedLibraryExports, OnlyTheFlatApiAndTheFrameworkCore) {
  const std::vector<std::string> defined = DynamicSymbols("--defined-only");
  ASSERT_FALSE(defined.empty());
  std::vector<std::string> unexpected;
  std::set<std::string> flat_seen, core_seen, jni_seen;
  for (const std::string& name : defined) {
    if (kFlatNames.count(name)) {
      flat_seen.insert(name);
    } else if (IsCoreFunction(name)) {
      core_seen.insert(name.substr(sizeof kCorePrefix - 1, name.find('(') - sizeof kCorePrefix + 1));
    } else if (kJniNames.count(name)) {
      jni_seen.insert(name);
    } else {
      unexpected.push_back(name);
    }
  }
#ifdef KEL_FILESHARESERVER_WITH_JNI
  EXPECT_EQ(kJniNames, jni_seen);
#endif
  EXPECT_THAT(unexpected, IsEmpty());
  EXPECT_EQ(kFlatNames, flat_seen);
  EXPECT_EQ(kCoreFunctions, core_seen);
}

TEST(SharedLibraryExports, NeedsNothingOfTheLibraryFromOutside) {
  std::vector<std::string> missing;
  for (const std::string& name : DynamicSymbols("--undefined-only")) {
    if (IsOwn(name)) missing.push_back(name);
  }
  EXPECT_THAT(missing, IsEmpty());
}

// Loaded alone, as the application loads it, the functions answer: not
// initialised, and null outputs refused.
TEST(SharedLibraryExports, LoadsAndAnswersThroughItsExports) {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << ::dlerror();
  using GetPort = int (*)(int*);
  using Initialize = int (*)(const char*, const char*);
  auto get_port = reinterpret_cast<GetPort>(::dlsym(library, "GetFtdHttpPort"));
  auto initialize = reinterpret_cast<Initialize>(::dlsym(library, "InitializeFtd"));
  void* service = ::dlsym(library, "ftd_service");
  ASSERT_NE(nullptr, get_port);
  ASSERT_NE(nullptr, initialize);
  ASSERT_NE(nullptr, service);
  int port = 77;
  EXPECT_EQ(1, get_port(&port));
  EXPECT_EQ(77, port);
  EXPECT_EQ(1, initialize(nullptr, "ftd"));
  EXPECT_EQ(nullptr, *static_cast<void**>(service));
  // An internal class's function stays out of reach.
  EXPECT_EQ(nullptr, ::dlsym(library, "_ZN15filesharedevice3ftd14FTDServiceImpl11GetInstanceEv"));
  EXPECT_EQ(0, ::dlclose(library));
}

}  // namespace
