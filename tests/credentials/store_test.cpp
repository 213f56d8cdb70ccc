/*
 * Tests for the credential Store. Each test points XDG_CONFIG_HOME at a sandbox folder, so the
 * per-user key lands there, and then builds Stores over a sandboxed data folder. The tests check
 * the getters, the store calls, the log lines and what reaches the disk. The fixture helpers go
 * around Store: they decrypt the `.credentials` file with dpapiDecrypt to compare its plain JSON,
 * or encrypt hand-written JSON with dpapiEncrypt to plant a file. Other tests cover concurrent
 * writers in threads and in forked processes, folder and key permissions, the lock wait, and a
 * machine-id that appears later.
 */
#include "credentials/store.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "credentials/file_ops.h"
#include "credentials/protect.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace haldrix::credentials {
namespace {

namespace fs = std::filesystem;

// Fixture whose helpers share the sandbox, one environment guard and one captured logger; any
// Store built through store() logs into log_, so tests that count log lines use it or a logger of
// their own.
class StoreTest : public testing::SandboxedTest {
 protected:
  // The environment is set before the throwaway Store is built, so that Store already finds its
  // key under the sandbox.
  void SetUp() override {
    // The per-user key lives under the config directory: keep it in the sandbox.
    env_.Set("XDG_CONFIG_HOME", (sandbox_ / "user-a").string());
    // On a machine without /etc/machine-id the first store of the process
    // says so once; keep that line out of the logs the tests count.
    const testing::CapturedLogger elsewhere;
    (void)Store(dir().string(), elsewhere.logger);
  }

  // The data folder exists only after a store call or writePlain creates it.
  fs::path dir() const { return sandbox_ / "data" / "HALDRIX"; }
  // Builds a new Store on each call, always logging into log_.
  Store store() const { return Store(dir().string(), log_.logger); }

  std::string plainFile() const {
    // On a decryption failure this returns the error message in angle brackets, so a failed
    // EXPECT_EQ shows the reason.
    auto plain = dpapiDecrypt(testing::ReadFile(dir() / ".credentials"));
    return plain ? *plain : "<" + plain.error().Message() + ">";
  }

  // Plants a file without Store, so tests can seed unknown members or bad values. An ASSERT
  // failure here returns only from this helper.
  void writePlain(std::string_view json) {
    fs::create_directories(dir());
    auto blob = dpapiEncrypt(json);
    ASSERT_TRUE(blob.has_value());
    testing::WriteFile(dir() / ".credentials", *blob);
  }

  testing::EnvGuard env_;
  testing::CapturedLogger log_;
};

// An absent file gives a distinct "missing" error from each getter, logs nothing and creates no
// folder.
TEST_F(StoreTest, EmptyStoreGettersSayWhatIsMissing) {
  const Store s = store();
  EXPECT_EQ(s.GetRefreshToken().error().Message(), "no refresh token stored");
  EXPECT_EQ(s.GetHMACSecret().error().Message(), "no HMAC secret stored");
  EXPECT_EQ(s.GetSiteID().error().Message(), "no site ID stored");
  EXPECT_TRUE(s.NeedsSetup());
  EXPECT_TRUE(log_.capture->Lines().empty());
  EXPECT_FALSE(fs::exists(dir())) << "reading creates nothing";
}

// Each store call keeps the other members, including one Store does not know, and replaces the old
// refresh token.
TEST_F(StoreTest, StoreOperationsKeepEachOtherAndUnknownMembers) {
  writePlain(R"({"zz_other":"kept","refresh_token":"old"})");
  const Store s = store();
  ASSERT_TRUE(s.StoreRefreshToken("r-1").has_value());
  ASSERT_TRUE(s.StoreHMACSecret("h<&>").has_value());
  ASSERT_TRUE(s.StoreSiteID(42).has_value());
  EXPECT_EQ(*s.GetRefreshToken(), "r-1");
  EXPECT_EQ(*s.GetHMACSecret(), "h<&>");
  EXPECT_EQ(*s.GetSiteID(), 42);
  EXPECT_FALSE(s.NeedsSetup());
  EXPECT_EQ(
      plainFile(),
      R"({"hmac_secret":"h\u003c\u0026\u003e","refresh_token":"r-1","site_id":"42","zz_other":"kept"})");
  const std::string raw = testing::ReadFile(dir() / ".credentials");
  // The raw file holds only the encrypted blob, so the stored token must not appear in it.
  EXPECT_EQ(raw.find("r-1"), std::string::npos) << "the plain JSON never touches the disk";
  // The credential file is readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(dir() / ".credentials").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Storing an empty string counts as removing the member, so NeedsSetup turns true again.
  ASSERT_TRUE(s.StoreRefreshToken("").has_value());
  EXPECT_EQ(s.GetRefreshToken().error().Message(), "no refresh token stored");
  EXPECT_TRUE(s.NeedsSetup());
}

// The site ID is stored as text and parsed on read. A trailing space is rejected,
// 99999999999999999999 overflows the integer type, an empty string reads as missing, and "-7"
// parses as a negative number.
TEST_F(StoreTest, SiteIDThatIsNotANumber) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"site_id":"abc"})", "parsing \"abc\": invalid syntax"},
      {R"({"site_id":"12 "})", "parsing \"12 \": invalid syntax"},
      {R"({"site_id":"99999999999999999999"})",
       "parsing \"99999999999999999999\": value out of range"},
      {R"({"site_id":""})", "no site ID stored"},
  };
  // Each case overwrites the same file and reads it through a fresh Store.
  for (const auto& c : cases) {
    writePlain(c.json);
    EXPECT_EQ(store().GetSiteID().error().Message(), c.want) << c.json;
  }
  writePlain(R"({"site_id":"-7"})");
  EXPECT_EQ(*store().GetSiteID(), -7);
}

