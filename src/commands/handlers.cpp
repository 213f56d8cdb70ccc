/*
 * Carries out the three cloud commands and decodes the list answers the cloud sends back.
 * PrintBadge gets auth headers and hands the job to the printer service. It then always POSTs the
 * outcome to the job's result URL before turning it into a Result. SyncRoster and SyncVisits share
 * runSync, which fetches a list, decodes it through the Field tables and hands it to the cache.
 * Apart from the references given at construction, nothing is kept between calls.
 */
#include "commands/handlers.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace haldrix::commands {

namespace {

// One JSON key and the string member of Entry it fills; decodeEntries loops over a table of these,
// so a new text field needs only a new row.
template <typename Entry>
struct Field {
  std::string_view key;
  std::string Entry::*member;
};

// Keys outside this table are ignored when a roster entry is decoded.
constexpr Field<cache::RosterEntry> kRosterFields[] = {
    {"person_type", &cache::RosterEntry::PersonType},
    {"name", &cache::RosterEntry::Name},
    {"badge_number", &cache::RosterEntry::BadgeNumber},
    {"signed_in_at", &cache::RosterEntry::SignedInAt},
};

constexpr Field<cache::VisitEntry> kVisitFields[] = {
    {"visitor_name", &cache::VisitEntry::VisitorName},
    {"company", &cache::VisitEntry::Company},
    {"badge_number", &cache::VisitEntry::BadgeNumber},
    {"signed_in_at", &cache::VisitEntry::SignedInAt},
    {"signed_out_at", &cache::VisitEntry::SignedOutAt},
};

// An array of entry objects; null reads as no entries and a null entry as
// an empty one, the way the cloud's own decoder treats them.
template <typename Entry, std::size_t N>
base::Result<std::vector<Entry>> decodeEntries(const nlohmann::json& list,
                                               const Field<Entry> (&fields)[N],
                                               std::string_view name) {
  std::vector<Entry> out;
  if (list.is_null()) {
    return out;
  }
  if (!list.is_array()) {
    return base::Fail(base::JSONTypeError(name, list, "a list of entries"));
  }
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& item = list[i];
    // The entry is appended before the item is checked, so a null item still takes its place as an
    // all-empty entry: [null, {"name":"A"}] gives two entries, the first blank.
    Entry& entry = out.emplace_back();
    if (item.is_null()) {
      continue;
    }
    if (!item.is_object()) {
      // The error names the element, e.g. "roster[2]" when index 2 holds a number.
      return base::Fail(base::JSONTypeError(fmt::format("{}[{}]", name, i), item, "an entry"));
    }
    for (const auto& f : fields) {
      const auto it = item.find(f.key);
      // A missing or null member leaves the field default-constructed, that is empty.
      if (it == item.end() || it->is_null()) {
        continue;
      }
      if (!it->is_string()) {
        // Numbers are not turned into text: {"badge_number": 42} at index 0 fails as
        // "roster[0].badge_number".
        return base::Fail(
            base::JSONTypeError(fmt::format("{}[{}].{}", name, i, f.key), *it, "text"));
      }
      entry.*(f.member) = it->template get<std::string>();
    }
  }
  return out;
}

// {"<key>": [...]}: a missing or null member gives no entries.
template <typename Entry, std::size_t N>
base::Result<std::vector<Entry>> decodeWrapped(const nlohmann::json& doc,
                                               const Field<Entry> (&fields)[N],
                                               std::string_view key) {
  // A null document reads as no entries at all.
  if (doc.is_null()) {
    return std::vector<Entry>();
  }
  if (!doc.is_object()) {
    return base::Fail(base::JSONTypeError("", doc, fmt::format("the {} object", key)));
  }
  const auto it = doc.find(key);
  if (it == doc.end()) {
    return std::vector<Entry>();
  }
  // A member that is present but null also gives no entries, through decodeEntries' own null case.
  return decodeEntries(*it, fields, key);
}

std::string stringMember(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  // A missing or non-string member gives empty text, so a failure built from it may carry an empty
  // code or message.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool printed(const nlohmann::json& printResult) {
  const auto it = printResult.find("printed");
  // Only a JSON true counts; the text "true" or the number 1 reads as not printed.
  return it != printResult.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string jobResultBody(const nlohmann::json& printResult) {
  // Missing members become JSON null and present ones are copied whatever their type, so the body
  // always has both error keys: a clean print gives
  // {"error_code":null,"error_message":null,"status":"completed"}.
  auto member = [&](std::string_view key) {
    const auto it = printResult.find(key);
    return it == printResult.end() ? nlohmann::json(nullptr) : *it;
  };
  return base::WriteJSON({{"error_code", member("error_code")},
                          {"error_message", member("error_message")},
                          {"status", printed(printResult) ? "completed" : "failed"}});
}

base::Result<std::vector<cache::RosterEntry>> decodeRoster(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) {
    return base::Fail(doc.error());
  }
  // An array document fails here because it is not an object, which leads to the bare-array
  // attempt below.
  auto wrapped = decodeWrapped(*doc, kRosterFields, "roster");
  if (wrapped) {
    return wrapped;
  }
  if (doc->is_array()) {
    // If the bare array fails too, its element error is dropped and the caller gets the type error
    // from the object attempt.
    if (auto bare = decodeEntries(*doc, kRosterFields, "roster")) {
      return bare;
    }
  }
  return wrapped;  // the object form's error
}

base::Result<std::vector<cache::VisitEntry>> decodeVisits(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) {
    return base::Fail(doc.error());
  }
  // A bare array is refused here as not an object.
  return decodeWrapped(*doc, kVisitFields, "visits");
}

