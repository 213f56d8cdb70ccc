#include "connection/connection.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "connection/websocket.h"

namespace haldrix::connection {

namespace {

// The message as an object, or nothing when it is not JSON or not an object.
// Invalid UTF-8 becomes U+FFFD first, as the cloud's own JSON readers do.
std::optional<nlohmann::json> parseObject(const std::string& data, std::string* error = nullptr) {
  // Numbers as the cloud's signer holds them: -0 keeps its sign.
  auto doc = base::ParseJSON(data, {.negativeZero = true});
  if (doc && doc->is_object()) {
    return std::move(*doc);
  }
  if (error != nullptr) {
    *error = doc ? fmt::format("cannot read a JSON {} as an object", doc->type_name())
                 : doc.error().Message();
  }
  return std::nullopt;
}

// The generic text form of a decoded value: map[key:value ...] with sorted
// keys, [a b] for arrays, <nil> for null, numbers in their shortest form.
void appendValueText(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        out.append(key).push_back(':');
        appendValueText(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        appendValueText(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      out.append(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out.append(base::FormatDouble(v.get<double>()));
      return;
    default:
      out.append("<nil>");
  }
}

std::string valueText(const nlohmann::json& v) {
  std::string out;
  appendValueText(out, v);
  return out;
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::Disconnected:
      return "disconnected";
    case State::Connecting:
      return "connecting";
    case State::Authenticating:
      return "authenticating";
    case State::Connected:
      return "connected";
  }
  return "disconnected";
}

std::string wsURL(std::string apiURL) {
  if (const auto p = apiURL.find("https://"); p != std::string::npos) {
    apiURL.replace(p, 8, "wss://");
  }
  if (const auto p = apiURL.find("http://"); p != std::string::npos) {
    apiURL.replace(p, 7, "ws://");
  }
  return std::string(base::TrimSlash(apiURL)) + "/api/v1/gateway/ws";
}

namespace {

// The reader task of one connection, as a read chain on the event loop: one
// message into a one-place mailbox (guarded by the manager's wait mutex),
// and at most one more read ahead behind it, after which reading pauses
// until the mailbox is emptied. Destroying it closes the connection and
// waits for the chain to let go, so no delivery outlives the listener.
//
// Pings from the cloud are answered only while a read is outstanding, and
// any read takes the next data message too; so while a long command runs
// with two messages waiting, pings wait as well rather than the read-ahead
// growing past one message.
class Listener {
 public:
  using ReadResult = base::Result<WebSocket::Message>;

  Listener(WebSocket& conn, std::mutex& mu, std::condition_variable& cv)
      : conn_(conn), mu_(mu), cv_(cv) {
    reading_ = true;
    conn_.StartReading([this](ReadResult r) { return deliver(std::move(r)); });
  }

  ~Listener() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    conn_.Close();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reading_; });
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // With the wait mutex held.
  [[nodiscard]] bool Ready() const { return !mailbox_.empty(); }
  [[nodiscard]] ReadResult Take() {
    ReadResult r = std::move(mailbox_.front());
    mailbox_.pop_front();
    if (!mailbox_.empty() && !ended_) {  // the read-ahead moves up: read on
      reading_ = true;
      conn_.ResumeReading();
    }
    return r;
  }

 private:
  // On the event loop's thread; true to read on. Notifies with the lock
  // held: once it is released, the destructor may already have returned.
  bool deliver(ReadResult r) {
    std::lock_guard lock(mu_);
    bool more = false;
    if (!closing_) {
      try {
        ended_ = !r.has_value();
        mailbox_.push_back(std::move(r));
        more = !ended_ && mailbox_.size() < 2;
      } catch (const std::bad_alloc&) {
        ended_ = true;  // the chain stops here; the heartbeat ends the connection
      }
    }
    reading_ = more;
    cv_.notify_all();
    return more;
  }

  WebSocket& conn_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::deque<ReadResult> mailbox_;  // the one-place queue, then the read-ahead
  bool reading_ = false;            // a read of the chain is outstanding
  bool ended_ = false;              // the chain delivered its error
  bool closing_ = false;
};

}  // namespace

struct Manager::Impl {
  struct Attempt {
    bool connected = false;
    std::optional<base::Error> error;
  };

