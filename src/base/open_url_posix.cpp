#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "base/open_url.h"

namespace haldrix::base {

Status OpenURL(const std::string& target) {
  // Prepared before fork: between fork and exec only async-signal-safe calls.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  // Fork twice so the opener is adopted by init and never left a zombie of ours.
  const pid_t child = ::fork();
  if (child < 0) {
    return Fail(fmt::format("start xdg-open: {}", ErrnoText(errno)));
  }
  if (child == 0) {
    if (::fork() == 0) {
      // The opener (and a browser it starts) gets none of our descriptors
      // (a listening socket would outlive us in the browser) and no
      // blocked signals.
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 4096; ++fd) {
          ::close(fd);
        }
      }
      ::execvp(argv[0], argv);
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace haldrix::base
