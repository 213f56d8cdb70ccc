/*
 * Keeps a local SQLite copy of the roster and visit lists behind LocalCache, through two WAL
 * connections to one file. Open creates the folder, opens a writer and a reader connection and
 * applies kSchema. SyncRoster and SyncVisits hand sync a SyncText, a pointer to the Writer's
 * cached insert statement and a binder; sync then replaces the whole table and its meta timestamp
 * in one IMMEDIATE transaction. PurgeStale deletes old rows on the writer, Stats reads through the
 * reader, and Close finalizes every cached statement before closing both connections. writeMu
 * guards the writer and readMu the reader; Open and Close take both.
 */
#include "cache/cache.h"

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/files.h"

namespace haldrix::cache {

namespace {

// Every statement uses IF NOT EXISTS, so Open can run the whole script against an existing file
// without error. synced_at is filled by its default at each insert, and a sync deletes and
// reinserts a whole table, so it holds the time of the last sync that wrote the row; PurgeStale
// compares it with a 48-hour cutoff, the column the synced_at indexes cover. meta's key is its
// primary key, so each sync's INSERT OR REPLACE keeps one row per timestamp name.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS roster ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " person_type TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " badge_number TEXT,"
    " signed_in_at TEXT,"
    " synced_at TEXT DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS idx_roster_badge ON roster(badge_number);"
    "CREATE INDEX IF NOT EXISTS idx_roster_synced ON roster(synced_at);"
    "CREATE TABLE IF NOT EXISTS visits ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " visitor_name TEXT,"
    " company TEXT,"
    " badge_number TEXT,"
    " signed_in_at TEXT,"
    " signed_out_at TEXT,"
    " synced_at TEXT DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS idx_visits_badge ON visits(badge_number);"
    "CREATE INDEX IF NOT EXISTS idx_visits_synced ON visits(synced_at);"
    "CREATE TABLE IF NOT EXISTS meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT);";

// A sync's SQL and the prefixes of its error texts.
struct SyncText {
  // Error prefix for a closed database or a failed BEGIN, not SQL.
  const char* begin;
  // Empties the table before the new rows go in, so no row from an earlier sync survives.
  const char* del;
  const char* deleteFailed;
  // One ? per field, bound by the caller's binder in order from index 1.
  const char* insert;
  const char* prepareFailed;
  const char* insertFailed;
  // Stamps the sync time in meta inside the same transaction, so the stamp and the rows commit or
  // roll back together.
  const char* meta;
};

constexpr SyncText kRosterSync{
    "begin roster sync",
    "DELETE FROM roster",
    "clear roster",
    "INSERT INTO roster (person_type, name, badge_number, signed_in_at) VALUES (?, ?, ?, ?)",
    "prepare roster insert",
    "insert roster entry",
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_roster_sync', datetime('now'))",
};

constexpr SyncText kVisitsSync{
    "begin visits sync",
    "DELETE FROM visits",
    "clear visits",
    "INSERT INTO visits (visitor_name, company, badge_number, signed_in_at, signed_out_at) "
    "VALUES (?, ?, ?, ?, ?)",
    "prepare visits insert",
    "insert visit entry",
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_visit_sync', datetime('now'))",
};

// A write that finds another process holding the write lock waits this long.
constexpr int kBusyTimeoutMs = 5000;

base::Error notOpen() {
  return base::Error("cache database is not open");
}

// sqlite3_open_v2 leaves the handle null only when it could not allocate a connection, hence the
// out-of-memory text.
base::Error dbError(sqlite3* db) {
  return base::Error(db == nullptr ? "out of memory" : sqlite3_errmsg(db));
}

// The connection's own message describes its most recent error, so it is used only when that error
// is rc; otherwise the generic text for rc is returned.
base::Error dbError(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    return dbError(db);
  }
  return base::Error(sqlite3_errstr(rc));
}

// Runs one or more ;-separated statements. SQLite's allocated message is copied into the Error
// before being freed, and the generic text for rc stands in when no message came back.
base::Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    return {};
  }
  base::Error err(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return base::Fail(std::move(err));
}

// A connection in WAL mode. The pragma is also what first reads the file,
// so a file that is not a database fails here.
base::Result<sqlite3*> openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking; writeMu and readMu keep each connection to one
  // thread at a time instead.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still return a handle, which carries the error text and must be closed.
  if (rc != SQLITE_OK) {
    base::Error err = dbError(db, rc);
    sqlite3_close(db);
    return base::Fail(std::move(err));
  }
  // Without a busy timeout a locked database fails at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto st = exec(db, "PRAGMA journal_mode(WAL)"); !st) {
    sqlite3_close(db);
    return base::Fail(st.error());
  }
  return db;
}

