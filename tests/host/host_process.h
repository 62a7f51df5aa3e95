// The device host (scripts/run-device.sh, the Java program) as a child
// process of the test, in the test's network namespace. Its standard output
// and error are read line by line as they come; every wait is bounded.
#ifndef KEL_TESTS_HOST_HOST_PROCESS_H
#define KEL_TESTS_HOST_HOST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel_test {

class HostProcess {
 public:
  // Runs argv[0] with the rest as its arguments, with the test's environment
  // and `environment` ("NAME=value" each, replacing a variable of that name).
  // Check started().
  HostProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // Kills a host still running and reaps it.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Until its output ends: the host and whatever it started are gone.
  bool running() const;

  // Writes to the host's standard input.
  bool Write(const std::string& text);

  // Waits for a line holding fragment, among every line so far (the last one
  // also before its end of line, as a prompt is); true and the line in *line
  // when it came within limit.
  bool WaitLine(const std::string& fragment, std::chrono::milliseconds limit,
                std::string* line = nullptr);
  // Waits until the output has ended (the host and whatever it started are
  // gone); false when it has not within limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Every line so far that holds fragment.
  std::vector<std::string> Lines(const std::string& fragment) const;
  // Everything the host wrote so far.
  std::string Output() const;

  // Ctrl-C.
  void Interrupt();
  // Waits for the host to end; true and its wait status when it did.
  bool WaitExit(std::chrono::milliseconds limit, int* status);

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;  // lines_, partial_, closed_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool closed_ = false;
};

}  // namespace kel_test

#endif