  Impl(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
       StateCallback onState, ConfigCallback onConfig, std::string version, logging::Logger logger,
       Options options)
      : wsURL(connection::wsURL(apiURL)),
        getToken(std::move(getToken)),
        onCommand(std::move(onCommand)),
        onState(std::move(onState)),
        onConfig(std::move(onConfig)),
        logger(std::move(logger)),
        version(std::move(version)),
        options(options) {}

  void setState(connection::State state);
  [[nodiscard]] bool stopped() const;
  void run(const base::Context& ctx);
  [[nodiscard]] Attempt connectAndListen(EventLoop& loop, const base::Context& ctx);
  // `token` only to keep it out of what is logged.
  [[nodiscard]] base::Status listenLoop(const base::Context& ctx, WebSocket& conn,
                                        std::string_view token);
  void route(const base::Context& ctx, const nlohmann::json& message, int& missed);
  // Waits until `until`, Stop or the end of ctx; true when woken by either.
  bool waitStopOrDone(const base::Context& ctx, base::SteadyTime until);
  void stop();

  const std::string wsURL;
  TokenProvider getToken;
  CommandCallback onCommand;
  StateCallback onState;
  ConfigCallback onConfig;
  connection::State state = connection::State::Disconnected;
  mutable std::shared_mutex mu;  // state, conn, onState
  WebSocket* conn = nullptr;
  logging::Logger logger;
  std::string version;
  Options options;

  // The stop signal and the wake-up of Run's waits.
  mutable std::mutex waitMu;
  std::condition_variable waitCV;
  bool done = false;
};

Manager::Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
                 StateCallback onState, ConfigCallback onConfig, std::string version,
                 logging::Logger logger)
    : Manager(apiURL, std::move(getToken), std::move(onCommand), std::move(onState),
              std::move(onConfig), std::move(version), std::move(logger), Options{}) {}

Manager::Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
                 StateCallback onState, ConfigCallback onConfig, std::string version,
                 logging::Logger logger, Options options)
    : impl_(std::make_unique<Impl>(apiURL, std::move(getToken), std::move(onCommand),
                                   std::move(onState), std::move(onConfig), std::move(version),
                                   std::move(logger), options)) {}

Manager::~Manager() = default;

const std::string& Manager::URL() const {
  return impl_->wsURL;
}

State Manager::State() const {
  std::shared_lock lock(impl_->mu);
  return impl_->state;
}

void Manager::SetOnState(StateCallback callback) {
  std::unique_lock lock(impl_->mu);
  impl_->onState = std::move(callback);
}

void Manager::Run(const base::Context& ctx) {
  impl_->run(ctx);
}

void Manager::Stop() {
  impl_->stop();
}

void Manager::Impl::setState(connection::State next) {
  connection::State old{};
  StateCallback callback;
  {
    std::unique_lock lock(mu);
    old = state;
    state = next;
    callback = onState;
  }
  if (old == next) {
    return;
  }
  logger.Info("connection state changed", {{"from", StateName(old)}, {"to", StateName(next)}});
  if (callback) {
    try {
      callback(next);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing observer must not take
                     // the connection down
    }
  }
}

void Manager::Impl::stop() {
  {
    std::lock_guard lock(waitMu);
    if (done) {
      return;
    }
    done = true;
  }
  waitCV.notify_all();
  std::unique_lock lock(mu);
  if (conn != nullptr) {
    conn->Close();
  }
}

bool Manager::Impl::stopped() const {
  std::lock_guard lock(waitMu);
  return done;
}

bool Manager::Impl::waitStopOrDone(const base::Context& ctx, base::SteadyTime until) {
  std::unique_lock lock(waitMu);
  return waitCV.wait_until(lock, until, [&] { return done || ctx.Done(); });
}