// Resets a cached statement when a step is done with it, whatever the path.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// The length is passed explicitly, so embedded NULs are kept and empty text binds as an empty
// string rather than NULL.
void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  // The entries outlive the statement's use, so SQLite need not copy them.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

// Holds the path, the logger and both connections. Every public LocalCache method goes through it.
struct LocalCache::Impl {
  Impl(std::string path, logging::Logger log) : dbPath(std::move(path)), logger(std::move(log)) {}

  // Writes run one at a time on `db`; reads use `reader` so a long sync does
  // not hold up Stats.
  struct Writer {
    // Null until Open succeeds and again after Close; each writer method checks it first.
    sqlite3* db = nullptr;
    // Prepared on the first sync and reused after that; sync reaches each one through a
    // pointer-to-member.
    sqlite3_stmt* rosterInsert = nullptr;
    sqlite3_stmt* visitsInsert = nullptr;
  };
  struct Reader {
    sqlite3* db = nullptr;
    // BEGIN and COMMIT are kept as prepared statements, so Stats can wrap its three reads in one
    // transaction without parsing them again.
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* countRoster = nullptr;
    sqlite3_stmt* countVisits = nullptr;
    sqlite3_stmt* lastSync = nullptr;
  };

  // Entry is the row type, and Bind binds one Entry to the insert's parameters.
  template <typename Entry, typename Bind>
  base::Status sync(const SyncText& text, sqlite3_stmt* Writer::*cached,
                    const std::vector<Entry>& entries, Bind bind);

  // Runs a one-column, one-row query, prepares stmt on first use and stores it back through the
  // reference. It does not lock; callers hold readMu.
  base::Result<std::int64_t> count(sqlite3_stmt*& stmt, const char* sql) const;

  static void finalize(Writer& w);
  static void finalize(Reader& r);

  const std::string dbPath;
  logging::Logger logger;
  std::mutex writeMu;
  Writer writer;
  // mutable so the const Stats can lock it and reuse the reader's cached statements.
  mutable std::mutex readMu;
  mutable Reader reader;
};

// Each pointer is nulled so a later Close or sync neither finalizes nor reuses a freed statement;
// sqlite3_finalize on null does nothing.
void LocalCache::Impl::finalize(Writer& w) {
  sqlite3_finalize(w.rosterInsert);
  sqlite3_finalize(w.visitsInsert);
  w.rosterInsert = nullptr;
  w.visitsInsert = nullptr;
}

void LocalCache::Impl::finalize(Reader& r) {
  sqlite3_finalize(r.begin);
  sqlite3_finalize(r.commit);
  r.begin = nullptr;
  r.commit = nullptr;
  sqlite3_finalize(r.countRoster);
  sqlite3_finalize(r.countVisits);
  sqlite3_finalize(r.lastSync);
  r.countRoster = nullptr;
  r.countVisits = nullptr;
  r.lastSync = nullptr;
}

template <typename Entry, typename Bind>
base::Status LocalCache::Impl::sync(const SyncText& text, sqlite3_stmt* Writer::*cached,
                                    const std::vector<Entry>& entries, Bind bind) {
  // Serializes every use of the writer connection and its cached statements.
  std::lock_guard lock(writeMu);
  sqlite3* db = writer.db;
  if (db == nullptr) {
    return base::Fail(text.begin, notOpen());
  }
  // IMMEDIATE takes the write lock up front, so a busy database is waited
  // for here rather than failing half-way.
  if (auto st = exec(db, "BEGIN IMMEDIATE"); !st) {
    return base::Fail(text.begin, st.error());
  }
  // The ROLLBACK result is ignored; the caller gets the step's error under the prefix `what`.
  auto rollback = [&](const char* what, base::Error cause) {
    (void)exec(db, "ROLLBACK");
    return base::Fail(what, std::move(cause));
  };
  // An empty entries vector still clears the table and stamps meta, leaving an empty table marked
  // as synced now.
  if (auto st = exec(db, text.del); !st) {
    return rollback(text.deleteFailed, st.error());
  }
  // A reference into writer, so a statement prepared here is kept for the next sync.
  sqlite3_stmt*& stmt = writer.*cached;
  if (stmt == nullptr && sqlite3_prepare_v3(db, text.insert, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                                            nullptr) != SQLITE_OK) {
    // Keeps stmt null so the next sync tries to prepare it again.
    stmt = nullptr;
    return rollback(text.prepareFailed, dbError(db));
  }
  {
    // Covers every exit from the loop and clears the bindings that point into entries.
    const StatementUse use(stmt);
    for (const Entry& e : entries) {
      bind(stmt, e);
      const int rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE) {
        // The error is read before the reset and the rollback make further calls on the
        // connection.
        base::Error err = dbError(db, rc);
        sqlite3_reset(stmt);
        return rollback(text.insertFailed, std::move(err));
      }
      // Reset after each row so the same statement can be stepped again with the next row's
      // bindings.
      sqlite3_reset(stmt);
    }
  }
  if (auto st = exec(db, text.meta); !st) {
    return rollback("update sync timestamp", st.error());
  }
  if (auto st = exec(db, "COMMIT"); !st) {
    // A failed COMMIT may leave the transaction open; end it so the next
    // sync starts clean.
    if (sqlite3_get_autocommit(db) == 0) {
      (void)exec(db, "ROLLBACK");
    }
    return st;
  }
  return {};
}

