// The link between regions: NATS over TLS with certificates made by openssl for the test, and
// credentials kept in a file of their own. Real nats-server processes on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "Nats.h"
#include "NatsTrust.h"
#include "Relay.h"
#include "TestPki.h"

namespace {

using namespace std::chrono_literals;

// A server that speaks TLS only; with clientCa it also asks each client for a certificate
// of that CA.
std::vector<std::string> TlsOptions(const TestPki& pki, bool verifyClients = false) {
  std::vector<std::string> o{"--tls", "--tlscert", pki.ServerCert(), "--tlskey", pki.ServerKey()};
  if (verifyClients) o.insert(o.end(), {"--tlsverify", "--tlscacert", pki.Ca()});
  return o;
}

std::string TlsUrl(const NatsServer& nats) {
  return "tls://127.0.0.1:" + std::to_string(nats.Port());
}

// The cluster section, with the lines given after the usual three.
Settings Section(const std::string& url, const std::string& name,
                 const std::vector<std::string>& lines) {
  Settings s;
  s.ini = {"[集群]", "地址=" + url, "频道=far", "名称=" + name};
  s.ini.insert(s.ini.end(), lines.begin(), lines.end());
  return s;
}

// How long a join may take: on a loaded machine the server's bound on the handshake can end a
// first attempt, which the relay takes as a refusal and tries again ten seconds later.
constexpr auto kJoinPatience = 25s;

std::vector<std::string> Verified(const TestPki& pki) {
  return {"证书机构=" + pki.Ca(), std::string("证书主机名=") + TestPki::kServerName};
}

// A local broadcast still reaches the relay's own game servers.
void ServesLocally(Relay& relay) {
  GameServer peer = std::move(relay.Admit(1)[0]);
  const std::string local = EncodeBroadcast("S", kPrefix, "local");
  peer.link.Send(local);
  EXPECT_EQ(peer.NextPacket(), Relayed(local, kDefaultShow, "local"));
}

bool EverJoined(Relay& relay) {
  for (const std::string& e : relay.Server().Entries()) {
    if (e.rfind("集群已连接", 0) == 0) return true;
  }
  return false;
}

// The relay says why it is alone once, keeps serving its own game servers while the client
// retries behind it, and never joins.
void AloneAfterOneLine(Relay& relay, const std::string& head) {
  const auto said = relay.WaitForEntryStarting(head, 10s);
  ASSERT_TRUE(said.has_value()) << testing::PrintToString(relay.Server().Entries());
  std::this_thread::sleep_for(1500ms);
  ServesLocally(relay);
  int times = 0;
  for (const std::string& e : relay.Server().Entries()) times += e == *said ? 1 : 0;
  EXPECT_EQ(times, 1);
  EXPECT_FALSE(EverJoined(relay));
}

}  // namespace

TEST(ClusterTls, AVerifiedLinkCarriesTheChannel) {
  const TestPki pki;
  NatsServer nats(false, {}, TlsOptions(pki));
  const std::string url = TlsUrl(nats);
  Relay a(Section(url, "A", Verified(pki)));
  Relay b(Section(url, "B", Verified(pki)));
  EXPECT_TRUE(a.Server().WaitForEntry("集群: 连接 " + url + "，频道 far，名称 A，TLS (证书主机名 " +
                                      TestPki::kServerName + ")"));
  ASSERT_TRUE(a.Server().WaitForEntry("集群已连接: " + url, kJoinPatience))
      << testing::PrintToString(a.Server().Entries()) << a.Server().Stderr();
  ASSERT_TRUE(b.Server().WaitForEntry("集群已连接: " + url, kJoinPatience));

  GameServer pa = std::move(a.Admit(1)[0]);
  GameServer pb = std::move(b.Admit(1)[0]);
  const std::string notice = EncodeBroadcast("S1", kPrefix, "across the sea");
  pa.link.Send(notice);
  EXPECT_EQ(pa.NextPacket(), Relayed(notice, kDefaultShow, "across the sea"));
  EXPECT_EQ(pb.NextPacket(), Relayed(notice, kDefaultShow, "across the sea"));
}

