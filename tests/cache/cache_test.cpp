/*
 * Exercises the SQLite-backed LocalCache against a real file in a per-test sandbox. It covers
 * schema creation, full-replacement syncs of the roster and visits tables, purging of rows older
 * than 48 hours, reopening, reads running during syncs, and failures to open or create tables. A
 * second raw connection, Peek, reads tables, backdates timestamps, adds failing triggers or drops
 * tables, setting up states the cache's API cannot reach. Errors are compared by their full text,
 * which names the failed step followed by the SQLite message.
 */
#include "cache/cache.h"

#include <atomic>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace haldrix::cache {
namespace {

using testing::CapturedLogger;

// A second, independent connection: how the tests look behind the cache's
// back and arrange what it must cope with (old rows, triggers, damage).
class Peek {
 public:
  explicit Peek(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // ASSERT_EQ in a void helper ends only this helper, not the calling test, though the failure is
  // still recorded.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err != nullptr ? err : "");
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(stmt, 0);
      out = t == nullptr ? "<null>" : reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// SQLite's datetime('now'): "YYYY-MM-DD HH:MM:SS".
bool isDateTime(const std::string& s) {
  // Each 'd' in the shape must be a digit and every other character must match exactly. The cast
  // keeps isdigit defined for bytes above 127.
  const std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Builds n employee rows named prefix0, prefix1 and so on, with badges B0, B1 and so on, so the
// rows of one sync can be told from another's.
std::vector<RosterEntry> roster(int n, const std::string& prefix = "p") {
  std::vector<RosterEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        {"employee", prefix + std::to_string(i), "B" + std::to_string(i), "2025-03-01T08:00:00Z"});
  }
  return out;
}

class CacheTest : public testing::SandboxedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(cache_.Open().has_value()); }

  const std::string path_ = (sandbox_ / "data" / "nested" / "gateway.db").string();
  CapturedLogger log_;
  // Declared after path_ and log_, so both are constructed before the cache uses them.
  LocalCache cache_{path_, log_.logger};
};

TEST_F(CacheTest, FreshDatabase) {
  // A new database has no rows and an empty last-sync string, and purging it removes nothing and
  // logs nothing.
  EXPECT_EQ(cache_.Stats(), (Stats{0, 0, ""}));
  const auto [removed, st] = cache_.PurgeStale();
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(log_.capture->Matching("purged").empty());
  Peek peek(path_);
  EXPECT_EQ(peek.Text("PRAGMA journal_mode"), "wal");
  // Listing objects in creation order pins the schema: two tables with two indexes each, then
  // meta.
  EXPECT_EQ(peek.Text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "roster idx_roster_badge idx_roster_synced visits idx_visits_badge "
            "idx_visits_synced meta");
}

TEST_F(CacheTest, SyncReplacesTheTableAndRecordsItsTime) {
  // Syncing the same three rows twice still leaves three, so each sync replaces the table instead
  // of appending to it.
  ASSERT_TRUE(cache_.SyncRoster(roster(3)).has_value());
  ASSERT_TRUE(cache_.SyncRoster(roster(3)).has_value());
  Stats s = cache_.Stats();
  EXPECT_EQ(s.RosterEntries, 3);
  EXPECT_TRUE(isDateTime(s.LastSync)) << s.LastSync;
  Peek peek(path_);
  // AUTOINCREMENT: the second sync's rows continue above the first's.
  EXPECT_EQ(peek.Int("SELECT min(id) FROM roster"), 4);
  EXPECT_EQ(peek.Text("SELECT name || '|' || badge_number FROM roster ORDER BY id LIMIT 1"),
            "p0|B0");

  // An empty list empties the table and is still a sync.
  peek.Exec("UPDATE meta SET value = '2020-01-01 00:00:00'");
  ASSERT_TRUE(cache_.SyncRoster({}).has_value());
  s = cache_.Stats();
  EXPECT_EQ(s.RosterEntries, 0);
  EXPECT_NE(s.LastSync, "2020-01-01 00:00:00");
}

TEST_F(CacheTest, EmptyFieldsAreEmptyTextNotNull) {
  ASSERT_TRUE(cache_.SyncRoster({RosterEntry{}}).has_value());
  ASSERT_TRUE(cache_.SyncVisits({VisitEntry{}}).has_value());
  Peek peek(path_);
  EXPECT_EQ(peek.Int("SELECT count(*) FROM roster WHERE person_type = '' AND name = '' AND "
                     "badge_number = '' AND signed_in_at = ''"),
            1);
  EXPECT_EQ(peek.Int("SELECT count(*) FROM visits WHERE visitor_name = '' AND company = '' AND "
                     "badge_number = '' AND signed_in_at = '' AND signed_out_at = ''"),
            1);
  EXPECT_NE(peek.Text("SELECT synced_at FROM visits"), "<null>");
}

