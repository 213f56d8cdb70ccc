/*
 * Runs a child program through posix_spawn with input from /dev/null and its standard output and
 * error fed into two pipes. The output is pulled into strings by non-blocking reads whenever
 * output is asked for and while Wait polls, so a waiting child does not stall on a full pipe. Wait
 * reaps the child once and caches its status.
 */
#include "support/process.h"

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace haldrix::testing {

std::string StatusField(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      // "VmRSS:\t  25420 kB" gives "25420 kB", and a key with nothing after the colon gives "".
      const auto value = line.find_first_not_of(" \t", prefix.size());
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // dup2 drops O_CLOEXEC on the copies at 1 and 2, so only those ends reach the child. Closing the
  // parent's write ends afterwards lets a read see end of file once the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) {
    a.push_back(s.data());
  }
  a.push_back(nullptr);
  // posix_spawn takes mutable char pointers, hence the owned copies. An empty env starts the child
  // with no variables.
  std::vector<std::string> envCopy = env;
  std::vector<char*> e;
  for (auto& s : envCopy) {
    e.push_back(s.data());
  }
  e.push_back(nullptr);
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, a.data(), e.data()) != 0) {
    pid_ = -1;
    exited_ = true;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Process::~Process() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
  ::close(out_);
  ::close(err_);
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (exited_) {
    return status_;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  // The do-while checks at least once, so a zero limit, as in Running, still reaps a child that
  // has exited.
  do {
    drain();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      drain();
      // A normal exit gives its code, and death by a signal gives 128 plus its number, e.g. 137
      // for SIGKILL.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

void Process::Signal(int sig) const {
  if (!exited_) {
    ::kill(pid_, sig);
  }
}

bool Process::Running() {
  return Wait(std::chrono::milliseconds(0)) == -1;
}

const std::string& Process::Out() {
  drain();
  return outText_;
}

const std::string& Process::Err() {
  drain();
  return errText_;
}

bool Process::WaitForOutput(std::string_view needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Out().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Process::drain() {
  for (auto [fd, text] : {std::pair{out_, &outText_}, {err_, &errText_}}) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    // A zero-timeout poll reads only what is already buffered. A read returning 0 at end of file
    // ends that stream.
    while (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace haldrix::testing
