/*
 * Builds small virtual networks from Linux network namespaces and veth pairs, so that tests can
 * use real sockets and links apart from the host's own network. EnterPrivateNetworkNamespace must
 * run first, since each bed works on the namespace it leaves open, and NetTestBedUnavailableReason
 * finds out once whether links can be made there. NetTestBed then runs `ip` through NetNamespace,
 * which enters a namespace on a short-lived thread and leaves the caller's thread where it was.
 * Methods that bring links up or down also wait for the kernel's flags to settle.
 */
#include "tests/support/net_test_bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

// POSIX leaves this declaration to the program. RunCommand passes it on, so commands inherit this
// process's environment.
extern char** environ;

namespace kel_test {

// Read when a command or a settling wait starts, so a changed value takes effect from the next
// one.
std::chrono::milliseconds g_net_command_timeout{10000};
std::chrono::milliseconds g_net_settle_timeout{5000};
std::chrono::milliseconds g_net_receive_timeout{2000};

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Bounds the loop in Remove, which deletes one link in each round.
constexpr int kMaxInterfacesToRemove = 1000;
const char kMulticastRoute[] = "224.0.0.0/4";

// Outcome of entering the private namespace. An empty reason alone does not mean success, because
// it is also empty when nobody tried; attempted tells the two apart.
struct ProcessNamespace {
  bool attempted = false;
  std::string reason;
  int device_fd = -1;  // the private namespace, open for the process's life
};

ProcessNamespace& Process() {
  static ProcessNamespace state;
  return state;
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// An ioctl handle of the calling thread's namespace.
class ControlSocket {
 public:
  ControlSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ControlSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool FillName(struct ifreq* request, const std::string& name) {
  std::memset(request, 0, sizeof *request);
  // The name must leave room for its terminator, which the memset supplies: with the 16 bytes of
  // ifr_name, 15 characters fit and 16 are refused.
  if (name.empty() || name.size() >= sizeof request->ifr_name) return false;
  std::memcpy(request->ifr_name, name.c_str(), name.size());
  return true;
}

bool BringUp(const std::string& name, std::string* error) {
  ControlSocket control;
  struct ifreq request;
  if (control.fd() < 0 || !FillName(&request, name)) {
    *error = ErrnoText("socket", errno);
    return false;
  }
  // SIOCSIFFLAGS writes the whole set of flags, so the current ones are read first and IFF_UP is
  // added to them.
  if (ioctl(control.fd(), SIOCGIFFLAGS, &request) < 0) {
    *error = ErrnoText("SIOCGIFFLAGS", errno);
    return false;
  }
  request.ifr_flags |= IFF_UP;
  if (ioctl(control.fd(), SIOCSIFFLAGS, &request) < 0) {
    *error = ErrnoText("SIOCSIFFLAGS", errno);
    return false;
  }
  return true;
}

// Whether the link's IFF_RUNNING already follows its administrative state and
// carrier; the kernel updates it shortly after either changes.
bool IsSettled(int fd, const std::string& name, std::string* state) {
  struct ifreq request;
  if (!FillName(&request, name) || ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
    *state = ErrnoText("SIOCGIFFLAGS", errno);
    return false;
  }
  const bool up = (request.ifr_flags & IFF_UP) != 0;
  const bool running = (request.ifr_flags & IFF_RUNNING) != 0;
  if (!up) {
    *state = "down";
    return true;
  }
  struct ethtool_value link;
  std::memset(&link, 0, sizeof link);
  link.cmd = ETHTOOL_GLINK;
  // ifr_flags and ifr_data share a union, so the request is cleared and named again before it
  // carries the pointer.
  FillName(&request, name);
  request.ifr_data = reinterpret_cast<char*>(&link);
  if (ioctl(fd, SIOCETHTOOL, &request) < 0) {
    // No carrier report: only a running link counts as settled.
    *state = running ? "running" : "up, not running, carrier unknown";
    return running;
  }
  const bool carrier = link.data != 0;
  *state = std::string("up, ") + (carrier ? "carrier, " : "no carrier, ") +
           (running ? "running" : "not running");
  // Carrier and IFF_RUNNING must agree. Carrier without running, or running without carrier, means
  // that the kernel has not caught up yet.
  return running == carrier;
}

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return names;
  // The list ends with an entry whose index is 0, not with a null pointer.
  for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
    names.push_back(entry->if_name);
  }
  if_freenameindex(list);
  return names;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The path by which `ip` reaches a namespace held by one of our descriptors.
std::string NamespacePath(const NetNamespace& ns) {
  // Names this process by its id because `ip` is a process of its own, for which /proc/self would
  // be itself. The descriptor must stay open until the command has ended.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns.fd());
}

std::string ComputeUnavailableReason() {
  const ProcessNamespace& process = Process();
  if (!process.attempted) {
    return "this test binary does not run in a private network namespace "
           "(its main is not kel_netns_main)";
  }
  if (!process.reason.empty()) return process.reason;
  // Works on a duplicate, since the NetNamespace destructor closes its descriptor and the
  // process-wide one has to stay open.
  NetNamespace device(fcntl(process.device_fd, F_DUPFD_CLOEXEC, 0));
  if (device.fd() < 0) return ErrnoText("cannot hold the private network namespace", errno);
  CommandResult version = device.Command({"ip", "-V"});
  if (!version.ok()) return "`ip` (iproute2) cannot be run here: " + version.output;
  // That `ip` runs does not show that the kernel and the privileges allow veth links, so a pair is
  // really made. Deleting one end afterwards removes both.
  CommandResult probe =
      device.Command({"ip", "link", "add", "kel_probe0", "type", "veth", "peer", "name", "kel_probe1"});
  if (!probe.ok()) return "veth links cannot be made here: " + probe.output;
  device.Command({"ip", "link", "del", "kel_probe0"});
  return std::string();
}

Link LinkSpec(char which) {
  Link link;
  const std::string subnet = which == 'a' ? "10.1.0." : "10.2.0.";
  link.device_name = std::string("kel_") + which;
  link.device_ip = subnet + "1";
  link.peer_name = "eth0";
  link.peer_ip = subnet + "2";
  link.prefix_length = 24;
  link.netmask = "255.255.255.0";
  return link;
}

std::string Cidr(const std::string& ip, int prefix_length) {
  return ip + "/" + std::to_string(prefix_length);
}

// Lets the suite run itself as an unprivileged process would.
void DropAllCapabilities() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  // The zeroed sets take every capability from the calling thread. Version 3 reads
  // _LINUX_CAPABILITY_U32S_3 elements, each covering 32 capabilities.
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, data);
}

}  // namespace

