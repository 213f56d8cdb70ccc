// The only translation unit that compiles Beast's client WebSocket code.
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/trust_roots.h"
#include "base/unicase.h"
#include "connection/websocket.h"

namespace haldrix::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

struct EventLoop::Impl {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::jthread thread;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::jthread([&ioc = impl_->ioc] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): one connection's
                                         // failure is its own
      }
    }
  });
}

EventLoop::~EventLoop() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};

base::Result<Target> parseURL(const std::string& url) {
  if (!base::IsURLText(url)) {
    return base::Fail(fmt::format("malformed ws or wss URL {}: invalid character", url));
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return base::Fail(fmt::format("malformed ws or wss URL {}: {}", url, parsed.error().message()));
  }
  const std::string scheme = base::ToLower(parsed->scheme());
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

// The platform's certificate authorities, or the bundle that stands in for them.
base::Status useTrustRoots(ssl::context& tls) {
  auto roots = base::SystemTrustRoots();
  if (!roots) {
    return base::Fail("trust roots", roots.error());
  }
  error_code ec;
  if (!roots->pem.empty()) {
    (void)tls.add_certificate_authority(asio::buffer(roots->pem), ec);
  } else if (!roots->file.empty()) {
    (void)tls.load_verify_file(roots->file, ec);
  } else {
    (void)tls.set_default_verify_paths(ec);
  }
  if (ec) {
    return base::Fail(fmt::format("trust roots: {}", ec.message()));
  }
  return {};
}

std::string describe(error_code ec) {
  return ec == beast::error::timeout ? "i/o timeout" : ec.message();
}

// Hands the WebSocket's owner a handle; the session itself lives on as long
// as an operation of it is pending, so no completion outlives its state.
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<WebSocket> session) : session_(std::move(session)) {}
  ~Handle() override { session_->Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  base::Status WriteText(const base::Context& ctx, std::string_view text) override {
    return session_->WriteText(ctx, text);
  }
  base::Result<Message> Read(std::optional<base::SteadyTime> deadline) override {
    return session_->Read(deadline);
  }
  void StartReading(Sink sink) override { session_->StartReading(std::move(sink)); }
  void ResumeReading() override { session_->ResumeReading(); }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<WebSocket> session_;
};

// Every member is used on the strand only, except closed_.
template <bool kTLS>
class Session final : public WebSocket, public std::enable_shared_from_this<Session<kTLS>> {
 public:
  using Stream = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

