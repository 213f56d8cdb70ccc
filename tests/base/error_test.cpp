/*
 * Tests errors that chain a context text onto a cause, joining them with ": ". It also tests
 * sentinels, which match by identity through wraps and copies, and the Fail helper that returns a
 * failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace haldrix::base {
namespace {

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsCause) {
  const Error root("connection refused");
  // Each wrap prefixes its text, so two wraps give "a: b: cause", and each Cause step removes one
  // prefix.
  const Error wrapped = Error::Wrap("all 4 attempts failed", Error::Wrap("get token", root));
  EXPECT_EQ(wrapped.Message(), "all 4 attempts failed: get token: connection refused");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "get token: connection refused");
  ASSERT_NE(wrapped.Cause()->Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Cause()->Message(), "connection refused");
  // Formatting with fmt prints the full message.
  EXPECT_EQ(fmt::format("x {}", wrapped), "x all 4 attempts failed: get token: connection refused");
}

TEST(ErrorTest, SentinelIsFoundThroughWrapsAndCopiesOnly) {
  const Error timeout = Error::Sentinel("timed out");
  const Error sameText("timed out");
  // This sentinel has the same text but is a distinct identity, so it must not match.
  const Error other = Error::Sentinel("timed out");

  const Error chain = Error::Wrap("a", Error::Wrap("b", timeout));
  const Error copy = chain;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(chain.Is(timeout));
  EXPECT_TRUE(copy.Is(timeout));
  EXPECT_FALSE(chain.Is(other)) << "identity, not text, decides";
  EXPECT_FALSE(Error::Wrap("a", sameText).Is(timeout));
  EXPECT_FALSE(chain.Is(sameText)) << "a plain error is no sentinel";
}

TEST(ErrorTest, FailHelpersBuildUnexpectedValues) {
  // Fail wraps the error under "parse" and returns it as the failure value of Result<int>.
  auto failing = []() -> Result<int> { return Fail("parse", Error("bad digit")); };
  const auto r = failing();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "parse: bad digit");
}

}  // namespace
}  // namespace haldrix::base