// Call this before any other thread starts: unshare moves only the calling thread, and threads
// made later inherit its namespace. A failure is not reported here but kept in reason, where
// NetTestBedUnavailableReason picks it up.
void EnterPrivateNetworkNamespace() {
  ProcessNamespace& process = Process();
  // Set before the first step that can fail, so that a failed attempt is reported with its own
  // reason.
  process.attempted = true;
  // Comes before unshare, so that unshare meets the refusal an unprivileged process would get.
  if (std::getenv(kDropPrivilegeVariable) != nullptr) DropAllCapabilities();
  if (unshare(CLONE_NEWNET) != 0) {
    process.reason = "no private network namespace for the network tests: " +
                     ErrnoText("unshare(CLONE_NEWNET) failed", errno);
    return;
  }
  // The open descriptor lets other threads enter the namespace with setns.
  process.device_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (process.device_fd < 0) {
    process.reason = ErrnoText("cannot open the private network namespace", errno);
    return;
  }
  std::string error;
  // A new network namespace starts with lo down, and nothing could be sent over loopback until it
  // is up.
  if (!BringUp("lo", &error)) process.reason = "cannot bring lo up: " + error;
}

bool UnprivilegedSubsetAsked() {
  const char* value = std::getenv(kUnprivilegedVariable);
  // Only the exact value 1 asks for it; 0, an empty value or an unset variable does not.
  return value != nullptr && std::string(value) == "1";
}

