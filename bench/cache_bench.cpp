// SyncRoster of large lists against the least a program can do with SQLite
// for the same job (one transaction: clear the table, a prepared insert per
// row), and Stats on a full cache. Files live in a temporary folder.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "cache/cache.h"

namespace {

namespace fs = std::filesystem;
using haldrix::cache::LocalCache;
using haldrix::cache::RosterEntry;

// Builds n rows where every third index (0, 3, 6, ...) is a contractor and the rest are employees;
// badges are "B" plus 100000 + i, so i = 2 gives B100002 and every badge in the list is distinct,
// while all rows share one signed-in time.
std::vector<RosterEntry> roster(std::int64_t n) {
  std::vector<RosterEntry> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back({i % 3 == 0 ? "contractor" : "employee", "Person Number " + std::to_string(i),
                   "B" + std::to_string(100000 + i), "2025-03-01T08:00:00Z"});
  }
  return out;
}

// Removes any folder left from an earlier run before creating it, so each benchmark opens an empty
// database instead of one still holding rows or journal files.
fs::path freshFolder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Error level keeps the cache's info and warning lines off stderr while the timed loops run.
haldrix::logging::Logger quietLogger() {
  return {haldrix::logging::Level::Error, haldrix::logging::StderrWriter()};
}

void BM_SyncRoster(benchmark::State& state) {
  const fs::path dir = freshFolder("haldrix-bench-cache");
  LocalCache cache((dir / "gateway.db").string(), quietLogger());
  if (!cache.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  // The roster is built once outside the timed loop, so only SyncRoster is measured and not the
  // string building.
  const auto entries = roster(state.range(0));
  for (auto _ : state) {
    // Each iteration replaces the whole table with the same rows; a failure marks the run as
    // errored and leaves the loop.
    if (!cache.SyncRoster(entries)) {
      state.SkipWithError("sync failed");
      break;
    }
  }
  // Items are rows, so the rate reads as rows synced per second; Arg(100000) over 5 iterations
  // counts 500000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)cache.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_SyncRoster)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same table, journal mode and work, written straight against SQLite.
void BM_BareSQLiteInsertLoop(benchmark::State& state) {
  const fs::path dir = freshFolder("haldrix-bench-bare");
  sqlite3* db = nullptr;
  sqlite3_open((dir / "bare.db").string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode(WAL);"
               "CREATE TABLE roster (id INTEGER PRIMARY KEY AUTOINCREMENT, person_type TEXT NOT "
               "NULL, name TEXT NOT NULL, badge_number TEXT, signed_in_at TEXT, synced_at TEXT "
               "DEFAULT (datetime('now')));"
               "CREATE INDEX idx_roster_badge ON roster(badge_number);"
               "CREATE INDEX idx_roster_synced ON roster(synced_at);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO roster (person_type, name, badge_number, signed_in_at) VALUES "
                     "(?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const auto entries = roster(state.range(0));
  for (auto _ : state) {
    // BEGIN and DELETE go through one exec call, so the clear and every insert below share a
    // single transaction that COMMIT ends.
    sqlite3_exec(db, "BEGIN; DELETE FROM roster", nullptr, nullptr, nullptr);
    for (const auto& e : entries) {
      // SQLITE_STATIC tells SQLite not to copy the text; entries lives for the whole benchmark, so
      // the bound pointers stay valid through each step.
      sqlite3_bind_text(insert, 1, e.PersonType.data(), static_cast<int>(e.PersonType.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, e.Name.data(), static_cast<int>(e.Name.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, e.BadgeNumber.data(), static_cast<int>(e.BadgeNumber.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, e.SignedInAt.data(), static_cast<int>(e.SignedInAt.size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      // Reset readies the same prepared statement for the next row, whose binds replace these
      // values.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareSQLiteInsertLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Stats(benchmark::State& state) {
  const fs::path dir = freshFolder("haldrix-bench-stats");
  LocalCache cache((dir / "gateway.db").string(), quietLogger());
  // The table is filled with 100000 rows once during setup, so the loop times Stats alone on a
  // full cache.
  if (!cache.Open() || !cache.SyncRoster(roster(100000))) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    // DoNotOptimize keeps the Stats result in use so the call cannot be dropped.
    benchmark::DoNotOptimize(cache.Stats());
  }
  (void)cache.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMicrosecond);

}  // namespace
