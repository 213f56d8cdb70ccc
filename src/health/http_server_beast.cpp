// All Beast code of the local servers lives here, behind http_server.h.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "health/http_server.h"

namespace haldrix::health {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

namespace {

class Session;

}  // namespace

// State shared by the server, its sessions and the io thread. Sessions hold a reference to it, so
// it must outlive every queued handler; Stop, which the destructor also runs, joins the io thread
// and the workers first.
struct HttpServer::Impl {
  Impl(std::int64_t p, HttpHandler h, const Options& o)
      : port(p), handler(std::move(h)), options(o), acceptor(io), workers(o.workers) {}

  void accept();
  void closeIdle();
  void closeAll();
  void add(const std::shared_ptr<Session>& s);
  void remove(Session* s);

  const std::int64_t port;
  HttpHandler handler;
  Options options;
  asio::io_context io;
  Tcp::acceptor acceptor;
  asio::thread_pool workers;
  // Runs io.run() under a work guard, so it keeps running while idle until Stop calls io.stop().
  std::jthread ioThread;

  std::mutex mu;
  std::condition_variable cv;
  // Owns each live Session; handlers hold extra references, and a Session is freed once it is
  // removed here and its last handler is done.
  std::set<std::shared_ptr<Session>> sessions;  // guarded by mu
  // Set by Start once the acceptor listens and cleared by the first Stop, so a second Stop returns
  // at once.
  bool started = false;                         // guarded by mu
  // Read by accept and write on the io thread and set by the handler that Stop posts there, so it
  // needs no lock.
  bool stopping = false;                        // io thread only
  std::uint16_t bound = 0;
};

namespace {

// One connection: read a request, hand it to a worker, write the answer,
// and again while the client keeps the connection alive. All socket work
// happens on the server's io thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void Start() { readNext(); }

  // Io thread only.
  [[nodiscard]] bool Busy() const { return busy_; }
  void Close() {
    beast::error_code ec;
    (void)stream_.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void readNext() {
    // A fresh parser for each request: a Beast parser holds one message, and the limits must be
    // set before reading.
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    // Browsers send every cookie they hold for 127.0.0.1 to each port.
    parser_->header_limit(64 * 1024);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The headers are already parsed when the body exceeds the limit; the reply goes out as
    // HTTP/1.1 (version 11) and the connection then closes, as the rest of the body is unread.
    if (ec == http::error::body_limit) {
      HttpResponse tooLarge{
          413, {{"Content-Type", "application/json"}}, "{\"error\":\"request body too large\"}\n"};
      write(std::move(tooLarge), /*keepAlive=*/false, 11, /*head=*/false);
      return;
    }
    // Any other error, including the peer closing or Stop closing the socket, drops the session
    // without a reply.
    if (ec) {
      finish();
      return;
    }
    auto& req = parser_->get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.host = std::string(req[http::field::host]);
    if (const auto it = req.find(http::field::origin); it != req.end()) {
      request.origin = std::string(it->value());
    }
    request.body = std::move(req.body());
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    const bool head = req.method() == http::verb::head;
    // Marks a request in flight so that closeIdle leaves this connection open until its answer is
    // written.
    busy_ = true;
    if (server_.options.quick && server_.options.quick(request)) {
      write(run(server_.handler, request), keepAlive, version, head);
      return;
    }
    // The handler runs on a worker, and the write is posted back to the stream's executor, the io
    // context, so all socket work stays on the io thread. The captured self keeps the session
    // alive across both hops.
    asio::post(server_.workers, [self = shared_from_this(), request = std::move(request), keepAlive,
                                 version, head]() mutable {
      HttpResponse response = run(self->server_.handler, request);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response), keepAlive, version, head]() mutable {
                   self->write(std::move(response), keepAlive, version, head);
                 });
    });
  }

  // A throwing handler becomes an empty 500 instead of an exception escaping into a worker or the
  // io thread.
  static HttpResponse run(const HttpHandler& handler, const HttpRequest& request) {
    try {
      return handler(request);
    } catch (...) {
      return {500, {}, ""};
    }
  }

  // prepare_payload sets Content-Length from the body, for HEAD as well, where the body is then
  // not sent.
  void write(HttpResponse response, bool keepAlive, unsigned version, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version);
    for (auto& [name, value] : response.headers) {
      res->insert(name, value);
    }
    res->body() = std::move(response.body);
    // While stopping, the answer carries Connection: close so the client sends no further request.
    res->keep_alive(keepAlive && !server_.stopping);
    res->prepare_payload();
    auto done = [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      // Ends the session after a write error, a non-keep-alive answer or a Stop that began
      // meanwhile; otherwise it reads the next request on the same connection.
      if (ec || !res->keep_alive() || self->server_.stopping) {
        self->Close();
        self->finish();
        return;
      }
      self->readNext();
    };
    if (head) {
      // The headers of the answer, Content-Length included, without its body.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      // The completion handler captures the serializer, keeping it alive while async_write_header
      // still uses it.
      http::async_write_header(
          stream_, *sr,
          [sr, done = std::move(done)](beast::error_code ec, std::size_t n) { done(ec, n); });
      return;
    }
    http::async_write(stream_, *res, std::move(done));
  }

  // Drops the server's owning reference; the session then lives only while a pending handler
  // captures it.
  void finish() { server_.remove(this); }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl& server_;
  bool busy_ = false;
};

}  // namespace

