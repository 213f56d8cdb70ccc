#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "commands/dispatcher.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "printer/service.h"

namespace haldrix::commands {

// The three cloud commands: "print_badge" prints a job's badge and reports
// the outcome to the cloud; "sync_roster" and "sync_visits" fetch a list
// and replace the cached copy. Stateless between commands; every request
// ends at the command's deadline, while a started cache write runs to its end.
class Handlers {
 public:
  // Every service must outlive the handlers.
  Handlers(std::string apiURL, auth::Manager& auth, cache::LocalCache& cache,
           const printer::Service& printer, const httpclient::Client& client,
           logging::Logger logger);

  [[nodiscard]] Result PrintBadge(const base::Context& ctx, const std::string& jobID,
                                  const nlohmann::json& params) const;
  [[nodiscard]] Result SyncRoster(const base::Context& ctx, const std::string& jobID,
                                  const nlohmann::json& params) const;
  [[nodiscard]] Result SyncVisits(const base::Context& ctx, const std::string& jobID,
                                  const nlohmann::json& params) const;

 private:
  void reportJobResult(const base::Context& ctx, const std::string& jobID,
                       const httpclient::Headers& headers, const nlohmann::json& printResult) const;

  std::string apiURL_;
  auth::Manager& auth_;
  cache::LocalCache& cache_;
  const printer::Service& printer_;
  const httpclient::Client& client_;
  logging::Logger logger_;
};

// The body POSTed to .../jobs/<id>/result for a print result, compact, keys
// sorted: {"error_code":…,"error_message":…,"status":"completed"|"failed"}.
[[nodiscard]] std::string jobResultBody(const nlohmann::json& printResult);

// The roster answer: {"roster": [...]} or a bare array of entries. Members
// of the wrong type are errors; missing or null ones leave a field empty.
[[nodiscard]] base::Result<std::vector<cache::RosterEntry>> decodeRoster(std::string_view body);
// The visits answer: {"visits": [...]} only.
[[nodiscard]] base::Result<std::vector<cache::VisitEntry>> decodeVisits(std::string_view body);

}  // namespace haldrix::commands