void Manager::Impl::run(const base::Context& ctx) {
  base::Registration wake = ctx.OnDone([this](const base::Error&) {
    std::lock_guard lock(waitMu);
    waitCV.notify_all();
  });
  // One io thread for every connection of this run, made with the first.
  std::optional<EventLoop> loop;
  std::chrono::nanoseconds base = options.backoffBase;
  for (;;) {
    if (stopped() || ctx.Done()) {
      setState(connection::State::Disconnected);
      return;
    }
    Attempt attempt;
    try {
      if (!loop) {
        loop.emplace();
      }
      attempt = connectAndListen(*loop, ctx);
    } catch (const std::exception& e) {
      // The last line of defence: nothing one message does ends the gateway.
      attempt = {false, base::Error(fmt::format("unexpected failure: {}", e.what()))};
    }
    if (attempt.error) {
      logger.Error("connection loop error", {{"error", *attempt.error}});
    }
    if (stopped() || ctx.Done()) {
      setState(connection::State::Disconnected);
      return;
    }
    if (attempt.connected) {
      base = options.backoffBase;
    }
    const auto wait = base - base / 4 + base::RandomBelow(base / 2);
    logger.Info("reconnecting", {{"delay", wait}});
    setState(connection::State::Disconnected);
    if (waitStopOrDone(ctx, base::SteadyClock::now() + wait)) {
      setState(connection::State::Disconnected);
      return;
    }
    base = std::min(2 * base, options.backoffCap);
  }
}

Manager::Impl::Attempt Manager::Impl::connectAndListen(EventLoop& loop, const base::Context& ctx) {
  setState(connection::State::Connecting);
  auto token = getToken(ctx);
  if (!token || token->empty()) {
    logger.Error("no access token — cannot connect");
    return {false, token ? std::nullopt : std::optional<base::Error>(token.error())};
  }
  logger.Info("connecting", {{"url", wsURL}});
  auto dialed = WebSocket::Dial(loop, ctx, wsURL, {{"User-Agent", base::kUserAgent}},
                                options.handshakeTimeout);
  if (!dialed) {
    logger.Error("WebSocket dial failed", {{"error", dialed.error()}});
    return {false, dialed.error()};
  }
  std::unique_ptr<WebSocket> current = std::move(*dialed);
  {
    std::unique_lock lock(mu);
    conn = current.get();
  }
  // However the attempt ends: close, then forget the connection if it is still ours.
  struct Release {
    Impl& m;
    WebSocket& conn;
    ~Release() {
      conn.Close();
      std::unique_lock lock(m.mu);
      if (m.conn == &conn) {
        m.conn = nullptr;
      }
    }
  } release{*this, *current};

  setState(connection::State::Authenticating);
  const std::string auth = base::WriteJSON({{"token", *token}, {"type", "auth"}});
  if (auto st = current->WriteText(ctx, auth); !st) {
    logger.Error("auth send failed", {{"error", st.error()}});
    return {false, st.error()};
  }
  // The reply is waited for until the time limit, Stop or the end of ctx.
  base::Registration abortAuth = ctx.OnDone([&current](const base::Error&) { current->Close(); });
  auto reply = current->Read(base::SteadyClock::now() + options.authTimeout);
  abortAuth.Reset();
  // The token never reaches the log, whatever a close reason echoes.
  const std::string_view secrets[] = {*token};
  if (!reply) {
    const base::Error err = base::RedactError(reply.error(), secrets);
    logger.Error("auth response read failed", {{"error", err}});
    return {false, err};
  }
  std::string parseError;
  const auto parsed = parseObject(reply->data, &parseError);
  if (!parsed) {
    const base::Error err(parseError);
    logger.Error("auth response parse failed", {{"error", err}});
    return {false, err};
  }
  const auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "auth_ok") {
    // Only the members that explain the refusal, and only plain values: the
    // rest of a reply may echo the token.
    nlohmann::json shown = nlohmann::json::object();
    for (const char* key : {"code", "error", "reason", "type"}) {
      if (const auto it = parsed->find(key); it != parsed->end() && it->is_primitive()) {
        shown[key] = *it;
      }
    }
    const std::string text = base::Redact(valueText(shown), {*token}, base::kEchoedTextMax);
    logger.Error("auth rejected", {{"response", text}});
    return {false, base::Error("auth rejected: " + text)};
  }
  logger.Info("WebSocket authenticated");
  setState(connection::State::Connected);
  auto st = listenLoop(ctx, *current, *token);
  if (!st) {
    st = base::Fail(base::RedactError(st.error(), secrets));
  }
  return {true, st ? std::nullopt : std::optional<base::Error>(st.error())};
}