TEST(ClusterTls, NoJoinUnlessTheServerProvesItselfAndNeverInTheClear) {
  const TestPki pki;
  NatsServer tls(false, {}, TlsOptions(pki));
  NatsServer plain;
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> lines;
    std::string said;  // the start of the one line that says why
  } cases[] = {
      {"a CA that signed nothing of the server's",
       TlsUrl(tls),
       {"证书机构=" + pki.OtherCa(), "证书主机名=nats.test"},
       "集群服务器证书未通过验证 (证书主机名 nats.test)，不会以明文连接"},
      {"a name the server's certificate does not hold",
       TlsUrl(tls),
       {"证书机构=" + pki.Ca(), "证书主机名=other.test"},
       "集群服务器证书未通过验证 (证书主机名 other.test)，不会以明文连接"},
      {"a server that speaks in the clear",
       TlsUrl(plain),
       {"证书机构=" + pki.Ca()},
       "集群服务器拒绝连接，仅服务本机，自动重试中: "},
      {"tls:// and nats:// in one list",
       TlsUrl(tls) + "," + plain.Url(),
       {},
       "集群设置无效，仅服务本机: 地址不能混用 tls:// 与 nats://"},
      {"certificates with a URL in the clear",
       plain.Url(),
       {"证书机构=" + pki.Ca()},
       "集群设置无效，仅服务本机: 设置了证书，但地址不是 tls://: 不会以明文连接"},
      {"a CA file that is not there",
       TlsUrl(tls),
       {"证书机构=missing-ca.pem"},
       "集群证书或凭据无法使用，仅服务本机，稍后重试: 证书机构: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(Section(c.url, "R", c.lines));
    AloneAfterOneLine(relay, c.said);
  }
}

TEST(ClusterTls, AServerThatAsksForAClientCertificateTakesOnlyARelayThatHasOne) {
  const TestPki pki;
  NatsServer nats(false, {}, TlsOptions(pki, true));
  const std::string url = TlsUrl(nats);

  Relay without(Section(url, "W", Verified(pki)));
  EXPECT_TRUE(without.WaitForEntryStarting("集群服务器拒绝连接，仅服务本机，自动重试中: ", 10s))
      << without.Server().Stderr();
  EXPECT_FALSE(EverJoined(without));

  std::vector<std::string> lines = Verified(pki);
  lines.insert(lines.end(), {"客户端证书=" + pki.ClientCert(), "客户端私钥=" + pki.ClientKey()});
  Relay with(Section(url, "M", lines));
  EXPECT_TRUE(with.Server().WaitForEntry("集群已连接: " + url, kJoinPatience))
      << with.Server().Stderr();
}

