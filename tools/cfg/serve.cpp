// impact-cfg serve: the configurator page over HTTP and, for one page at a time, a WebSocket
// that carries the serial line's bytes both ways. The page does the protocol; this side only
// bridges, so what the page does over the bridge is what it does over Web Serial.
//
// One thread, one poll loop. Only the loopback address is listened on unless --listen names
// another. The port is opened, locked and configured when a page connects and closed when it
// leaves, so impact-cfg (or another simulator client) can use it in between; a second page
// while one holds it gets a message and a close, and nothing is ever written to the port but
// what the connected page sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "serve_ws.h"
#include "session.h"
#include "web_page.h"

namespace impact::cfg {
namespace {

constexpr size_t kMaxHead = 8192;          // an HTTP request head
constexpr size_t kMaxMessage = 4096;       // a WebSocket message; a request frame is 128
constexpr size_t kMaxQueued = 1 << 20;     // unsent bytes to one client before it is dropped
constexpr size_t kMaxConnections = 16;     // open sockets at once, the page's included
constexpr Millis kHeadTimeout{10000};      // for a request head to arrive
constexpr Millis kLinger{2000};            // for a peer to close after our reply
constexpr uint16_t kClosePolicy = 1008;    // WebSocket close: refused by policy
constexpr uint16_t kCloseTooBig = 1009;    // a message over kMaxMessage
constexpr uint16_t kClosePortLost = 1011;  // the serial port went away
constexpr const char* kDefaultListen = "127.0.0.1:8080";

// Offline: nothing may be fetched; the one connection allowed is the page's own WebSocket.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; connect-src 'self'; base-uri 'none'; form-action 'none'";

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  bool websocket = false;
  bool bridge = false;   // holds the serial port
  bool closing = false;  // close once `out` is sent
  bool shut = false;     // `out` sent and the sending side shut; input is dropped
  Clock::time_point shut_at;
  std::string message;  // a fragmented WebSocket message so far
  Clock::time_point opened = Clock::now();
};

bool parse_listen(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return false;
  }
  host = text.substr(0, colon);
  const auto p = parse_number(text.substr(colon + 1));
  if (!p || *p > 65535 || text.substr(colon + 1).rfind("0x", 0) == 0) {
    return false;
  }
  port = static_cast<uint16_t>(*p);
  if (host == "localhost") {
    host = "127.0.0.1";
  }
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string json_text(const nlohmann::ordered_json& j) {
  return serve::frame(serve::kText, j.dump());
}

std::string http_reply(const std::string& status, const std::string& type,
                       const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Security-Policy: " + kContentSecurityPolicy +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n\r\n" +
         body;
}

class Server {
 public:
  Server(Session& s, std::string host, uint16_t port)
      : s_(s), host_(std::move(host)), port_(port) {}
  int run();

 private:
  void accept_one();
  void on_http(Conn& c);
  void on_upgrade(Conn& c, const serve::HttpRequest& r);
  void on_websocket(Conn& c);
  void on_message(Conn& c, uint8_t opcode, const std::string& payload);
  void on_serial();
  void release_port(const std::string& why);
  void refuse(Conn& c, uint16_t code, const std::string& error);
  void drop(Conn& c);

  Session& s_;
  std::string host_;
  uint16_t port_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::unique_ptr<SerialPort> serial_;
};

int Server::run() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
    }
    return s_.fail(kFailed,
                   "serve: cannot listen on " + host_ + ":" + std::to_string(port_) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::cerr << "impact-cfg: serving the configurator on http://" << host_ << ":" << port_
            << "/ for " << s_.port_path() << " (Ctrl-C to stop)" << std::endl;

  while (g_signal == 0) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : conns_) {
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(fds.data(), fds.size(), serial_ ? 10 : 200) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents & POLLIN) {
      accept_one();
    }
    for (size_t i = 0; i + 1 < fds.size() && i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      const short ev = fds[i + 1].revents;
      if (ev & POLLOUT) {
        const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          c.out.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          drop(c);
          continue;
        }
      }
      if (c.closing && c.out.empty() && !c.shut) {
        // Input still unread at close() would reset the connection and could lose the reply:
        // the sending side ends here and what comes in is read and dropped until the peer
        // closes, for a bounded time.
        ::shutdown(c.fd, SHUT_WR);
        c.shut = true;
        c.shut_at = Clock::now();
      }
      if (c.shut && Clock::now() - c.shut_at > kLinger) {
        drop(c);
        continue;
      }
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          drop(c);
          continue;
        }
        if (n > 0 && !c.closing) {
          c.in.append(buf, static_cast<size_t>(n));
          c.websocket ? on_websocket(c) : on_http(c);
        }
      }
      if (!c.websocket && c.fd >= 0 && Clock::now() - c.opened > kHeadTimeout) {
        drop(c);
      }
    }
    if (serial_) {
      on_serial();
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = (*it)->fd < 0 ? conns_.erase(it) : it + 1;
    }
  }
  for (auto& c : conns_) {
    drop(*c);
  }
  ::close(listen_fd_);
  if (s_.json()) {
    s_.reply({{"listen", host_ + ":" + std::to_string(port_)}});
  }
  return kDone;
}