base::Status Manager::Impl::listenLoop(const base::Context& ctx, WebSocket& socket,
                                       std::string_view token) {
  Listener reader(socket, waitMu, waitCV);
  int missed = 0;
  const auto period = options.heartbeatPeriod;
  auto nextTick = base::SteadyClock::now() + period;
  std::unique_lock lock(waitMu);
  for (;;) {
    waitCV.wait_until(lock, nextTick, [&] {
      return done || ctx.Done() || reader.Ready() || base::SteadyClock::now() >= nextTick;
    });
    if (done) {
      return {};
    }
    if (auto err = ctx.Err()) {
      return base::Fail(*err);
    }
    if (reader.Ready()) {
      auto result = reader.Take();
      lock.unlock();
      if (!result) {
        const std::string_view secrets[] = {token};
        const base::Error err = base::RedactError(result.error(), secrets);
        logger.Warn("WebSocket recv error", {{"error", err}});
        return base::Fail(err);
      }
      if (const auto message = parseObject(result->data)) {
        route(ctx, *message, missed);
      } else {
        logger.Warn("non-JSON message, ignoring");
      }
      lock.lock();
      continue;
    }
    const auto now = base::SteadyClock::now();
    if (now < nextTick) {
      continue;
    }
    // One pending tick at most: ticks missed while busy are dropped.
    while (nextTick <= now) {
      nextTick += period;
    }
    lock.unlock();
    const std::string ping = base::WriteJSON({{"type", "ping"}, {"version", version}});
    if (auto st = socket.WriteText(ctx, ping); !st) {
      if (auto err = ctx.Err()) {  // the write failed because ctx ended it
        return base::Fail(*err);
      }
      logger.Warn("heartbeat send failed", {{"error", st.error()}});
      return st;
    }
    if (++missed >= options.missedPongLimit) {
      logger.Warn("too many missed pongs, forcing reconnect", {{"missed", missed}});
      return base::Fail(fmt::format("missed {} pongs", missed));
    }
    lock.lock();
  }
}

void Manager::Impl::route(const base::Context& ctx, const nlohmann::json& message, int& missed) {
  std::string type;
  if (const auto it = message.find("type"); it != message.end() && it->is_string()) {
    type = it->get<std::string>();
  }
  if (type == "pong" || type == "heartbeat_ack") {
    missed = 0;
  } else if (type == "command") {
    try {
      onCommand(ctx, message);
    } catch (const std::exception& e) {
      logger.Error("command handler panic", {{"panic", e.what()}});
    } catch (...) {
      logger.Error("command handler panic", {{"panic", "unknown exception"}});
    }
  } else if (type == "config_update") {
    if (!onConfig) {
      return;
    }
    std::optional<nlohmann::json> settings;
    std::optional<nlohmann::json> printers;
    std::int64_t version = 0;
    if (const auto it = message.find("settings"); it != message.end() && it->is_object()) {
      settings = *it;
    }
    if (const auto it = message.find("printers"); it != message.end() && it->is_array()) {
      printers = *it;
    }
    if (const auto it = message.find("settings_version"); it != message.end() && it->is_number()) {
      version = base::TruncateToInt64(it->get<double>());
    }
    try {
      onConfig(settings, printers, version);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the settings side reports its own
                     // failures
    }
  } else {
    logger.Debug("unhandled message type", {{"type", type}});
  }
}

}  // namespace haldrix::connection