void HttpServer::Impl::add(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.insert(s);
}

void HttpServer::Impl::remove(Session* s) {
  std::lock_guard lock(mu);
  // Searches by raw pointer, as the set holds shared_ptrs.
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->get() == s) {
      sessions.erase(it);
      break;
    }
  }
  // Wakes Stop, which waits for the set to empty.
  cv.notify_all();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, Tcp::socket socket) {
    // Closing the acceptor in Stop aborts the pending accept, and no new accept is queued after
    // that.
    if (stopping || ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      // Out of descriptors, say: try again shortly rather than stop serving.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) {
        if (!stopping) {
          accept();
        }
      });
      return;
    }
    // Each socket gets a Session registered before its first read, then the next accept is queued.
    auto session = std::make_shared<Session>(std::move(socket), *this);
    add(session);
    session->Start();
    accept();
  });
}

// Io thread: idle connections go now, busy ones after their answer.
void HttpServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(mu);
    for (const auto& s : sessions) {
      if (!s->Busy()) {
        idle.push_back(s);
      }
    }
  }
  for (const auto& s : idle) {
    s->Close();
  }
}

void HttpServer::Impl::closeAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu);
    all.assign(sessions.begin(), sessions.end());
  }
  for (const auto& s : all) {
    s->Close();
  }
}

HttpServer::HttpServer(std::int64_t port, HttpHandler handler, const Options& options)
    : impl_(std::make_unique<Impl>(port, std::move(handler), options)) {}

HttpServer::~HttpServer() {
  // An already-cancelled context makes Stop skip waiting for running requests and close everything
  // at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  (void)Stop(ctx);
}

base::Status HttpServer::Start() {
  // The range is checked here and not in the constructor, so the error surfaces from Start.
  if (impl_->port < 0 || impl_->port > 65535) {
    return base::Fail(fmt::format("listen tcp 127.0.0.1:{}: invalid port", impl_->port));
  }
  const Tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<std::uint16_t>(impl_->port));
  const std::string addr = fmt::format("127.0.0.1:{}", impl_->port);
  // Each step runs only if the one before succeeded; on failure the acceptor is closed and the
  // first error is reported.
  beast::error_code ec;
  (void)impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    (void)impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    (void)impl_->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    (void)impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    beast::error_code ignored;
    (void)impl_->acceptor.close(ignored);
    return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  // With port 0 the system picks the port, read back here for Port().
  impl_->bound = impl_->acceptor.local_endpoint(ec).port();
  impl_->accept();
  {
    std::lock_guard lock(impl_->mu);
    impl_->started = true;
  }
  // The first accept is already queued, so io.run() starts serving it at once.
  impl_->ioThread = std::jthread([this] {
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
  return {};
}

base::Status HttpServer::Stop(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started) {
      return {};
    }
    impl_->started = false;
  }
  // Acceptor and socket work belong to the io thread, so the shutdown is posted there instead of
  // being done on the caller's thread.
  asio::post(impl_->io, [this] {
    impl_->stopping = true;
    beast::error_code ec;
    (void)impl_->acceptor.close(ec);
    impl_->closeIdle();
  });
  // The wake-up below ends the wait when ctx ends, not only when the last session is removed;
  // taking mu before notifying keeps the wake from slipping in between the predicate check and the
  // wait.
  base::Status result;
  {
    // Running requests finish and their connections close after the answer.
    auto wake = ctx.OnDone([this](const base::Error&) {
      std::lock_guard lock(impl_->mu);
      impl_->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->sessions.empty() || ctx.Done(); });
    // Sessions still present mean the context ended first, so the context's error is returned.
    if (!impl_->sessions.empty()) {
      result = base::Fail(*ctx.Err());
    }
  }
  // Closing the remaining sockets makes their pending reads and writes fail, which finishes those
  // sessions.
  asio::post(impl_->io, [this] { impl_->closeAll(); });
  // Waits for handlers still running on the workers before the io context stops.
  impl_->workers.join();
  impl_->io.stop();
  if (impl_->ioThread.joinable()) {
    impl_->ioThread.join();
  }
  return result;
}

std::uint16_t HttpServer::Port() const {
  return impl_->bound;
}

}  // namespace haldrix::health
