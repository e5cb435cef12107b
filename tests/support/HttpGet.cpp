#include "HttpGet.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "Peer.h"

HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& host,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Peer peer(port);
  peer.Send("GET " + path +
            " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
            "\r\nConnection: close\r\n\r\n");
  std::string data;
  HttpReply reply;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = data.substr(0, end);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
      if (data.size() >= end + 4 + length) {
        reply.status = std::atoi(data.c_str() + data.find(' ') + 1);
        reply.headers = std::move(head);
        reply.body = data.substr(end + 4, length);
        return reply;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{peer.Handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(peer.Handle(), buf, sizeof buf, 0);
    if (n <= 0) return {};
    data.append(buf, static_cast<size_t>(n));
  }
}
