// An HTTP/1.1 server on 127.0.0.1 inside the test process, answering each path with a
// scripted reply: a status, a body that may stop midway or stall, redirects. One request
// per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::testing {

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The head announces the whole body, then the connection closes after this many bytes.
  std::optional<size_t> cut_after;
  // After this many body bytes nothing more is sent until `release_stalls` or the end.
  std::optional<size_t> stall_after;
  // Not even a head is sent until `release_stalls` or the end.
  bool no_answer = false;
  // Sent in place of the whole answer, head and body, as a server that does not speak
  // HTTP would.
  std::optional<std::string> raw;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Paths without a route get 404.
  void route(const std::string &path, HttpReply reply);
  void redirect(const std::string &path, const std::string &location, int status = 302);
  void release_stalls();

  // Requests that arrived for `path` so far.
  size_t requests(std::string_view path) const;
  bool wait_for_requests(std::string_view path, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The head of every request as received, in arrival order.
  std::vector<std::string> request_heads() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool send_all(int fd, std::string_view bytes);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> heads_;
  std::vector<std::string> paths_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace brenvik::testing
