/*
 * Tests a connection manager that opens a WebSocket to a cloud gateway, authenticates with a
 * token, sends heartbeats, routes incoming messages and reconnects with back-off. The tests also
 * cover wsURL and the WebSocket read deadline. The ConnectionTest fixture builds a Manager against
 * an in-process test cloud and runs Run on its own thread. Its callbacks record state names,
 * commands and config updates under one mutex, and the tests poll the cloud or the captured log
 * lines until a condition holds. BrokenServer is a raw loopback listener that fails the opening in
 * one chosen way. Calls must come in order: start before any waiting, and stop (Stop, then join)
 * before the fixture's members are destroyed.
 */
#include "connection/connection.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection/websocket.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::connection {
namespace {

using namespace std::chrono_literals;
using base::Context;
using nlohmann::json;

// waitFor polls against this bound, so a condition that never becomes true fails its test instead
// of hanging it.
constexpr auto kWait = 10s;  // upper bound for anything that should happen soon

// Milliseconds of a compact duration such as "37.5ms", "1.2s" or "900µs".
double millis(std::string_view text) {
  // The text is cut from "delay=" to the end of a log line, so the trailing newline is removed
  // before the unit suffix is checked.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // stod reads the leading number and stops at the unit, so "37.5ms" gives 37.5, and the suffix
  // then picks the scale.
  const double value = std::stod(std::string(text));
  if (text.ends_with("ms")) {
    return value;
  }
  // A text ending in "µs" does not end in "ms", so the "ms" check above cannot take it; "900µs"
  // gives 0.9.
  if (text.ends_with("µs")) {
    return value / 1000;
  }
  if (text.ends_with("ns")) {
    return value / 1e6;
  }
  // Any other suffix is taken as seconds, so "1.2s" gives 1200.
  return value * 1000;
}

// Run calls the fixture's lambdas from its own thread, so every vector those callbacks fill is
// read only under mu_ or after Run has returned.
class ConnectionTest : public ::testing::Test {
 protected:
  // Before the fixture dies: Run calls back into it.
  void TearDown() override { stop(); }

  // The one-hour heartbeat means no ping is sent unless a test shortens it. With a 40 ms base and
  // a 160 ms cap, the tests expect back-off delays near 40, 80 and 160 ms.
  Manager::Options fast() {
    Manager::Options o;
    o.heartbeatPeriod = 1h;
    o.handshakeTimeout = 2s;
    o.authTimeout = 2s;
    o.backoffBase = 40ms;
    o.backoffCap = 160ms;
    return o;
  }

  // An empty base means the fixture's cloud with a trailing slash. The token callback fails with
  // tokenError_ when it is set and otherwise returns token_, so both must be set before start.
  void start(Manager::Options options, std::string token = "tok-1", std::string base = "") {
    token_ = std::move(token);
    manager_ = std::make_unique<Manager>(
        base.empty() ? cloud_.BaseURL() + "/" : base,
        [this](const Context&) -> base::Result<std::string> {
          if (!tokenError_.empty()) {
            return base::Fail(tokenError_);
          }
          return token_;
        },
        [this](const Context& ctx, const json& message) { onCommand(ctx, message); },
        [this](State s) {
          std::lock_guard lock(mu_);
          // States are stored by name in the order Run reports them, which lets the tests compare
          // whole sequences.
          states_.emplace_back(StateName(s));
        },
        [this](const std::optional<json>& settings, const std::optional<json>& printers,
               std::int64_t version) {
          std::lock_guard lock(mu_);
          configs_.push_back({settings, printers, version});
        },
        "2.1.41", log_.logger, options);
    // ctx_ is copied when start is called, so the failure sweep can put a fresh context in ctx_
    // before each start.
    runner_ = std::jthread([this, ctx = ctx_] { manager_->Run(ctx); });
  }

  // A second call only repeats Stop, because a joined runner_ is no longer joinable; TearDown
  // depends on this after tests that already stopped.
  void stop() {
    if (manager_) {
      manager_->Stop();
    }
    if (runner_.joinable()) {
      runner_.join();
    }
  }

  // This is virtual so that PanickingCommandTest can make commands throw or run slowly on the
  // manager's side.
  virtual void onCommand(const Context&, const json& message) {
    std::lock_guard lock(mu_);
    commands_.push_back(message);
  }

  bool waitFor(const std::function<bool()>& pred) { return cloud_.WaitUntil(pred, kWait); }

  std::vector<std::string> lines(std::string_view needle) const {
    return log_.capture->Matching(needle);
  }

  // Returns a copy taken under the lock, because Run may still be appending.
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

