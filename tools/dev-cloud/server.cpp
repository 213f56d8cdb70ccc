#include "dev-cloud/server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <strings.h>
#include <sys/socket.h>

namespace haldrix::devcloud {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kWebSocketPath = "/api/v1/gateway/ws";

std::vector<std::string> RecordedRequest::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // The size check comes first, so strncasecmp compares whole names: "content-type" matches
    // "Content-Type", but "Content" never does.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

// A type-erased handle, so sessions over plain TCP and over TLS can share one vector in Impl.
struct WsPeer {
  virtual ~WsPeer() = default;
  virtual void Send(std::string text) = 0;
  virtual void Ping() = 0;
  virtual void Drop() = 0;
  // Authenticated and not ended; read under the cloud's mu.
  [[nodiscard]] virtual bool Live() const = 0;
};

// One server-side WebSocket session, asynchronous on the cloud's io thread,
// so a test can push frames while a read is outstanding.
template <typename Next>
struct WsSession : WsPeer, std::enable_shared_from_this<WsSession<Next>> {
  using std::enable_shared_from_this<WsSession<Next>>::shared_from_this;

  // The session takes ownership of the connection's stream, which serveHTTP moves in before its
  // thread returns.
  WsSession(Next next, Server::Impl& cloud) : ws(std::move(next)), cloud(cloud) {}

  void Start(http::request<http::string_body> req);
  void Send(std::string text) override {
    // Posting to the stream's executor keeps every write on the io thread. A size of 1 after the
    // push means no write is in flight, so this starts the chain; otherwise writeNext's completion
    // picks the text up, because only one async_write may be outstanding.
    asio::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->outbox.push_back(std::move(text));
      if (self->outbox.size() == 1) {
        self->writeNext();
      }
    });
  }
  void Ping() override {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      // The completion ignores errors but captures self, so the session outlives the ping.
      self->ws.async_ping({}, [self](boost::system::error_code) {});
    });
  }
  void Drop() override {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      // Closes the TCP socket directly, with no WebSocket close handshake; the pending read then
      // fails and runs end().
      beast::get_lowest_layer(self->ws).close(ec);
    });
  }

 private:
  void readNext();
  void end();
  void writeNext() {
    ws.text(true);
    // The buffer points into outbox.front(), so the text stays in the deque until completion;
    // deque push_back keeps references to existing elements valid. On an error the chain stops.
    ws.async_write(asio::buffer(outbox.front()),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     self->outbox.pop_front();
                     if (!ec && !self->outbox.empty()) {
                       self->writeNext();
                     }
                   });
  }

  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  // Set by the first frame received; that frame is treated as the auth message whatever it
  // contains.
  bool authed = false;
  // Guarded by the cloud's mu.
  bool open = true;
  // Set when the auth reply passes behavior.accepted; Live() needs both this and open.
  bool accepted = false;
  Server::Impl& cloud;

 public:
  [[nodiscard]] bool Live() const override { return open && accepted; }
};

