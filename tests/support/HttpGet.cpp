/*
 * Sends one request over a Peer and gathers bytes until the head and the announced length of body
 * are in. HttpGet only fills in options for HttpRequest, which calls HeaderValue on the partial
 * reply to learn that length. Timeouts and early closes return a fresh reply with status 0, never
 * the half-filled one.
 */
#include "HttpGet.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "Peer.h"

HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& host,
                  std::chrono::milliseconds timeout) {
  return HttpRequest(port, path, {.host = host, .timeout = timeout});
}

HttpReply HttpRequest(uint16_t port, const std::string& path, const HttpRequestOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  PeerOptions connect;
  connect.host = options.to;
  connect.localAddress = options.from;
  Peer peer(port, connect);
  const std::string host =
      options.host.empty() ? options.to + ":" + std::to_string(port) : options.host;
  try {
    peer.Send(options.method + " " + path + " HTTP/1.1\r\nHost: " + host +
              "\r\nConnection: close\r\n\r\n");
  } catch (const std::exception&) {
    // Hung up on before the request went.
    HttpReply none;
    none.closed = true;
    return none;
  }
  const bool head = options.method == "HEAD";
  std::string data;
  HttpReply reply;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      reply.headers = data.substr(0, end);
      const std::string length = HeaderValue(reply, "Content-Length");
      // Without a Content-Length the empty string converts to 0, so the reply counts as whole at
      // the end of its head. With a head of 100 bytes and a length of 5, 100 + 4 + 5 = 109 bytes
      // are needed.
      const size_t size = head ? 0 : std::strtoul(length.c_str(), nullptr, 10);
      if (data.size() >= end + 4 + size) {
        // Reads the number after the first space: "HTTP/1.1 200 OK" gives 200, as atoi stops at
        // the next space.
        reply.status = std::atoi(data.c_str() + data.find(' ') + 1);
        reply.body = data.substr(end + 4);
        // A reply to HEAD is whole at its head: anything after it is a body it should not have.
        if (!head) reply.body.resize(size);
        if (!head) return reply;
        std::string more;
        // Stray bytes can come after the head, so this listens up to half a second more and puts
        // them in body, where a test can see them.
        peer.WaitForClose(std::chrono::milliseconds(500), &more);
        reply.body += more;
        return reply;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{peer.Handle(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(peer.Handle(), buf, sizeof buf, 0);
    if (n <= 0) {
      HttpReply none;
      // Set only when not one byte came; a reply broken off midway leaves it false.
      none.closed = data.empty();
      return none;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string HeaderValue(const HttpReply& reply, const std::string& name) {
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::istringstream lines(reply.headers);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // The status line has no colon and is passed over. The first header that matches wins.
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}