std::string NetTestBedUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  // The checks run commands and make links, so their result is kept for the whole process; a
  // failure is not tried again.
  std::call_once(once, [] { reason = ComputeUnavailableReason(); });
  return reason;
}

// Runs argv without a shell and gathers stdout and stderr, mixed as they arrive, in output. One
// deadline covers both reading the output and waiting for the process to end. exit_status is set
// only when the command exits by itself; after a failed start, a signal or the time limit it keeps
// its initial value.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) {
    result.output = "empty command";
    return result;
  }
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of commands that other threads start meanwhile. The copies
  // that dup2 makes in the child lack the flag, so its stdout and stderr stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.output = ErrnoText("pipe", errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so spawned is what gets
  // reported below.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read would never see the end of the output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    result.output = ErrnoText(("cannot run " + argv[0]).c_str(), spawned);
    return result;
  }

  const Clock::time_point deadline = Clock::now() + g_net_command_timeout;
  bool timed_out = false;
  for (;;) {
    // Worked out again on each turn, so a command that keeps printing cannot stretch the limit:
    // with 10000 ms allowed and 9000 gone, poll waits at most 1000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd readable = {pipe_fds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero from poll is the time limit. A poll error only ends the reading, and the process is
      // still waited for below.
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);

  int status = 0;
  pid_t reaped = 0;
  // A command can close its output and run on, so its end is checked every 5 ms against the same
  // deadline. After a timeout while reading, the loop is skipped and the process is killed at
  // once.
  while (!timed_out && (reaped = waitpid(pid, &status, WNOHANG)) == 0) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    kill(pid, SIGKILL);
    // The killed process still has to be reaped, or it would stay behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.output += "\n(" + argv[0] + " killed: no end within the time limit)";
    return result;
  }
  // A command ended by a signal has no exit code, so exit_status is left alone.
  if (reaped == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

// --- UdpSocket ---------------------------------------------------------------

std::unique_ptr<UdpSocket> UdpSocket::Open(const std::string& bind_ip, uint16_t port,
                                           const std::string& multicast_if) {
  struct sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  struct in_addr interface_address;
  if (inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr) != 1 ||
      (!multicast_if.empty() && inet_pton(AF_INET, multicast_if.c_str(), &interface_address) != 1)) {
    // inet_pton returns 0 for a malformed address without setting errno, so a value is set for the
    // caller to read.
    errno = EINVAL;
    return nullptr;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // From here the object owns fd, so each early return closes it, and the destructor keeps errno
  // as the failed call left it.
  auto udp = std::make_unique<UdpSocket>(fd);
  const int on = 1;
  const int off = 0;
  // Has to precede bind, where it takes effect. It lets several receivers bind the same group and
  // port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return nullptr;
  // Only a socket bound to a group or to any address can receive multicast.
  const in_addr_t bound = ntohl(local.sin_addr.s_addr);
  if ((IN_MULTICAST(bound) || bound == INADDR_ANY) &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
    return nullptr;
  }
  if (!multicast_if.empty() &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address) != 0) {
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&local), sizeof local) != 0) return nullptr;
  return udp;
}

// Takes over the descriptor. A negative one from a failed socket call is accepted, and the
// destructor does not close it.
UdpSocket::UdpSocket(int fd) : fd_(fd) {}

UdpSocket::~UdpSocket() {
  const int saved = errno;  // Open reports its failure through errno
  if (fd_ >= 0) close(fd_);
  errno = saved;
}

// Asks the kernel, so a socket opened with port 0 reports the port it was really given. Returns 0
// when getsockname fails.
uint16_t UdpSocket::port() const {
  struct sockaddr_in local;
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

AssertionResult UdpSocket::SendTo(const std::string& ip, uint16_t port, const std::string& data) {
  struct sockaddr_in remote;
  std::memset(&remote, 0, sizeof remote);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) != 1) {
    return AssertionFailure() << "not an IPv4 address: " << ip;
  }
  const ssize_t sent = sendto(fd_, data.data(), data.size(), 0,
                              reinterpret_cast<const struct sockaddr*>(&remote), sizeof remote);
  if (sent != static_cast<ssize_t>(data.size())) {
    return AssertionFailure() << ErrnoText(("sendto " + ip).c_str(), errno);
  }
  return AssertionSuccess();
}

