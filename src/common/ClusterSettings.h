// The cluster section of the settings file: which NATS servers to join through, the channel
// and this relay's name there. Read at each start of the service, beside the other settings;
// the settings dialog does not own these lines and keeps them as they are.
//
//   [集群]
//   地址=nats://10.0.0.1:4222,nats://10.0.0.2:4222   empty or missing: no cluster
//   频道=default                                      relays on one channel are joined
//   名称=relay-eu-1                                   default: host name and port
//   证书机构=ca.pem                                   with tls:// URLs: the CA the servers chain to
//   证书主机名=nats.example.net                       the name every server's certificate holds
//   客户端证书=relay.pem                              for servers that ask for one (mutual TLS)
//   客户端私钥=relay.key
//   凭据文件=relay.creds                              a NATS .creds file, or user+password or a
//                                                     token (ClusterFiles.h)
//   在线通告间隔=10                                   seconds between presence messages
//   心跳间隔=2                                        seconds between pings to the server
//   过期丢弃=10                                       a broadcast older than this is not delivered
//   遗忘时间=3600                                     a relay unheard this long leaves the table
// A file named without a '/' at its start is found in the settings folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClusterName.h"

struct TClusterSettings {
  // The server URLs as written, comma-separated (SplitClusterUrls); empty: the relay serves
  // its own peers alone.
  std::string Urls{};
  std::string Channel{};
  // Bytes as in the settings file (GBK).
  std::string Name{};
  // The files, as paths on disk (UTF-8), resolved against the settings folder; empty: none.
  std::string CaFile{};
  std::string CertFile{};
  std::string KeyFile{};
  std::string CredsFile{};
  // The name the servers' certificates are checked against (ASCII); empty: the host of the
  // first URL.
  std::string TlsHost{};
  // How often this relay says it is there on the channel, in seconds; a relay unheard for
  // three periods is shown as such.
  int PresenceSeconds = 10;
  // How often the link pings its server: one that leaves two pings unanswered is taken for
  // hung, and the link moves to the next server of the list.
  int HeartbeatSeconds = 2;
  // A broadcast from the channel older than this on arrival is not delivered: a notice that
  // comes late is worse than none. The same bound holds what this relay publishes while its
  // link is down.
  int StaleSeconds = 10;
  // A relay unheard for this long is dropped from the table of the channel.
  int ForgetSeconds = 3600;

  bool Enabled() const { return !Urls.empty(); }
  // Every URL says tls://: the link is TLS or nothing.
  bool Tls() const;
  // The name certificates are checked against: TlsHost, or the first URL's host.
  std::string VerifiedHost() const;

  bool operator==(const TClusterSettings&) const = default;
};

constexpr char DefaultClusterChannel[] = "default";
// A channel is one subject token of at most this many letters, digits, '_' or '-'.
constexpr size_t MaxClusterChannelBytes = 64;

class TSettingsFiles;

// The section's name and its keys, GBK: what a check of the settings file knows of them.
const std::string& ClusterSectionName();
const std::vector<std::string>& ClusterKeyNames();
enum class TClusterKey {
  kUrls,
  kChannel,
  kName,
  kCa,
  kTlsHost,
  kCert,
  kKey,
  kCreds,
  kPresence,
  kHeartbeat,
  kStale,
  kForget
};
const std::string& ClusterKeyName(TClusterKey key);

// Reads the section as written: Name stays empty when the file sets none. A file that is
// there and cannot be read gives no cluster, and why goes to error when given (GBK).
TClusterSettings ReadClusterSection(const TSettingsFiles& files, std::string* error = nullptr);

// Reads the section from the settings file; port is this relay's, for the default name.
// Values are taken as written; ClusterSettingsProblem says whether they can be used. A file
// that is there and cannot be read gives no cluster, and why goes to error when given (GBK).
TClusterSettings LoadClusterSettings(const TSettingsFiles& files, uint16_t port,
                                     std::string* error = nullptr);

// "" when the channel and name can be used, and the URLs and files agree (all tls:// or none,
// certificates only with tls://, a certificate with its key, credentials in the URLs or in a
// file, not both), otherwise why not (GBK, for the log). The URLs are the client's to judge
// when it connects, the files' contents LoadClusterFiles's.
std::string ClusterSettingsProblem(const TClusterSettings& settings);

// The subject the relays of a channel publish on and listen to.
std::string ClusterSubject(std::string_view channel);
// The subject where the relays of a channel say they are there.
std::string ClusterPresenceSubject(std::string_view channel);
// The subject where a relay says it leaves the channel, on a clean stop.
std::string ClusterDepartureSubject(std::string_view channel);
constexpr int MinPresenceSeconds = 1;
constexpr int MaxPresenceSeconds = 3600;
constexpr int MinHeartbeatSeconds = 1;
constexpr int MaxHeartbeatSeconds = 60;
constexpr int MinStaleSeconds = 1;
constexpr int MaxStaleSeconds = 3600;
// At least three presence periods, so that a relay is unheard before it is forgotten.
constexpr int MaxForgetSeconds = 7 * 24 * 3600;

// The URLs one by one. Commas separate them, but a comma is part of a URL when it stands in
// its user information: before the last '@' of a URL written with its scheme ("nats://"), up
// to the next comma followed by a scheme; or when what stands before it would not be a URL
// (its port no number: "user:pa,ss@host"). Blanks around each are dropped, empty entries
// skipped.
std::vector<std::string> SplitClusterUrls(std::string_view urls);

// The URL with its user information (user:password@ or token@) shown as "***@", so that
// credentials never reach the log, whatever characters they hold. A URL the client cannot
// read (its port no number) is shown only up to its first ':' after the scheme, for without
// an '@' nothing tells where a password would stand.
std::string MaskedUrl(std::string_view url);
// "" when the client can read every URL, otherwise why not, naming the URL masked (GBK).
std::string ClusterUrlsProblem(const std::vector<std::string>& urls);
// text with the user information of these URLs, and their passwords, shown as "***": for a
// message of the client's that may quote a part of a URL.
std::string HideCredentials(std::string text, const std::vector<std::string>& urls);
// Whether two URLs name the same server: the same host (letters in either case) and port (4222
// when none is written), whatever their schemes and user information.
bool SameClusterServer(std::string_view a, std::string_view b);
// The URL the client says it is connected to, for the log.
std::string ConnectedUrlForLog(std::string_view url, const std::vector<std::string>& urls);

// The host name and port, cut to ClusterWire::MaxOriginBytes.
std::string DefaultClusterName(uint16_t port);
