/*
 * Runs one thread that accepts connections and one for each connection accepted. A connection
 * thread reads a request head, records it, copies the scripted reply for its path and plays that
 * out, stalls and cuts included. The routes, the records, the open descriptors and both flags are
 * shared under `mutex_`; `changed_` wakes tests waiting for requests as well as replies that are
 * stalled. The destructor wakes whatever may block, then joins the acceptor before the connection
 * threads.
 */
#include "tests/pipeline/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace brenvik::testing {

namespace {

std::string usual_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port; getsockname below reads back which one, for `url`.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shut down, not closed: this ends a blocked recv or send, while each descriptor is still
    // closed by its own thread.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // Nothing reads this byte, so the pipe stays readable and the acceptor finds it at its next poll
  // even if it was busy.
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  // Only the acceptor adds threads, so the list is final after its join. The joins run without the
  // lock because `serve` takes it on its way out.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto &t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::route(const std::string &path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier reply for the path; a connection already answering keeps its own copy.
  routes_[path] = std::move(reply);
}

void HttpServer::redirect(const std::string &path, const std::string &location, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", location);
  reply.body = "moved";
  route(path, std::move(reply));
}

void HttpServer::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

size_t HttpServer::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count(paths_.begin(), paths_.end(), path));
}

bool HttpServer::wait_for_requests(std::string_view path, size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(paths_.begin(), paths_.end(), path)) >= count;
  });
}

std::vector<std::string> HttpServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked under the lock: a socket listed after the destructor's shutdown pass would miss it,
    // and its thread could then block the join for ever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HttpServer::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a client that has gone
    // an error here instead of a SIGPIPE that ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HttpServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  // The whole head is searched each time, as the blank line may be split across two reads.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  std::string path;
  if (auto sp = head.find(' '); sp != std::string::npos) {
    // "GET /a HTTP/1.1" gives "/a"; a head without two spaces leaves the path empty and is still
    // recorded.
    auto end = head.find(' ', sp + 1);
    if (end != std::string::npos) path = head.substr(sp + 1, end - sp - 1);
  }
  HttpReply reply;
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
    paths_.push_back(path);
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      reply = it->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
  }
  changed_.notify_all();

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? usual_reason(reply.status) : reply.reason) + "\r\n";
  // The size of the full body even when the reply is cut, so that a client can tell that bytes are
  // missing.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto &[name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  std::string_view body = reply.body;
  bool ok = true;
  if (reply.no_answer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || released_; });
    ok = !stopping_;
  }
  if (reply.raw) {
    out = *reply.raw;
    body = {};
  }
  ok = ok && send_all(fd, out);
  if (ok && reply.stall_after) {
    size_t first = std::min(*reply.stall_after, body.size());
    ok = send_all(fd, body.substr(0, first));
    body.remove_prefix(first);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || released_; });
    ok = ok && !stopping_;
  }
  if (ok && reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
  if (ok) send_all(fd, body);
  {
    // Taken off the list before the close: the kernel may hand out the number again at once, and
    // the destructor must not shut down another descriptor.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace brenvik::testing