AssertionResult UdpSocket::Join(const std::string& group, const std::string& interface_ip) {
  struct ip_mreq membership;
  std::memset(&membership, 0, sizeof membership);
  if (inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr) != 1 ||
      inet_pton(AF_INET, interface_ip.c_str(), &membership.imr_interface) != 1) {
    return AssertionFailure() << "not IPv4 addresses: " << group << ", " << interface_ip;
  }
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return AssertionFailure() << ErrnoText("IP_ADD_MEMBERSHIP", errno);
  }
  return AssertionSuccess();
}

// Waits up to timeout for one datagram and stores its bytes and sender. A zero timeout only looks
// for one that is already there. On a timeout or an error it returns false and leaves out
// unchanged.
bool UdpSocket::Receive(Datagram* out, std::chrono::milliseconds timeout) {
  struct pollfd readable = {fd_, POLLIN, 0};
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Held at 0 or above, because a negative timeout would make poll wait without end.
    const int ready = poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  std::vector<char> buffer(65536);
  struct sockaddr_in remote;
  socklen_t length = sizeof remote;
  // A datagram that poll announced can be gone by now, taken by another thread or dropped for a
  // bad checksum; MSG_DONTWAIT then fails instead of blocking past the timeout.
  const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr*>(&remote), &length);
  if (got < 0) return false;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
  out->data.assign(buffer.data(), static_cast<std::size_t>(got));
  out->from_ip = text;
  out->from_port = ntohs(remote.sin_port);
  return true;
}

// --- NetNamespace ------------------------------------------------------------

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
}

// The unshare is done on a helper thread, so the caller stays in its own namespace. error is
// written only when null is returned.
std::unique_ptr<NetNamespace> NetNamespace::Create(std::string* error) {
  int fd = -1;
  std::string failure;
  // The thread ends once it has made the namespace; the descriptor holds it.
  std::thread maker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = ErrnoText("unshare(CLONE_NEWNET)", errno);
      return;
    }
    // /proc/self would give the main thread's namespace, not the one that this thread has just
    // made.
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = ErrnoText("open the new namespace", errno);
      return;
    }
    std::string lo_error;
    if (!BringUp("lo", &lo_error)) failure = "lo: " + lo_error;
  });
  maker.join();
  // Wrapped before the failure is looked at, so that the descriptor is also closed when only
  // bringing lo up failed.
  auto ns = std::make_unique<NetNamespace>(fd);
  if (!failure.empty()) {
    *error = "cannot make a peer namespace: " + failure;
    return nullptr;
  }
  return ns;
}

// The inode number identifies the namespace, so two handles can be compared by it; 0 means that
// fstat failed.
ino_t NetNamespace::inode() const {
  struct stat status;
  return fstat(fd_, &status) == 0 ? status.st_ino : 0;
}