void Server::accept_one() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (conns_.size() >= kMaxConnections) {
    ::close(fd);
    return;
  }
  // The serial line's bytes go out in small frames as they come: without this, each waits
  // for the browser's delayed acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  conns_.push_back(std::move(c));
}

void Server::drop(Conn& c) {
  if (c.fd < 0) {
    return;
  }
  ::close(c.fd);
  c.fd = -1;
  if (c.bridge) {
    c.bridge = false;
    release_port("the page left");
  }
}

void Server::release_port(const std::string& why) {
  if (serial_) {
    serial_.reset();
    std::cerr << "impact-cfg: " << s_.port_path() << " released (" << why << ")" << std::endl;
  }
}

void Server::refuse(Conn& c, uint16_t code, const std::string& error) {
  c.out += json_text({{"error", error}}) + serve::close_frame(code, "");
  c.closing = true;
  if (c.bridge) {
    c.bridge = false;
    release_port(error);
  }
}

void Server::on_http(Conn& c) {
  serve::HttpRequest r;
  size_t used = 0;
  const serve::Parse p = serve::parse_request(c.in, kMaxHead, r, used);
  if (p == serve::Parse::kIncomplete) {
    return;
  }
  c.closing = true;
  if (p != serve::Parse::kDone) {
    c.out = http_reply(
        p == serve::Parse::kTooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request",
        "text/plain", "bad request\n");
    return;
  }
  c.in.erase(0, used);
  if (!serve::host_allowed(r.header("host"), host_, port_)) {
    c.out = http_reply("421 Misdirected Request", "text/plain",
                       "this server answers to " + host_ + ":" + std::to_string(port_) + " only\n");
    return;
  }
  if (r.method != "GET") {
    c.out = http_reply("405 Method Not Allowed", "text/plain", "GET only\n");
    return;
  }
  if (r.target == "/ws") {
    on_upgrade(c, r);
    return;
  }
  if (r.target == "/" || r.target == "/index.html") {
    c.out = http_reply("200 OK", "text/html; charset=utf-8", web_page());
    return;
  }
  c.out = http_reply("404 Not Found", "text/plain", "not found\n");
}

void Server::on_upgrade(Conn& c, const serve::HttpRequest& r) {
  const std::string key = r.header("sec-websocket-key");
  const std::string origin = r.header("origin");
  if (serve::base64(std::string(16, '\0')).size() != key.size() ||
      r.header("sec-websocket-version") != "13") {
    c.out = http_reply("400 Bad Request", "text/plain", "not a WebSocket handshake\n");
    return;
  }
  // A page of another site may open WebSockets here too; only our own page gets the port.
  if (!origin.empty() && origin != "http://" + r.header("host")) {
    c.out = http_reply("403 Forbidden", "text/plain", "only the served page may connect\n");
    return;
  }
  c.out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      serve::websocket_accept(key) + "\r\n\r\n";
  c.closing = false;
  c.websocket = true;
  for (const auto& other : conns_) {
    if (other->bridge) {
      refuse(c, kClosePolicy,
             "port busy: another page holds " + s_.port_path() + "; close it first");
      return;
    }
  }
  auto port = std::make_unique<SerialPort>();
  std::string error;
  if (!port->open(s_.port_path(), error)) {
    refuse(c, kClosePolicy, port->busy() ? error : "no working link: " + error);
    return;
  }
  serial_ = std::move(port);
  c.bridge = true;
  c.out += json_text({{"port", s_.port_path()}, {"open", true}});
  std::cerr << "impact-cfg: a page holds " << s_.port_path() << std::endl;
  // Frames sent right behind the handshake are the page's first messages.
  on_websocket(c);
}

