/*
 * Checks and runs signed commands. Dispatch finds the command object and its name, rejects names
 * outside the allowlist, and verifies a hex HMAC-SHA-256 of the object's canonical JSON against
 * the message's signature. It then runs the registered handler on a detached thread under a
 * timeout context. The handler's Result comes back through a shared Slot, and Tasks counts live
 * handler threads so the destructor waits for all of them. Each Dispatch holds mu_ shared for its
 * whole run, and Register and UpdateConfig hold it exclusively, so configuration changes wait for
 * commands in flight.
 */
#include "commands/dispatcher.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/json.h"
#include "base/text.h"

namespace haldrix::commands {

namespace {

// The one-place queue between a handler thread and the waiting Dispatch.
// The handler side never blocks: a result nobody waits for is dropped.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result> result;

  // The first result is kept and later ones are dropped; the notify runs after the lock is
  // released.
  void Put(Result r) {
    {
      std::lock_guard lock(mu);
      if (!result) {
        result = std::move(r);
      }
    }
    cv.notify_all();
  }
};

// Returns null for a non-object as well as for a missing member, so callers need only one check.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Counts handler threads still running, so the dispatcher can outlast them.
struct Dispatcher::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  // Dispatch increments it before a thread starts, and the thread decrements it as its last step.
  int running = 0;
};

Result Result::Ok(std::optional<nlohmann::json> data) {
  Result r;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

Result Result::Failure(std::string code, std::string message) {
  Result r;
  r.ErrorCode = std::move(code);
  r.ErrorMessage = std::move(message);
  return r;
}

// data is left out when absent, null or an empty array or object, so Ok of an empty object
// serializes as only the success flag.
nlohmann::json Result::ToJSON() const {
  nlohmann::json out = {{"success", Success}};
  if (!ErrorCode.empty()) {
    out["error_code"] = ErrorCode;
  }
  if (!ErrorMessage.empty()) {
    out["error_message"] = ErrorMessage;
  }
  if (Data && !Data->is_null() && !Data->empty()) {
    out["data"] = *Data;
  }
  return out;
}

// Builds the bytes that are signed. Members named signature or _trusted are left out, so the
// signature carried beside the command is not part of what it signs.
std::string canonicalJSON(const nlohmann::json& value) {
  base::JSONWriteOptions options;
  options.skipMember = [](std::string_view name) {
    return name == "signature" || name == "_trusted";
  };
  options.integersAsDoubles = true;  // the signer holds every number as a double
  return base::WriteJSON(value, options);
}

// Examples: 42.9 gives "42", -3.5 gives "-3" and 1e20 gives "100000000000000000000"; booleans,
// null, objects and a missing member give empty text.
std::string extractJobID(const nlohmann::json& commandObject) {
  const nlohmann::json* id = member(commandObject, "job_id");
  if (id == nullptr) {
    return "";
  }
  if (id->is_string()) {
    return id->get<std::string>();
  }
  if (id->is_number()) {
    // Numbers travel as doubles: 2^53 + 1 arrives as 2^53.
    const double t = std::trunc(id->get<double>());
    // The bounds are -2^63 and 2^63. The upper one is exclusive because 2^63 does not fit in
    // int64.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return std::to_string(static_cast<std::int64_t>(t));
    }
    return fmt::format("{:.0f}", t);  // beyond 64 bits, still the whole truncated value
  }
  return "";
}