base::Result<std::int64_t> LocalCache::Impl::count(sqlite3_stmt*& stmt, const char* sql) const {
  sqlite3* db = reader.db;
  if (db == nullptr) {
    return base::Fail(notOpen());
  }
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    stmt = nullptr;
    return base::Fail(dbError(db));
  }
  const StatementUse use(stmt);
  const int rc = sqlite3_step(stmt);
  // COUNT(*) always yields one row, so anything but SQLITE_ROW is an error.
  if (rc != SQLITE_ROW) {
    return base::Fail(dbError(db, rc));
  }
  return sqlite3_column_int64(stmt, 0);
}

LocalCache::LocalCache(std::string dbPath, logging::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(dbPath), std::move(logger))) {}

LocalCache::~LocalCache() {
  (void)Close();
}

base::Status LocalCache::Open() {
  // scoped_lock takes both mutexes without deadlock, keeping syncs and Stats out while the
  // connections are set.
  std::scoped_lock lock(impl_->writeMu, impl_->readMu);
  // Already open: a second Open does nothing, even when its earlier schema step failed.
  if (impl_->writer.db != nullptr) {
    return {};
  }
  // A failure here shows up as the open error below.
  if (const auto dir = std::filesystem::path(impl_->dbPath).parent_path(); !dir.empty()) {
    (void)base::CreateDirs(dir);
  }

  // Two connections to one file: in WAL mode the reader can read while the writer holds a write
  // transaction.
  auto writer = openConnection(impl_->dbPath);
  if (!writer) {
    return base::Fail("open cache DB", writer.error());
  }
  auto reader = openConnection(impl_->dbPath);
  if (!reader) {
    // The writer is not stored yet, so it must be closed here or it leaks.
    sqlite3_close(*writer);
    return base::Fail("open cache DB", reader.error());
  }
  impl_->writer.db = *writer;
  impl_->reader.db = *reader;

  // The tables are created through the writer; the reader sees them through the shared file.
  if (auto st = exec(impl_->writer.db, kSchema); !st) {
    return base::Fail("create cache tables", st.error());
  }
  return {};
}

// Parameters 1 to 4 follow the column order in kRosterSync's insert.
base::Status LocalCache::SyncRoster(const std::vector<RosterEntry>& entries) {
  return impl_->sync(kRosterSync, &Impl::Writer::rosterInsert, entries,
                     [](sqlite3_stmt* stmt, const RosterEntry& e) {
                       bindText(stmt, 1, e.PersonType);
                       bindText(stmt, 2, e.Name);
                       bindText(stmt, 3, e.BadgeNumber);
                       bindText(stmt, 4, e.SignedInAt);
                     });
}

// Parameters 1 to 5 follow the column order in kVisitsSync's insert.
base::Status LocalCache::SyncVisits(const std::vector<VisitEntry>& entries) {
  return impl_->sync(kVisitsSync, &Impl::Writer::visitsInsert, entries,
                     [](sqlite3_stmt* stmt, const VisitEntry& e) {
                       bindText(stmt, 1, e.VisitorName);
                       bindText(stmt, 2, e.Company);
                       bindText(stmt, 3, e.BadgeNumber);
                       bindText(stmt, 4, e.SignedInAt);
                       bindText(stmt, 5, e.SignedOutAt);
                     });
}

