#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::cache {

// One roster row as the cloud sends it; every field is opaque text, stored
// exactly as received (a missing one as empty text, never NULL).
struct RosterEntry {
  std::string PersonType;   // "person_type"
  std::string Name;         // "name"
  std::string BadgeNumber;  // "badge_number"
  std::string SignedInAt;   // "signed_in_at"

  bool operator==(const RosterEntry&) const = default;
};

// One visit as the cloud sends it.
struct VisitEntry {
  std::string VisitorName;  // "visitor_name"
  std::string Company;      // "company"
  std::string BadgeNumber;  // "badge_number"
  std::string SignedInAt;   // "signed_in_at"
  std::string SignedOutAt;  // "signed_out_at"

  bool operator==(const VisitEntry&) const = default;
};

// JSON: "roster_entries", "visit_entries", "last_sync".
struct Stats {
  std::int64_t RosterEntries = 0;
  std::int64_t VisitEntries = 0;
  std::string LastSync;  // meta last_roster_sync; empty when never synced

  bool operator==(const Stats&) const = default;
};

// The local mirror of the site's roster and visit list in one SQLite file
// (WAL journal). Each sync replaces a whole table in one transaction, so a
// concurrent Stats sees the old or the new list, never half of one. Safe
// for concurrent use: writes share one connection and run one at a time;
// Stats reads through a second connection and does not wait for a writer.
class LocalCache {
 public:
  LocalCache(std::string dbPath, logging::Logger logger);
  ~LocalCache();
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  // Creates the folder and the file if missing, then the tables. After a
  // failure to create the tables the database stays open.
  [[nodiscard]] base::Status Open();
  [[nodiscard]] base::Status SyncRoster(const std::vector<RosterEntry>& entries);
  [[nodiscard]] base::Status SyncVisits(const std::vector<VisitEntry>& entries);
  // Removes rows no sync has refreshed for 48 hours; the number removed
  // comes back even when the visits half fails.
  [[nodiscard]] std::pair<std::int64_t, base::Status> PurgeStale();
  // Never fails: counting errors are logged and count as 0.
  [[nodiscard]] cache::Stats Stats() const;
  [[nodiscard]] base::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::cache
