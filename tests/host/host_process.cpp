#include "tests/host/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kel_test {

HostProcess::HostProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  int pipe_fds[2];
  int input_fds[2];
  // An early return leaves pid_ at -1, which is what started() reports as failure.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  if (::pipe2(input_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  // The given variables replace inherited ones of the same name.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited(*entry);
    // The '=' stays in the name so that a longer name does not match: inherited "PATH=/bin" gives
    // "PATH=", which "PATHS=x" does not start with.
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) env.push_back(inherited);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> argv_c;
  // The pointers borrow the strings' storage, so argv and env must stay unchanged until
  // posix_spawn returns.
  for (const std::string& arg : argv) argv_c.push_back(const_cast<char*>(arg.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  for (const std::string& entry : env) env_c.push_back(const_cast<char*>(entry.c_str()));
  env_c.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on 0, 1 and 2 lack the close-on-exec flag and survive the exec, while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path.
  const int spawned = ::posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ::close(input_fds[0]);
  // By now the child's ends are closed here. With a write end still open in this process, the
  // reader would never see end of output.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    ::close(input_fds[1]);
    return;
  }
  pid_ = pid;
  stdin_fd_ = input_fds[1];
  const int read_fd = pipe_fds[0];
  reader_ = std::thread([this, read_fd] { Read(read_fd); });
}

HostProcess::~HostProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The pipe closes when the host and whatever it started are gone.
  if (reader_.joinable()) reader_.join();
}

bool HostProcess::Write(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  // A host that has gone must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // A short write counts as failure and the rest is not retried.
  return ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void HostProcess::Read(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Locked after the read, so a silent host does not block the callers that look at the lines.
    std::lock_guard<std::mutex> lock(mutex_);
    if (got <= 0) {
      if (!partial_.empty()) lines_.push_back(partial_);
      partial_.clear();
      closed_ = true;
      changed_.notify_all();
      break;
    }
    partial_.append(buffer, static_cast<std::size_t>(got));
    // "ab\ncd" adds the line "ab" and keeps "cd"; a following "e\n" then adds "cde".
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

bool HostProcess::WaitLine(const std::string& fragment, std::chrono::milliseconds limit,
                           std::string* line) {
  std::unique_lock<std::mutex> lock(mutex_);
  // lines_ only grows, so the index stays valid while the wait releases the lock, and no line is
  // searched twice.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(fragment) != std::string::npos) {
        if (line != nullptr) *line = lines_[checked];
        return true;
      }
    }
    if (partial_.find(fragment) != std::string::npos) {
      if (line != nullptr) *line = partial_;
      return true;
    }
    // Tested after the search, so the last output of a host that has ended is still found.
    if (closed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == lines_.size()) {
      return false;
    }
  }
}

bool HostProcess::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return closed_; });
}

bool HostProcess::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started() && !closed_;
}

std::vector<std::string> HostProcess::Lines(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    if (line.find(fragment) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string HostProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  // An unfinished last line appears without a newline while output is open; once Read has moved it
  // to lines_, it gets one.
  return all + partial_;
}

void HostProcess::Interrupt() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGINT);
}

bool HostProcess::WaitExit(std::chrono::milliseconds limit, int* status) {
  if (pid_ <= 0) return false;
  // *status is not written again; only the call that reaped the host fills it.
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // No child event to wait on with a deadline: look every few milliseconds.
  for (;;) {
    const pid_t done = ::waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace kel_test