// Both kinds of failure read as an empty store and log exactly one WARN line naming the stage. The
// first kind is bytes that do not decrypt. The second is decrypted text that is not a JSON object
// with string members, such as "site_id":42.
TEST_F(StoreTest, UnreadableFilesAreAnEmptyStoreWithAWarning) {
  const struct {
    const char* what;
    std::string bytes;
    bool encrypt;
    const char* warning;
  } cases[] = {
      {"zero bytes", "", false, "credential decryption failed, returning empty store"},
      {"garbage", "garbage that is not a protected blob", false,
       "credential decryption failed, returning empty store"},
      {"not json", "refresh_token=secret-value", true, "credential parse failed"},
      {"not an object", R"(["a"])", true, "credential parse failed"},
      {"non-text member", R"({"refresh_token":"r","site_id":42})", true, "credential parse failed"},
  };
  // A logger per case keeps the line count at one instead of adding up across cases.
  for (const auto& c : cases) {
    testing::CapturedLogger log;
    fs::create_directories(dir());
    if (c.encrypt) {
      testing::WriteFile(dir() / ".credentials", *dpapiEncrypt(c.bytes));
    } else {
      testing::WriteFile(dir() / ".credentials", c.bytes);
    }
    const Store s(dir().string(), log.logger);
    EXPECT_EQ(s.GetRefreshToken().error().Message(), "no refresh token stored") << c.what;
    const auto lines = log.capture->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(std::string("level=WARN msg=\"") + c.warning + "\" error="),
              std::string::npos)
        << lines[0];
    // The "not json" case decrypts to text containing secret-value, so this line checks that the
    // decrypted text is not echoed into the warning.
    EXPECT_EQ(lines[0].find("secret-value"), std::string::npos) << "no plain text in the log";

    // A store operation replaces the unreadable file with what it stores.
    ASSERT_TRUE(s.StoreHMACSecret("h").has_value());
    // The stored file holds only the new member: nothing from the unreadable file survives.
    EXPECT_EQ(plainFile(), R"({"hmac_secret":"h"})") << c.what;
  }
}