  // Holds one config callback's arguments. A settings or printers value that is absent or has the
  // wrong shape arrives here as an empty optional.
  struct Config {
    std::optional<json> settings;
    std::optional<json> printers;
    std::int64_t version;
  };

  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  // ctx_ is initialised from this pair, so it must stay declared before ctx_. The second member
  // cancels the context, as CancellingTheContextEndsRun does.
  std::pair<Context, base::CancelFunc> ctxPair_ = Context::WithCancel(Context::Background());
  Context ctx_ = ctxPair_.first;
  std::string token_;
  std::string tokenError_;
  // Guards states_, commands_ and configs_, which Run's callbacks write from another thread.
  std::mutex mu_;
  std::vector<std::string> states_;
  std::vector<json> commands_;
  std::vector<Config> configs_;
  std::unique_ptr<Manager> manager_;
  // runner_ is declared after manager_, so it is destroyed (and joined) first and Run never
  // outlives its Manager.
  std::jthread runner_;
};

// In these cases https maps to wss and http to ws, repeated trailing slashes collapse, a path
// prefix is kept, and a URL with no scheme only gets the path appended.
TEST(WsURLTest, Derivation) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://cloud.example", "wss://cloud.example/api/v1/gateway/ws"},
      {"https://cloud.example///", "wss://cloud.example/api/v1/gateway/ws"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/v1/gateway/ws"},
      {"https://cloud.example/tenant/a/", "wss://cloud.example/tenant/a/api/v1/gateway/ws"},
      {"cloud.example", "cloud.example/api/v1/gateway/ws"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsURL(c.in), c.want) << c.in;
  }
}

TEST_F(ConnectionTest, ConnectsAuthenticatesAndStops) {
  start(fast());
  // The state becomes Connected only after the auth reply, so the frame check below sees the
  // complete first exchange.
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  // With the one-hour heartbeat, the auth message is the only frame sent, and the token travels
  // inside it rather than in a header.
  EXPECT_EQ(cloud_.WsFrames(), std::vector<std::string>{R"({"token":"tok-1","type":"auth"})"});
  const auto handshakes = cloud_.Requests("/api/v1/gateway/ws");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].Header("User-Agent"),
            std::vector<std::string>{"HALDRIX-EdgeGateway/2.0"});
  EXPECT_TRUE(handshakes[0].Header("Authorization").empty());
  EXPECT_TRUE(handshakes[0].Header("Sec-WebSocket-Extensions").empty()) << "no compression";

  stop();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "authenticating", "connected",
                                                "disconnected"}));
  // The first state-change line, taken from "msg=" onward, records the move out of disconnected.
  EXPECT_EQ(lines("connection state changed")
                .front()
                .substr(lines("connection state changed").front().find("msg=")),
            "msg=\"connection state changed\" from=disconnected to=connecting\n");
  EXPECT_EQ(lines("WebSocket authenticated").size(), 1u);
  EXPECT_EQ(lines("msg=connecting url=ws://127.0.0.1:").size(), 1u);
  EXPECT_TRUE(lines("tok-1").empty()) << "the token never reaches the log";
  manager_->Stop();  // a second Stop does nothing
}

// Stop before Run makes Run return at once, with no dial, no log line and no state change. The
// null state and config callbacks are accepted here.
TEST_F(ConnectionTest, StopBeforeRun) {
  manager_ = std::make_unique<Manager>(
      cloud_.BaseURL(), [](const Context&) { return base::Result<std::string>("t"); },
      [](const Context&, const json&) {}, nullptr, nullptr, "v", log_.logger, fast());
  manager_->Stop();
  manager_->Run(Context::Background());
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_TRUE(log_.capture->Lines().empty());
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ConnectionTest, HeartbeatPingsCarryTheVersionAndPongsKeepTheConnection) {
  auto o = fast();
  o.heartbeatPeriod = 30ms;
  // The cloud answers each ping with type heartbeat_ack, which must count as a pong just as "pong"
  // does.
  cloud_.SetWebSocket({.pongType = "heartbeat_ack"});
  start(o);
  // Eight frames are the auth message plus seven pings, all on one session.
  ASSERT_TRUE(waitFor([&] { return cloud_.WsFrames().size() >= 8; }));
  const auto frames = cloud_.WsFrames();
  // frames[0] is the auth message; every ping carries the version string given to the Manager.
  EXPECT_EQ(frames[1], R"({"type":"ping","version":"2.1.41"})");
  EXPECT_EQ(cloud_.WsSessions(), 1) << "answered pings never end the connection";
  EXPECT_TRUE(lines("missed pongs").empty());
}

TEST_F(ConnectionTest, ThreeMissedPongsForceAReconnect) {
  auto o = fast();
  o.heartbeatPeriod = 30ms;
  cloud_.SetWebSocket({.answerPings = false});
  start(o);
  // Five frames are the auth message, three unanswered pings, and the auth message of the next
  // session.
  ASSERT_TRUE(waitFor([&] { return cloud_.WsFrames().size() >= 5; }));
  ASSERT_FALSE(lines("too many missed pongs").empty());
  EXPECT_TRUE(lines("too many missed pongs")[0].ends_with(
      "level=WARN msg=\"too many missed pongs, forcing reconnect\" missed=3\n"));
  EXPECT_FALSE(
      lines("level=ERROR msg=\"connection loop error\" error=\"missed 3 pongs\"\n").empty());
  // Auth plus exactly three pings on the first session.
  const auto frames = cloud_.WsFrames();
  ASSERT_GE(frames.size(), 5u);
  // The third ping is followed directly by a new auth message, so the manager gives up after three
  // missed pongs without sending a fourth ping.
  EXPECT_EQ(frames[3], R"({"type":"ping","version":"2.1.41"})");
  EXPECT_EQ(frames[4], R"({"token":"tok-1","type":"auth"})");
}