struct Server::Impl {
  // The acceptor binds before any thread starts, and tls is filled in before serve can read it, so
  // both stay fixed afterwards. The work guard keeps io.run() from returning while no session has
  // async work queued.
  explicit Impl(const ServerOptions& options)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port)),
        record(options.record),
        work(asio::make_work_guard(io)) {
    if (options.identity) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.identity->certPEM));
      tls->use_private_key(asio::buffer(options.identity->keyPEM), ssl::context::pem);
    }
    // With options.port 0 the kernel picks the port, and this reads it back for Port() and
    // BaseURL().
    port = acceptor.local_endpoint().port();
    ioThread = std::jthread([this] { io.run(); });
    acceptThread = std::jthread([this] { acceptLoop(); });
  }

  ~Impl() { stop(); }

  // Notifies without holding mu; every waiter re-checks its condition under mu.
  void changed() { cv.notify_all(); }

  // Under mu.
  void keep(const RecordedRequest& rec) {
    // Counted even when recording is off, so RequestCount() stays meaningful.
    ++requestCount;
    if (record) {
      requests.push_back(rec);
    }
  }

  // A session's connection ended; under mu. Without recording the session
  // is let go, so a cloud that runs for days does not pile them up.
  void ended(const WsPeer* session) {
    if (!record) {
      // With recording on, ended sessions stay in the vector, so WsConnected() and newestSession()
      // still see the last one, with Live() false.
      std::erase_if(wsSessions, [&](const auto& s) { return s.get() == session; });
    }
  }

  // Idempotent through stopping, so both Stop() and the destructor can call it.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      stopping = true;
      // Shutting down the descriptors wakes threads blocked in synchronous reads or writes on
      // them, so those threads exit and the joins below can finish.
      for (auto* s : sockets) {
        ::shutdown(s->native_handle(), SHUT_RDWR);
      }
    }
    cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    // The accept thread is blocked in accept(); this connection makes it return, and it then sees
    // stopping and exits.
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (acceptThread.joinable()) {
      acceptThread.join();
    }
    std::list<std::jthread> done;
    std::vector<std::shared_ptr<WsPeer>> ws;
    {
      std::lock_guard lock(mu);
      // Swapped out under mu and joined outside it, because each connection thread takes mu as it
      // finishes. finished is cleared because its iterators point into the swapped-out list.
      done.swap(connections);
      finished.clear();
      ws.swap(wsSessions);
    }
    done.clear();  // joins
    for (auto& session : ws) {
      session->Drop();
    }
    ws.clear();
    work.reset();
    io.stop();
    if (ioThread.joinable()) {
      ioThread.join();
    }
  }

  void acceptLoop() {
    for (;;) {
      // Shared so the connection thread's lambda owns the socket for its whole run.
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // Locked only after accept returns, so a waiting accept never holds mu.
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      if (ec) {
        continue;
      }
      ++accepted;
      // Threads of connections that ended are joined here, so a long run
      // keeps only the live ones.
      for (auto done : finished) {
        done->join();
        connections.erase(done);
      }
      finished.clear();
      // A placeholder is emplaced first so the thread can capture its own iterator; list iterators
      // stay valid while other elements are erased.
      auto it = connections.emplace(connections.end());
      *it = std::jthread([this, socket, it] {
        serve(socket);
        std::lock_guard lock(mu);
        // Once stopping, stop() has taken the list and joins everything itself, so the thread does
        // not register.
        if (!stopping) {
          finished.push_back(it);
        }
      });
    }
  }

  // Waits up to `d`; false when the server stops first.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate form returns stopping, and negating it gives true only when the full delay
    // passed. For example, a 500 ms delay with Stop() at 100 ms returns false at 100 ms.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      // Registering under mu after the stopping check means stop()'s shutdown pass either sees
      // this socket or has already made the thread return.
      sockets.push_back(socket.get());
    }
    if (!tls) {
      serveHTTP(*socket, *socket);
      return;
    }
    // A TLS record starts with 22 (handshake); anything else is plaintext.
    unsigned char first = 0;
    boost::system::error_code ec;
    // message_peek leaves the byte queued, so the handshake below still reads it. A plaintext
    // connection is only counted, and the handshake is attempted anyway.
    if (socket->receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec) == 1 &&
        first != 22) {
      std::lock_guard lock(mu);
      ++plaintextConnections;
    }
    std::optional<ssl::stream<tcp::socket>> tlsStream;
    {
      // stop() shuts sockets down through this list.
      std::lock_guard lock(mu);
      // The socket moves into the TLS stream, and the list's pointer is swapped to the new
      // underlying socket under mu, so stop() never shuts down the moved-from object.
      tlsStream.emplace(std::move(*socket), *tls);
      std::replace(sockets.begin(), sockets.end(), socket.get(), &tlsStream->next_layer());
    }
    auto& stream = *tlsStream;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      std::lock_guard lock(mu);
      sockets.remove(&stream.next_layer());
      return;
    }
    {
      std::lock_guard lock(mu);
      // SSL_get_servername gives null when the client sent no SNI, and that is stored as "".
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      serverNames.emplace_back(name != nullptr ? name : "");
    }
    changed();
    serveHTTP(stream, stream.next_layer());
  }

  // Requests on one connection until it ends; `raw` is its TCP socket.
  template <typename Stream>
  void serveHTTP(Stream& stream, tcp::socket& raw) {
    // The buffer lives across requests, so bytes read past one request carry into the next read.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) {
        break;
      }
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // "/a/b?x=1" becomes "/a/b"; with no '?', find gives npos and the whole target is kept.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      // The socket leaves the list before the stream is moved into the session, so stop() no
      // longer touches it and closes sessions through Drop() instead.
      if (rec.path == kWebSocketPath && websocket::is_upgrade(req)) {
        {
          std::lock_guard lock(mu);
          keep(rec);
          sockets.remove(&raw);
          if (stopping) {
            return;
          }
        }
        // Every socket was created on io, so the session's async work runs on ioThread while this
        // connection thread returns.
        auto session = std::make_shared<WsSession<Stream>>(std::move(stream), *this);
        {
          std::lock_guard lock(mu);
          wsSessions.push_back(session);
          ++sessionCount;
        }
        changed();
        session->Start(std::move(req));
        return;
      }
      Handler handler;
      {
        std::lock_guard lock(mu);
        keep(rec);
        // An exact path wins; otherwise the longest matching prefix does, so with "/api" and
        // "/api/v1" registered, "/api/v1/x" goes to "/api/v1". The handler is copied under mu and
        // called outside it, so a handler may call Handle() without deadlocking.
        if (auto it = handlers.find(rec.path); it != handlers.end()) {
          handler = it->second;
        } else {
          std::size_t longest = 0;
          for (const auto& [prefix, h] : prefixHandlers) {
            if (rec.path.starts_with(prefix) && prefix.size() > longest) {
              longest = prefix.size();
              handler = h;
            }
          }
        }
      }
      Reply reply = handler ? handler(rec) : Reply{.status = 404, .body = "not found"};
      // A delay cut short by stop() closes the connection without any reply.
      if (reply.delay.count() > 0 && !sleepFor(reply.delay)) {
        break;
      }
      if (reply.drop) {
        break;
      }
      if (reply.stallAfter || reply.closeAfter) {
        // Built by hand so Content-Length can announce the whole body while fewer bytes go out.
        // With a 100-byte body and stallAfter 10, the header says 100 and only 10 bytes are sent;
        // substr clamps a count past the end.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [k, v] : reply.headers) {
          head += k + ": " + v + "\r\n";
        }
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        head += reply.body.substr(0, reply.stallAfter ? *reply.stallAfter : *reply.closeAfter);
        asio::write(stream, asio::buffer(head), ec);
        if (reply.stallAfter) {
          // Hold the connection open until the client leaves or we stop.
          char byte = 0;
          // Blocks until the client sends, closes, or stop()'s shutdown wakes the read.
          stream.read_some(asio::buffer(&byte, 1), ec);
        }
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) {
        res.insert(k, v);
      }
      res.body() = std::move(reply.body);
      // The connection carries on only if the request allows keep-alive, which is the HTTP/1.1
      // default.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) {
        break;
      }
    }
    // Removed from the list under mu before closing, so stop() never shuts down a closed
    // descriptor.
    std::lock_guard lock(mu);
    sockets.remove(&raw);
    boost::system::error_code ignored;
    raw.shutdown(tcp::socket::shutdown_both, ignored);
    raw.close(ignored);
  }

  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  // Mutable so the const accessors can lock it; it guards every field below.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool record = true;
  int accepted = 0;
  int requestCount = 0;
  int sessionCount = 0;
  int acceptedSessions = 0;
  std::map<std::string, Handler> handlers;
  std::map<std::string, Handler> prefixHandlers;
  std::vector<RecordedRequest> requests;
  // Sockets of connection threads that are in blocking I/O; each entry is removed before its
  // socket is closed or moved.
  std::list<tcp::socket*> sockets;
  std::list<std::jthread> connections;
  // Iterators into connections for threads done serving; acceptLoop joins and erases them on the
  // next accept.
  std::vector<std::list<std::jthread>::iterator> finished;
  std::jthread acceptThread;

  // WebSocket endpoint, guarded by mu.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::jthread ioThread;
  WebSocketBehavior behavior;
  // The newest session is back(); with recording off, ended sessions are erased by ended().
  std::vector<std::shared_ptr<WsPeer>> wsSessions;
  std::vector<std::string> serverNames;
  int plaintextConnections = 0;
  std::vector<std::string> wsFrames;
  int pongFrames = 0;
};