// Runs fn on a new thread inside the namespace and blocks until it ends, so fn may use the
// caller's locals by reference. Thread-local state, errno included, belongs to that thread and
// must be copied out within fn. When setns fails, fn is not run at all.
AssertionResult NetNamespace::Run(const std::function<void()>& fn) const {
  int error = 0;
  std::exception_ptr thrown;
  std::thread worker([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    // An exception leaving a thread's function would end the whole process, so it is carried
    // across the join and thrown again in the caller.
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  if (error != 0) return AssertionFailure() << ErrnoText("setns", error);
  return AssertionSuccess();
}

CommandResult NetNamespace::Command(const std::vector<std::string>& argv) const {
  CommandResult result;
  // The process is spawned from the thread that entered the namespace and so starts in it.
  AssertionResult entered = Run([&] { result = RunCommand(argv); });
  if (!entered) result.output = entered.message();
  return result;
}

AssertionResult NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = Command(argv);
  if (result.ok()) return AssertionSuccess();
  return AssertionFailure() << Joined(argv) << ": " << result.output;
}

// A socket stays in the namespace where it was made, so the caller can use the descriptor from any
// thread. The caller has to close it.
int NetNamespace::Socket(int domain, int type, int protocol) const {
  int fd = -1;
  int error = 0;
  AssertionResult entered = Run([&] {
    fd = socket(domain, type, protocol);
    error = errno;
  });
  // Run reports a failed setns only as text, so a fixed errno tells the caller that no socket was
  // tried.
  if (!entered) error = EBADF;
  if (fd < 0) errno = error;
  return fd;
}

std::unique_ptr<UdpSocket> NetNamespace::OpenUdp(const std::string& bind_ip, uint16_t port,
                                                 const std::string& multicast_if) const {
  std::unique_ptr<UdpSocket> udp;
  int error = 0;
  Run([&] {
    udp = UdpSocket::Open(bind_ip, port, multicast_if);
    error = errno;
  });
  if (!udp) errno = error;
  return udp;
}

// Checks the link before the clock, so a settled link returns at once and one check is made even
// with a zero timeout. On failure the message carries the last state seen.
AssertionResult NetNamespace::WaitSettled(const std::string& interface_name) const {
  std::string state;
  bool settled = false;
  AssertionResult entered = Run([&] {
    // Made inside Run because its ioctls answer for the namespace in which the socket was created.
    ControlSocket control;
    const Clock::time_point deadline = Clock::now() + g_net_settle_timeout;
    while (!(settled = IsSettled(control.fd(), interface_name, &state)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  if (!entered) return entered;
  if (!settled) return AssertionFailure() << interface_name << " did not settle: " << state;
  return AssertionSuccess();
}

// --- Peer --------------------------------------------------------------------

// A peer has one link, and its multicast route leads there: its sockets need
// no IP_MULTICAST_IF.
std::unique_ptr<UdpSocket> Peer::OpenUdp(uint16_t port) const {
  return ns_->OpenUdp(link_.peer_ip, port);
}

std::unique_ptr<UdpSocket> Peer::OpenMulticastReceiver(const std::string& group,
                                                       uint16_t port) const {
  // Bound to the group and not to the peer's own address, which keeps out datagrams sent to other
  // addresses on that port.
  std::unique_ptr<UdpSocket> udp = ns_->OpenUdp(group, port);
  if (udp && !udp->Join(group, link_.peer_ip)) return nullptr;
  return udp;
}

// --- NetTestBed --------------------------------------------------------------

std::unique_ptr<NetTestBed> NetTestBed::Create(bool with_links, std::string* error) {
  std::string reason = NetTestBedUnavailableReason();
  if (!reason.empty()) {
    *error = reason;
    return nullptr;
  }
  std::unique_ptr<NetTestBed> bed(new NetTestBed);
  // Each bed holds its own duplicate, so destroying one leaves the process's descriptor open for
  // the next.
  bed->device_ = std::make_unique<NetNamespace>(fcntl(Process().device_fd, F_DUPFD_CLOEXEC, 0));
  if (bed->device_->fd() < 0) {
    *error = ErrnoText("cannot hold the private network namespace", errno);
    return nullptr;
  }
  if (with_links) {
    for (char which : {'a', 'b'}) {
      std::unique_ptr<NetNamespace> ns = NetNamespace::Create(error);
      if (!ns) return nullptr;
      // The peer has to be in the list before BuildLink, which takes the namespace from
      // peers_.back().
      bed->peers_.push_back(std::make_unique<Peer>(std::move(ns), LinkSpec(which)));
      AssertionResult built = bed->BuildLink(bed->peers_.back()->link());
      if (!built) {
        *error = built.message();
        bed->Remove();
        return nullptr;
      }
    }
  }
  return bed;
}

NetTestBed::~NetTestBed() { Remove(); }

// Each step runs only if those before it succeeded, so the result is the first failure. The peer
// end is created directly in the peer's namespace, and both ends must be up before either can
// settle with a carrier.
AssertionResult NetTestBed::BuildLink(const Link& link) {
  const NetNamespace& peer = peers_.back()->ns();
  AssertionResult step = device_->Ip({"link", "add", link.device_name, "type", "veth", "peer", "name",
                                      link.peer_name, "netns", NamespacePath(peer)});
  if (step) step = device_->Ip({"addr", "add", Cidr(link.device_ip, link.prefix_length), "dev",
                                link.device_name});
  if (step) step = peer.Ip({"addr", "add", Cidr(link.peer_ip, link.prefix_length), "dev",
                            link.peer_name});
  if (step) step = peer.Ip({"link", "set", "dev", link.peer_name, "up"});
  // A route names no down link, so it follows the link going up.
  if (step) step = peer.Ip({"route", "replace", kMulticastRoute, "dev", link.peer_name});
  if (step) step = device_->Ip({"link", "set", "dev", link.device_name, "up"});
  if (step) step = device_->WaitSettled(link.device_name);
  if (step) step = peer.WaitSettled(link.peer_name);
  return step;
}

// Returns null for an interface without a Peer, such as lo or one made by AddInterface.
const Peer* NetTestBed::PeerOf(const std::string& device_name) const {
  for (const std::unique_ptr<Peer>& peer : peers_) {
    if (peer->link().device_name == device_name) return peer.get();
  }
  return nullptr;
}

// Both ends are waited for, because taking one end of a veth down also takes the carrier from the
// other.
AssertionResult NetTestBed::SetLinkUp(const std::string& device_name, bool up) {
  AssertionResult step = device_->Ip({"link", "set", "dev", device_name, up ? "up" : "down"});
  if (step) step = device_->WaitSettled(device_name);
  const Peer* peer = PeerOf(device_name);
  if (step && peer != nullptr) step = peer->ns().WaitSettled(peer->link().peer_name);
  return step;
}

AssertionResult NetTestBed::SetPeerLinkUp(const Peer& peer, bool up) {
  const Link& link = peer.link();
  AssertionResult step = peer.Ip({"link", "set", "dev", link.peer_name, up ? "up" : "down"});
  // Taking the link down dropped the peer's multicast route.
  if (step && up) step = peer.Ip({"route", "replace", kMulticastRoute, "dev", link.peer_name});
  if (step) step = peer.ns().WaitSettled(link.peer_name);
  if (step) step = device_->WaitSettled(link.device_name);
  return step;
}

AssertionResult NetTestBed::ReplaceAddress(const std::string& device_name, const std::string& cidr) {
  // Flushes IPv4 only, so IPv6 addresses stay. Until the next step the interface has no IPv4
  // address.
  AssertionResult step = device_->Ip({"-4", "addr", "flush", "dev", device_name});
  if (step) step = device_->Ip({"addr", "add", cidr, "dev", device_name});
  return step;
}

AssertionResult NetTestBed::AddAddress(const std::string& device_name, const std::string& cidr,
                                       const std::string& label) {
  std::vector<std::string> args{"addr", "add", cidr, "dev", device_name};
  if (!label.empty()) {
    args.push_back("label");
    args.push_back(label);
  }
  AssertionResult step = device_->Ip(args);
  // Addresses on other interfaces go when Remove deletes the link, but lo stays, so what was added
  // to it is noted for removal.
  if (step && device_name == "lo") loopback_addresses_.push_back(cidr);
  return step;
}

AssertionResult NetTestBed::RemoveAddress(const std::string& device_name, const std::string& cidr) {
  AssertionResult step = device_->Ip({"addr", "del", cidr, "dev", device_name});
  if (step && device_name == "lo") {
    for (auto it = loopback_addresses_.begin(); it != loopback_addresses_.end(); ++it) {
      if (*it == cidr) {
        // Forgets one matching entry, so that Remove does not try to delete an address that is
        // already gone.
        loopback_addresses_.erase(it);
        break;
      }
    }
  }
  return step;
}

AssertionResult NetTestBed::AddNeighbour(const std::string& device_name, const std::string& ip,
                                         const std::string& lladdr, const std::string& nud) {
  std::vector<std::string> args{"neigh", "replace", ip};
  // An empty lladdr leaves the option out, for a state such as incomplete that has no hardware
  // address.
  if (!lladdr.empty()) {
    args.push_back("lladdr");
    args.push_back(lladdr);
  }
  args.insert(args.end(), {"nud", nud, "dev", device_name});
  return device_->Ip(args);
}

AssertionResult NetTestBed::AddInterface(const std::string& name, const std::string& cidr) {
  // One extra namespace, made on first use, holds the far ends of all interfaces added here.
  if (!holder_) {
    std::string error;
    holder_ = NetNamespace::Create(&error);
    if (!holder_) return AssertionFailure() << error;
  }
  // The first interface gets h0 and the second h1. The count moves on even if a later step fails,
  // so no name is used twice.
  const std::string far_end = "h" + std::to_string(holder_links_++);
  AssertionResult step = device_->Ip(
      {"link", "add", name, "type", "veth", "peer", "name", far_end, "netns", NamespacePath(*holder_)});
  if (step) step = device_->Ip({"addr", "add", cidr, "dev", name});
  if (step) step = holder_->Ip({"link", "set", "dev", far_end, "up"});
  if (step) step = device_->Ip({"link", "set", "dev", name, "up"});
  if (step) step = device_->WaitSettled(name);
  return step;
}

// Brings the device namespace back to lo alone and reports everything that went wrong on the way.
// Only the first call does the work; later ones, such as the destructor's after TearDown, return
// success at once.
AssertionResult NetTestBed::Remove() {
  if (removed_) return AssertionSuccess();
  removed_ = true;
  std::string problems;

  // Deleting one end of a veth deletes both, so list again after each one.
  for (int round = 0; round < kMaxInterfacesToRemove; ++round) {
    std::vector<std::string> names;
    device_->Run([&] { names = InterfaceNames(); });
    std::string victim;
    for (const std::string& name : names) {
      if (name != "lo") {
        victim = name;
        break;
      }
    }
    if (victim.empty()) break;
    AssertionResult deleted = device_->Ip({"link", "del", "dev", victim});
    if (!deleted) {
      problems += std::string(deleted.message()) + "\n";
      // The same interface would be picked again in the next round, so a failed deletion ends the
      // loop.
      break;
    }
  }
  for (const std::string& cidr : loopback_addresses_) {
    AssertionResult deleted = device_->Ip({"addr", "del", cidr, "dev", "lo"});
    if (!deleted) problems += std::string(deleted.message()) + "\n";
  }
  loopback_addresses_.clear();
  // Released only after the links are deleted: the kernel clears up a dropped namespace in its own
  // time, and links that went with it could still show in the check below.
  peers_.clear();
  holder_.reset();

  std::vector<std::string> left;
  device_->Run([&] { left = InterfaceNames(); });
  // The next bed uses the same device namespace, so anything beyond lo would leak into another
  // test.
  if (left != std::vector<std::string>{"lo"}) {
    problems += "interfaces left in the device namespace: " + Joined(left) + "\n";
  }
  if (!problems.empty()) return AssertionFailure() << problems;
  return AssertionSuccess();
}

// --- Fixtures ----------------------------------------------------------------

void NetnsTest::SetUp() {
  if (!NeedsBed()) return;
  KEL_REQUIRE_NET_TEST_BED();
  std::string error;
  bed_ = NetTestBed::Create(WithLinks(), &error);
  ASSERT_TRUE(bed_ != nullptr) << error;
}

void NetnsTest::TearDown() {
  if (bed_) {
    // Called here and not left to the destructor, which drops the result, so that leftovers fail
    // the test that made them.
    EXPECT_TRUE(bed_->Remove());
  }
  bed_.reset();
}

}  // namespace kel_test
