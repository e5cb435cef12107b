// A plain HTTP/1.1 GET over loopback, for the status endpoint's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct HttpReply {
  int status = 0;  // 0: no whole reply in time
  std::string headers;
  std::string body;
};

// GET path from 127.0.0.1:port with the Host given (default "127.0.0.1:port").
HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& host = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