template <typename Next>
void WsSession<Next>::Start(http::request<http::string_body> req) {
  // Beast calls this while it processes reads, so pongs are counted only while a read is pending.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      {
        std::lock_guard lock(cloud.mu);
        ++cloud.pongFrames;
      }
      cloud.changed();
    }
  });
  ws.async_accept(req, [self = shared_from_this()](boost::system::error_code ec) {
    bool close = false;
    if (!ec) {
      std::lock_guard lock(self->cloud.mu);
      close = self->cloud.behavior.closeAfterUpgrade;
    }
    if (ec || close) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).close(ignored);
      // end() clears open and, without recording, drops the vector's reference; the captured self
      // keeps the session alive until this handler returns.
      self->end();
      return;
    }
    self->readNext();
  });
}

template <typename Next>
void WsSession<Next>::end() {
  {
    std::lock_guard lock(cloud.mu);
    open = false;
    cloud.ended(this);
  }
  cloud.changed();
}

template <typename Next>
void WsSession<Next>::readNext() {
  buffer.clear();
  ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    if (ec) {
      self->end();
      return;
    }
    // Copied out before the next readNext() clears the buffer.
    std::string text = beast::buffers_to_string(self->buffer.data());
    WebSocketBehavior behavior;
    {
      std::lock_guard lock(self->cloud.mu);
      if (self->cloud.record) {
        self->cloud.wsFrames.push_back(text);
      }
      // Behavior is copied under mu so its callbacks run without the lock.
      behavior = self->cloud.behavior;
    }
    self->cloud.changed();
    if (!self->authed) {
      self->authed = true;
      // If onAuth returns no value, nothing is sent and the session is never accepted; later
      // frames go to the ping branch.
      std::optional<std::string> reply = behavior.onAuth
                                             ? behavior.onAuth(text)
                                             : std::optional<std::string>(R"({"type":"auth_ok"})");
      if (reply) {
        // Queued before the session counts as accepted: whatever is sent
        // once it does goes out after the reply.
        self->Send(*reply);
        // Set under mu because Live() is read under mu.
        if (!behavior.accepted || behavior.accepted(*reply)) {
          std::lock_guard lock(self->cloud.mu);
          self->accepted = true;
          ++self->cloud.acceptedSessions;
        }
        self->cloud.changed();
      }
    } else if (behavior.answerPings) {
      // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object().
      // With default settings, {"type":"ping"} gets {"type":"pong"} back.
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_object() && doc.contains("type") && doc["type"] == "ping") {
        self->Send(nlohmann::json{{"type", behavior.pongType}}.dump());
      }
    }
    // A fresh read after every frame keeps the session alive through the captured self.
    self->readNext();
  });
}