  // `tls` only for wss; the session keeps it, as its TLS state refers to it.
  Session(asio::io_context& ioc, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)),
        strand_(asio::make_strand(ioc)),
        ws_(makeStream()),
        resolver_(strand_),
        timer_(strand_) {}

  base::Status Open(const base::Context& ctx, const Target& target, const Headers& headers,
                    std::chrono::nanoseconds limit) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::post(strand_, [self = this->shared_from_this(), done, target, headers, limit,
                         deadline = base::SteadyClock::now() + limit] {
      self->closeLimit_ = limit;
      self->resolve(done, target, headers, deadline);
    });
    base::Registration abort = ctx.OnDone([this](const base::Error&) { Close(); });
    const error_code ec = result.get();
    abort.Reset();
    // step_ was last written before the promise was set.
    if (!ec) {
      return {};
    }
    if (ctx.Done()) {
      return base::Fail(step_, *ctx.Err());
    }
    if (!verifyError_.empty()) {
      return base::Fail(fmt::format("{}: {}: {}", step_, describe(ec), verifyError_));
    }
    return base::Fail(fmt::format("{}: {}", step_, describe(ec)));
  }

  base::Status WriteText(const base::Context& ctx, std::string_view text) override {
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::post(strand_, [self = this->shared_from_this(), done,
                         data = std::string(text)]() mutable {
      auto owned = std::make_shared<std::string>(std::move(data));
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*owned), [self, done, owned](error_code ec, std::size_t) {
        done->set_value(ec);
      });
    });
    base::Registration abort = ctx.OnDone([this](const base::Error&) { Close(); });
    if (const error_code ec = result.get()) {
      return base::Fail(
          fmt::format("write: {}", closed_ ? "use of closed network connection" : describe(ec)));
    }
    return {};
  }

  base::Result<Message> Read(std::optional<base::SteadyTime> deadline) override {
    auto done = std::make_shared<std::promise<base::Result<Message>>>();
    auto result = done->get_future();
    asio::post(strand_, [self = this->shared_from_this(), done, deadline] {
      // Beast's stream timer: a completion that wins the race against it
      // is reported as it happened, and the timer then does nothing.
      if (deadline) {
        beast::get_lowest_layer(self->ws_).expires_at(*deadline);
      }
      self->readOne([self, done, timed = deadline.has_value()](base::Result<Message> r) {
        if (timed) {
          beast::get_lowest_layer(self->ws_).expires_never();
        }
        done->set_value(std::move(r));
      });
    });
    return result.get();
  }

  void StartReading(Sink sink) override {
    asio::post(strand_, [self = this->shared_from_this(), sink = std::move(sink)]() mutable {
      self->sink_ = std::move(sink);
      self->readNext();
    });
  }

  void ResumeReading() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->readNext(); });
  }

  void Close() override {
    closed_ = true;
    asio::post(strand_, [self = this->shared_from_this()] {
      self->abandonResolve(asio::error::operation_aborted);
      self->timer_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  using Done = std::shared_ptr<std::promise<error_code>>;

  Stream makeStream() {
    if constexpr (kTLS) {
      return Stream(strand_, *tls_);
    } else {
      return Stream(strand_);
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  // A Close that came between two steps must not let the next one open a
  // new socket.
  bool finishIfClosed(const Done& done) {
    if (closed_) {
      done->set_value(asio::error::operation_aborted);
    }
    return closed_;
  }

  void resolve(const Done& done, const Target& target, const Headers& headers,
               base::SteadyTime deadline) {
    step_ = "dial";
    if (finishIfClosed(done)) {
      return;
    }
    // The resolver has no time limit of its own, and cancelling it does not
    // end a lookup in progress: the open ends without waiting for it.
    resolving_ = done;
    timer_.expires_at(deadline);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) {
        self->abandonResolve(beast::error::timeout);
      }
    });
    resolver_.async_resolve(target.host, target.port,
                            [self = this->shared_from_this(), target, headers, deadline](
                                error_code ec, const Tcp::resolver::results_type& results) {
                              if (!self->resolving_) {
                                return;  // the open already ended
                              }
                              const Done done = std::exchange(self->resolving_, nullptr);
                              self->timer_.cancel();
                              if (ec) {
                                return done->set_value(ec);
                              }
                              self->connect(done, results, target, headers, deadline);
                            });
  }

  void abandonResolve(error_code why) {
    if (resolving_) {
      resolver_.cancel();
      std::exchange(resolving_, nullptr)->set_value(why);
    }
  }

  void connect(const Done& done, const Tcp::resolver::results_type& results, const Target& target,
               const Headers& headers, base::SteadyTime deadline) {
    step_ = "connect";
    if (finishIfClosed(done)) {
      return;
    }
    // Bounds the connect and the TLS handshake.
    tcp().expires_at(deadline);
    tcp().async_connect(results, [self = this->shared_from_this(), done, target, headers, deadline](
                                     error_code ec, const Tcp::endpoint&) {
      if (ec) {
        return done->set_value(ec);
      }
      self->tlsHandshake(done, target, headers, deadline);
    });
  }

  void tlsHandshake(const Done& done, const Target& target, const Headers& headers,
                    base::SteadyTime deadline) {
    if constexpr (kTLS) {
      step_ = "tls handshake";
      if (finishIfClosed(done)) {
        return;
      }
      auto& tls = ws_.next_layer();
      // Server Name Indication carries names only, never address literals.
      error_code notAddress;
      asio::ip::make_address(target.host, notAddress);
      if (notAddress && SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1) {
        return done->set_value(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      tls.set_verify_mode(ssl::verify_peer);
      // Beside the check itself, keeps why it failed for the error text.
      tls.set_verify_callback(
          [this, host = target.host, matches = ssl::host_name_verification(target.host)](
              bool preverified, ssl::verify_context& vc) mutable {
            if (!preverified) {
              verifyError_ =
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(vc.native_handle()));
              return false;
            }
            if (!matches(preverified, vc)) {
              verifyError_ = fmt::format("certificate is not valid for {}", host);
              return false;
            }
            return true;
          });
      tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this(), done, target,
                                                     headers, deadline](error_code ec) {
        if (ec) {
          return done->set_value(ec);
        }
        self->upgrade(done, target, headers, deadline);
      });
    } else {
      upgrade(done, target, headers, deadline);
    }
  }

  void upgrade(const Done& done, const Target& target, const Headers& headers,
               base::SteadyTime deadline) {
    step_ = "websocket handshake";
    if (finishIfClosed(done)) {
      return;
    }
    // From here the WebSocket's own timer bounds the handshake; the stream
    // timer stays off so the two never meet.
    tcp().expires_never();
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - base::SteadyClock::now(), std::chrono::milliseconds(1));
    ws_.set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        req.set(name, value);
      }
    }));
    // What the cloud sends is a few kilobytes; a larger message is refused
    // before it is buffered, so a broken peer cannot exhaust memory.
    ws_.read_message_max(kReadMessageMax);
    const bool defaultPort = target.port == (target.tls ? "443" : "80");
    std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (!defaultPort) {
      host += ":" + target.port;
    }
    // Answering a close frame, Beast waits for the peer to end the
    // connection, with no limit of its own: the handshake limit bounds it,
    // so that reading always ends.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        timer_.expires_after(closeLimit_);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
          if (!ec) {
            self->tcp().close();
          }
        });
      }
    });
    ws_.async_handshake(host, target.path, [self = this->shared_from_this(), done](error_code ec) {
      // Our own heartbeat watches the connection once it is open.
      self->ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           websocket::stream_base::none(), false});
      done->set_value(ec);
    });
  }

  // One data message; `then` gets it, or the error, on the strand.
  template <typename Then>
  void readOne(Then then) {
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), then = std::move(then)](
                                error_code ec, std::size_t) mutable {
      if (ec) {
        return then(base::Fail(self->readError(ec)));
      }
      then(Message{.text = self->ws_.got_text(),
                   .data = beast::buffers_to_string(self->buffer_.data())});
    });
  }

  void readNext() {
    readOne([self = this->shared_from_this()](base::Result<Message> r) {
      const bool failed = !r;
      const bool more = self->sink_(std::move(r));
      if (failed) {
        self->sink_ = nullptr;
      } else if (more) {
        self->readNext();
      }
    });
  }

  std::string readError(error_code ec) {
    if (ec == beast::error::timeout) {
      return "read: i/o timeout";
    }
    // A close frame came, even if the peer then broke off the close.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      return fmt::format("websocket: close {} {}", static_cast<int>(ws_.reason().code),
                         std::string(ws_.reason().reason.c_str()));
    }
    return fmt::format("read: {}", closed_ ? "use of closed network connection" : ec.message());
  }

  std::shared_ptr<ssl::context> tls_;
  asio::strand<asio::io_context::executor_type> strand_;
  Stream ws_;
  Tcp::resolver resolver_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string step_;
  std::string verifyError_;
  std::chrono::nanoseconds closeLimit_{};
  Done resolving_;  // the open, while its name lookup runs
  Sink sink_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(
    EventLoop& loop, const base::Context& ctx, const std::string& url, const Headers& headers,
    std::chrono::nanoseconds handshakeTimeout) {
  auto target = parseURL(url);
  if (!target) {
    return base::Fail(target.error());
  }
  if (auto err = ctx.Err()) {
    return base::Fail("dial", *err);
  }
  auto open = [&](const auto& session) -> base::Result<std::unique_ptr<WebSocket>> {
    // Closed on every path: the handle's destructor does it.
    auto handle = std::make_unique<Handle>(session);
    if (auto st = session->Open(ctx, *target, headers, handshakeTimeout); !st) {
      return base::Fail(st.error());
    }
    return std::unique_ptr<WebSocket>(std::move(handle));
  };
  try {
    auto& ioc = loop.impl().ioc;
    if (target->tls) {
      auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      if (auto st = useTrustRoots(*tls); !st) {
        return base::Fail(st.error());
      }
      return open(std::make_shared<Session<true>>(ioc, std::move(tls)));
    }
    return open(std::make_shared<Session<false>>(ioc, nullptr));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("dial: {}", e.what()));
  }
}

}  // namespace haldrix::connection