TEST_F(ConnectionTest, APongBetweenTicksStartsTheCountAgain) {
  auto o = fast();
  o.heartbeatPeriod = 150ms;  // room for the hand-sent pong to arrive before the next tick
  cloud_.SetWebSocket({.answerPings = false});
  start(o);
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  // Answer every second ping by hand: never three in a row unanswered.
  std::size_t seen = 1;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(waitFor([&] { return cloud_.WsFrames().size() > seen; }));
    seen = cloud_.WsFrames().size();
    // Each pass waits for one new ping and answers it when the frame count is even. Frame 2 (ping
    // 1) gets a pong, frame 3 does not, frame 4 does, so no two pings in a row go unanswered.
    if (seen % 2 == 0) {
      cloud_.WsSend(R"({"type":"pong"})");
    }
  }
  EXPECT_EQ(cloud_.WsSessions(), 1);
  EXPECT_TRUE(lines("missed pongs").empty());
}

TEST_F(ConnectionTest, AnAuthRejectionThatEchoesTheTokenNeverLogsIt) {
  // The reply quotes the token in its reason and echoes the whole auth frame back.
  cloud_.SetWebSocket({.onAuth = [](const std::string& frame) {
    // The whole auth frame sent back, and the token inside the reason.
    return std::optional<std::string>(
        R"({"type":"auth_failed","reason":"bad token tok-1","echo":)" + frame + "}");
  }});
  start(fast());
  ASSERT_TRUE(waitFor([&] { return !lines("connection loop error").empty(); }));
  stop();
  EXPECT_FALSE(lines("level=ERROR msg=\"auth rejected\" response=\"map[reason:bad token [redacted] "
                     "type:auth_failed]\"")
                   .empty());
  EXPECT_TRUE(lines("tok-1").empty());
}

TEST_F(ConnectionTest, AuthRejectedBacksOffLongerEachTime) {
  cloud_.SetWebSocket({.onAuth = [](const std::string&) {
    return std::optional<std::string>(R"({"type":"auth_failed","error":"bad token","code":401})");
  }});
  start(fast());
  // Three reconnecting lines mean three rejected attempts, each followed by its own back-off.
  ASSERT_TRUE(waitFor([&] { return lines("msg=reconnecting").size() >= 3; }));
  stop();
  EXPECT_FALSE(lines("level=ERROR msg=\"auth rejected\" response=\"map[code:401 error:bad token "
                     "type:auth_failed]\"")
                   .empty());
  EXPECT_FALSE(lines("msg=\"connection loop error\" error=\"auth rejected: map[code:401 error:bad "
                     "token type:auth_failed]\"")
                   .empty());
  const auto waits = lines("msg=reconnecting");
  for (int i = 0; i < 3; ++i) {
    // Attempt i waits about 40·2^i ms, within a quarter either way. For i = 1 the base is 80, so
    // 60 up to just under 100 ms passes.
    const double base = 40.0 * (1 << i);
    const double d = millis(waits[i].substr(waits[i].find("delay=") + 6));
    EXPECT_GE(d, 0.75 * base) << waits[i];
    EXPECT_LT(d, 1.25 * base) << waits[i];
  }
  // A rejected auth never reaches the connected state.
  for (const auto& s : states()) {
    EXPECT_NE(s, "connected");
  }
}

TEST_F(ConnectionTest, NoAuthReplyEndsTheAttempt) {
  auto o = fast();
  o.authTimeout = 100ms;
  // An empty optional means the cloud sends no reply, so only the 100 ms auth timeout ends the
  // read.
  cloud_.SetWebSocket({.onAuth = [](const std::string&) { return std::optional<std::string>(); }});
  start(o);
  ASSERT_TRUE(waitFor([&] { return !lines("auth response read failed").empty(); }));
  EXPECT_TRUE(lines("auth response read failed")[0].ends_with(
      "level=ERROR msg=\"auth response read failed\" error=\"read: i/o timeout\"\n"));
}

TEST_F(ConnectionTest, AuthReplyThatIsNotAnObject) {
  // "[1]" is valid JSON but not an object, which is enough to fail the auth reply.
  cloud_.SetWebSocket(
      {.onAuth = [](const std::string&) { return std::optional<std::string>("[1]"); }});
  start(fast());
  ASSERT_TRUE(waitFor([&] { return !lines("auth response parse failed").empty(); }));
}

TEST_F(ConnectionTest, EmptyTokenOpensNothing) {
  start(fast(), "");
  ASSERT_TRUE(waitFor([&] { return lines("msg=reconnecting").size() >= 2; }));
  stop();
  // An empty token stops the attempt before any HTTP request reaches the cloud.
  EXPECT_TRUE(cloud_.Requests().empty());
  // The expression equals the number of reconnecting lines: one error line for each attempt, each
  // followed by a back-off.
  EXPECT_EQ(lines("level=ERROR msg=\"no access token — cannot connect\"\n").size(),
            2u + (lines("msg=reconnecting").size() - 2));
  // The missing token is logged on its own line and never as a loop error.
  EXPECT_TRUE(lines("connection loop error").empty());
  const auto s = states();
  ASSERT_GE(s.size(), 2u);
  // The manager goes from connecting straight to disconnected and never reaches authenticating.
  EXPECT_EQ(s[0], "connecting");
  EXPECT_EQ(s[1], "disconnected");
}

