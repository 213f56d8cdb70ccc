#include "connection/connection.h"

#include <cmath>
#include <thread>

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

// The reader task of one connection: reads one message at a time into a
// one-place mailbox (guarded by the manager's wait mutex), at most one more
// waiting behind it. Destroying it closes the connection and joins the
// task, so the reader never outlives its connection.
//
// Pings from the cloud are answered only while a read is outstanding, and
// any read takes the next data message too; so while a long command runs
// with two messages waiting, pings wait as well rather than the read-ahead
// growing past one message.
class Manager::Listener {
 public:
  using ReadResult = base::Result<WebSocket::Message>;

  Listener(WebSocket& conn, std::mutex& mu, std::condition_variable& cv)
      : conn_(conn), mu_(mu), cv_(cv) {
    thread_ = std::jthread([this] { loop(); });
  }

  ~Listener() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    conn_.Close();
    thread_.join();
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // With the wait mutex held.
  [[nodiscard]] bool Ready() const { return slot_.has_value(); }
  [[nodiscard]] ReadResult Take() {
    ReadResult r = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();  // room for the reader's next message
    return r;
  }

 private:
  void loop() {
    for (;;) {
      ReadResult r = conn_.Read(std::nullopt);
      const bool failed = !r.has_value();
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !slot_.has_value() || closing_; });
        if (closing_) {
          return;
        }
        slot_.emplace(std::move(r));
      }
      cv_.notify_all();
      if (failed) {
        return;
      }
    }
  }

  WebSocket& conn_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::optional<ReadResult> slot_;
  bool closing_ = false;
  std::jthread thread_;
};

Manager::Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
                 StateCallback onState, ConfigCallback onConfig, std::string version,
                 logging::Logger logger)
    : Manager(apiURL, std::move(getToken), std::move(onCommand), std::move(onState),
              std::move(onConfig), std::move(version), std::move(logger), Options{}) {}

Manager::Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
                 StateCallback onState, ConfigCallback onConfig, std::string version,
                 logging::Logger logger, Options options)
    : wsURL_(wsURL(apiURL)),
      getToken_(std::move(getToken)),
      onCommand_(std::move(onCommand)),
      onState_(std::move(onState)),
      onConfig_(std::move(onConfig)),
      logger_(std::move(logger)),
      version_(std::move(version)),
      options_(options) {}

Manager::~Manager() = default;

State Manager::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Manager::SetOnState(StateCallback callback) {
  std::unique_lock lock(mu_);
  onState_ = std::move(callback);
}

void Manager::setState(connection::State state) {
  connection::State old{};
  StateCallback callback;
  {
    std::unique_lock lock(mu_);
    old = state_;
    state_ = state;
    callback = onState_;
  }
  if (old == state) {
    return;
  }
  logger_.Info("connection state changed", {{"from", StateName(old)}, {"to", StateName(state)}});
  if (callback) {
    try {
      callback(state);
    } catch (...) {  // a failing observer must not take the connection down
    }
  }
}

void Manager::Stop() {
  {
    std::lock_guard lock(waitMu_);
    if (done_) {
      return;
    }
    done_ = true;
  }
  waitCV_.notify_all();
  std::unique_lock lock(mu_);
  if (conn_ != nullptr) {
    conn_->Close();
  }
}

bool Manager::stopped() const {
  std::lock_guard lock(waitMu_);
  return done_;
}

bool Manager::waitStopOrDone(const base::Context& ctx, base::SteadyTime until) {
  std::unique_lock lock(waitMu_);
  return waitCV_.wait_until(lock, until, [&] { return done_ || ctx.Done(); });
}

void Manager::Run(const base::Context& ctx) {
  base::Registration wake = ctx.OnDone([this](const base::Error&) {
    std::lock_guard lock(waitMu_);
    waitCV_.notify_all();
  });
  std::chrono::nanoseconds base = options_.backoffBase;
  for (;;) {
    if (stopped() || ctx.Done()) {
      setState(connection::State::Disconnected);
      return;
    }
    Attempt attempt;
    try {
      attempt = connectAndListen(ctx);
    } catch (const std::exception& e) {
      // The last line of defence: nothing one message does ends the gateway.
      attempt = {false, base::Error(fmt::format("unexpected failure: {}", e.what()))};
    }
    if (attempt.error) {
      logger_.Error("connection loop error", {{"error", *attempt.error}});
    }
    if (stopped() || ctx.Done()) {
      setState(connection::State::Disconnected);
      return;
    }
    if (attempt.connected) {
      base = options_.backoffBase;
    }
    const auto wait = base - base / 4 + base::RandomBelow(base / 2);
    logger_.Info("reconnecting", {{"delay", wait}});
    setState(connection::State::Disconnected);
    if (waitStopOrDone(ctx, base::SteadyClock::now() + wait)) {
      setState(connection::State::Disconnected);
      return;
    }
    base = std::min(2 * base, options_.backoffCap);
  }
}

