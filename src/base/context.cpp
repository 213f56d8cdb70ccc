/*
 * Implements cancellable contexts as a shared ContextState guarded by its mutex. The first
 * cancellation records the error, wakes waiters and runs the callbacks once. A child links to its
 * parent by registering a callback that cancels it. One process-wide DeadlineTimer thread cancels
 * states whose deadline has passed, holding them only weakly. Err, OnDone, WaitUntil and creation
 * also check the deadline themselves, so an expired deadline is reported even before the timer
 * thread gets to it.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace haldrix::base {

const Error& ErrCanceled() {
  // A function-local static gives each sentinel a single identity that every caller shares, so
  // Is() matches it across the process.
  static const Error kErr = Error::Sentinel("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::Sentinel("context deadline exceeded");
  return kErr;
}

namespace detail {

using Callback = std::function<void(const Error&)>;

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, Callback> callbacks;
  std::uint64_t nextID = 1;
  // Nonzero only while the state has an entry in the DeadlineTimer; that entry's key also needs
  // deadline.
  std::uint64_t timerID = 0;

  // Held while the callbacks of a cancellation run, so that unregistering
  // can wait for a callback that is running on another thread.
  std::mutex running;
  // The thread running the callbacks, or a default id when none is; it lets a callback that
  // unregisters itself skip the wait.
  std::thread::id runningThread;

  // Keeps the parent state alive for as long as the child exists, so the destructor can still
  // remove the child's callback from it.
  std::shared_ptr<ContextState> parent;
  std::uint64_t parentRegistration = 0;

  ~ContextState();
};

namespace {

void cancelState(const std::shared_ptr<ContextState>& state, const Error& err);

// One thread serves every deadline in the process; entries hold the state
// weakly so a forgotten context is not kept alive by its timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // The errors it hands out must outlive the timer thread at exit.
    (void)ErrCanceled();
    (void)ErrDeadlineExceeded();
    static DeadlineTimer timer;
    return timer;
  }

  // The thread starts with the first deadline added, so a process that never sets one never starts
  // it.
  std::uint64_t Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
    }
    const std::uint64_t id = nextID_++;
    // The id breaks ties between equal deadlines so each entry gets its own key; Remove needs both
    // parts.
    entries_.emplace(Key{when, id}, std::move(state));
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

  // Only requests a stop and wakes the wait; the jthread member's destructor then joins the
  // thread.
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      if (thread_.joinable()) {
        thread_.request_stop();
      }
      cv_.notify_one();
    }
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      const SteadyTime next = entries_.begin()->first.first;
      if (SteadyClock::now() < next) {
        // Sleeps until the earliest deadline. Add notifies cv_, so an earlier entry added
        // meanwhile makes the loop recompute next.
        cv_.wait_until(lock, stop, next, [&] { return false; });
        continue;
      }
      // The entry is removed and mu_ released before cancelling, because cancelState calls Remove,
      // which takes mu_ again.
      auto weak = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto state = weak.lock()) {
        cancelState(state, ErrDeadlineExceeded());
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::uint64_t nextID_ = 1;
  std::jthread thread_;
};

// When the id is gone and the state has an error, a cancellation has taken the callback. Waiting
// then means locking running, which cancelState holds until every callback has returned.
void unregister(ContextState& state, std::uint64_t id, bool waitForRunning) {
  std::thread::id runner;
  {
    std::lock_guard lock(state.mu);
    if (state.callbacks.erase(id) > 0 || !state.err.has_value()) {
      return;
    }
    runner = state.runningThread;
  }
  // The callback was taken by a cancellation and may be running now. A
  // callback that drops its own registration must not wait for itself.
  if (waitForRunning && runner != std::this_thread::get_id()) {
    std::lock_guard wait(state.running);
  }
}

void cancelState(const std::shared_ptr<ContextState>& state, const Error& err) {
  std::map<std::uint64_t, Callback> callbacks;
  std::optional<SteadyTime> deadline;
  std::uint64_t timerID = 0;
  // running is taken before mu and held across the callbacks. A second cancellation blocks here
  // until the first one's callbacks finish, then finds err set and returns.
  std::unique_lock running(state->running);
  {
    std::lock_guard lock(state->mu);
    if (state->err.has_value()) {
      return;
    }
    state->err = err;
    // The callbacks are moved out so they run without mu held and may call Err, OnDone or
    // unregister on this context.
    callbacks.swap(state->callbacks);
    deadline = state->deadline;
    timerID = state->timerID;
    state->runningThread = std::this_thread::get_id();
  }
  state->cv.notify_all();
  // When the timer is what fired, its entry is already gone and Remove finds nothing.
  if (timerID != 0) {
    DeadlineTimer::Instance().Remove(*deadline, timerID);
  }
  for (auto& [id, fn] : callbacks) {
    fn(err);
  }
  std::lock_guard lock(state->mu);
  state->runningThread = {};
}

// Settles a passed deadline without waiting for the timer thread.
void checkDeadline(const std::shared_ptr<ContextState>& state) {
  bool expired = false;
  {
    std::lock_guard lock(state->mu);
    expired = !state->err.has_value() && state->deadline.has_value() &&
              SteadyClock::now() >= *state->deadline;
  }
  if (expired) {
    cancelState(state, ErrDeadlineExceeded());
  }
}

}  // namespace

// Runs when the last handle goes. It drops the timer entry and this state's callback on the
// parent, without waiting for that callback.
ContextState::~ContextState() {
  if (timerID != 0) {
    DeadlineTimer::Instance().Remove(*deadline, timerID);
  }
  if (parent != nullptr) {
    unregister(*parent, parentRegistration, false);
  }
}

}  // namespace detail

using detail::ContextState;

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() {
  Reset();
}

void Registration::Reset() {
  if (state_ != nullptr) {
    detail::unregister(*state_, id_, true);
    state_.reset();
    id_ = 0;
  }
}

void CancelFunc::operator()() const {
  if (auto state = state_.lock()) {
    detail::cancelState(state, ErrCanceled());
  }
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<ContextState>();
  const auto parentDeadline = parent.Deadline();
  // A child never ends later than its parent: a parent deadline at now+5s and a request for
  // now+10s give now+5s.
  if (parentDeadline.has_value() && *parentDeadline < deadline) {
    deadline = *parentDeadline;
  }
  state->deadline = deadline;
  if (parent.state_ != nullptr) {
    std::weak_ptr<ContextState> weak = state;
    // The callback holds the child weakly, so the parent does not keep it alive. If the parent has
    // already ended, OnDone runs it at once and the child starts out canceled with the parent's
    // error.
    auto reg = parent.OnDone([weak](const Error& err) {
      if (auto child = weak.lock()) {
        detail::cancelState(child, err);
      }
    });
    state->parent = parent.state_;
    // The child state owns the registration by id; it unregisters in its destructor.
    state->parentRegistration = std::exchange(reg.id_, 0);
    reg.state_.reset();
  }
  if (deadline != SteadyTime::max()) {
    // The timer may fire before timerID is recorded. If the state got an error meanwhile, the
    // entry is removed here instead.
    const auto id = detail::DeadlineTimer::Instance().Add(deadline, state);
    std::lock_guard lock(state->mu);
    if (!state->err.has_value()) {
      state->timerID = id;
    } else {
      detail::DeadlineTimer::Instance().Remove(deadline, id);
    }
  }
  // max() stands for no deadline, so Deadline() of a WithCancel child of the background context is
  // empty.
  if (deadline == SteadyTime::max()) {
    state->deadline.reset();
  }
  // Settles a deadline already in the past, such as a zero timeout, before the context is handed
  // out.
  detail::checkDeadline(state);
  CancelFunc cancel{std::weak_ptr<ContextState>(state)};
  return {Context(std::move(state)), cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    SteadyClock::duration timeout) {
  const auto now = SteadyClock::now();
  // Compared against the room left below max() so that now + timeout cannot overflow; a larger
  // timeout means no deadline.
  const auto limit = SteadyTime::max() - now;
  return WithDeadline(parent, timeout >= limit ? SteadyTime::max() : now + timeout);
}

bool Context::Done() const {
  return Err().has_value();
}

std::optional<Error> Context::Err() const {
  if (state_ == nullptr) {
    return std::nullopt;
  }
  detail::checkDeadline(state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (state_ == nullptr) {
    return std::nullopt;
  }
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  WaitUntil(SteadyTime::max());
}

bool Context::WaitFor(SteadyClock::duration timeout) const {
  const auto now = SteadyClock::now();
  return WaitUntil(timeout >= SteadyTime::max() - now ? SteadyTime::max() : now + timeout);
}

bool Context::WaitUntil(SteadyTime until) const {
  if (state_ == nullptr) {
    // The background context never ends.
    static std::mutex never;
    static std::condition_variable neverCV;
    std::unique_lock lock(never);
    if (until == SteadyTime::max()) {
      neverCV.wait(lock, [] { return false; });
    } else {
      neverCV.wait_until(lock, until, [] { return false; });
    }
    return false;
  }
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err.has_value()) {
      return true;
    }
    SteadyTime wake = until;
    if (state_->deadline.has_value() && *state_->deadline < wake) {
      wake = *state_->deadline;
    }
    if (SteadyClock::now() >= wake) {
      // When the context's own deadline is what passed, checkDeadline cancels the context outside
      // mu and the next pass returns true. Reaching only the caller's limit returns false.
      if (wake != until) {
        lock.unlock();
        detail::checkDeadline(state_);
        lock.lock();
        continue;
      }
      return false;
    }
    if (wake == SteadyTime::max()) {
      state_->cv.wait(lock);
    } else {
      state_->cv.wait_until(lock, wake);
    }
  }
}

Registration Context::OnDone(std::function<void(const Error&)> fn) const {
  if (state_ == nullptr) {
    return {};
  }
  // A passed deadline is settled first, so a late registration runs its callback right away
  // instead of waiting for the timer thread.
  detail::checkDeadline(state_);
  std::optional<Error> err;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err.has_value()) {
      const std::uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
    err = state_->err;
  }
  // Runs outside mu; the empty Registration returned does nothing when destroyed.
  fn(*err);
  return {};
}

}  // namespace haldrix::base
