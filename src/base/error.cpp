/*
 * Errors form a chain through cause_. A sentinel is marked by a shared heap int whose address, not
 * its value, is its identity, and copies share that address.
 */
#include "base/error.h"

#include <system_error>
#include <utility>

namespace haldrix::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::shared_ptr<const Error> cause,
             std::shared_ptr<const int> identity)
    : message_(std::move(message)), cause_(std::move(cause)), identity_(std::move(identity)) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  // The wrapper has no identity of its own; Is() still finds the cause's identity by walking the
  // chain.
  return Error(std::move(text), std::make_shared<const Error>(std::move(cause)), nullptr);
}

Error Error::Sentinel(std::string message) {
  return Error(std::move(message), nullptr, std::make_shared<const int>(0));
}

bool Error::Is(const Error& target) const {
  // A target without an identity never matches, so Is() with a plain message error as target is
  // false even against itself.
  if (target.identity_ == nullptr) {
    return false;
  }
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) {
      return true;
    }
  }
  return false;
}

std::string ErrnoText(int err) {
  return std::system_category().message(err);
}

}  // namespace haldrix::base
