#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace haldrix::app {
namespace {

// A name of the test's own, so a gateway running on this machine is left alone.
std::string testName() {
  return "haldrix-test-instance-" + std::to_string(::getpid());
}

TEST(SingleInstanceTest, SecondHolderRefusedUntilReleased) {
  auto first = EnsureSingleInstance(testName());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = EnsureSingleInstance(testName());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "another HALDRIX Gateway instance is already running");
  first->Release();
  EXPECT_TRUE(EnsureSingleInstance(testName()).has_value());
}

// A process that dies holding the lock, even by SIGKILL, leaves it free.
TEST(SingleInstanceTest, KilledHolderFreesIt) {
  const std::string name = testName() + "-killed";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = EnsureSingleInstance(name);
    const char ok = lock ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_FALSE(EnsureSingleInstance(name).has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(EnsureSingleInstance(name).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace haldrix::app
