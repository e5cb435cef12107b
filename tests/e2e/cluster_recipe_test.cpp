// The cluster between regions set up the way docs/cluster.md tells an operator to: the
// certificates made by docs/cluster-certs.sh, the password hashed with the command the page
// gives, three nats-server nodes run from configuration files of the page's shape, and relays
// with the page's settings. Real openssl, mkpasswd and nats-server, on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "ClusterKit.h"
#include "HttpGet.h"
#include "Nats.h"
#include "Ports.h"
#include "Relay.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRecipe = ZV_SOURCE_DIR "/docs/cluster-certs.sh";
// The name every server's certificate holds besides its own, which the relays check.
const std::string kCommonName = "nats.zorvan.test";
// How long joins may take: on a loaded machine the server's bound on a TLS handshake can end a
// first attempt, and the route or the relay tries again a while later.
constexpr auto kJoinPatience = 25s;

struct Ran {
  int status = -1;  // the exit status, -1 when it did not exit
  std::string output;
};

// A command line of sh, its standard error with its output.
Ran Shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) {
    ran.output.append(buf.data(), n);
  }
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

// The recipe as the page has it run, with the arguments given.
Ran Recipe(const std::string& dir, const std::string& args) {
  return Shell(Quoted(kRecipe) + " " + Quoted(dir) + " " + args);
}

// The hash of a password as the page makes it, the password read from a file.
std::string Bcrypt(const TempDir& dir, const std::string& password) {
  dir.Write("password", password + "\n");
  const Ran ran = Shell("mkpasswd -s -m bcrypt -R 11 <" + Quoted(dir.File("password")));
  if (ran.status != 0 || ran.output.rfind("$2b$11$", 0) != 0) {
    throw std::runtime_error("mkpasswd (Debian's whois; scripts/deps --test installs it): " +
                             ran.output);
  }
  return ran.output.substr(0, ran.output.find('\n'));
}

struct Node {
  std::string name;
  uint16_t port = FreePort(), routePort = FreePort(), httpPort = FreePort();
};

// A server's configuration as the page shows it, on loopback, its routes written as addresses.
std::string Config(const Node& node, const std::vector<Node>& all, const std::string& pki,
                   const std::map<std::string, std::string>& users) {
  const std::string files = "cert_file: \"" + pki + node.name + ".pem\", key_file: \"" + pki +
                            node.name + ".key\", ca_file: \"" + pki + "ca.pem\"";
  std::string c = "listen: 127.0.0.1:" + std::to_string(node.port) + "\nserver_name: " + node.name +
                  "\nhttp: 127.0.0.1:" + std::to_string(node.httpPort) + "\n";
  c += "tls { " + files + ", verify: true, timeout: 2 }\n";
  c += "authorization {\n  users: [\n";
  for (const auto& [user, hash] : users) {
    c += "    { user: " + user + ", password: \"" + hash +
         "\", permissions: { publish: \"zorvan.>\", subscribe: \"zorvan.>\" } }\n";
  }
  c += "  ]\n}\n";
  c += "cluster {\n  name: zorvan\n  listen: 127.0.0.1:" + std::to_string(node.routePort) + "\n";
  c += "  tls { " + files + ", verify: true, timeout: 2 }\n";
  std::string routes;
  for (const Node& other : all) {
    if (other.name != node.name) {
      routes += (routes.empty() ? "" : ", ") +
                ("nats-route://127.0.0.1:" + std::to_string(other.routePort));
    }
  }
  return c + "  routes: [ " + routes + " ]\n}\n";
}

std::string TlsUrl(const Node& node) {
  return "tls://127.0.0.1:" + std::to_string(node.port);
}

// Whether every server has a route to each of the others, as its monitoring port says.
bool FullMesh(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    const HttpReply reply = HttpGet(n.httpPort, "/routez");
    if (reply.status != 200 ||
        reply.body.find("\"num_routes\": " + std::to_string(nodes.size() - 1) + ",") ==
            std::string::npos) {
      return false;
    }
  }
  return true;
}

// Whether done() comes true within the join patience.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kJoinPatience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

}  // namespace