Handlers::Handlers(std::string apiURL, auth::Manager& auth, cache::LocalCache& cache,
                   const printer::Service& printer, const httpclient::Client& client,
                   logging::Logger logger)
    : apiURL_(std::move(apiURL)),
      auth_(auth),
      cache_(cache),
      printer_(printer),
      client_(client),
      logger_(std::move(logger)) {}

Result Handlers::PrintBadge(const base::Context& ctx, const std::string& jobID,
                            const nlohmann::json& params) const {
  // Headers come first: without them nothing is printed and no result is reported.
  auto headers = auth_.AuthHeaders(ctx);
  if (!headers) {
    return Result::Failure("AUTH_FAILED", headers.error().Message());
  }
  // Params that are not an object read as an empty one, so printer_name and purpose reach the
  // printer service as empty text.
  const nlohmann::json& p = params.is_object() ? params : nlohmann::json::object();
  const nlohmann::json result = printer_.Print(ctx, jobID, stringMember(p, "printer_name"),
                                               stringMember(p, "purpose"), apiURL_, *headers);
  // Sent for success and failure alike, before the Result is built; a failed report is only logged
  // and does not change what PrintBadge returns.
  reportJobResult(ctx, jobID, *headers, result);
  if (printed(result)) {
    // On success the whole print result becomes the Result's data.
    return Result::Ok(result);
  }
  return Result::Failure(stringMember(result, "error_code"), stringMember(result, "error_message"));
}

void Handlers::reportJobResult(const base::Context& ctx, const std::string& jobID,
                               const httpclient::Headers& headers,
                               const nlohmann::json& printResult) const {
  // For job "42" this gives <api_url>/api/v1/gateway/jobs/42/result, with the job id escaped as
  // one path segment.
  const std::string url = fmt::format("{}/api/v1/gateway/jobs/{}/result", base::TrimSlash(apiURL_),
                                      printer::escapePathSegment(jobID));
  auto request = httpclient::NewRequest("POST", url, jobResultBody(printResult));
  if (!request) {
    // A request that cannot be built is logged and dropped; nothing is retried.
    logger_.Error("failed to create job result request", {{"error", request.error()}});
    return;
  }
  request->headers["Content-Type"] = {"application/json"};
  httpclient::copyHeaders(*request, headers);
  // The answer is not looked at: a status below 500 ends the report.
  if (auto response = client_.Do(ctx, *request); !response) {
    logger_.Error("failed to report job result", {{"error", response.error()}});
  }
}

namespace {

// The shared steps of both syncs: headers, GET, status, decode, store.
struct SyncCodes {
  // Appended to the API URL as it is, query string included.
  const char* path;
  const char* fetchFailed;
  const char* httpError;
  const char* readFailed;
  const char* parseFailed;
  const char* logLine;
};

// The steps run in order and the first failure ends the command with its code. Only status 200
// passes, so a 204 gives codes.httpError, e.g. "ROSTER_HTTP_ERROR" with the message "HTTP 204".
template <typename Decode, typename Store>
Result runSync(auth::Manager& auth, const httpclient::Client& client, const std::string& apiURL,
               const logging::Logger& logger, const base::Context& ctx, const SyncCodes& codes,
               Decode decode, Store store) {
  auto headers = auth.AuthHeaders(ctx);
  if (!headers) {
    return Result::Failure("AUTH_FAILED", headers.error().Message());
  }
  auto response =
      client.Get(ctx, fmt::format("{}{}", base::TrimSlash(apiURL), codes.path), *headers);
  if (!response) {
    return Result::Failure(codes.fetchFailed, response.error().Message());
  }
  if (response->status != 200) {
    return Result::Failure(codes.httpError, fmt::format("HTTP {}", response->status));
  }
  if (response->bodyError) {
    return Result::Failure(codes.readFailed, response->bodyError->Message());
  }
  auto entries = decode(response->body);
  if (!entries) {
    return Result::Failure(codes.parseFailed, entries.error().Message());
  }
  // Not bound to the command's context: a started write runs to its end.
  if (auto st = store(*entries); !st) {
    return Result::Failure("CACHE_SYNC_FAILED", st.error().Message());
  }
  // An empty or null list still reaches store and gives {"synced":true,"count":0}; three entries
  // give count 3.
  const auto count = static_cast<std::int64_t>(entries->size());
  logger.Info(codes.logLine, {{"count", count}});
  return Result::Ok(nlohmann::json{{"synced", true}, {"count", count}});
}

}  // namespace

Result Handlers::SyncRoster(const base::Context& ctx, const std::string& /*jobID*/,
                            const nlohmann::json& /*params*/) const {
  // jobID and params are not used; the two syncs differ only in these codes, the decoder and the
  // cache call.
  static constexpr SyncCodes kCodes{"/api/v1/gateway/roster", "ROSTER_FETCH_FAILED",
                                    "ROSTER_HTTP_ERROR",      "ROSTER_READ_FAILED",
                                    "ROSTER_PARSE_FAILED",    "roster synced"};
  return runSync(auth_, client_, apiURL_, logger_, ctx, kCodes, decodeRoster,
                 [&](const auto& entries) { return cache_.SyncRoster(entries); });
}

Result Handlers::SyncVisits(const base::Context& ctx, const std::string& /*jobID*/,
                            const nlohmann::json& /*params*/) const {
  // Same endpoint as the roster, told apart by the type query.
  static constexpr SyncCodes kCodes{"/api/v1/gateway/roster?type=visits",
                                    "VISITS_FETCH_FAILED",
                                    "VISITS_HTTP_ERROR",
                                    "VISITS_READ_FAILED",
                                    "VISITS_PARSE_FAILED",
                                    "visits synced"};
  return runSync(auth_, client_, apiURL_, logger_, ctx, kCodes, decodeVisits,
                 [&](const auto& entries) { return cache_.SyncVisits(entries); });
}

}  // namespace haldrix::commands