void Server::on_websocket(Conn& c) {
  while (!c.closing) {
    serve::Frame f;
    size_t used = 0;
    const serve::Parse p = serve::parse_frame(reinterpret_cast<const uint8_t*>(c.in.data()),
                                              c.in.size(), kMaxMessage, f, used);
    if (p == serve::Parse::kIncomplete) {
      return;
    }
    if (p != serve::Parse::kDone) {
      refuse(c, p == serve::Parse::kTooLarge ? kCloseTooBig : kClosePolicy,
             p == serve::Parse::kTooLarge
                 ? "message over " + std::to_string(kMaxMessage) + " bytes refused"
                 : "malformed WebSocket frame");
      return;
    }
    c.in.erase(0, used);
    if (f.opcode >= serve::kClose) {
      on_message(c, f.opcode, f.payload);
      continue;
    }
    if ((f.opcode == serve::kContinuation) == c.message.empty()) {
      refuse(c, kClosePolicy, "malformed WebSocket fragments");
      return;
    }
    if (c.message.size() + f.payload.size() > kMaxMessage + 1) {
      refuse(c, kCloseTooBig, "message over " + std::to_string(kMaxMessage) + " bytes refused");
      return;
    }
    // The first byte of a fragmented message keeps its opcode.
    if (f.opcode != serve::kContinuation) {
      c.message.assign(1, static_cast<char>(f.opcode));
    }
    c.message += f.payload;
    if (f.fin) {
      const auto opcode = static_cast<uint8_t>(c.message[0]);
      on_message(c, opcode, c.message.substr(1));
      c.message.clear();
    }
  }
}

void Server::on_message(Conn& c, uint8_t opcode, const std::string& payload) {
  switch (opcode) {
    case serve::kClose:
      c.out += serve::close_frame(1000, "");
      c.closing = true;
      if (c.bridge) {
        c.bridge = false;
        release_port("the page left");
      }
      return;
    case serve::kPing:
      c.out += serve::frame(serve::kPong, payload);
      return;
    case serve::kBinary:
      if (c.bridge && serial_) {
        std::string error;
        if (!serial_->write_all(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                error)) {
          refuse(c, kClosePortLost, error);
        }
      }
      return;
    default:
      return;  // pongs and text: the page sends no commands to the bridge itself
  }
}

void Server::on_serial() {
  Conn* page = nullptr;
  for (const auto& c : conns_) {
    if (c->bridge && c->fd >= 0) {
      page = c.get();
    }
  }
  if (page == nullptr) {
    release_port("no page");
    return;
  }
  uint8_t buf[4096];
  for (int i = 0; i < 8; ++i) {
    const long n = serial_->read_some(buf, sizeof buf, 0);
    if (n < 0) {
      refuse(*page, kClosePortLost, "the port " + s_.port_path() + " went away");
      return;
    }
    if (n == 0) {
      return;
    }
    page->out += serve::frame(
        serve::kBinary, std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
    if (page->out.size() > kMaxQueued) {
      drop(*page);  // a page that stopped reading: nothing is kept for it
      return;
    }
  }
}

int serve_command(Session& s, const std::string& listen) {
  std::string host;
  uint16_t port = 0;
  if (!parse_listen(listen, host, port)) {
    return s.fail(kUsage, "serve --listen " + listen +
                              ": expected an IPv4 address and a port, e.g. 127.0.0.1:8080");
  }
  if (s.port_path().empty()) {
    return s.fail(kUsage, "no port: give --port PATH or set IMPACT_PORT");
  }
  Server server(s, host, port);
  return server.run();
}

}  // namespace

void add_serve_command(std::vector<Command>& out) {
  auto listen = std::make_shared<std::string>(kDefaultListen);
  out.push_back({"serve",
                 "the configurator page for any browser, bridged to --port over a WebSocket "
                 "(loopback only unless --listen says otherwise)",
                 [listen](CLI::App& c) {
                   c.add_option("--listen", *listen, "address and TCP port, e.g. 127.0.0.1:8080")
                       ->capture_default_str();
                 },
                 [listen](Session& s) { return serve_command(s, *listen); }});
}

}  // namespace impact::cfg
