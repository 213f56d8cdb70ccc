/*
 * Serves HTTP/1.1 on a loopback port picked by the system, for tests to script and inspect. One
 * thread accepts connections and starts a thread per connection. Each request is recorded, then
 * answered by the handler registered for its path, or with 404. One mutex guards the handlers,
 * recorded requests, open sockets, counter and stopping flag. Stopping runs once, explicitly or on
 * destruction. It wakes the accept thread and every connection blocked on the network or a delay
 * before joining them.
 */
#include "support/test_cloud.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>
#include <sys/socket.h>

namespace haldrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::vector<std::string> RecordedRequest::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // Names match case-insensitively and in full length, and every matching value is returned in
    // arrival order.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

struct TestCloud::Impl {
  // Port 0 lets the system choose, and the number is read before the accept thread starts.
  Impl() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    acceptThread = std::jthread([this] { acceptLoop(); });
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      stopping = true;
      // Shutting live sockets down ends any blocked read or stall in serve. A socket not yet
      // listed sees stopping in serve and returns.
      for (auto* s : sockets) {
        ::shutdown(s->native_handle(), SHUT_RDWR);
      }
    }
    cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket wake(io);
    // The blocked accept returns with this connection. acceptLoop then sees stopping and exits
    // without serving or counting it.
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (acceptThread.joinable()) {
      acceptThread.join();
    }
    std::list<std::jthread> done;
    {
      std::lock_guard lock(mu);
      // Joined outside the lock, since each connection thread takes the lock on its way out;
      // joining inside would deadlock.
      done.swap(connections);
    }
    done.clear();  // joins
  }

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      if (ec) {
        continue;
      }
      ++accepted;
      connections.emplace_back([this, socket] { serve(socket); });
    }
  }

  // Waits up to `d`; false when the server stops first.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // True when the whole delay passes, false as soon as stopping is set.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      // Listed only while not stopping, so stop shuts down every socket that reaches the read
      // loop.
      sockets.push_back(socket.get());
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*socket, buffer, req, ec);
      if (ec) {
        break;
      }
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // The query is cut off, e.g. "/a?x=1" is looked up as "/a".
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      Handler handler;
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so dropped and delayed requests still appear in
        // Requests.
        requests.push_back(rec);
        if (auto it = handlers.find(rec.path); it != handlers.end()) {
          // Copied out so the handler runs without the lock and may be slow or call into the
          // server.
          handler = it->second;
        }
      }
      Reply reply = handler ? handler(rec) : Reply{.status = 404, .body = "not found"};
      if (reply.delay.count() > 0 && !sleepFor(reply.delay)) {
        break;
      }
      if (reply.drop) {
        break;
      }
      if (reply.stallAfter) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [k, v] : reply.headers) {
          head += k + ": " + v + "\r\n";
        }
        // The header announces the whole body, but only the first stallAfter bytes follow. With
        // body "abcdef" and stallAfter 2, Content-Length is 6 and only "ab" is sent.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        head += reply.body.substr(0, *reply.stallAfter);
        asio::write(*socket, asio::buffer(head), ec);
        // Hold the connection open until the client leaves or we stop.
        char byte = 0;
        socket->read_some(asio::buffer(&byte, 1), ec);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) {
        res.insert(k, v);
      }
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !res.keep_alive()) {
        break;
      }
    }
    std::lock_guard lock(mu);
    // Taken off the list before closing, so stop never shuts down a handle already closed.
    sockets.remove(socket.get());
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int accepted = 0;
  std::map<std::string, Handler> handlers;
  std::vector<RecordedRequest> requests;
  std::list<tcp::socket*> sockets;
  std::list<std::jthread> connections;
  std::jthread acceptThread;
};

TestCloud::TestCloud() : impl_(std::make_unique<Impl>()) {}

TestCloud::~TestCloud() = default;

std::uint16_t TestCloud::Port() const {
  return impl_->port;
}

std::string TestCloud::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void TestCloud::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void TestCloud::Respond(const std::string& path, Reply reply) {
  Handle(path, [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> TestCloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> TestCloud::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.path == path) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

int TestCloud::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void TestCloud::Stop() {
  impl_->stop();
}

std::uint16_t TestCloud::UnusedPort() {
  asio::io_context io;
  // Binds port 0, reads the port the system chose, and closes the acceptor again.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace haldrix::testing