// sqlite3_changes64 after each exec gives the rows that DELETE removed. For example, 3 stale
// roster rows and 2 stale visits return 5, and 3 alone when the visits delete fails.
std::pair<std::int64_t, base::Status> LocalCache::PurgeStale() {
  std::lock_guard lock(impl_->writeMu);
  sqlite3* db = impl_->writer.db;
  if (db == nullptr) {
    return {0, base::Fail("purge roster", notOpen())};
  }
  if (auto st = exec(db, "DELETE FROM roster WHERE synced_at < datetime('now', '-48 hours')");
      !st) {
    return {0, base::Fail("purge roster", st.error())};
  }
  std::int64_t total = sqlite3_changes64(db);
  if (auto st = exec(db, "DELETE FROM visits WHERE synced_at < datetime('now', '-48 hours')");
      !st) {
    return {total, base::Fail("purge visits", st.error())};
  }
  total += sqlite3_changes64(db);
  if (total > 0) {
    impl_->logger.Info("purged stale cache entries", {{"count", total}});
  }
  return {total, {}};
}

// The reader is a separate connection, so these reads go on while a sync holds the writer's
// transaction, and they see the last committed lists.
cache::Stats LocalCache::Stats() const {
  std::lock_guard lock(impl_->readMu);
  cache::Stats out;
  auto& r = impl_->reader;
  // One read transaction: the three answers come from one snapshot, and the
  // WAL read lock is taken once instead of three times.
  auto step = [&](sqlite3_stmt*& stmt, const char* sql) {
    // On a closed cache every step fails, leaving the counts at 0 and LastSync empty.
    if (r.db == nullptr) {
      return false;
    }
    if (stmt == nullptr &&
        sqlite3_prepare_v3(r.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
      return false;
    }
    const StatementUse use(stmt);
    // BEGIN and COMMIT report SQLITE_DONE on success.
    return sqlite3_step(stmt) == SQLITE_DONE;
  };
  // If BEGIN fails, each query still runs, in its own implicit transaction.
  const bool inTransaction = step(r.begin, "BEGIN");
  if (auto n = impl_->count(r.countRoster, "SELECT COUNT(*) FROM roster")) {
    out.RosterEntries = *n;
  } else {
    impl_->logger.Warn("failed to count roster entries", {{"error", n.error()}});
  }
  if (auto n = impl_->count(r.countVisits, "SELECT COUNT(*) FROM visits")) {
    out.VisitEntries = *n;
  } else {
    impl_->logger.Warn("failed to count visit entries", {{"error", n.error()}});
  }
  // A missing row or a NULL value leaves LastSync empty, as before the first roster sync.
  if (r.db != nullptr) {
    if (r.lastSync == nullptr &&
        sqlite3_prepare_v3(r.db, "SELECT value FROM meta WHERE key = 'last_roster_sync'", -1,
                           SQLITE_PREPARE_PERSISTENT, &r.lastSync, nullptr) != SQLITE_OK) {
      r.lastSync = nullptr;
    }
    if (r.lastSync != nullptr) {
      const StatementUse use(r.lastSync);
      if (sqlite3_step(r.lastSync) == SQLITE_ROW) {
        if (const auto* text = sqlite3_column_text(r.lastSync, 0); text != nullptr) {
          out.LastSync.assign(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(r.lastSync, 0)));
        }
      }
    }
  }
  // Only a BEGIN that succeeded is committed. The transaction only read, so a failed COMMIT is
  // ignored.
  if (inTransaction) {
    (void)step(r.commit, "COMMIT");
  }
  return out;
}

// Statements are finalized before their connections, because sqlite3_close returns SQLITE_BUSY
// while any remain.
base::Status LocalCache::Close() {
  std::scoped_lock lock(impl_->writeMu, impl_->readMu);
  Impl::finalize(impl_->reader);
  Impl::finalize(impl_->writer);
  // sqlite3_close on null does nothing, so a reader that was never opened needs no check.
  sqlite3_close(impl_->reader.db);
  impl_->reader.db = nullptr;
  sqlite3* db = impl_->writer.db;
  impl_->writer.db = nullptr;
  // A second Close, or one before Open, returns success.
  if (db == nullptr) {
    return {};
  }
  if (sqlite3_close(db) != SQLITE_OK) {
    base::Error err = dbError(db);
    // Nothing of ours is left on it; let SQLite finish when it can.
    sqlite3_close_v2(db);
    return base::Fail(std::move(err));
  }
  return {};
}

}  // namespace haldrix::cache
