#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace haldrix::testing {

// The value of one line of /proc/<pid>/status ("VmRSS" gives "25420 kB"),
// without its leading blanks; "" when there is no such line.
[[nodiscard]] std::string StatusField(pid_t pid, std::string_view key);

// A child process with standard input from /dev/null and its output
// captured; killed (SIGKILL) if still running when destroyed.
class Process {
 public:
  // `argv[0]` is `exe`; `env` is the whole environment.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status (128 + signal when killed by one), or -1 when the
  // process is still running after `limit`.
  int Wait(std::chrono::milliseconds limit);
  void Signal(int sig) const;
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] bool Running();
  const std::string& Out();
  const std::string& Err();
  // Waits up to `limit` for `needle` in the captured standard output.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds limit);

 private:
  void drain();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string outText_;
  std::string errText_;
};

}  // namespace haldrix::testing