namespace {

// A keyed HMAC-SHA-256 context, kept per thread for the last key used:
// fetching the algorithm and the key schedule are most of the cost of a
// short message, and the secret rarely changes.
class KeyedMac {
 public:
  // Wipes the cached key so it does not stay in freed memory.
  ~KeyedMac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // A fresh context for `key`, owned by the caller.
  EVP_MAC_CTX* For(std::string_view key) {
    // A failed init leaves ctx_ null, so the next call tries again even with the same key.
    if (ctx_ == nullptr || key != key_) {
      // Fetched once per process and shared by all threads.
      static EVP_MAC* const kMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      EVP_MAC_CTX_free(ctx_);
      ctx_ = kMac != nullptr ? EVP_MAC_CTX_new(kMac) : nullptr;
      // A mutable buffer because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
      char sha256[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
          OSSL_PARAM_construct_end()};
      if (ctx_ != nullptr && EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()),
                                          key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
      }
      // The old key is wiped before its buffer is reused for the new one.
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
    }
    // Each call gets its own duplicate, so finishing a MAC leaves the cached keyed context ready
    // for the next call.
    return ctx_ != nullptr ? EVP_MAC_CTX_dup(ctx_) : nullptr;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

}  // namespace

std::string hmacSHA256Hex(std::string_view key, std::string_view data) {
  // One cache per thread, so threads never share a context and no lock is needed.
  thread_local KeyedMac keyed;
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_MAC_CTX* ctx = keyed.For(key);
  const bool ok =
      ctx != nullptr &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &len, sizeof digest) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    return {};  // compares unequal to every signature
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // Lower-case hex, high nibble first: byte 0xA7 gives "a7". SHA-256 yields 32 bytes, so the
  // result is 64 characters.
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Duplicate names in allowedCommands collapse into one entry of the set.
Dispatcher::Dispatcher(std::string hmacSecret, const std::vector<std::string>& allowedCommands,
                       std::chrono::nanoseconds timeout, logging::Logger logger)
    : hmacSecret_(std::move(hmacSecret)),
      allowedCommands_(allowedCommands.begin(), allowedCommands.end()),
      timeout_(timeout),
      logger_(std::move(logger)),
      tasks_(std::make_shared<Tasks>()) {}

// Blocks until every detached handler thread has finished, including those whose Dispatch already
// returned TIMEOUT.
Dispatcher::~Dispatcher() {
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

// Replaces any handler already registered under name. It waits for running Dispatch calls, which
// hold mu_ shared.
void Dispatcher::Register(const std::string& name, Handler handler) {
  std::unique_lock lock(mu_);
  handlers_[name] = std::move(handler);
}

// An empty secret or an empty list leaves the current value in place, so neither can be cleared
// here.
void Dispatcher::UpdateConfig(std::string_view secret,
                              const std::vector<std::string>& allowedCommands) {
  std::unique_lock lock(mu_);
  if (!secret.empty()) {
    hmacSecret_ = std::string(secret);
  }
  if (!allowedCommands.empty()) {
    allowedCommands_ = std::set<std::string>(allowedCommands.begin(), allowedCommands.end());
  }
}

bool Dispatcher::verifyHMAC(const nlohmann::json& commandObject, std::string_view signature) const {
  // With no secret, every command fails verification.
  if (hmacSecret_.empty() || signature.empty()) {
    return false;
  }
  // want is 64 hex characters, or empty if the MAC failed; empty never matches the non-empty
  // signature.
  const std::string want = hmacSHA256Hex(hmacSecret_, canonicalJSON(commandObject));
  // The size check comes first because CRYPTO_memcmp compares want.size() bytes. Its run time does
  // not depend on where the bytes differ. An upper-case hex signature does not match.
  return signature.size() == want.size() &&
         CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

Result Dispatcher::Dispatch(const base::Context& ctx, const nlohmann::json& message) const {
  // A message whose "command" member is an object is an envelope around the command. Otherwise the
  // message itself is the command, and a string "command" in it is just the name.
  const nlohmann::json* nested = member(message, "command");
  const nlohmann::json& command = nested != nullptr && nested->is_object() ? *nested : message;

  std::string name;
  // A non-empty "command" string wins, then a "type" string. With neither, name stays empty and
  // passes the allowlist only if the list holds the empty name.
  if (const auto* c = member(command, "command");
      c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty()) {
    name = c->get<std::string>();
  } else if (const auto* t = member(command, "type"); t != nullptr && t->is_string()) {
    name = t->get<std::string>();
  }
  const std::string jobID = extractJobID(command);

  // Held shared for the whole command, including the wait for the handler.
  std::shared_lock lock(mu_);
  if (!allowedCommands_.contains(name)) {
    logger_.Warn("command not in allowlist", {{"command", name}});
    return Result::Failure("COMMAND_NOT_ALLOWED",
                           fmt::format("command {} not allowed", base::Quote(name)));
  }
  std::string_view signature;
  // The signature is always read from the outer message, while the HMAC covers only the command
  // object.
  if (const auto* s = member(message, "signature"); s != nullptr && s->is_string()) {
    signature = s->get_ref<const std::string&>();
  }
  if (!verifyHMAC(command, signature)) {
    logger_.Warn("HMAC verification failed", {{"command", name}});
    return Result::Failure("HMAC_INVALID", "HMAC signature verification failed");
  }
  const auto handler = handlers_.find(name);
  if (handler == handlers_.end()) {
    logger_.Warn("no handler for command", {{"command", name}});
    return Result::Failure("NO_HANDLER", fmt::format("no handler for {}", base::Quote(name)));
  }
  logger_.Info("executing command", {{"command", name}, {"job_id", jobID}});

  // The child ends at the timeout or when ctx ends, whichever comes first.
  auto [child, cancel] = base::Context::WithTimeout(ctx, timeout_);
  // The handler gets the "params" object when there is one, otherwise the whole command object.
  const nlohmann::json* params = member(command, "params");
  auto slot = std::make_shared<Slot>();
  {
    // Counted before the thread starts, so the destructor cannot see zero while a thread is about
    // to run.
    std::lock_guard count(tasks_->mu);
    ++tasks_->running;
  }
  // The thread owns copies of the handler, context, job ID, name, params and logger, and it shares
  // slot and tasks. Once started it needs nothing from this Dispatch.
  std::thread([slot, tasks = tasks_, fn = handler->second, child = child, jobID, name,
               params = params != nullptr && params->is_object() ? *params : command,
               logger = logger_] {
    Result r;
    try {
      r = fn(child, jobID, params);
    } catch (const std::exception& e) {
      logger.Error("command handler panic", {{"command", name}, {"panic", e.what()}});
      r = Result::Failure("HANDLER_PANIC", fmt::format("handler panicked: {}", e.what()));
    } catch (...) {
      logger.Error("command handler panic", {{"command", name}, {"panic", "unknown exception"}});
      r = Result::Failure("HANDLER_PANIC", "handler panicked: unknown exception");
    }
    // Put comes before the decrement. The destructor cannot wake until this thread releases
    // tasks->mu, and the captured tasks reference keeps Tasks alive through that unlock.
    slot->Put(std::move(r));
    std::lock_guard count(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  }).detach();

  // Wake the wait below when the child context ends (deadline or caller).
  base::Registration wake = child.OnDone([slot](const base::Error&) {
    // Notifying under slot->mu stops the wake from falling between the waiter's predicate check
    // and its sleep.
    std::lock_guard l(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock wait(slot->mu);
  // When a result and an ended context are both present, the result wins.
  slot->cv.wait(wait, [&] { return slot->result.has_value() || child.Done(); });
  if (slot->result) {
    Result r = std::move(*slot->result);
    wait.unlock();
    // Ends the child context once the result is in.
    cancel();
    return r;
  }
  wait.unlock();
  // Reached on the deadline and on caller cancellation alike, and both report TIMEOUT. The handler
  // thread runs on until it returns, and its late result goes into a Slot no one reads.
  logger_.Warn("command timed out", {{"command", name}, {"timeout", timeout_}});
  cancel();
  return Result::Failure("TIMEOUT",
                         fmt::format("command timed out after {}", base::FormatDuration(timeout_)));
}

}  // namespace haldrix::commands
