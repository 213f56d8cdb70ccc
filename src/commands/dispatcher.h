#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "logging/logger.h"

namespace haldrix::commands {

// The outcome of one command. JSON: "success" always; "error_code",
// "error_message" and "data" only when not empty.
struct Result {
  bool Success = false;
  std::string ErrorCode;               // upper case with underscores, e.g. "PRINTER_UNREACHABLE"
  std::string ErrorMessage;            // for people
  std::optional<nlohmann::json> Data;  // an object, handler-specific

  [[nodiscard]] static Result Ok(std::optional<nlohmann::json> data = std::nullopt);
  [[nodiscard]] static Result Failure(std::string code, std::string message);
  [[nodiscard]] nlohmann::json ToJSON() const;

  bool operator==(const Result&) const = default;
};

// Runs one command: a context carrying the command's deadline, the job id
// (possibly empty) and the params object. Shared; may run concurrently.
using Handler = std::function<Result(const base::Context& ctx, const std::string& jobID,
                                     const nlohmann::json& params)>;

// The single gate every cloud command passes: allowlist, HMAC-SHA-256
// signature over the canonical form, handler lookup, and the handler run on
// its own thread under the command time limit.
class Dispatcher {
 public:
  Dispatcher(std::string hmacSecret, const std::vector<std::string>& allowedCommands,
             std::chrono::nanoseconds timeout, logging::Logger logger);
  // Waits for handlers still running after their time limit; their contexts
  // are cancelled already.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Register(const std::string& name, Handler handler);
  // A non-empty secret replaces the secret; a non-empty list replaces the
  // allowlist. Empty arguments leave things as they are.
  void UpdateConfig(std::string_view secret, const std::vector<std::string>& allowedCommands);

  // Blocks until the command has a result or its time limit has passed.
  [[nodiscard]] Result Dispatch(const base::Context& ctx, const nlohmann::json& message) const;

 private:
  struct Tasks;

  [[nodiscard]] bool verifyHMAC(const nlohmann::json& commandObject,
                                std::string_view signature) const;

  std::string hmacSecret_;
  std::set<std::string> allowedCommands_;
  std::map<std::string, Handler> handlers_;
  std::chrono::nanoseconds timeout_;
  mutable std::shared_mutex mu_;
  logging::Logger logger_;
  std::shared_ptr<Tasks> tasks_;
};

// Deterministic, whitespace-free JSON of a decoded value with "signature"
// and "_trusted" left out at every level: the bytes that are signed.
[[nodiscard]] std::string canonicalJSON(const nlohmann::json& value);

// "job_id" as text: a string as is, a number truncated toward zero in
// decimal, anything else empty.
[[nodiscard]] std::string extractJobID(const nlohmann::json& commandObject);

// Lower-case hex HMAC-SHA-256 of `data` under `key`.
[[nodiscard]] std::string hmacSHA256Hex(std::string_view key, std::string_view data);

}  // namespace haldrix::commands