Manager::Attempt Manager::connectAndListen(const base::Context& ctx) {
  setState(connection::State::Connecting);
  auto token = getToken_(ctx);
  if (!token || token->empty()) {
    logger_.Error("no access token — cannot connect");
    return {false, token ? std::nullopt : std::optional<base::Error>(token.error())};
  }
  logger_.Info("connecting", {{"url", wsURL_}});
  auto dialed =
      WebSocket::Dial(ctx, wsURL_, {{"User-Agent", base::kUserAgent}}, options_.handshakeTimeout);
  if (!dialed) {
    logger_.Error("WebSocket dial failed", {{"error", dialed.error()}});
    return {false, dialed.error()};
  }
  std::unique_ptr<WebSocket> conn = std::move(*dialed);
  {
    std::unique_lock lock(mu_);
    conn_ = conn.get();
  }
  // However the attempt ends: close, then forget the connection if it is still ours.
  struct Release {
    Manager& m;
    WebSocket& conn;
    ~Release() {
      conn.Close();
      std::unique_lock lock(m.mu_);
      if (m.conn_ == &conn) {
        m.conn_ = nullptr;
      }
    }
  } release{*this, *conn};

  setState(connection::State::Authenticating);
  const std::string auth = base::WriteJSON({{"token", *token}, {"type", "auth"}});
  if (auto st = conn->WriteText(ctx, auth); !st) {
    logger_.Error("auth send failed", {{"error", st.error()}});
    return {false, st.error()};
  }
  // The reply is waited for until the time limit, Stop or the end of ctx.
  base::Registration abortAuth = ctx.OnDone([&conn](const base::Error&) { conn->Close(); });
  auto reply = conn->Read(base::SteadyClock::now() + options_.authTimeout);
  abortAuth.Reset();
  // The token never reaches the log, whatever a close reason echoes.
  const std::string_view secrets[] = {*token};
  if (!reply) {
    const base::Error err = base::RedactError(reply.error(), secrets);
    logger_.Error("auth response read failed", {{"error", err}});
    return {false, err};
  }
  std::string parseError;
  const auto parsed = parseObject(reply->data, &parseError);
  if (!parsed) {
    const base::Error err(parseError);
    logger_.Error("auth response parse failed", {{"error", err}});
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
    logger_.Error("auth rejected", {{"response", text}});
    return {false, base::Error("auth rejected: " + text)};
  }
  logger_.Info("WebSocket authenticated");
  setState(connection::State::Connected);
  auto st = listenLoop(ctx, *conn, *token);
  if (!st) {
    st = base::Fail(base::RedactError(st.error(), secrets));
  }
  return {true, st ? std::nullopt : std::optional<base::Error>(st.error())};
}

base::Status Manager::listenLoop(const base::Context& ctx, WebSocket& conn,
                                 std::string_view token) {
  Listener reader(conn, waitMu_, waitCV_);
  int missed = 0;
  const auto period = options_.heartbeatPeriod;
  auto nextTick = base::SteadyClock::now() + period;
  std::unique_lock lock(waitMu_);
  for (;;) {
    waitCV_.wait_until(lock, nextTick, [&] {
      return done_ || ctx.Done() || reader.Ready() || base::SteadyClock::now() >= nextTick;
    });
    if (done_) {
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
        logger_.Warn("WebSocket recv error", {{"error", err}});
        return base::Fail(err);
      }
      if (const auto message = parseObject(result->data)) {
        route(ctx, *message, missed);
      } else {
        logger_.Warn("non-JSON message, ignoring");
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
    const std::string ping = base::WriteJSON({{"type", "ping"}, {"version", version_}});
    if (auto st = conn.WriteText(ctx, ping); !st) {
      logger_.Warn("heartbeat send failed", {{"error", st.error()}});
      return st;
    }
    if (++missed >= options_.missedPongLimit) {
      logger_.Warn("too many missed pongs, forcing reconnect", {{"missed", missed}});
      return base::Fail(fmt::format("missed {} pongs", missed));
    }
    lock.lock();
  }
}

void Manager::route(const base::Context& ctx, const nlohmann::json& message, int& missed) {
  std::string type;
  if (const auto it = message.find("type"); it != message.end() && it->is_string()) {
    type = it->get<std::string>();
  }
  if (type == "pong" || type == "heartbeat_ack") {
    missed = 0;
  } else if (type == "command") {
    try {
      onCommand_(ctx, message);
    } catch (const std::exception& e) {
      logger_.Error("command handler panic", {{"panic", e.what()}});
    } catch (...) {
      logger_.Error("command handler panic", {{"panic", "unknown exception"}});
    }
  } else if (type == "config_update") {
    if (!onConfig_) {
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
      onConfig_(settings, printers, version);
    } catch (...) {  // the settings side reports its own failures
    }
  } else {
    logger_.Debug("unhandled message type", {{"type", type}});
  }
}

}  // namespace haldrix::connection
