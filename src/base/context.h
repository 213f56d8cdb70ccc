#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace haldrix::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The errors a finished context reports; compare with Error::Is.
[[nodiscard]] const Error& ErrCanceled();          // "context canceled"
[[nodiscard]] const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Keeps a done-callback registered; destroying it unregisters the callback
// and, if the callback is running on another thread right now, waits for it
// to return, so the callback never outlives what it captured.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void Reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// Cancels the context it was made with (and its children); idempotent and
// safe from any thread. Does nothing once every handle to the context is gone.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::weak_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::ContextState> state_;
};

// Cancellation and an optional deadline, passed to every blocking operation.
// A cheap handle: copies share one state. A child ends when its parent ends,
// with the parent's error. Deadlines are on the monotonic clock.
class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;
  [[nodiscard]] static Context Background() { return {}; }

  [[nodiscard]] static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  [[nodiscard]] static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                                   SteadyTime deadline);
  [[nodiscard]] static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                                  SteadyClock::duration timeout);

  [[nodiscard]] bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] std::optional<SteadyTime> Deadline() const;

  void Wait() const;
  // Both return true when the context is done.
  bool WaitFor(SteadyClock::duration timeout) const;
  bool WaitUntil(SteadyTime until) const;

  // Runs `fn` once when the context ends (on the thread that ends it), or
  // right away on this thread if it has ended already. For aborting blocking
  // I/O: close the socket, cancel the timer, ...
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace haldrix::base