Server::Server() : Server(ServerOptions{}) {}

Server::Server(const Identity& identity) : Server(ServerOptions{.identity = identity}) {}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

std::uint16_t Server::Port() const {
  return impl_->port;
}

std::string Server::BaseURL() const {
  return impl_->tls ? "https://localhost:" + std::to_string(impl_->port)
                    : "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> Server::ServerNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serverNames;
}

int Server::PlaintextConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->plaintextConnections;
}

void Server::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void Server::HandlePrefix(const std::string& prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixHandlers[prefix] = std::move(handler);
}

void Server::Respond(const std::string& path, Reply reply) {
  // The reply is captured by value, and each request returns a copy of it.
  Handle(path, [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> Server::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Requests() returns a copy, so moving elements out of it is fine.
  for (auto& r : Requests()) {
    if (r.path == path) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

int Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requestCount;
}

int Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void Server::Stop() {
  impl_->stop();
}

std::uint16_t Server::UnusedPort() {
  asio::io_context io;
  // Port 0 makes the kernel choose a free port; the acceptor is closed before return, so another
  // socket may take the port by the time it is used.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

void Server::SetWebSocket(WebSocketBehavior behavior) {
  std::lock_guard lock(impl_->mu);
  impl_->behavior = std::move(behavior);
}

std::vector<std::string> Server::WsFrames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wsFrames;
}

int Server::WsSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessionCount;
}

int Server::WsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acceptedSessions;
}

bool Server::WsConnected() const {
  std::lock_guard lock(impl_->mu);
  // Only the newest session is considered, so an older session that is still open does not count.
  return !impl_->wsSessions.empty() && impl_->wsSessions.back()->Live();
}

// A shared_ptr snapshot taken under mu; callers use it outside the lock, and Send/Ping/Drop only
// post to io.
std::shared_ptr<WsPeer> newestSession(Server::Impl& impl) {
  std::lock_guard lock(impl.mu);
  return impl.wsSessions.empty() ? nullptr : impl.wsSessions.back();
}

bool Server::WsSend(const std::string& text) {
  auto session = newestSession(*impl_);
  if (session == nullptr) {
    return false;
  }
  session->Send(text);
  return true;
}

bool Server::WsPingFrame() {
  auto session = newestSession(*impl_);
  if (session == nullptr) {
    return false;
  }
  session->Ping();
  return true;
}

int Server::WsPongFrames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongFrames;
}

void Server::WsDrop() {
  if (auto session = newestSession(*impl_)) {
    session->Drop();
  }
}

bool Server::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // pred runs without mu held, because it may call the Server accessors that lock mu.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::unique_lock lock(impl_->mu);
    // Short slices: the predicate may depend on things the cloud never sees.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace haldrix::devcloud
