#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace haldrix::base {

// An error as a value: a message and an optional cause. Wrapping puts a short
// context in front ("open cache DB: <cause>") and keeps the cause reachable,
// so callers can still ask whether a particular failure lies underneath.
class Error {
 public:
  explicit Error(std::string message);

  // "context: cause", with `cause` reachable through Cause() and Is().
  [[nodiscard]] static Error Wrap(std::string_view context, Error cause);

  // A sentinel has an identity of its own that survives copies and wrapping;
  // Is() matches it anywhere in a chain (context canceled, deadline exceeded, ...).
  [[nodiscard]] static Error Sentinel(std::string message);

  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  Error(std::string message, std::shared_ptr<const Error> cause,
        std::shared_ptr<const int> identity);

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// The system's text for an errno value, as strerror gives it but safe from
// any thread.
[[nodiscard]] std::string ErrnoText(int err);

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

[[nodiscard]] inline std::unexpected<Error> Fail(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace haldrix::base

template <>
struct fmt::formatter<haldrix::base::Error> : fmt::formatter<std::string_view> {
  auto format(const haldrix::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