TEST(ClusterTls, CredentialsFromAFileJoinAndNeverShow) {
  const TestPki pki;
  const std::string password = "pa ss,@w0rd";
  const std::string token = "t0ken-of-the-far-side";
  NatsServer withUser(false, {}, [&] {
    auto o = TlsOptions(pki);
    o.insert(o.end(), {"--user", "zrelay", "--pass", password});
    return o;
  }());
  NatsServer withToken(false, {}, [&] {
    auto o = TlsOptions(pki);
    o.insert(o.end(), {"--auth", token});
    return o;
  }());
  const struct {
    const char* name;
    const NatsServer& server;
    std::string file;
    mode_t mode;
    std::string said;  // the start of a line the relay says
    bool joins;
  } cases[] = {
      {"user and password", withUser,
       "# the relay's user\nuser=zrelay\npassword=" + password + "\n", 0600, "集群已连接: ", true},
      {"a token", withToken, "token=" + token + "\n", 0600, "集群已连接: ", true},
      {"a password the server does not take", withUser, "user=zrelay\npassword=wrong\n", 0600,
       "集群服务器拒绝连接，仅服务本机，自动重试中: ", false},
      {"a file of another format", withUser, "zrelay:" + password + "\n", 0600,
       "集群证书或凭据无法使用，仅服务本机，稍后重试: 凭据文件: ", false},
      {"a file others can read", withToken, "token=" + token + "\n", 0644,
       "集群: 凭据文件: 其他用户可以读取 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir keep;
    keep.Write("relay.creds", c.file);
    ::chmod(keep.File("relay.creds").c_str(), c.mode);
    std::vector<std::string> lines = Verified(pki);
    lines.push_back("凭据文件=" + keep.File("relay.creds"));
    Relay relay(Section(TlsUrl(c.server), "C", lines));
    EXPECT_TRUE(relay.WaitForEntryStarting(c.said, 10s)) << relay.Server().Stderr();
    if (c.joins && !EverJoined(relay)) {
      EXPECT_TRUE(relay.Server().WaitForEntry("集群已连接: " + TlsUrl(c.server), kJoinPatience));
    }
    std::this_thread::sleep_for(500ms);
    ServesLocally(relay);
    EXPECT_EQ(EverJoined(relay), c.joins);
    for (const std::string& line : relay.Server().Lines()) {
      EXPECT_EQ(line.find("pa ss"), std::string::npos) << line;
      EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }
}

// A server run by an operator takes users by JWT: the relay hands over the user's JWT from a
// .creds file and signs the server's nonce with the user's seed. Two relays, users of the
// account the server knows, carry the channel; a user of another account, or a seed that is
// not the JWT's user's, is refused once and the relay serves its own. No seed is ever shown.
TEST(ClusterTls, NatsCredsOfAnOperatorsAccountJoinAndNeverShowTheSeed) {
  const TestPki pki;
  using Type = NatsKey::Type;
  const NatsKey op(Type::kOperator), account(Type::kAccount), userA(Type::kUser),
      userB(Type::kUser), stranger(Type::kAccount), strangerUser(Type::kUser);
  const TempDir keep;
  keep.Write("operator.jwt", OperatorJwt(op));
  keep.Write("server.conf",
             OperatorModeConfig(keep.File("operator.jwt"), {{&account, AccountJwt(op, account)}}));
  NatsServer nats(false, {}, [&] {
    auto o = TlsOptions(pki);
    o.insert(o.end(), {"-c", keep.File("server.conf")});
    return o;
  }());
  const std::string url = TlsUrl(nats);
  const auto withCreds = [&](const std::string& name, const std::string& creds) {
    keep.Write(name + ".creds", creds);
    ::chmod(keep.File(name + ".creds").c_str(), 0600);
    std::vector<std::string> lines = Verified(pki);
    lines.push_back("凭据文件=" + keep.File(name + ".creds"));
    return Section(url, name, lines);
  };
  const auto neverShown = [&](Relay& relay) {
    const std::string errors = relay.Server().Stderr();
    for (const NatsKey* key : {&userA, &userB, &strangerUser}) {
      // A piece of it is enough to give it away.
      const std::string piece = key->Seed().substr(10, 16);
      for (const std::string& line : relay.Server().Lines()) {
        EXPECT_EQ(line.find(piece), std::string::npos) << line;
      }
      EXPECT_EQ(errors.find(piece), std::string::npos) << errors;
    }
  };

  Relay a(withCreds("A", NatsCreds(UserJwt(account, userA), userA)));
  Relay b(withCreds("B", NatsCreds(UserJwt(account, userB), userB)));
  ASSERT_TRUE(a.Server().WaitForEntry("集群已连接: " + url, kJoinPatience))
      << testing::PrintToString(a.Server().Entries()) << a.Server().Stderr();
  ASSERT_TRUE(b.Server().WaitForEntry("集群已连接: " + url, kJoinPatience))
      << testing::PrintToString(b.Server().Entries()) << b.Server().Stderr();
  GameServer pa = std::move(a.Admit(1)[0]);
  GameServer pb = std::move(b.Admit(1)[0]);
  const std::string notice = EncodeBroadcast("S1", kPrefix, "signed for");
  pa.link.Send(notice);
  EXPECT_EQ(pa.NextPacket(), Relayed(notice, kDefaultShow, "signed for"));
  EXPECT_EQ(pb.NextPacket(), Relayed(notice, kDefaultShow, "signed for"));
  neverShown(a);
  neverShown(b);

  const struct {
    const char* name;
    std::string creds;
  } refused[] = {
      {"a user of an account the server does not know",
       NatsCreds(UserJwt(stranger, strangerUser), strangerUser)},
      {"a seed that is not the JWT's user's", NatsCreds(UserJwt(account, userA), strangerUser)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Relay relay(withCreds("R", c.creds));
    AloneAfterOneLine(relay, "集群服务器拒绝连接，仅服务本机，自动重试中: ");
    neverShown(relay);
  }
}

TEST(ClusterTls, ACredentialsFileThatComesLaterIsTakenOnTheRetry) {
  const TestPki pki;
  NatsServer nats(false, {}, [&] {
    auto o = TlsOptions(pki);
    o.insert(o.end(), {"--auth", "late-token"});
    return o;
  }());
  std::vector<std::string> lines = Verified(pki);
  // Beside the settings file.
  lines.push_back("凭据文件=relay.creds");
  Relay relay(Section(TlsUrl(nats), "L", lines));
  EXPECT_TRUE(
      relay.WaitForEntryStarting("集群证书或凭据无法使用，仅服务本机，稍后重试: 凭据文件: "));
  ServesLocally(relay);
  relay.Folder().Write("relay.creds", "token=late-token\n");
  ::chmod(relay.Folder().File("relay.creds").c_str(), 0600);
  EXPECT_TRUE(relay.Server().WaitForEntry("集群已连接: " + TlsUrl(nats), 20s));
}

// A check before a restart reads the files as the link would and hands them to the client: it
// names each file in use, and fails on a join that cannot happen, though the relay would start.
TEST(ClusterTls, CheckConfigNamesTheFilesInUseAndFailsOnAJoinThatCannotHappen) {
  const TestPki pki;
  TempDir exeDir, settings;
  settings.Write("relay.creds", "user=zrelay\npassword=pw\n");
  ::chmod(settings.File("relay.creds").c_str(), 0600);
  settings.Write("not-a-ca.pem", "hello\n");
  const std::string cannot = "集群证书或凭据无法使用，仅服务本机: ";
  const std::string refused = "配置有误: 集群无法加入 (服务会启动，但只服务本机)";
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int status;
    std::vector<std::string> said;  // lines said, in this order among the others
  } cases[] = {
      {"usable",
       {"证书机构=" + pki.Ca(), "客户端证书=" + pki.ClientCert(), "客户端私钥=" + pki.ClientKey(),
        "凭据文件=relay.creds"},
       0,
       {"集群 TLS 文件: 证书机构 " + pki.Ca() + "，客户端证书 " + pki.ClientCert() +
            "，客户端私钥 " + pki.ClientKey(),
        "集群凭据: 凭据文件 " + settings.File("relay.creds") + " (用户名和密码)", "配置可以使用"}},
      {"the system's CAs, no credentials",
       {},
       0,
       {"集群 TLS 文件: 证书机构 系统默认", "集群凭据: 无", "配置可以使用"}},
      {"a credentials file that is not there",
       {"证书机构=" + pki.Ca(), "凭据文件=missing.creds"},
       1,
       {cannot + "凭据文件: Cannot open file \"" + settings.File("missing.creds") + "\"", refused}},
      {"a CA that is no certificate",
       {"证书机构=not-a-ca.pem"},
       1,
       {cannot + "证书机构 无法使用: ", refused}},
      {"a key that is not the certificate's",
       {"客户端证书=" + pki.ClientCert(), "客户端私钥=" + pki.ServerKey()},
       1,
       {cannot + "客户端私钥 无法使用: ", refused}},
      {"a channel with a dot", {"频道=a.b"}, 1, {"集群设置无效，仅服务本机: ", refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ini = {"[集群]", "地址=tls://127.0.0.1:4222",
                                    std::string("证书主机名=") + TestPki::kServerName};
    ini.insert(ini.end(), c.lines.begin(), c.lines.end());
    settings.Write("跨服广播配置.ini", GbkLines(ini));
    ServerProcess check(exeDir);
    check.Start({"--check-config", "--config-dir", settings.Path()});
    EXPECT_EQ(check.Wait(), c.status);
    check.ReadToEnd();
    const std::vector<std::string>& lines = check.Lines();
    auto from = lines.begin();
    for (const std::string& want : c.said) {
      from = std::find_if(from, lines.end(),
                          [&](const std::string& l) { return l.rfind(want, 0) == 0; });
      EXPECT_NE(from, lines.end()) << want << "\n" << testing::PrintToString(lines);
    }
    EXPECT_EQ(lines.back(), c.said.back());
    for (const std::string& line : lines) EXPECT_EQ(line.find("password=pw"), std::string::npos);
  }
}
