// A plain HTTP/1.1 request over TCP, for the status endpoint's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct HttpReply {
  int status = 0;  // 0: no whole reply in time
  std::string headers;
  std::string body;
  // The server closed the connection before a whole reply: at once, for a client it does not
  // serve.
  bool closed = false;
};

// GET path from 127.0.0.1:port with the Host given (default "127.0.0.1:port").
HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& host = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct HttpRequestOptions {
  std::string method = "GET";
  std::string host = {};  // the Host header; default "<to>:<port>"
  std::string to = "127.0.0.1";
  std::string from = {};  // the local address to connect from; default the system's choice
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Any method, with Connection: close. A HEAD reply has no body, whatever its Content-Length.
HttpReply HttpRequest(uint16_t port, const std::string& path, const HttpRequestOptions& options);

// The value of a header of the reply ("" when it has none), its name without regard to case.
std::string HeaderValue(const HttpReply& reply, const std::string& name);