// Three regions' servers joined by mutual TLS on routes and client ports, a user per relay with
// a hashed password: two relays on different servers carry the channel both ways, and a relay
// with the wrong password is turned away.
TEST(ClusterRecipe, ServersAndRelaysSetUpAsDocumentedCarryTheChannel) {
  const TempDir work;
  const std::string pki = work.File("pki") + "/";
  std::vector<Node> nodes{{"na"}, {"nb"}, {"nc"}};
  for (const char* args : {"ca", "client relay-a", "client relay-b"}) {
    const Ran ran = Recipe(pki, args);
    ASSERT_EQ(ran.status, 0) << args << ": " << ran.output;
  }
  for (const Node& n : nodes) {
    const Ran ran =
        Recipe(pki, "server " + n.name + " " + n.name + ".zorvan.test 127.0.0.1 " + kCommonName);
    ASSERT_EQ(ran.status, 0) << ran.output;
  }

  const std::string password = "s3cret pass,$word";
  const std::map<std::string, std::string> users{{"relay-a", Bcrypt(work, password)},
                                                 {"relay-b", Bcrypt(work, password + "-b")}};
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (const Node& n : nodes) {
    work.Write(n.name + ".conf", Config(n, nodes, pki, users));
    servers.push_back(
        std::make_unique<NatsServer>(work.File(n.name + ".conf"), n.port, n.routePort));
  }
  const auto logs = [&] {
    std::string all;
    for (const auto& s : servers) all += s->Log();
    return all;
  };
  ASSERT_TRUE(Eventually([&] { return FullMesh(nodes); })) << logs();

  // A relay on a node, with the recipe's certificate of the user and a credentials file of its
  // own.
  const auto relay = [&](const Node& node, const std::string& name, const std::string& user,
                         const std::string& secret) {
    work.Write(name + ".creds", "user=" + user + "\npassword=" + secret + "\n");
    ::chmod(work.File(name + ".creds").c_str(), 0600);
    return std::make_unique<Relay>(
        OnChannel(TlsUrl(node), "far", name, {},
                  {"证书机构=" + pki + "ca.pem", "证书主机名=" + kCommonName,
                   "客户端证书=" + pki + user + ".pem", "客户端私钥=" + pki + user + ".key",
                   "凭据文件=" + work.File(name + ".creds")}));
  };
  auto a = relay(nodes[0], "relay-a", "relay-a", password);
  auto b = relay(nodes[2], "relay-b", "relay-b", password + "-b");
  ASSERT_TRUE(a->Server().WaitForEntry("集群已连接: " + TlsUrl(nodes[0]), kJoinPatience))
      << testing::PrintToString(a->Server().Entries()) << a->Server().Stderr() << logs();
  ASSERT_TRUE(b->Server().WaitForEntry("集群已连接: " + TlsUrl(nodes[2]), kJoinPatience))
      << testing::PrintToString(b->Server().Entries()) << b->Server().Stderr() << logs();

  GameServer pa = std::move(a->Admit(1)[0]);
  GameServer pb = std::move(b->Admit(1)[0]);
  AwaitCrossing(pa, pb);
  AwaitCrossing(pb, pa);
  const std::string notice = EncodeBroadcast("S1", kPrefix, "from region a");
  pa.link.Send(notice);
  EXPECT_EQ(pa.NextPacket(), Relayed(notice, kDefaultShow, "from region a"));
  EXPECT_EQ(pb.NextPacket(), Relayed(notice, kDefaultShow, "from region a"));

  // relay-b's user with relay-a's password.
  auto wrong = relay(nodes[1], "relay-w", "relay-b", password);
  EXPECT_TRUE(
      wrong->WaitForEntryStarting("集群服务器拒绝连接，仅服务本机，自动重试中: ", kJoinPatience))
      << testing::PrintToString(wrong->Server().Entries());
  EXPECT_TRUE(Eventually([&] {
    return servers[1]->Log().find("authentication error - User \"relay-b\"") != std::string::npos;
  })) << servers[1]->Log();
  for (const std::string& e : wrong->Server().Entries()) {
    EXPECT_NE(e.rfind("集群已连接", 0), 0u) << e;
  }

  for (Relay* r : {a.get(), b.get(), wrong.get()}) {
    for (const std::string& e : r->Server().Entries()) {
      // The recipe's keys are its owner's alone, and no secret reaches the log.
      EXPECT_EQ(e.find("其他用户可以读取"), std::string::npos) << e;
      EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    }
  }
  const std::string all = logs();
  // The certificates' usages and names are what the routes check ("incompatible key usage",
  // "doesn't contain any IP SANs"), and the hash is taken as one, not as a clear password.
  EXPECT_EQ(all.find("x509:"), std::string::npos) << all;
  EXPECT_EQ(all.find("Plaintext passwords"), std::string::npos) << all;
}

// Running the recipe again keeps the CA and the keys (certificates already out stay valid) and
// issues the certificates anew; what would break the CA or a certificate is refused untouched.
TEST(ClusterRecipe, TheRecipeRunsAgainSafelyAndRefusesWhatWouldBreakIt) {
  const TempDir work;
  const std::string pki = work.File("pki") + "/";
  const auto files = [&] {
    std::map<std::string, std::string> f;
    for (const std::string name :
         {"ca.pem", "ca.key", "na.pem", "na.key", "relay.pem", "relay.key"}) {
      f[name] = work.Exists("pki/" + name) ? work.Read("pki/" + name) : "";
    }
    return f;
  };

  // No CA yet: nothing is issued.
  EXPECT_NE(Recipe(pki, "server na 127.0.0.1").status, 0);
  EXPECT_FALSE(work.Exists("pki/na.key"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = files();
    for (const char* args : {"ca", "server na na.test 127.0.0.1", "client relay"}) {
      const Ran ran = Recipe(pki, args);
      ASSERT_EQ(ran.status, 0) << args << ": " << ran.output;
    }
    const auto after = files();
    if (round == 1) {
      for (const char* kept : {"ca.pem", "ca.key", "na.key", "relay.key"}) {
        EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
      }
      EXPECT_NE(after.at("na.pem"), before.at("na.pem"));
    }
    for (const char* key : {"ca.key", "na.key", "relay.key"}) {
      struct stat st {};
      ASSERT_EQ(::stat((pki + key).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    // Each certificate chains to the CA for what it is used for.
    for (const char* check : {"-purpose sslserver na.pem", "-purpose sslclient na.pem",
                              "-purpose sslclient relay.pem"}) {
      const Ran ran = Shell("cd " + Quoted(pki) + " && openssl verify -CAfile ca.pem " + check);
      EXPECT_EQ(ran.status, 0) << check << ": " << ran.output;
    }
  }

  const auto before = files();
  const struct {
    const char* name;
    std::string args;
  } refused[] = {
      {"a server named as the CA", "server ca 127.0.0.1"},
      {"a server without names", "server na"},
      {"a name that would add another", "server na 'na.test,IP:10.0.0.1'"},
      {"a client name outside the folder", "client ../relay"},
      {"an unknown step", "renew na"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Recipe(pki, c.args).status, 0);
    EXPECT_EQ(files(), before);
  }
  EXPECT_FALSE(work.Exists("relay.key"));
}
