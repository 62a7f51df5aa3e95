/*
 * Tries each optional host ability and remembers the outcome as text, where an empty string means
 * usable. HostFeatureMissingReason runs the matching probe the first time a feature is asked for
 * and returns a copy of the stored reason from then on. The socket probes use a throwaway UDP
 * socket made in the calling thread's network namespace, while the last probe starts the test
 * binary again through RunCommand. An error counts as missing according to what it says about the
 * request, so each probe judges errno in its own way.
 */
#include "tests/support/host_features.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tests/support/net_test_bed.h"

namespace kel_test {
namespace {

// Sizes the arrays in HostFeatureMissingReason from the last enumerator. A feature added after
// kRunSelfAgain needs this line changed too, or its index falls outside both arrays.
constexpr int kFeatureCount = static_cast<int>(HostFeature::kRunSelfAgain) + 1;

std::string Missing(const char* what, int error) {
  return std::string(what) + " is not available on this host (" + std::strerror(error) + ")";
}

// An emulator answers an ioctl that it does not pass on with ENOTTY or ENOSYS.
bool UnknownRequest(int error) { return error == ENOTTY || error == ENOSYS; }

// A socket of the calling thread's namespace to try things on.
UdpSocket ProbeSocket() { return UdpSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

std::string ProbeSocketOption(int option, const void* value, socklen_t length, const char* name) {
  UdpSocket probe = ProbeSocket();
  if (probe.fd() < 0) return std::string("no UDP socket to probe ") + name + ": " + std::strerror(errno);
  if (setsockopt(probe.fd(), IPPROTO_IP, option, value, length) == 0) return std::string();
  // Any other error shows that the option is known, so it counts as present and is left for the
  // test itself to meet.
  return errno == ENOPROTOOPT ? Missing(name, errno) : std::string();
}

std::string ProbeMulticastAll() {
  const int off = 0;
  return ProbeSocketOption(IP_MULTICAST_ALL, &off, sizeof off, "IP_MULTICAST_ALL");
}

std::string ProbeMulticastInterface() {
  struct in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  return ProbeSocketOption(IP_MULTICAST_IF, &any, sizeof any, "IP_MULTICAST_IF");
}

std::string ProbeEthtool() {
  UdpSocket probe = ProbeSocket();
  struct ethtool_value link;
  std::memset(&link, 0, sizeof link);
  link.cmd = ETHTOOL_GLINK;
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strcpy(request.ifr_name, "lo");
  request.ifr_data = reinterpret_cast<char*>(&link);
  // An error such as EOPNOTSUPP still counts as present, since only ENOTTY and ENOSYS mean that
  // the request was not passed on.
  if (ioctl(probe.fd(), SIOCETHTOOL, &request) == 0 || !UnknownRequest(errno)) return std::string();
  return Missing("SIOCETHTOOL", errno);
}

std::string ProbeArpRequest() {
  UdpSocket probe = ProbeSocket();
  struct arpreq request;
  std::memset(&request, 0, sizeof request);
  auto* address = reinterpret_cast<struct sockaddr_in*>(&request.arp_pa);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::strcpy(request.arp_dev, "lo");
  // The kernel keeps no entry for loopback: ENXIO shows that it read the
  // request as sent; an emulator that cannot pass the request on fails otherwise.
  if (ioctl(probe.fd(), SIOCGARP, &request) == 0 || errno == ENXIO) return std::string();
  return Missing("SIOCGARP", errno);
}

std::string ProbeRunSelfAgain() {
  char self[4096] = {};
  // readlink adds no terminator; reading one byte less than the zeroed buffer holds keeps a zero
  // at the end.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::string("this test binary cannot find itself: ") + std::strerror(errno);
  // Runs no test: only shows that the binary starts and GoogleTest answers.
  CommandResult run = RunCommand({self, "--gtest_list_tests", "--gtest_filter=-*"});
  if (run.ok()) return std::string();
  return "this test binary cannot be started again as a new process (an emulated binary "
         "needs its emulator registered with binfmt_misc for that): " +
         (run.output.empty() ? std::string("exit status ") + std::to_string(run.exit_status)
                             : run.output);
}

std::string Probe(HostFeature feature) {
  switch (feature) {
    case HostFeature::kMulticastAll:
      return ProbeMulticastAll();
    case HostFeature::kMulticastInterface:
      return ProbeMulticastInterface();
    case HostFeature::kEthtool:
      return ProbeEthtool();
    case HostFeature::kArpRequest:
      return ProbeArpRequest();
    case HostFeature::kRunSelfAgain:
      return ProbeRunSelfAgain();
  }
  return "unknown host feature";
}

}  // namespace

std::string HostFeatureMissingReason(HostFeature feature) {
  static std::once_flag once[kFeatureCount];
  static std::string reason[kFeatureCount];
  const int index = static_cast<int>(feature);
  // Threads that ask for the same feature wait here until its first probe ends. Each feature has
  // its own flag, so two different ones can be probed at the same time.
  std::call_once(once[index], [&] { reason[index] = Probe(feature); });
  return reason[index];
}

}  // namespace kel_test