// A link (possibly planted) is not followed, and a huge file is not read.
TEST_F(StoreTest, LinksAndOversizedFilesAreRefused) {
  // The first store creates the folder and the file. The file is then moved out and replaced by a
  // symlink pointing at it.
  ASSERT_TRUE(store().StoreRefreshToken("r-1").has_value());
  const fs::path real = sandbox_ / "elsewhere.bin";
  fs::rename(dir() / ".credentials", real);
  fs::create_symlink(real, dir() / ".credentials");
  {
    testing::CapturedLogger log;
    const Store s(dir().string(), log.logger);
    // Reading through the link is refused as a whole: the getter fails and one refusal line is
    // logged.
    EXPECT_FALSE(s.GetRefreshToken().has_value());
    EXPECT_EQ(
        log.capture->Matching("msg=\"credential file refused, returning empty store\"").size(), 1U);
  }
  fs::remove(dir() / ".credentials");
  // 65 × 1024 = 66560 bytes, just over the 65536-byte limit named in the message.
  testing::WriteFile(dir() / ".credentials", std::string(65 * 1024, 'x'));
  testing::CapturedLogger log;
  const Store s(dir().string(), log.logger);
  EXPECT_FALSE(s.GetRefreshToken().has_value());
  const auto lines = log.capture->Matching("credential file refused");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("larger than 65536 bytes"), std::string::npos) << lines[0];
}

// Decryption depends on the user's key, not on the file's path. A copy in another folder opens,
// but the same file under user-b's key does not.
TEST_F(StoreTest, FileFromAnotherUserDoesNotOpen) {
  ASSERT_TRUE(store().StoreRefreshToken("r").has_value());
  EXPECT_EQ(*Store((dir()).string()).GetRefreshToken(), "r");
  fs::copy_file(dir() / ".credentials", sandbox_ / ".credentials");
  EXPECT_EQ(*Store(sandbox_.Path().string(), log_.logger).GetRefreshToken(), "r")
      << "a copy for the same user opens";

  env_.Set("XDG_CONFIG_HOME", (sandbox_ / "user-b").string());
  const Store other = store();
  EXPECT_TRUE(other.NeedsSetup());
  const auto lines = log_.capture->Lines();
  // Exactly one line shows that the earlier stores, all logging into log_, logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("credential decryption failed, returning empty store"),
            std::string::npos);
  // The key folder is created as 0700 and the key file as 0600.
  EXPECT_EQ(fs::status(sandbox_ / "user-a" / "haldrix").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(sandbox_ / "user-a" / "haldrix" / "credentials.key").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A regular file sits where the data folder should be, so creating the folder and writing fail;
// only the failure is checked.
TEST_F(StoreTest, WriteFailureIsReported) {
  fs::create_directories(sandbox_ / "data");
  testing::WriteFile(sandbox_ / "data" / "HALDRIX", "a file where the folder should be");
  const auto st = store().StoreRefreshToken("r");
  ASSERT_FALSE(st.has_value());
}

// Three threads, each with its own Stores, each rewrite a different member 15 times. The final
// values show that no writer's update dropped another writer's member. An ASSERT inside a lambda
// returns only from that lambda.
TEST_F(StoreTest, ConcurrentWritersInThreadsKeepAllMembers) {
  constexpr int kRounds = 15;
  {
    std::jthread a([&] {
      for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(store().StoreRefreshToken("r" + std::to_string(i)).has_value());
      }
    });
    std::jthread b([&] {
      for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(store().StoreHMACSecret("h" + std::to_string(i)).has_value());
      }
    });
    std::jthread c([&] {
      for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(store().StoreSiteID(i).has_value());
      }
    });
  }
  // The jthreads join when their block ends, so every write is done before these reads.
  EXPECT_EQ(*store().GetRefreshToken(), "r15");
  EXPECT_EQ(*store().GetHMACSecret(), "h15");
  EXPECT_EQ(*store().GetSiteID(), kRounds);
}

TEST_F(StoreTest, ConcurrentWritersInTwoProcessesKeepAllMembers) {
  constexpr int kRounds = 15;
  ASSERT_TRUE(store().StoreSiteID(1).has_value());  // the per-user key exists before forking
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports only through its exit status, and _exit skips the exit handlers and gtest
    // teardown inherited from the parent.
    const Store s(dir().string());
    bool ok = true;
    for (int i = 1; i <= kRounds; ++i) {
      // The call comes before `&& ok`, so every round still runs after a failure.
      ok = s.StoreHMACSecret("child" + std::to_string(i)).has_value() && ok;
    }
    _exit(ok ? 0 : 1);
  }
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(store().StoreRefreshToken("parent" + std::to_string(i)).has_value());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*store().GetRefreshToken(), "parent15");
  EXPECT_EQ(*store().GetHMACSecret(), "child15");
  // The site ID stored before the fork survives both processes' writes.
  EXPECT_EQ(*store().GetSiteID(), 1);
}

