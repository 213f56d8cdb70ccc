// The only translation unit that compiles Beast's client WebSocket code.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "connection/websocket.h"

namespace haldrix::connection {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};

base::Result<Target> parseURL(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return base::Fail(fmt::format("malformed ws or wss URL {}: {}", url, parsed.error().message()));
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Target t;
  if (scheme != "ws" && scheme != "wss") {
    return base::Fail(fmt::format("malformed ws or wss URL {}: scheme is not ws or wss", url));
  }
  t.tls = scheme == "wss";
  t.host = std::string(parsed->encoded_host_address());  // IPv6 without brackets
  if (t.host.empty()) {
    return base::Fail(fmt::format("malformed ws or wss URL {}: no host", url));
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_target());
  if (t.path.empty() || t.path.front() != '/') {
    t.path.insert(0, "/");
  }
  return t;
}

// Completion of one operation on the io thread, awaited by the caller.
template <typename T>
using Done = std::shared_ptr<std::promise<T>>;

template <bool kTLS>
class Session final : public WebSocket {
 public:
  using Stream = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

  Session()
      : sslCtx_(ssl::context::tls_client),
        work_(asio::make_work_guard(ioc_)),
        ws_(makeStream()),
        resolver_(ioc_),
        timer_(ioc_) {
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  ~Session() override {
    Close();
    work_.reset();
    thread_.join();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status Open(const base::Context& ctx, const Target& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::chrono::nanoseconds limit) {
    auto op = std::make_shared<std::promise<error_code>>();
    auto result = op->get_future();
    auto step = std::make_shared<std::string>("dial");
    asio::post(ioc_, [this, op, target, headers, limit, step] {
      opDone_ = false;
      timer_.expires_after(limit);
      timer_.async_wait([this](error_code ec) {
        // A completion already queued when the open succeeded cannot be
        // recalled by cancel(): it must not close the good connection.
        if (!ec && !opDone_) {
          timedOut_ = true;
          closeNow();
        }
      });
      resolver_.async_resolve(
          target.host, target.port,
          [this, op, target, headers, step](error_code ec,
                                            const Tcp::resolver::results_type& results) {
            if (ec) {
              return finish(op, ec);
            }
            *step = "connect";
            beast::get_lowest_layer(ws_).async_connect(
                results, [this, op, target, headers, step](error_code ec, const Tcp::endpoint&) {
                  if (ec) {
                    return finish(op, ec);
                  }
                  tlsHandshake(op, target, headers, step);
                });
          });
    });
    base::Registration abort = ctx.OnDone([this](const base::Error&) { Close(); });
    const error_code ec = result.get();
    abort.Reset();
    if (!ec) {
      return {};
    }
    if (ctx.Done()) {
      return base::Fail(*step, *ctx.Err());
    }
    if (timedOut_) {
      return base::Fail(fmt::format("{}: i/o timeout", *step));
    }
    return base::Fail(fmt::format("{}: {}", *step, ec.message()));
  }

  base::Status WriteText(const base::Context& ctx, std::string_view text) override {
    auto op = std::make_shared<std::promise<error_code>>();
    auto result = op->get_future();
    auto data = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, op, data] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*data),
                      [op, data](error_code ec, std::size_t) { op->set_value(ec); });
    });
    base::Registration abort = ctx.OnDone([this](const base::Error&) { Close(); });
    const error_code ec = result.get();
    if (ec) {
      return base::Fail(
          fmt::format("write: {}", closed_ ? "use of closed network connection" : ec.message()));
    }
    return {};
  }

  base::Result<Message> Read(std::optional<base::SteadyTime> deadline) override {
    auto op = std::make_shared<std::promise<std::pair<error_code, Message>>>();
    auto result = op->get_future();
    asio::post(ioc_, [this, op, deadline] {
      readTimedOut_ = false;
      const auto generation = ++readGeneration_;
      if (deadline) {
        timer_.expires_at(*deadline);
        timer_.async_wait([this, generation](error_code ec) {
          // Only for the read it was set for, and only while it is running.
          if (!ec && generation == readGeneration_ && !readDone_) {
            readTimedOut_ = true;
            closeNow();
          }
        });
      }
      readDone_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this, op, deadline](error_code ec, std::size_t) {
        readDone_ = true;
        // The deadline ran first and closed the socket: whatever this read
        // got, the connection is gone.
        if (!ec && readTimedOut_) {
          ec = asio::error::timed_out;
        }
        if (deadline) {
          timer_.cancel();
        }
        Message m;
        m.text = ws_.got_text();
        m.data = beast::buffers_to_string(buffer_.data());
        op->set_value({ec, std::move(m)});
      });
    });
    auto [ec, message] = result.get();
    if (ec) {
      if (readTimedOut_) {
        return base::Fail("read: i/o timeout");
      }
      if (ec == websocket::error::closed) {
        return base::Fail(fmt::format("websocket: close {} {}", static_cast<int>(ws_.reason().code),
                                      std::string(ws_.reason().reason.c_str())));
      }
      return base::Fail(
          fmt::format("read: {}", closed_ ? "use of closed network connection" : ec.message()));
    }
    return message;
  }

  void Close() override {
    closed_ = true;
    asio::post(ioc_, [self = this] { self->closeNow(); });
  }

 private:
  Stream makeStream() {
    if constexpr (kTLS) {
      sslCtx_.set_default_verify_paths();
      sslCtx_.set_verify_mode(ssl::verify_peer);
      return Stream(ioc_, sslCtx_);
    } else {
      return Stream(ioc_);
    }
  }

  void tlsHandshake(const Done<error_code>& op, const Target& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::shared_ptr<std::string>& step) {
    if constexpr (kTLS) {
      *step = "tls handshake";
      auto& tls = ws_.next_layer();
      if (SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1) {
        return finish(
            op, error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      tls.async_handshake(ssl::stream_base::client,
                          [this, op, target, headers, step](error_code ec) {
                            if (ec) {
                              return finish(op, ec);
                            }
                            upgrade(op, target, headers, step);
                          });
    } else {
      upgrade(op, target, headers, step);
    }
  }

  void upgrade(const Done<error_code>& op, const Target& target,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::shared_ptr<std::string>& step) {
    *step = "websocket handshake";
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        req.set(name, value);
      }
    }));
    // Our own heartbeat watches the connection; Beast adds no timeouts.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // What the cloud sends is a few kilobytes; a larger message is refused
    // before it is buffered, so a broken peer cannot exhaust memory.
    ws_.read_message_max(kReadMessageMax);
    const bool defaultPort = target.port == (target.tls ? "443" : "80");
    std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (!defaultPort) {
      host += ":" + target.port;
    }
    ws_.async_handshake(host, target.path, [this, op](error_code ec) { finish(op, ec); });
  }

  void finish(const Done<error_code>& op, error_code ec) {
    opDone_ = true;
    timer_.cancel();
    if (!ec && timedOut_) {
      ec = asio::error::timed_out;
    }
    op->set_value(ec);
  }

  void closeNow() {
    timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    resolver_.cancel();
  }

  ssl::context sslCtx_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Stream ws_;
  Tcp::resolver resolver_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::atomic<bool> closed_{false};
  // Written on the io thread, read by the caller once its future is ready.
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> readTimedOut_{false};
  // io thread only: whether the running open or read has completed, and
  // which read a deadline timer belongs to.
  bool opDone_ = false;
  bool readDone_ = true;
  std::uint64_t readGeneration_ = 0;
  std::jthread thread_;
};

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(
    const base::Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::nanoseconds handshakeTimeout) {
  auto target = parseURL(url);
  if (!target) {
    return base::Fail(target.error());
  }
  if (auto err = ctx.Err()) {
    return base::Fail("dial", *err);
  }
  auto open = [&](auto session) -> base::Result<std::unique_ptr<WebSocket>> {
    if (auto st = session->Open(ctx, *target, headers, handshakeTimeout); !st) {
      return base::Fail(st.error());
    }
    return std::unique_ptr<WebSocket>(std::move(session));
  };
  try {
    if (target->tls) {
      return open(std::make_unique<Session<true>>());
    }
    return open(std::make_unique<Session<false>>());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("dial: {}", e.what()));
  }
}

}  // namespace haldrix::connection
