// The pieces of the cluster link that need no server: the message format on the subject, the
// settings section, what reaches the log of a URL, and the engine's two ends of the link.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "EngineTestKit.h"
#include "TempDir.h"
#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "common/ServerConfig.h"
#include "engine/ClusterWire.h"
#include "engine/DeliveredSequences.h"
#include "engine/RelayEngine.h"
#include "platform/CodePage.h"

namespace {

// The length matters more than the values: a broadcast needs at least these 6 bytes in its body,
// and the cases with 5 are refused.
const std::string kPrefix("\x01\x02\x03\x04\x05\x06", 6);

// Builds a packet as a peer sends it, with the prefix before the text. An ident other than 1 gives
// a well-formed packet that is not a broadcast.
std::string Inbound(std::string_view text, std::string_view name = "S1", uint8_t ident = 1) {
  return PacketBytes(ident, kPrefix + std::string(text), name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The message on the subject

TEST(ClusterWire, ABroadcastTravelsAsMagicVersionOriginAndThePacketAsSent) {
  // The example of docs/cluster.md.
  const std::string packet = Inbound("hi www and com");
  // Encode takes header and body apart, so the packet is split at the 24-byte header size.
  const TPacketHeader header = TPacketHeader::Decode(packet.data());
  const std::string body = packet.substr(TPacketHeader::Size);
  const std::string message = ClusterWire::Encode("eu-1", header, body);
  // 5A is the magic, 01 the version and 04 the length of "eu-1". The packet follows unchanged, its
  // Length 14 00 being 20: 6 prefix bytes and 14 of text. Together that is 3 + 4 + 24 + 20 = 51,
  // given explicitly because the zero bytes in the header would end a plain C string.
  const std::string documented(
      "\x5a\x01\x04\x65\x75\x2d\x31\x14\x00\x02\x53\x31\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01"
      "\x02\x03\x04\x05\x06\x68\x69\x20\x77\x77\x77\x20\x61\x6e\x64\x20"
      "\x63\x6f\x6d",
      51);
  EXPECT_EQ(message, documented);

  const auto decoded = ClusterWire::Decode(message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Origin, "eu-1");
  EXPECT_EQ(decoded->Header.Encoded(), packet.substr(0, TPacketHeader::Size));
  EXPECT_EQ(decoded->Body, body);

  // The longest there can be: a 64-byte origin and a full body.
  const std::string longest = Inbound(std::string(MaxBodyLength - kPrefix.size(), 'x'));
  const std::string origin(ClusterWire::MaxOriginBytes, 'o');
  const std::string big = ClusterWire::Encode(origin, TPacketHeader::Decode(longest.data()),
                                              std::string_view(longest).substr(24));
  // The bound is reached exactly: 3 head bytes, 64 of origin, the 24-byte header and
  // MaxBodyLength. A new field in the format has to raise MaxMessageSize with it, or the longest
  // broadcast will be refused on arrival.
  EXPECT_EQ(big.size(), ClusterWire::MaxMessageSize);
  ASSERT_TRUE(ClusterWire::Decode(big));
  EXPECT_EQ(ClusterWire::Decode(big)->Origin, origin);
}

TEST(ClusterWire, EncodeRefusesAnOriginOrBodyOutOfBounds) {
  const std::string packet = Inbound("hi");
  const TPacketHeader header = TPacketHeader::Decode(packet.data());
  const std::string body = packet.substr(TPacketHeader::Size);
  // Encode throws on bad arguments, whereas Decode answers bad messages with an empty result. The
  // third call fails because the body is one byte longer than the Length in its header.
  EXPECT_THROW(ClusterWire::Encode("", header, body), std::invalid_argument);
  EXPECT_THROW(ClusterWire::Encode(std::string(65, 'o'), header, body), std::invalid_argument);
  EXPECT_THROW(ClusterWire::Encode("A", header, body + "x"), std::invalid_argument);
}

TEST(ClusterWire, APresenceTravelsWholeAndAnythingElseOnItsSubjectIsRefused) {
  const std::string name = Gbk("欧洲一区");
  // After magic 50 and version 01 come the name with its length (four characters, 8 bytes in GBK),
  // the peers in two bytes, the uptime in four and the version string with its length. 258 and
  // 0x01020304 have no two bytes alike, so a wrong byte order cannot go unnoticed: they must
  // appear as 02 01 and 04 03 02 01.
  const std::string m = ClusterWire::EncodePresence(
      {.Name = name, .Peers = 258, .UptimeSeconds = 0x01020304, .Version = "1.2.3"});
  EXPECT_EQ(m, std::string("\x50\x01\x08", 3) + name +
                   std::string("\x02\x01\x04\x03\x02\x01\x05", 7) + "1.2.3");
  const auto p = ClusterWire::DecodePresence(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, name);
  EXPECT_EQ(p->Peers, 258);
  EXPECT_EQ(p->UptimeSeconds, 0x01020304u);
  EXPECT_EQ(p->Version, "1.2.3");
  // Each row spoils a message that would otherwise decode. In "no name" the seven zero bytes stand
  // for the peers (2), the uptime (4) and an empty version string (1), so the missing name is the
  // only thing wrong.
  const struct {
    const char* name;
    std::string message;
  } bad[] = {
      {"empty", ""},
      {"a broadcast", std::string("\x5A") + m.substr(1)},
      {"another version", std::string("\x50\x02") + m.substr(2)},
      {"no name", std::string("\x50\x01\x00", 3) + std::string(7, '\0')},
      {"cut short", m.substr(0, m.size() - 1)},
      {"one byte more", m + "x"},
      {"a version with a line break", m.substr(0, m.size() - 1) + "\n"},
      {"past its bound", m + std::string(200, 'x')},
  };
  for (const auto& c : bad) EXPECT_FALSE(ClusterWire::DecodePresence(c.message)) << c.name;
  // A name of 64 bytes is the longest that fits; the other fields keep their defaults here, so the
  // throw is down to the name.
  EXPECT_THROW(ClusterWire::EncodePresence({.Name = std::string(65, 'n')}), std::invalid_argument);
}

TEST(ClusterWire, AnythingButAWellFormedBroadcastIsRefused) {
  // The shortest useful origin keeps the offsets simple: 3 head bytes, "A", then the packet from
  // byte 4 on.
  const std::string good = std::string("\x5A\x01\x01", 3) + "A" + Inbound("hello");
  ASSERT_TRUE(ClusterWire::Decode(good));
  std::string wrongLength = good;
  // Byte 4 is the low byte of Length, which goes from 11 to 12 while the body stays at 11.
  wrongLength[4] = static_cast<char>(wrongLength[4] + 1);  // Length one more than the body
  // The rows follow the message from front to back, so each length is tested before it is relied
  // on. An origin said to be 64 bytes long with one byte behind it must not be read past the end,
  // and a body of 5 bytes agrees with its Length but is too short for the prefix.
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"the head alone", good.substr(0, 3)},
      {"another magic", "\x5B" + good.substr(1)},
      {"another version", std::string("\x5A\x02", 2) + good.substr(2)},
      {"no origin", std::string("\x5A\x01\x00", 3) + Inbound("hello")},
      {"origin past 64 bytes",
       std::string("\x5A\x01\x41", 3) + std::string(65, 'o') + Inbound("hello")},
      {"origin longer than the message", std::string("\x5A\x01\x40", 3) + "A"},
      {"header cut short", good.substr(0, 4 + 23)},
      {"body cut short", good.substr(0, good.size() - 1)},
      {"a byte after the body", good + "!"},
      {"Length past the body", wrongLength},
      {"not a broadcast", std::string("\x5A\x01\x01", 3) + "A" + Inbound("hello", "S1", 7)},
      {"prefix cut short",
       std::string("\x5A\x01\x01", 3) + "A" + PacketBytes(1, std::string(5, 'p'))},
      {"past the largest", good + std::string(ClusterWire::MaxMessageSize, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ClusterWire::Decode(c.message)) << c.name;
  }
}

TEST(ClusterWire, ADepartureIsItsNameAloneAndAnythingElseIsRefused) {
  // Four double-byte characters make the length byte 08; a length counted in characters would give
  // 04.
  const std::string name = Gbk("欧洲一区");
  const std::string m = ClusterWire::EncodeDeparture(name);
  EXPECT_EQ(m, std::string("\x4C\x01\x08", 3) + name);
  EXPECT_EQ(ClusterWire::DecodeDeparture(m), name);
  // The version 2 message is otherwise complete, so the version alone refuses it. A presence
  // carries the same name under another magic and must not be taken for a departure.
  for (const std::string& bad :
       {std::string(), std::string("\x4C\x01\x00", 3), std::string("\x4C\x02\x01", 3) + "A",
        m + "x", m.substr(0, m.size() - 1), ClusterWire::EncodePresence({.Name = name})}) {
    EXPECT_FALSE(ClusterWire::DecodeDeparture(bad)) << CodePage::ToUtf8(bad);
  }
  EXPECT_THROW(ClusterWire::EncodeDeparture(std::string(65, 'n')), std::invalid_argument);
}

// The headers come from any publisher: a stamp is all three well-formed or none at all.
TEST(ClusterWire, AStampIsTheProcessItsSequenceAndTheTimeOrNothing) {
  using ClusterWire::ParseStamp;
  // The text is 16 lower-case hex digits with the leading zeros kept; the parser below accepts
  // that form and no other.
  const std::string process = ClusterWire::FormatProcess(0x00ab'cdef'0123'4567);
  EXPECT_EQ(process, "00abcdef01234567");
  EXPECT_EQ(ClusterWire::ParseProcess(process), 0x00ab'cdef'0123'4567u);
  EXPECT_EQ(ParseStamp(process.c_str(), "7", "1765000000000"),
            (ClusterWire::TStamp{0x00ab'cdef'0123'4567, 7, 1765000000000}));
  // Each row spoils one of the three values and leaves the others good. "01" is refused although
  // it reads as 1, so a number has a single spelling. The 20 nines exceed the largest 64-bit
  // value, 18446744073709551615, and must be refused rather than wrapped to some other sequence.
  const struct {
    const char *process, *sequence, *sent;
  } bad[] = {
      {nullptr, "1", "1"},
      {"00abcdef01234567", nullptr, "1"},
      {"00abcdef01234567", "1", nullptr},
      {"0000000000000000", "1", "1"},   // no process is 0
      {"00abcdef0123456", "1", "1"},    // 15 digits
      {"00abcdef012345678", "1", "1"},  // 17
      {"00abcdef0123456g", "1", "1"},
      {"00ABCDEF01234567", "1", "1"},
      {"00abcdef01234567", "0", "1"},  // sequences start at 1
      {"00abcdef01234567", "-1", "1"},
      {"00abcdef01234567", "+1", "1"},
      {"00abcdef01234567", "1 ", "1"},
      {"00abcdef01234567", "01", "1"},
      {"00abcdef01234567", "99999999999999999999", "1"},
      {"00abcdef01234567", "1", ""},
      {"00abcdef01234567", "1", "x"},
      {"00abcdef01234567", "1", "0"},
  };
  for (const auto& c : bad) {
    // Streaming a null char pointer is undefined, hence the "-" for a value that is absent.
    EXPECT_FALSE(ParseStamp(c.process, c.sequence, c.sent))
        << (c.process ? c.process : "-") << " " << (c.sequence ? c.sequence : "-") << " "
        << (c.sent ? c.sent : "-");
  }
}

TEST(DeliveredSequences, EachNumberOfAProcessIsDeliveredOnceWhateverTheOrder) {
  TDeliveredSequences seen;
  // The steps share one object, so their order matters. After 1, 2 and 5 the numbers 3 and 4 are
  // still open: the newest number alone is not enough to decide, and what was seen below it has to
  // be remembered too.
  const struct {
    uint64_t process, sequence;
    bool first;
  } steps[] = {
      {1, 1, true},
      {1, 1, false},
      {1, 2, true},
      {2, 1, true},  // processes apart
      {1, 5, true},
      {1, 3, true},
      {1, 4, true},
      {1, 3, false},  // a gap filled later
      {1, 2, false},
      {1, 5, false},
      {1, 6, true},
      // Sent again after a failover: what came is dropped, what was lost goes through.
      {1, 4, false},
      {1, 5, false},
      {1, 6, false},
      {1, 7, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(seen.First(s.process, s.sequence), s.first) << s.process << "/" << s.sequence;
  }
  // Far behind the newest, a number cannot be told from one delivered: dropped.
  const uint64_t far = 10 + TDeliveredSequences::kWindow;
  // This moves the newest number from 7 to far. 10 is then exactly kWindow behind and is refused
  // though it never came, while far - 1 is still tracked and passes.
  EXPECT_TRUE(seen.First(1, far));
  EXPECT_FALSE(seen.First(1, 10));
  EXPECT_TRUE(seen.First(1, far - 1)) << "within the window, never seen";
  // A jump past the whole window forgets what it passed, and what was seen before it.
  EXPECT_TRUE(seen.First(1, far + 3 * TDeliveredSequences::kWindow));
  // far was delivered, but the jump has dropped the record of it. The answer stays false because
  // of the distance, not because of memory.
  EXPECT_FALSE(seen.First(1, far));
}

TEST(DeliveredSequences, ProcessesPastTheBoundGiveWayHeardLeastLatelyFirst) {
  TDeliveredSequences seen;
  // Fills the table exactly to its bound, with process 1 as the one heard longest ago.
  for (uint64_t p = 1; p <= TDeliveredSequences::kMaxProcesses; ++p) ASSERT_TRUE(seen.First(p, 1));
  // A refused number still counts as hearing from its process. Without that, 1 would be the one to
  // make room for 99999 instead of 2.
  EXPECT_FALSE(seen.First(1, 1));  // 1 is now heard most lately
  EXPECT_TRUE(seen.First(99999, 1));
  EXPECT_EQ(seen.Processes(), TDeliveredSequences::kMaxProcesses);
  EXPECT_FALSE(seen.First(1, 1)) << "kept";
  // This is the price of the bound: a number of a forgotten process passes a second time, as if it
  // were new.
  EXPECT_TRUE(seen.First(2, 1)) << "gave way: forgotten";
}

// ---------------------------------------------------------------------------------------------
// Settings

class ClusterSettingsTest : public testing::Test {
 protected:
  TClusterSettings LoadClusterSettings(uint16_t port) {
    // The leading :: is needed, as the member of the same name hides the free function inside the
    // class.
    return ::LoadClusterSettings(files_, port);
  }

  // Must stay above files_, which is built from its path: members are initialised in the order
  // they are declared.
  TempDir dir_;
  const TSettingsFiles files_{dir_.Path()};
};

TEST_F(ClusterSettingsTest, OffWithoutTheSectionAndDefaultsForWhatIsMissing) {
  // The port takes no part in the settings read; it only goes into the default name.
  TClusterSettings s = LoadClusterSettings(10086);
  EXPECT_FALSE(s.Enabled());
  EXPECT_EQ(s.Channel, "default");
  EXPECT_EQ(s.Name, DefaultClusterName(10086));
  EXPECT_TRUE(s.Name.ends_with(":10086"));
  // Encode throws on an origin above this bound, so a default name must stay within it on whatever
  // machine the test runs.
  EXPECT_LE(s.Name.size(), ClusterWire::MaxOriginBytes);
  EXPECT_EQ(
      (std::vector<int>{s.PresenceSeconds, s.HeartbeatSeconds, s.StaleSeconds, s.ForgetSeconds}),
      (std::vector<int>{10, 2, 10, 3600}));

  dir_.Write("跨服广播配置.ini", Gbk("[集群]\r\n地址= nats://a:4222 \r\n频道=\r\n名称=\r\n"));
  // The address loses the blanks around it. A key that is there with nothing after the "=" counts
  // as missing, so channel and name fall back to their defaults.
  s = LoadClusterSettings(7);
  EXPECT_TRUE(s.Enabled());
  EXPECT_EQ(s.Urls, "nats://a:4222");
  EXPECT_EQ(s.Channel, "default");
  EXPECT_EQ(s.Name, DefaultClusterName(7));

  dir_.Write("跨服广播配置.ini",
             Gbk("[配置]\r\n端口=1\r\n[集群]\r\n地址=nats://a:4222,nats://b:4222\r\n频道=eu_1-x\r\n"
                 "名称=欧洲一区\r\n"));
  s = LoadClusterSettings(7);
  EXPECT_EQ(s.Urls, "nats://a:4222,nats://b:4222");
  EXPECT_EQ(s.Channel, "eu_1-x");
  EXPECT_EQ(s.Name, Gbk("欧洲一区"));
  EXPECT_EQ(ClusterSettingsProblem(s), "");
  // The channel is the last part of the subject, so relays with different channels do not hear
  // each other.
  EXPECT_EQ(ClusterSubject(s.Channel), "zorvan.broadcast.eu_1-x");
}

TEST_F(ClusterSettingsTest, TheSettingsDialogsSaveKeepsTheSection) {
  // The section is compared later as raw bytes, line ends and key order included, so a save that
  // parsed and rewrote it in another form would fail.
  const std::string section = Gbk("[集群]\r\n地址=nats://a:4222\r\n频道=x\r\n名称=n\r\n");
  dir_.Write("跨服广播配置.ini", Gbk("[配置]\r\n端口=1\r\n") + section);
  TServerConfig config;
  ASSERT_TRUE(ReadConfig(files_, config).Ok());
  // TServerConfig is all that the save is given, so the cluster section can only come from the
  // file already on disk.
  SaveConfig(files_, config);
  const std::string saved = dir_.Read("跨服广播配置.ini");
  EXPECT_NE(saved.find(section), std::string::npos) << CodePage::ToUtf8(saved);
  EXPECT_EQ(LoadClusterSettings(1).Urls, "nats://a:4222");
}

TEST(ClusterSettings, ChannelAndNameOutsideTheirBoundsAreRefused) {
  // The channel becomes part of a NATS subject, where '.' separates tokens and '*' and '>' are
  // wildcards, so none of them may be in it. Channel and name may have 1 to 64 bytes. The address
  // " , ," is not empty but splits into no URL at all.
  const struct {
    std::string channel, name, urls;
    bool usable;
  } cases[] = {
      {"default", "A", "nats://h:4222", true},
      {std::string(64, 'c'), std::string(64, 'n'), "h", true},
      {std::string(65, 'c'), "A", "h", false},
      {"a.b", "A", "h", false},  // another channel's subject
      {"*", "A", "h", false},
      {">", "A", "h", false},
      {"a b", "A", "h", false},
      {"", "A", "h", false},
      {"x", std::string(65, 'n'), "h", false},
      {"x", "", "h", false},
      {"x", "A", " , ,", false},
  };
  for (const auto& c : cases) {
    const TClusterSettings s{c.urls, c.channel, c.name};
    EXPECT_EQ(ClusterSettingsProblem(s).empty(), c.usable) << c.channel << " / " << c.name;
  }
}

TEST(ClusterSettings, PeriodsOutsideTheirBoundsAreRefusedNamingTheKey) {
  // The rows sit on both sides of the bounds: a heartbeat of 60 passes and 61 fails, a stale time
  // of 3600 passes and 3601 fails. The lower bound of the forget time follows the presence period:
  // 3 passes with a period of 1, while 29 fails with a period of 10. Its upper bound is seven
  // days.
  const struct {
    int presence, heartbeat, stale, forget;
    const char* refused;  // the key named, "" when usable
  } cases[] = {
      {10, 2, 10, 3600, ""},
      {1, 1, 1, 3, ""},
      {3600, 60, 3600, 7 * 24 * 3600, ""},
      {0, 2, 10, 3600, "在线通告间隔"},
      {10, 0, 10, 3600, "心跳间隔"},
      {10, 61, 10, 3600, "心跳间隔"},
      {10, 2, 0, 3600, "过期丢弃"},
      {10, 2, 3601, 3600, "过期丢弃"},
      {10, 2, 10, 29, "遗忘时间"},  // a relay would go before it is even unheard
      {10, 2, 10, 7 * 24 * 3600 + 1, "遗忘时间"},
  };
  for (const auto& c : cases) {
    TClusterSettings s{"nats://h:4222", "c", "A"};
    s.PresenceSeconds = c.presence;
    s.HeartbeatSeconds = c.heartbeat;
    s.StaleSeconds = c.stale;
    s.ForgetSeconds = c.forget;
    const std::string problem = CodePage::ToUtf8(ClusterSettingsProblem(s));
    // rfind from position 0 asks whether the text starts with the key. That holds for any text
    // when the key is "", so the next check is what requires a usable row to have no problem.
    EXPECT_EQ(problem.rfind(c.refused, 0), 0u) << problem;
    EXPECT_EQ(problem.empty(), *c.refused == '\0') << problem;
  }
}

TEST(ClusterSettings, TlsIsAllOrNothingAndCertificatesAskForIt) {
  const struct {
    const char* name;
    TClusterSettings s;
    std::string problem;  // the start of it; "" for none
  } cases[] = {
      {"tls:// throughout",
       {.Urls = "tls://a:4222, TLS://b:4222", .Channel = "c", .Name = "n"},
       ""},
      {"a list in the clear", {.Urls = "nats://a:4222,b:4222", .Channel = "c", .Name = "n"}, ""},
      {"mixed",
       {.Urls = "tls://a:4222,nats://b:4222", .Channel = "c", .Name = "n"},
       Gbk("地址不能混用 tls:// 与 nats://")},
      {"mixed, the scheme left out",
       {.Urls = "tls://a:4222,b:4222", .Channel = "c", .Name = "n"},
       Gbk("地址不能混用")},
      {"a CA for the clear",
       {.Urls = "nats://a:4222", .Channel = "c", .Name = "n", .CaFile = "/ca.pem"},
       Gbk("设置了证书，但地址不是 tls://")},
      {"a host name for the clear",
       {.Urls = "nats://a:4222", .Channel = "c", .Name = "n", .TlsHost = "a"},
       Gbk("设置了证书，但地址不是 tls://")},
      {"a certificate without its key",
       {.Urls = "tls://a:4222", .Channel = "c", .Name = "n", .CertFile = "/c.pem"},
       Gbk("客户端证书 与 客户端私钥 须同时设置")},
      {"credentials twice",
       {.Urls = "tls://u:p@a:4222", .Channel = "c", .Name = "n", .CredsFile = "/r.creds"},
       Gbk("凭据已在地址中")},
      {"a host name that is no name",
       {.Urls = "tls://a:4222", .Channel = "c", .Name = "n", .TlsHost = Gbk("主机")},
       Gbk("证书主机名 须为 ASCII 主机名")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = ClusterSettingsProblem(c.s);
    // Each text starts with the empty string, so starts_with would accept any problem here; the
    // rows without one need the exact comparison.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_TRUE(problem.starts_with(c.problem)) << CodePage::ToUtf8(problem);
    }
  }
  // The name checked: the one given, else the first server's host.
  EXPECT_EQ((TClusterSettings{.Urls = "tls://u:p@na.example:4222,tls://nb:4222"}).VerifiedHost(),
            "na.example");
  // The square brackets belong to the URL syntax for IPv6 and are not part of the host, so they
  // are left out of the name to verify.
  EXPECT_EQ((TClusterSettings{.Urls = "tls://[::1]:4222"}).VerifiedHost(), "::1");
  EXPECT_EQ((TClusterSettings{.Urls = "tls://na:4222", .TlsHost = "nats.example"}).VerifiedHost(),
            "nats.example");
}

TEST(ClusterFiles, CredentialsAreANatsCredsFileOrOurKeyValueLinesAndNeverQuoted) {
  // A .creds file holds two blocks, the user JWT and the NKEY seed, with a banner between them.
  // The first '*' is in that banner, so the row that cuts there keeps a whole JWT and loses the
  // seed.
  const std::string creds =
      "-----BEGIN NATS USER JWT-----\neyJhbGciOi.JWT.sig\n------END NATS USER JWT------\n\n"
      "************************* IMPORTANT *************************\n"
      "-----BEGIN USER NKEY SEED-----\nSUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTA4\n"
      "------END USER NKEY SEED------\n";
  // In our own form a line is split at its first '=', so "password=s3=cret" gives "s3=cret".
  // Blanks around the key and value are dropped, and comments and empty lines are skipped. A token
  // together with a user is refused, since nothing would say which of them to use.
  const struct {
    const char* name;
    std::string text;
    TClusterCredentials::TKind kind;  // kNone: refused
  } cases[] = {
      {"a .creds file", creds, TClusterCredentials::TKind::kJwt},
      {"a .creds file without its seed", creds.substr(0, creds.find("*")),
       TClusterCredentials::TKind::kNone},
      {"user and password", "# comment\r\n\r\nuser = zu\r\npassword=s3=cret\r\n",
       TClusterCredentials::TKind::kUserPassword},
      {"a token", "token=abc\n", TClusterCredentials::TKind::kToken},
      {"a user alone", "user=zu\n", TClusterCredentials::TKind::kNone},
      {"a token and a user", "token=abc\nuser=zu\npassword=p\n", TClusterCredentials::TKind::kNone},
      {"a line without its key", "s3cret-alone\n", TClusterCredentials::TKind::kNone},
      {"an unknown key", "pass=s3cret\n", TClusterCredentials::TKind::kNone},
      {"nothing", "", TClusterCredentials::TKind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClusterCredentials got;
    const std::string why = ParseClusterCredentials(c.text, got);
    EXPECT_EQ(why.empty(), c.kind != TClusterCredentials::TKind::kNone) << CodePage::ToUtf8(why);
    EXPECT_EQ(got.Kind, c.kind);
    // The reason for a refusal may end up in the log, so it must not quote the line it could not
    // read: "s3cret-alone" might be a password written without its key.
    for (const char* secret : {"s3cret", "s3=cret", "abc", "SUAIB", "eyJ"}) {
      EXPECT_EQ(why.find(secret), std::string::npos) << secret;
    }
  }
  TClusterCredentials got;
  ASSERT_EQ(ParseClusterCredentials(creds, got), "");
  // The marker lines and line breaks are gone; the client gets the bare value.
  EXPECT_EQ(got.Jwt, "eyJhbGciOi.JWT.sig");
  EXPECT_EQ(got.Seed, "SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTA4");
  ASSERT_EQ(ParseClusterCredentials("user = zu\npassword=s3=cret\n", got), "");
  EXPECT_EQ(got.User, "zu");
  EXPECT_EQ(got.Password, "s3=cret");
}

TEST_F(ClusterSettingsTest, TheFilesAreFoundBesideTheSettingsAndReadWhole) {
  // A plain file name is taken relative to the directory of the settings, an absolute path as it
  // stands.
  dir_.Write("跨服广播配置.ini",
             Gbk("[集群]\r\n地址=tls://na:4222\r\n证书机构=ca.pem\r\n凭据文件=/nowhere/r.creds\r\n"
                 "客户端证书=证书.pem\r\n客户端私钥=k.pem\r\n证书主机名=nats.example\r\n"));
  TClusterSettings s = LoadClusterSettings(1);
  EXPECT_EQ(s.CaFile, dir_.File("ca.pem"));
  EXPECT_EQ(s.CertFile, dir_.File("证书.pem"));  // a file name in UTF-8 on disk
  EXPECT_EQ(s.CredsFile, "/nowhere/r.creds");
  EXPECT_EQ(s.TlsHost, "nats.example");
  // No problem is reported although none of these files exists yet: this check looks at the
  // settings alone, and the disk is left to LoadClusterFiles.
  EXPECT_EQ(ClusterSettingsProblem(s), "");

  // The first that cannot be read is named.
  TClusterFilesLoad load = LoadClusterFiles(s);
  // Loading stops at the first file that fails, and the message opens with the key from the
  // settings. Once the CA, the certificate and the key are there, the credentials are the next to
  // be named.
  EXPECT_TRUE(load.Problem.starts_with(Gbk("证书机构: "))) << CodePage::ToUtf8(load.Problem);
  dir_.Write("ca.pem", "CA PEM");
  dir_.Write("证书.pem", "CERT PEM");
  // The mode is set by hand after writing, because the mode of a new file depends on the umask of
  // the process.
  dir_.Write("k.pem", "KEY PEM");
  ::chmod(dir_.File("k.pem").c_str(), 0600);
  load = LoadClusterFiles(s);
  EXPECT_TRUE(load.Problem.starts_with(Gbk("凭据文件: "))) << CodePage::ToUtf8(load.Problem);

  // Only the structure is changed; the settings file still names the path that does not exist.
  s.CredsFile = dir_.File("r.creds");
  dir_.Write("r.creds", "token=s3cret\n");
  ::chmod(dir_.File("r.creds").c_str(), 0644);
  // Loose permissions give a warning and do not stop the load, so Problem is empty and the
  // contents are there.
  load = LoadClusterFiles(s);
  EXPECT_EQ(load.Problem, "");
  EXPECT_EQ(load.Files.Ca, "CA PEM");
  EXPECT_EQ(load.Files.Key, "KEY PEM");
  EXPECT_EQ(load.Files.Credentials.Token, "s3cret");
  // Others can read the credentials, not the key: one warning, naming the file alone.
  ASSERT_EQ(load.Warnings.size(), 1u);
  EXPECT_TRUE(load.Warnings[0].starts_with(Gbk("凭据文件: 其他用户可以读取 ")));
  EXPECT_EQ(load.Warnings[0].find("s3cret"), std::string::npos);

  // A renewed certificate is another content.
  dir_.Write("ca.pem", "CA PEM, renewed");
  // The comparison is by content: the path in the settings is the same as before, and still the
  // two loads differ.
  EXPECT_FALSE(LoadClusterFiles(s).Files == load.Files);
  // An empty file can be read but is of no use, and it gets a message of its own, apart from that
  // for a missing file.
  dir_.Write("r.creds", "");
  EXPECT_TRUE(LoadClusterFiles(s).Problem.starts_with(Gbk("凭据文件: 文件为空")));
}

TEST(ClusterFiles, AReloadSaysWhatChangedAndNeverASecret) {
  const TClusterSettings on{.Urls = "tls://u:old-secret@na:4222",
                            .Channel = "a",
                            .Name = "",
                            .CaFile = "/etc/ca.pem",
                            .CredsFile = "/etc/r.creds"};
  const TClusterFiles files{
      .Ca = "CA", .Credentials = {.Kind = TClusterCredentials::TKind::kToken, .Token = "tok-1"}};
  // Each call changes fresh copies of the settings and the files, so the cases do not build on one
  // another. The result describes the step from the unchanged pair to the changed one.
  const auto with = [&](auto change) {
    TClusterSettings s = on;
    TClusterFiles f = files;
    change(s, f);
    return CodePage::ToUtf8(ClusterChanges(on, files, s, f));
  };
  EXPECT_EQ(with([](auto&, auto&) {}), "");
  EXPECT_EQ(with([](auto& s, auto&) { s.Channel = "b"; }), "集群: 频道 a -> b");
  EXPECT_EQ(with([](auto& s, auto&) { s.Name = "eu-1"; }), "集群: 名称 (默认) -> eu-1");
  // With the credentials masked, the old and new address would read the same, so a change in them
  // alone is put into words without showing either.
  EXPECT_EQ(with([](auto& s, auto&) { s.Urls = "tls://u:new-secret@na:4222"; }),
            "集群: 地址 中的凭据已更新");
  // The host differs here, so both addresses are shown, each with its user information masked.
  EXPECT_EQ(with([](auto& s, auto&) { s.Urls = "tls://u:old-secret@nb:4222"; }),
            "集群: 地址 tls://***@na:4222 -> tls://***@nb:4222");
  // The path is the same and the content is not, so there is no old and new value to print. A
  // changed path, as in the case of ca2.pem below, shows both.
  EXPECT_EQ(with([](auto&, auto& f) { f.Ca = "CA renewed"; }), "集群: 证书机构 内容已更新");
  EXPECT_EQ(with([](auto&, auto& f) { f.Credentials.Token = "tok-2"; }),
            "集群: 凭据文件 内容已更新");
  EXPECT_EQ(with([](auto& s, auto&) {
              s.Channel = "b";
              s.CaFile = "/etc/ca2.pem";
            }),
            "集群: 频道 a -> b，证书机构 /etc/ca.pem -> /etc/ca2.pem");
  // Without an address the link is off, and the line says just that instead of listing a change of
  // address.
  EXPECT_EQ(with([](auto& s, auto&) { s.Urls.clear(); }), "集群: 停用");
  EXPECT_EQ(with([](auto& s, auto&) { s.PresenceSeconds = 1; }), "集群: 在线通告间隔 10 -> 1");
}

TEST(ClusterSettings, UrlsSplitAtCommasAndCredentialsNeverShowWhateverTheyHold) {
  using Urls = std::vector<std::string>;
  const struct {
    const char* what;
    std::string list;
    Urls urls;
    Urls shown;  // as the log shows them
    Urls secrets;
  } cases[] = {
      {"blanks and empty entries",
       " nats://a:1 ,,nats://b:2,\tc , ",
       {"nats://a:1", "nats://b:2", "c"},
       {"nats://a:1", "nats://b:2", "c"},
       {}},
      {"nothing", "", {}, {}, {}},
      {"hosts without a scheme",
       "10.0.0.5:4222,10.0.0.6",
       {"10.0.0.5:4222", "10.0.0.6"},
       {"10.0.0.5:4222", "10.0.0.6"},
       {}},
      {"user and password",
       "nats://user:pass@h:4222",
       {"nats://user:pass@h:4222"},
       {"nats://***@h:4222"},
       {"user", "pass"}},
      {"a token", "nats://t0ken@h:1", {"nats://t0ken@h:1"}, {"nats://***@h:1"}, {"t0ken"}},
      {"no scheme", "user:pa55@h:2,h3", {"user:pa55@h:2", "h3"}, {"***@h:2", "h3"}, {"pa55"}},
      // Ambiguous, and taken as one URL's user information: the next URL needs its scheme.
      {"after a URL with a scheme, one without",
       "nats://t0ken@h:1,user:pa55@h:2",
       {"nats://t0ken@h:1,user:pa55@h:2"},
       {"nats://***@h:2"},
       {"t0ken", "pa55"}},
      {"a comma in the password",
       "nats://zuser:S3cr,et@h:4222,nats://b:4222",
       {"nats://zuser:S3cr,et@h:4222", "nats://b:4222"},
       {"nats://***@h:4222", "nats://b:4222"},
       {"S3cr", "et@"}},
      {"commas in a token, a blank before the next scheme",
       "tls://k,e,y@h:1, nats://u:p,w@h:2",
       {"tls://k,e,y@h:1", "nats://u:p,w@h:2"},
       {"tls://***@h:1", "nats://***@h:2"},
       {"k,e", "p,w"}},
      {"commas after the last '@' separate",
       "nats://u:p,w@a:1,b:2,c:3",
       {"nats://u:p,w@a:1", "b:2", "c:3"},
       {"nats://***@a:1", "b:2", "c:3"},
       {"p,w"}},
      {"'@', '/', ':' and blanks in the password",
       "nats://u:p@s s/w:rd, x@h:4222",
       {"nats://u:p@s s/w:rd, x@h:4222"},
       {"nats://***@h:4222"},
       {"p@s", "s/w", "rd, x"}},
      {"percent-escapes",
       "nats://us%40r:p%2Cw%3A@h:1",
       {"nats://us%40r:p%2Cw%3A@h:1"},
       {"nats://***@h:1"},
       {"us%40r", "p%2C"}},
      // What stands before the comma would not be a URL: the comma is the password's.
      {"a comma in a password without a scheme",
       "user:pa55,w0rd@h:1,h2",
       {"user:pa55,w0rd@h:1", "h2"},
       {"***@h:1", "h2"},
       {"pa55", "w0rd"}},
      // Not URLs the client takes: nothing tells where a password would stand.
      {"the host left out",
       "nats://zuser:S3cr,et",
       {"nats://zuser:S3cr,et"},
       {"nats://zuser:***"},
       {"S3cr"}},
      {"a port that is no number",
       "nats://keeper:hunter2@h:port",
       {"nats://keeper:hunter2@h:port"},
       {"nats://***@h:port"},
       {"hunter2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Masking works on one URL at a time and so depends on a right split, which is why the two are
    // tested together on the same lists.
    const Urls urls = SplitClusterUrls(c.list);
    EXPECT_EQ(urls, c.urls);
    Urls shown;
    for (const auto& url : urls) shown.push_back(MaskedUrl(url));
    EXPECT_EQ(shown, c.shown);
    // A second check that does not rest on the column of shown URLs: a mistake made in that column
    // cannot let a secret through unnoticed.
    for (const auto& secret : c.secrets) {
      for (const auto& s : shown) EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
}

TEST(ClusterSettings, AUrlTheClientCannotReadIsRefusedWithoutItsSecret) {
  const struct {
    std::string url;
    std::string problem;
  } cases[] = {
      {"nats://h:4222", ""},
      {"h", ""},
      {"nats://h:", ""},  // the client's default port
      {"nats://h:4222/path", ""},
      {"nats://[::1]:4222", ""},
      {"nats://[::1]", ""},
      {"nats://u:p:q@h:2147483647", ""},
      {"nats://h:2147483648", Gbk("端口无法识别: ") + "nats://h:***"},
      {"nats://h:+5", Gbk("端口无法识别: ") + "nats://h:***"},
      {"nats://keeper:hunter2@h:port", Gbk("端口无法识别: ") + "nats://***@h:port"},
      {"nats://zuser:S3cr,et", Gbk("端口无法识别: ") + "nats://zuser:***"},
  };
  for (const auto& c : cases) {
    // The bad URL comes second, so the check has to go through the whole list, and the message
    // names that URL and not the good one.
    EXPECT_EQ(ClusterUrlsProblem({"nats://fine:1", c.url}), c.problem) << c.url;
  }
}

TEST(ClusterSettings, WhatTheClientQuotesHidesTheSecrets) {
  // These cover a user with a password, a token, a password without a user name and a password
  // with a comma. The functions below take the secrets to hide from this list.
  const std::vector<std::string> urls = {"nats://keeper:hunter2@h:1", "nats://tok3n@h:2",
                                         "nats://:s3cret@h:3", "nats://u:p,w@h:4"};
  // "keeper:hunter2" becomes one "***" and not two, so the pair is replaced before the password on
  // its own.
  EXPECT_EQ(HideCredentials("bad 'keeper:hunter2', pass hunter2, tok3n", urls),
            "bad '***', pass ***, ***");
  // The client's own form of the URL it is connected to: rebuilt from its parts, and without
  // a user name it leaves out the '@'.
  EXPECT_EQ(ConnectedUrlForLog("nats://keeper:hunter2@h:1", urls), "nats://***@h:1");
  EXPECT_EQ(ConnectedUrlForLog("nats://u:p,w@h:4", urls), "nats://***@h:4");
  // Here the password runs straight into the host. Without an '@' the shape of the URL gives
  // nothing away, so the secret has to be found by its value in the list.
  EXPECT_EQ(ConnectedUrlForLog("nats://:s3creth:3", urls).find("s3cret"), std::string::npos);
  // A server that is not in the list, and has no user information, is shown unchanged.
  EXPECT_EQ(ConnectedUrlForLog("nats://10.0.0.7:4222", urls), "nats://10.0.0.7:4222");
}

// ---------------------------------------------------------------------------------------------
// The engine's ends of the link

class ClusterEngine : public testing::Test, protected TEngineRig {
 protected:
  void SetUp() override {
    TakeSlot(0, sender_);
    TakeSlot(3, other_);
    // The word filter and the font size make the outbound bytes differ from the inbound ones, so a
    // test can tell which of the two was handed on.
    engine_.ChatFilter = PreparedWords({"www"});
    ServerConfig.LogShowMsg = true;
    ServerConfig.FontSize = 11;
    engine_.OnLocalBroadcast = [this](const TPacketHeader& h, std::string_view body) {
      // Header and body are joined again, so that what was handed on can be compared with the
      // whole packet as the peer sent it.
      published_.push_back(h.Encoded() + std::string(body));
    };
  }
  TScriptedConn sender_{100};
  TScriptedConn other_{103};
  TRelayEngine engine_{UserSessions, SendQueue, ServerConfig, RelayStats, Log};
  std::vector<std::string> published_;
};

TEST_F(ClusterEngine, ALocalBroadcastIsHandedOnAsReceivedOnceAndNothingElseIs) {
  const std::string broadcast = Inbound("hi www", "S1");
  // Two of the four packets are broadcasts; the one with ident 7 and the one with a 5-byte body
  // must neither be sent nor handed on.
  const std::string stream = Inbound("not a broadcast", "S1", 7) + broadcast +
                             PacketBytes(1, std::string(5, 'p')) + Inbound("", "S1");
  engine_.TakePeerBytes(UserSessions[0], stream);
  // Before the filter and the display block; the empty text has a whole prefix.
  EXPECT_EQ(published_, (std::vector<std::string>{broadcast, Inbound("", "S1")}));
  EXPECT_EQ(SendQueue.size(), 4u);  // two broadcasts, two peers each

  // A remote one is not handed on again.
  published_.clear();
  // If a relay published what it received over the link, two relays would pass the same broadcast
  // back and forth without end.
  engine_.ProcessRemoteBroadcast("B", TPacketHeader::Decode(broadcast.data()),
                                 std::string_view(broadcast).substr(24));
  EXPECT_TRUE(published_.empty());
}

TEST_F(ClusterEngine, ARemoteBroadcastGoesOutAsALocalOneWouldAndItsLogLineNamesTheRelay) {
  const std::string broadcast = Inbound("hi www", "S1");
  engine_.TakePeerBytes(UserSessions[0], broadcast);
  ASSERT_EQ(SendQueue.size(), 2u);
  // Copied into a string, because clearing the queue may free the bytes that the view points to.
  const std::string local(SendQueue[0].Bytes());
  SendQueue.clear();

  engine_.ProcessRemoteBroadcast("eu-1", TPacketHeader::Decode(broadcast.data()),
                                 std::string_view(broadcast).substr(24));
  ASSERT_EQ(SendQueue.size(), 2u);
  // The bytes are the same down to the last one, so a peer cannot tell where a broadcast came
  // from; the name of the relay appears in the log line alone.
  EXPECT_EQ(SendQueue[0].Bytes(), local);
  EXPECT_EQ(SendQueue[1].SessionIndex, 3);
  // The log was not taken after the local broadcast, so both lines are here. They show "www"
  // because logging comes before the filter.
  EXPECT_EQ(TakePendingLog(),
            (std::vector<std::string>{Gbk("[广播-S1]hi www"), Gbk("[广播-eu-1/S1]hi www")}));

  // What the local path drops, the remote one drops too.
  SendQueue.clear();
  // ClusterWire::Decode refuses both of these already, but the engine makes its own check and does
  // not count on the caller having decoded the packet that way.
  const std::string seven = Inbound("x", "S1", 7);
  engine_.ProcessRemoteBroadcast("B", TPacketHeader::Decode(seven.data()),
                                 std::string_view(seven).substr(24));
  const std::string shortBody = PacketBytes(1, "12345");
  engine_.ProcessRemoteBroadcast("B", TPacketHeader::Decode(shortBody.data()),
                                 std::string_view(shortBody).substr(24));
  EXPECT_TRUE(SendQueue.empty());
}