TEST_F(ConnectionTest, TokenAndDialFailuresAreLogged) {
  // This is set before start because the token callback reads it on Run's thread without the lock.
  tokenError_ = "no refresh token: no refresh token stored";
  start(fast());
  ASSERT_TRUE(waitFor([&] { return !lines("connection loop error").empty(); }));
  stop();
  EXPECT_TRUE(lines("connection loop error")[0].ends_with(
      "error=\"no refresh token: no refresh token stored\"\n"));

  testing::CapturedLogger log;
  // This Manager has its own logger and points at a port with no listener, so dialing fails.
  Manager refused(
      "http://127.0.0.1:" + std::to_string(testing::TestCloud::UnusedPort()),
      [](const Context&) { return base::Result<std::string>("t"); },
      [](const Context&, const json&) {}, nullptr, nullptr, "v", log.logger, fast());
  std::jthread run([&] { refused.Run(Context::Background()); });
  // The wait's result is not checked here; the expectation below fails if no dial failure was
  // logged.
  cloud_.WaitUntil([&] { return !log.capture->Matching("WebSocket dial failed").empty(); }, kWait);
  refused.Stop();
  run.join();
  EXPECT_FALSE(
      log.capture->Matching("level=ERROR msg=\"WebSocket dial failed\" error=\"connect: ").empty());
}

TEST_F(ConnectionTest, MessagesAreRouted) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  cloud_.WsSend(R"({"type":"command","command":"sync_roster","job_id":42,"signature":"ab"})");
  cloud_.WsSend(
      R"({"type":"config_update","settings":{"a":1},"printers":[{"name":"x"}],"settings_version":7.9})");
  // printers that is not an array and settings that is not an object both arrive as empty
  // optionals, and a missing version arrives as 0.
  cloud_.WsSend(R"({"type":"config_update","printers":{"not":"an array"},"settings":[1]})");
  cloud_.WsSend(R"({"type":"config_update","settings_version":-2.5})");
  cloud_.WsSend(R"({"type":7})");
  cloud_.WsSend(R"({"no_type":true})");
  cloud_.WsSend("not json");
  cloud_.WsSend(R"({"type":"mystery"})");
  // "mystery" is sent last, so once its line appears the earlier messages have been handled too,
  // since messages are handled in order.
  ASSERT_TRUE(waitFor([&] { return !lines("type=mystery").empty(); }));

  std::lock_guard lock(mu_);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(
      commands_[0],
      json::parse(R"({"type":"command","command":"sync_roster","job_id":42,"signature":"ab"})"));
  ASSERT_EQ(configs_.size(), 3u);
  EXPECT_EQ(configs_[0].settings, json::parse(R"({"a":1})"));
  EXPECT_EQ(configs_[0].printers, json::parse(R"([{"name":"x"}])"));
  EXPECT_EQ(configs_[0].version, 7);
  EXPECT_FALSE(configs_[1].settings.has_value());
  EXPECT_FALSE(configs_[1].printers.has_value());
  EXPECT_EQ(configs_[1].version, 0);
  EXPECT_EQ(configs_[2].version, -2);
  EXPECT_EQ(lines("level=DEBUG msg=\"unhandled message type\" type=\"\"\n").size(), 2u);
  EXPECT_EQ(lines("level=WARN msg=\"non-JSON message, ignoring\"\n").size(), 1u);
}

// The "explode" command throws; any other command sleeps 1.5 s and then sets done_, so a test can
// tell whether a command was still running.
class PanickingCommandTest : public ConnectionTest {
 protected:
  void onCommand(const Context&, const json& message) override {
    // value returns "" when the field is missing, so a command without a name counts as slow.
    if (message.value("command", "") == "explode") {
      throw std::runtime_error("boom");
    }
    std::this_thread::sleep_for(1500ms);  // a slow command: pings must still be answered meanwhile
    done_ = true;
  }
  std::atomic<bool> done_{false};
};

TEST_F(PanickingCommandTest, ControlPingsAnsweredDuringACommandAndFailuresCaught) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  cloud_.WsSend(R"({"type":"command","command":"explode"})");
  // The exception is caught and logged with its message, and the connection stays open.
  ASSERT_TRUE(waitFor([&] { return !lines("command handler panic").empty(); }));
  EXPECT_TRUE(lines("command handler panic")[0].ends_with(
      "level=ERROR msg=\"command handler panic\" panic=boom\n"));

  cloud_.WsSend(R"({"type":"command","command":"slow"})");
  std::this_thread::sleep_for(50ms);
  // Sends a WebSocket control ping, not a JSON ping, while the slow command is still sleeping.
  ASSERT_TRUE(cloud_.WsPingFrame());
  ASSERT_TRUE(waitFor([&] { return cloud_.WsPongFrames() >= 1; }));
  // The pong arrived before done_ was set, so control frames are answered even while a command is
  // running.
  EXPECT_FALSE(done_.load()) << "the pong came while the command was still running";
  EXPECT_EQ(cloud_.WsSessions(), 1);
}