TEST_F(CacheTest, VisitsSyncLeavesTheReportedTimeAlone) {
  // A visits sync changes only the visit count in Stats. LastSync stays empty because it follows
  // the roster sync, while the visits time is stored under its own meta key.
  ASSERT_TRUE(cache_.SyncVisits({{"Ann", "ACME", "7", "t1", "t2"}}).has_value());
  EXPECT_EQ(cache_.Stats(), (Stats{0, 1, ""}));
  Peek peek(path_);
  EXPECT_NE(peek.Text("SELECT value FROM meta WHERE key = 'last_visit_sync'"), "<none>");
  EXPECT_EQ(peek.Text("SELECT company || signed_out_at FROM visits"), "ACMEt2");
}

// A failure part-way leaves the previous rows and the previous sync time.
TEST_F(CacheTest, FailedSyncRollsBack) {
  ASSERT_TRUE(cache_.SyncRoster(roster(2, "old")).has_value());
  ASSERT_TRUE(cache_.SyncVisits({{"v", "", "", "", ""}}).has_value());
  Peek peek(path_);
  // Overwrites both meta rows, the roster and the visits sync times, so the rollback can be seen
  // keeping 'before'.
  peek.Exec("UPDATE meta SET value = 'before'");
  // Each trigger aborts the insert of the third new row after two rows of the same sync have gone
  // in. The old rows can only come back if clearing and inserting share one transaction.
  peek.Exec(
      "CREATE TRIGGER r3 BEFORE INSERT ON roster WHEN NEW.name = 'new2' "
      "BEGIN SELECT RAISE(ABORT, 'third entry refused'); END;"
      "CREATE TRIGGER v3 BEFORE INSERT ON visits WHEN NEW.visitor_name = 'new2' "
      "BEGIN SELECT RAISE(ABORT, 'third entry refused'); END;");

  auto st = cache_.SyncRoster(roster(4, "new"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "insert roster entry: third entry refused");
  st = cache_.SyncVisits(
      {{"new0", "", "", "", ""}, {"new1", "", "", "", ""}, {"new2", "", "", "", ""}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "insert visit entry: third entry refused");

  EXPECT_EQ(peek.Text("SELECT group_concat(name) FROM roster"), "old0,old1");
  EXPECT_EQ(peek.Text("SELECT group_concat(visitor_name) FROM visits"), "v");
  // Both meta values are still 'before', so the sync time is written inside the same transaction
  // as the rows.
  EXPECT_EQ(peek.Text("SELECT group_concat(value) FROM meta"), "before,before");

  // The cache goes on working once the cause is gone.
  peek.Exec("DROP TRIGGER r3");
  // Only the roster trigger is dropped; the visits trigger stays, but no later step syncs visits.
  ASSERT_TRUE(cache_.SyncRoster(roster(4, "new")).has_value());
  EXPECT_EQ(cache_.Stats().RosterEntries, 4);
}

TEST_F(CacheTest, PurgeRemovesRowsNotSyncedFor48Hours) {
  ASSERT_TRUE(cache_.SyncRoster(roster(3)).has_value());
  ASSERT_TRUE(cache_.SyncVisits({{"a", "", "", "", ""}, {"b", "", "", "", ""}}).has_value());
  Peek peek(path_);
  // Backdates rows around the 48-hour line: p0 at 49 hours goes, p1 at 47 hours stays, p2 is
  // fresh, and both visits go, for 3 removed in all.
  peek.Exec("UPDATE roster SET synced_at = datetime('now', '-49 hours') WHERE name = 'p0'");
  peek.Exec("UPDATE roster SET synced_at = datetime('now', '-47 hours') WHERE name = 'p1'");
  peek.Exec("UPDATE visits SET synced_at = datetime('now', '-49 hours')");

  const auto [removed, st] = cache_.PurgeStale();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(peek.Text("SELECT group_concat(name) FROM roster"), "p1,p2");
  EXPECT_EQ(cache_.Stats().VisitEntries, 0);
  const auto lines = log_.capture->Matching("msg=\"purged stale cache entries\"");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" count=3"), std::string::npos) << lines[0];
}