TEST_F(StoreTest, FoldersAndKeysOthersCouldSteerAreRefused) {
  // The data folder, and the key folder and file, as another user could
  // have prepared them: open to everyone, or the key readable by others.
  fs::create_directories(dir());
  // perms::all is 0777, which makes the data folder writable by everyone.
  fs::permissions(dir(), fs::perms::all);
  auto st = store().StoreRefreshToken("r");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "folder " + dir().string() + " may be written by other users");
  fs::permissions(dir(), fs::perms::owner_all);

  const fs::path keyDir = sandbox_ / "user-a" / "haldrix";
  fs::create_directories(keyDir);
  // The same check is applied to the key folder, and its error is wrapped with a "credential key
  // folder" prefix.
  fs::permissions(keyDir, fs::perms::all);
  st = store().StoreRefreshToken("r");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("credential key folder: folder " + keyDir.string() +
                                      " may be written by other users"),
            std::string::npos)
      << st.error().Message();
  fs::permissions(keyDir, fs::perms::owner_all);

  // A 32-byte key that is otherwise usable but readable by group and others (0644) is refused.
  testing::WriteFile(keyDir / "credentials.key", std::string(32, 'k'));
  fs::permissions(keyDir / "credentials.key", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  st = store().StoreRefreshToken("r");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("credentials.key: not a private file of this user"),
            std::string::npos)
      << st.error().Message();
  fs::permissions(keyDir / "credentials.key", fs::perms::owner_read | fs::perms::owner_write);
  // Only the permissions changed since the last refusal, and with 0600 the store succeeds.
  EXPECT_TRUE(store().StoreRefreshToken("r").has_value());
}

TEST_F(StoreTest, AHeldLockIsWaitedForAWhileOnly) {
  fs::create_directories(dir());
  const fs::path lockPath = dir() / ".credentials.lock";
  auto held = FileLock::Acquire(lockPath);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // While `held` is alive, a second acquire of the same path, even from this process, gives up
  // after its 50 ms wait.
  const auto second = FileLock::Acquire(lockPath, std::chrono::milliseconds(50));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "lock " + lockPath.string() + ": still held by another process after 50 ms");
}

// A machine without /etc/machine-id binds the credentials to a salt of our
// own, so a machine-id that appears later does not lock them out. Needs a
// private mount namespace to hide and show the file: root only.
TEST_F(StoreTest, MachineIDThatAppearsLaterKeepsCredentialsReadable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  const fs::path fakeID = sandbox_ / "machine-id";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bind-mounts a file over /etc/machine-id, inside the child's mount namespace only.
    auto mountOver = [](const char* source) {
      return ::mount(source, "/etc/machine-id", nullptr, MS_BIND, nullptr) == 0;
    };
    // The new mount namespace and the recursive private mount keep these binds from reaching the
    // host. /dev/null makes the machine-id read as empty.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !fs::exists("/etc/machine-id") || !mountOver("/dev/null")) {
      _exit(2);  // no namespace here: nothing to test
    }
    // With no usable machine-id, this Store binds the credentials to a salt of its own.
    const Store s(dir().string());
    const bool stored = s.StoreRefreshToken("r").has_value();
    testing::WriteFile(fakeID, "0123456789abcdef0123456789abcdef\n");
    // The fake machine-id is then bound over the real path, so the same Store instance reads back
    // after the id appears.
    const bool shown = ::umount("/etc/machine-id") == 0 && mountOver(fakeID.c_str());
    const auto back = s.GetRefreshToken();
    _exit(stored && shown && back && *back == "r" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 2 is the child's signal that no namespace could be set up, so the test is skipped.
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no mount namespace or no /etc/machine-id here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The salt file sits in the sandbox, outside the remounted path, so the parent sees it too.
  EXPECT_TRUE(fs::exists(sandbox_ / "user-a" / "haldrix" / "credentials.salt"));
}

}  // namespace
}  // namespace haldrix::credentials
