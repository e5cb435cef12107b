// Certificates for the TLS tests, made on the spot by the openssl command: a CA, a server
// certificate for 127.0.0.1 and the name "nats.test", a client certificate, and a second CA
// that signed neither.
#pragma once

#include <string>

#include "TempDir.h"

class TestPki {
 public:
  // Throws when openssl is missing or fails.
  TestPki();

  std::string Ca() const { return dir_.File("ca.pem"); }
  std::string OtherCa() const { return dir_.File("other-ca.pem"); }
  std::string ServerCert() const { return dir_.File("server.pem"); }
  std::string ServerKey() const { return dir_.File("server.key"); }
  std::string ClientCert() const { return dir_.File("client.pem"); }
  std::string ClientKey() const { return dir_.File("client.key"); }
  // The server certificate's name.
  static constexpr char kServerName[] = "nats.test";

 private:
  void Run(const std::string& command) const;

  TempDir dir_;
};