// The roster purge takes effect on its own before the visits purge fails. Removed therefore counts
// the two roster rows even though the status is an error, and Stats logs its failure to count
// visits and reports zero for them.
TEST_F(CacheTest, FailedVisitsPurgeKeepsTheRosterPurge) {
  ASSERT_TRUE(cache_.SyncRoster(roster(2)).has_value());
  Peek peek(path_);
  peek.Exec("UPDATE roster SET synced_at = '2000-01-01 00:00:00'");
  peek.Exec("DROP TABLE visits");

  const auto [removed, st] = cache_.PurgeStale();
  EXPECT_EQ(removed, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "purge visits: no such table: visits");
  EXPECT_EQ(peek.Int("SELECT count(*) FROM roster"), 0);

  EXPECT_EQ(cache_.Stats(), (Stats{0, 0, peek.Text("SELECT value FROM meta")}));
  EXPECT_EQ(log_.capture->Matching("failed to count visit entries").size(), 1U);
}

TEST_F(CacheTest, ReopenKeepsRows) {
  ASSERT_TRUE(cache_.SyncRoster(roster(5)).has_value());
  const Stats before = cache_.Stats();
  ASSERT_TRUE(cache_.Close().has_value());
  EXPECT_TRUE(cache_.Close().has_value());  // closing twice is harmless

  LocalCache again(path_, log_.logger);
  ASSERT_TRUE(again.Open().has_value());
  EXPECT_EQ(again.Stats(), before);
}

// Readers see a whole list, old or new, while syncs replace it.
TEST_F(CacheTest, StatsNeverSeesHalfASync) {
  // The sizes differ so that any count other than 0, 500 or 3000 would show a read in the middle
  // of a sync. A count of 0 covers reads before the first sync commits.
  const auto small = roster(500, "s");
  const auto large = roster(3000, "l");
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // The writer stops after 40 syncs or once the reader has finished. Stop is atomic because both
    // threads set it and read it.
    for (int i = 0; i < 40 && !stop; ++i) {
      ASSERT_TRUE(cache_.SyncRoster(i % 2 == 0 ? large : small).has_value());
    }
    stop = true;
  });
  int reads = 0;
  for (; reads < 5000 && !stop; ++reads) {
    const auto n = cache_.Stats().RosterEntries;
    ASSERT_TRUE(n == 0 || n == 500 || n == 3000) << n;
  }
  stop = true;
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(log_.capture->Matching("level=WARN").empty());
}

class BrokenCacheTest : public testing::SandboxedTest {
 protected:
  std::string path_ = (sandbox_ / "gateway.db").string();
  CapturedLogger log_;
};

TEST_F(BrokenCacheTest, GarbageFileFailsToOpenAndNothingCrashes) {
  testing::WriteFile(path_, std::string(4096, '\x5a'));
  LocalCache cache(path_, log_.logger);
  auto st = cache.Open();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open cache DB: file is not a database");

  // Every operation on an unopened cache fails with its own step prefix and the same not-open
  // message. Stats instead returns zeros and logs one failure per table.
  const struct {
    base::Status status;
    const char* want;
  } cases[] = {
      {cache.SyncRoster(roster(1)), "begin roster sync: cache database is not open"},
      {cache.SyncVisits({}), "begin visits sync: cache database is not open"},
      {cache.PurgeStale().second, "purge roster: cache database is not open"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.want;
    EXPECT_EQ(c.status.error().Message(), c.want);
  }
  EXPECT_EQ(cache.Stats(), Stats{});
  EXPECT_EQ(log_.capture->Matching("failed to count roster entries").size(), 1U);
  EXPECT_EQ(log_.capture->Matching("failed to count visit entries").size(), 1U);
  EXPECT_TRUE(cache.Close().has_value());
  EXPECT_EQ(testing::ReadFile(path_), std::string(4096, '\x5a'));
}

// A schema that cannot be completed leaves the database open: the later
// operations report their own errors.
TEST_F(BrokenCacheTest, FailedTableCreationKeepsTheHandle) {
  {
    Peek peek(path_);
    // A view named roster makes index creation in Open fail. The handle stays open, so the later
    // sync reaches SQLite and fails on the view, and Stats counts the view's single row.
    peek.Exec("CREATE VIEW roster AS SELECT 1 AS person_type");
  }
  LocalCache cache(path_, log_.logger);
  auto st = cache.Open();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "create cache tables: views may not be indexed");
  auto sync = cache.SyncRoster(roster(1));
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error().Message(), "clear roster: cannot modify roster because it is a view");
  EXPECT_EQ(cache.Stats().RosterEntries, 1);
}

}  // namespace
}  // namespace haldrix::cache