// The read-ahead stops at one message behind the queue: with two messages
// waiting behind a running command, nothing more is read, so a ping frame
// waits for its pong until the command is over.
TEST_F(PanickingCommandTest, ReadingPausesWithTwoMessagesWaiting) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  cloud_.WsSend(R"({"type":"command","command":"slow"})");
  std::this_thread::sleep_for(50ms);
  // These two messages queue behind the running command and fill the read-ahead.
  cloud_.WsSend(R"({"type":"heartbeat_ack"})");
  cloud_.WsSend(R"({"type":"heartbeat_ack"})");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cloud_.WsPingFrame());
  std::this_thread::sleep_for(300ms);
  // No pong has come 300 ms after the ping, because nothing more is read while two messages are
  // waiting.
  EXPECT_EQ(cloud_.WsPongFrames(), 0);
  EXPECT_FALSE(done_.load());
  ASSERT_TRUE(waitFor([&] { return cloud_.WsPongFrames() >= 1; }));
  // The pong comes only after the 1.5 s command has finished.
  EXPECT_TRUE(done_.load());
}

TEST_F(ConnectionTest, ReconnectsSoonAfterAConnectedSessionDrops) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  cloud_.WsDrop();
  // A second session is reached without any Stop or restart from the test.
  ASSERT_TRUE(
      waitFor([&] { return cloud_.WsSessions() == 2 && manager_->State() == State::Connected; }));
  EXPECT_FALSE(lines("level=WARN msg=\"WebSocket recv error\"").empty());
  const auto waits = lines("msg=reconnecting");
  ASSERT_FALSE(waits.empty());
  // After a session that had connected, the first delay starts again from the 40 ms base, within a
  // quarter either way.
  const double d = millis(waits[0].substr(waits[0].find("delay=") + 6));
  EXPECT_GE(d, 30.0);
  EXPECT_LT(d, 50.0);
}

// A message beyond the limit ends that connection, never the gateway.
TEST_F(ConnectionTest, OversizedMessageEndsTheConnection) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  // The padding alone is kReadMessageMax bytes, so the whole message is over the limit.
  cloud_.WsSend(R"({"type":"pong","pad":")" + std::string(kReadMessageMax, 'x') + "\"}");
  ASSERT_TRUE(
      waitFor([&] { return cloud_.WsSessions() == 2 && manager_->State() == State::Connected; }));
  EXPECT_FALSE(lines("level=WARN msg=\"WebSocket recv error\"").empty());
}

TEST_F(ConnectionTest, NumbersPastTheDoubleRangeNeverEndTheProcess) {
  // In the auth reply first: that attempt fails, the next one is let in.
  std::atomic<int> auths{0};
  cloud_.SetWebSocket({.onAuth = [&](const std::string&) {
    return std::optional<std::string>(++auths == 1 ? R"({"type":"auth_ok","n":1e400})"
                                                   : R"({"type":"auth_ok"})");
  }});
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  // The first auth reply fails to parse, and that attempt ends before a second session connects.
  EXPECT_FALSE(lines("level=ERROR msg=\"auth response parse failed\"").empty());
  // Then after auth: dropped as not JSON, the connection stays.
  cloud_.WsSend(R"({"type":"pong","n":1e400})");
  ASSERT_TRUE(waitFor([&] { return !lines("non-JSON message, ignoring").empty(); }));
  EXPECT_EQ(cloud_.WsSessions(), 2);
  EXPECT_EQ(manager_->State(), State::Connected);
}

TEST_F(ConnectionTest, CancellingTheContextEndsRun) {
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  // Cancelling the context, with no call to Stop, is enough to make Run return, so the join below
  // completes.
  ctxPair_.second();
  runner_.join();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_FALSE(lines("error=\"context canceled\"").empty());
}

// A server that fails the WebSocket open in one way: its TCP backlog full
// (connecting stalls), silent after the upgrade request, or refusing it.
class BrokenServer {
 public:
  // CloseFrame: accepts the upgrade, answers auth, sends a close frame and
  // then never closes its end.
  enum class Mode { FullBacklog, Silent, Refuse, CloseFrame };

  // Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The listen
  // backlog is 0.
  explicit BrokenServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 0);
    if (mode == Mode::FullBacklog) {
      // Connections nobody accepts fill the queue; further SYNs are dropped.
      for (int i = 0; i < 4; ++i) {
        // A non-blocking connect returns at once, so these connections stay pending and fill the
        // queue that nothing accepts. In FullBacklog mode no serving thread is started.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(50ms);
      return;
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  }

  // Shutting down the listening socket makes a blocked accept4 fail on Linux, so serve returns and
  // the join completes. The filler sockets and the listener are closed after that.
  ~BrokenServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }

  [[nodiscard]] std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts connections whose header read has ended, complete or not. It is atomic because the test
  // thread reads it.
  [[nodiscard]] int Requests() const { return requests_.load(); }

 private:
  // Handles one connection at a time. The request is read until the blank line that ends the
  // headers, or until the peer closes or fails.
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts the socket down, which ends the thread.
      if (c < 0) {
        return;
      }
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      // A 401 with an empty body makes the WebSocket handshake fail.
      if (mode_ == Mode::Refuse) {
        constexpr std::string_view kNo = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, kNo.data(), kNo.size(), MSG_NOSIGNAL);
      } else if (mode_ == Mode::CloseFrame) {
        closeFrameSession(c, request, stop);
      } else {
        // Silent: hold the connection until the client leaves or we stop.
        pollfd p{c, POLLIN, 0};
        // Waits in 20 ms steps until the socket is readable (data or hang-up) or a stop is
        // requested.
        while (!stop.stop_requested() && ::poll(&p, 1, 20) == 0) {
        }
      }
      ::close(c);
    }
  }

  // Errors are ignored; MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE.
  static void send(int c, std::string_view bytes) {
    (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Builds the handshake answer as RFC 6455 defines it: the client's key plus the fixed GUID,
  // hashed with SHA-1 and then base64-encoded. A request with no key gets no answer before the
  // connection is closed.
  static void closeFrameSession(int c, const std::string& request, const std::stop_token& stop) {
    const std::string_view header = "Sec-WebSocket-Key: ";
    const auto at = request.find(header);
    if (at == std::string::npos) {
      return;
    }
    const auto end = request.find("\r\n", at);
    const std::string key = request.substr(at + header.size(), end - at - header.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // A 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a terminating NUL, so 64
    // bytes is enough to print the result as a C string.
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    send(c, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                reinterpret_cast<const char*>(accept) + "\r\n\r\n");
    char buf[1024];
    // One recv is taken as the auth message; its content is not checked.
    if (::recv(c, buf, sizeof buf, 0) <= 0) {  // the auth message
      return;
    }
    const std::string_view ok = R"({"type":"auth_ok"})";
    // An unmasked final text frame: 0x81, then a single length byte, since the 18-byte reply is
    // under 126.
    send(c, std::string{'\x81', static_cast<char>(ok.size())} + std::string(ok));
    std::this_thread::sleep_for(50ms);
    // A close frame with a 5-byte payload: status 0x03E8 (1000) in big-endian order plus "bye",
    // which the test expects to read as "close 1000 bye".
    send(c, std::string{'\x88', 5, 0x03, static_cast<char>(0xE8), 'b', 'y', 'e'});
    // The client's close frame comes back; our end stays open.
    pollfd p{c, POLLIN, 0};
    while (!stop.stop_requested()) {
      // The client's close frame is read and discarded. Only a recv that reports close or error,
      // or a stop request, ends this function, so the server's end stays open.
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) {
        return;
      }
    }
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Used only in FullBacklog mode, and closed in the destructor.
  std::vector<int> fillers_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// Counts directory entries. On /proc/self/task that is the process's threads; on /proc/self/fd it
// is its open files, including the one the iterator itself holds while counting.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

// Each way the open can fail ends in its error, the back-off and a new
// attempt; cancellation ends each step at once, Stop by the step's end at
// the latest, with no new attempt; nothing is left behind.
TEST_F(ConnectionTest, FailureSweepOfTheOpen) {
  auto o = fast();
  // Short limits let each failing stage end by timeout quickly in the back-off runs.
  o.handshakeTimeout = 300ms;
  o.authTimeout = 300ms;
  const struct {
    const char* what;
    std::optional<BrokenServer::Mode> mode;
    testing::WebSocketBehavior behavior;
    const char* error;  // in the "connection loop error" line
  } cases[] = {
      {"backlog full", BrokenServer::Mode::FullBacklog, {}, "connect: i/o timeout"},
      {"upgrade unanswered", BrokenServer::Mode::Silent, {}, "websocket handshake: i/o timeout"},
      {"upgrade refused", BrokenServer::Mode::Refuse, {}, "websocket handshake: "},
      {"closed after upgrade", std::nullopt, {.closeAfterUpgrade = true}, "error=\"read: "},
      {"auth unanswered",
       std::nullopt,
       {.onAuth = [](const std::string&) { return std::optional<std::string>(); }},
       "read: i/o timeout"},
  };
  // Counted before the sweep's own cloud exists, so the final check covers that cloud's threads
  // and sockets too.
  const std::size_t threadsBefore = entries("/proc/self/task");
  const std::size_t fdsBefore = entries("/proc/self/fd");
  // A cloud of this test's own, gone before the count at the end.
  auto cloud = std::make_unique<testing::TestCloud>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each of the five cases runs three times, once for each way of ending it: fifteen runs in
    // all.
    for (const char* ending : {"back-off", "stop", "cancel"}) {
      SCOPED_TRACE(ending);
      // Clearing the log makes each run's line counts its own.
      log_.capture->Clear();
      auto cancel = Context::WithCancel(Context::Background());
      // start copies ctx_, so it must be replaced before start for the cancel ending to reach this
      // run.
      ctx_ = cancel.first;
      // broken is destroyed at the end of each pass, after manager_ has been reset.
      std::optional<BrokenServer> broken;
      std::string base;
      if (c.mode) {
        broken.emplace(*c.mode);
        base = broken->BaseURL();
      } else {
        cloud->SetWebSocket(c.behavior);
        base = cloud->BaseURL();
      }
      auto opts = o;
      if (std::string_view(ending) == "cancel") {
        // With 30 s limits, only the cancel can finish the join within the one-second check below.
        opts.handshakeTimeout = opts.authTimeout = 30s;  // only the cancel can end it
      }
      start(opts, "tok-1", base);
      if (std::string_view(ending) == "back-off") {
        // Two reconnecting lines mean at least one failed attempt and a back-off have happened.
        ASSERT_TRUE(cloud->WaitUntil([&] { return lines("msg=reconnecting").size() >= 2; }, kWait));
        const auto errors = lines("msg=\"connection loop error\"");
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        stop();
      } else {
        // Sleeping 100 ms puts the attempt inside the stage under test before it is ended.
        std::this_thread::sleep_for(100ms);  // into the stage
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t attempts = lines("msg=connecting").size();
        if (std::string_view(ending) == "stop") {
          manager_->Stop();
        } else {
          cancel.second();
        }
        runner_.join();
        // A Stop lets the step in progress end by its time limit (the
        // socket is closed once there is one); no new attempt follows.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_LE(lines("msg=connecting").size(), attempts + 1);
      }
      EXPECT_EQ(manager_->State(), State::Disconnected);
      // Destroys the Manager before the broken server and the next pass's context; TearDown then
      // finds manager_ null.
      manager_.reset();
    }
  }
  // Every thread and socket of the attempts is gone.
  cloud.reset();
  // Threads and sockets may take a moment to go, so the counts are polled. The fixture's cloud_
  // provides the waiting because the sweep's cloud is already gone.
  EXPECT_TRUE(cloud_.WaitUntil(
      [&] {
        return entries("/proc/self/task") <= threadsBefore && entries("/proc/self/fd") <= fdsBefore;
      },
      kWait))
      << entries("/proc/self/task") << " threads, " << entries("/proc/self/fd") << " files; before "
      << threadsBefore << " and " << fdsBefore;
}

// A close frame from the cloud ends the connection even when the cloud then
// keeps its end open: the close waits for it only as long as an opening may.
TEST_F(ConnectionTest, ACloseFrameEndsTheConnectionThoughTheCloudHoldsItOpen) {
  // The server accepts the upgrade, answers auth, and then sends a close frame while keeping its
  // end open.
  BrokenServer server(BrokenServer::Mode::CloseFrame);
  auto o = fast();
  // This limit also bounds how long the close waits for the server's end, per the comment above.
  o.handshakeTimeout = 300ms;
  start(o, "tok-1", server.BaseURL());
  ASSERT_TRUE(waitFor([&] { return !lines("msg=\"WebSocket recv error\"").empty(); }))
      << ::testing::PrintToString(lines(""));
  const auto line = lines("msg=\"WebSocket recv error\"")[0];
  // The logged error carries the code and reason from the server's close frame.
  EXPECT_TRUE(line.ends_with("error=\"websocket: close 1000 bye\"\n")) << line;
}

// Connections share the manager's one event loop: a connection adds no
// thread, and reconnecting leaves the count where it was.
TEST_F(ConnectionTest, ConnectionsAddNoThreads) {
  const std::size_t before = entries("/proc/self/task");
  // Run's own thread, the event loop and Asio's name resolver (the cloud's
  // thread for the upgrade request ends on its own).
  const auto threeMore = [&] { return entries("/proc/self/task") <= before + 3; };
  start(fast());
  ASSERT_TRUE(waitFor([&] { return manager_->State() == State::Connected; }));
  EXPECT_TRUE(waitFor(threeMore)) << entries("/proc/self/task") << " threads, " << before
                                  << " before";
  // Each drop forces a reconnect; waiting for session i and Connected makes sure it has finished
  // before the next drop.
  for (int i = 2; i <= 3; ++i) {
    cloud_.WsDrop();
    ASSERT_TRUE(
        waitFor([&] { return cloud_.WsSessions() == i && manager_->State() == State::Connected; }));
  }
  EXPECT_TRUE(waitFor(threeMore)) << entries("/proc/self/task") << " threads, " << before
                                  << " before";
}

// wss:// checks the certificate against the trust roots (only the test CA
// here) and the host name, and sends the name; a refused certificate ends
// the attempt before anything is sent, in clear or otherwise.
TEST(SecureConnectionTest, CertificatesAreVerified) {
  const auto& pki = testing::SharedTestPKI();
  testing::TempDir dir;
  // The test CA goes into a temporary file, and SSL_CERT_FILE makes it the trust root used to
  // verify the cloud's certificate.
  testing::WriteFile(dir / "ca.pem", pki.caPEM);
  testing::EnvGuard env;
  env.Set("SSL_CERT_FILE", (dir / "ca.pem").string());
  const struct {
    const char* what;
    const testing::Identity& identity;
    const char* error;  // empty when it must work
    bool byAddress = false;
  } cases[] = {
      {"trusted", pki.localhost, ""},
      // An address is no server name: nothing is sent for SNI.
      {"trusted, by address", pki.localhost, "", true},
      {"wrong host name", pki.otherHost,
       "tls handshake: certificate verify failed (SSL routines): certificate is not valid for "
       "localhost"},
      {"unknown issuer", pki.unknownIssuer,
       "tls handshake: certificate verify failed (SSL routines): unable to get local issuer "
       "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own cloud serving the case's certificate.
    testing::TestCloud cloud(c.identity);
    testing::CapturedLogger log;
    Manager::Options o;
    // With an hour of back-off, the first attempt is the only one within the test.
    o.backoffBase = 1h;  // one attempt
    std::string base = cloud.BaseURL();
    if (c.byAddress) {
      base = "https://127.0.0.1:" + std::to_string(cloud.Port());
    }
    Manager manager(
        base, [](const Context&) { return base::Result<std::string>("tok-1"); },
        [](const Context&, const json&) {}, nullptr, nullptr, "2.1.41", log.logger, o);
    std::jthread run([&] { manager.Run(Context::Background()); });
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(cloud.WaitUntil([&] { return manager.State() == State::Connected; }, kWait));
      EXPECT_EQ(cloud.WsFrames(), std::vector<std::string>{R"({"token":"tok-1","type":"auth"})"});
      // The cloud records the server name it received: "localhost" for a host name and an empty
      // name for an address.
      EXPECT_EQ(cloud.ServerNames(), std::vector<std::string>{c.byAddress ? "" : "localhost"});
    } else {
      ASSERT_TRUE(cloud.WaitUntil(
          [&] { return !log.capture->Matching("msg=\"WebSocket dial failed\"").empty(); }, kWait));
      const auto line = log.capture->Matching("msg=\"WebSocket dial failed\"")[0];
      EXPECT_NE(line.find(std::string("error=\"") + c.error + "\""), std::string::npos) << line;
      // A refused certificate ends the attempt before any upgrade request.
      EXPECT_EQ(cloud.WsSessions(), 0);
      EXPECT_TRUE(cloud.Requests().empty());
    }
    // In every case, nothing reached the cloud outside TLS.
    EXPECT_EQ(cloud.PlaintextConnections(), 0);
    // run is declared after manager, so it is joined before manager is destroyed.
    manager.Stop();
  }
}

// A read deadline that falls due just as the message arrives: whichever
// wins, a read that succeeded leaves a working connection behind.
TEST(WebSocketTest, ADeadlineThatLosesToTheMessageNeverClosesTheConnection) {
  testing::TestCloud cloud;
  const std::string url = "ws://127.0.0.1:" + std::to_string(cloud.Port()) + "/api/v1/gateway/ws";
  const auto bg = base::Context::Background();
  EventLoop loop;
  std::unique_ptr<WebSocket> ws;
  // Dials a new socket and completes auth, then does one pong round trip so the first message's
  // delay is out of the way before deadlines are tested.
  const auto redial = [&] {
    auto dialed = WebSocket::Dial(loop, bg, url, {}, 2s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
    ws = std::move(*dialed);
    ASSERT_TRUE(ws->WriteText(bg, R"({"type":"auth"})").has_value());
    ASSERT_TRUE(ws->Read(std::nullopt).has_value());
    // The first message of a session may wait for a delayed ACK; later ones
    // take tens of microseconds.
    ASSERT_TRUE(cloud.WsSend(R"({"type":"pong"})"));
    ASSERT_TRUE(ws->Read(std::nullopt).has_value());
  };
  redial();
  int won = 0;
  // Stops after 200 tries or 40 successful reads, whichever comes first.
  for (int i = 0; i < 200 && won < 40; ++i) {
    ASSERT_TRUE(cloud.WsSend(R"({"type":"pong"})"));
    std::this_thread::sleep_for(2ms);  // there before the deadline, or nearly
    // Deadlines from now to 190 µs ahead: some before the read completes,
    // some right around it, some after.
    const auto r = ws->Read(base::SteadyClock::now() + std::chrono::microseconds(10 * (i % 20)));
    // A read that loses to its deadline must report a timeout. The socket is then replaced,
    // because only the winning reads are checked.
    if (!r) {
      EXPECT_EQ(r.error().Message(), "read: i/o timeout") << i;
      redial();
      continue;
    }
    ++won;
    ASSERT_TRUE(cloud.WsSend(R"({"type":"pong"})"));
    // A 2 s deadline leaves room, so a failure here means the earlier deadline broke a connection
    // whose read had succeeded.
    const auto next = ws->Read(base::SteadyClock::now() + 2s);
    ASSERT_TRUE(next.has_value()) << "after a read that succeeded: " << next.error().Message();
  }
  EXPECT_GT(won, 0);
}

}  // namespace
}  // namespace haldrix::connection
