#include "TestPki.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Elliptic-curve keys: made in milliseconds, where RSA keys take a while.
const std::string kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki() {
  dir_.Write("server.ext",
             "subjectAltName=DNS:nats.test,IP:127.0.0.1\n"
             "extendedKeyUsage=serverAuth\n");
  dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
  for (const char* ca : {"ca", "other-ca"}) {
    const std::string name = ca;
    Run("openssl req -x509" + kNewKey + " -days 2 -subj /CN=zv-test-" + name + " -keyout " + name +
        ".key -out " + name + ".pem");
  }
  for (const char* leaf : {"server", "client"}) {
    const std::string name = leaf;
    Run("openssl req" + kNewKey + " -subj /CN=" + (name == "server" ? "nats.test" : "relay") +
        " -keyout " + name + ".key -out " + name + ".csr");
    Run("openssl x509 -req -days 2 -in " + name + ".csr -CA ca.pem -CAkey ca.key" +
        " -CAcreateserial -extfile " + name + ".ext -out " + name + ".pem");
  }
  // A key readable by others only draws a warning; the tests' keys are kept as they should be.
  ::chmod(ClientKey().c_str(), 0600);
}

void TestPki::Run(const std::string& command) const {
  const std::string line = "cd '" + dir_.Path() + "' && " + command + " >openssl.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command + "\n" + dir_.Read("openssl.log"));
  }
}
