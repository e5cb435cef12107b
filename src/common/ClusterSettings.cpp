#include "common/ClusterSettings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "platform/CodePage.h"
#include "platform/FileEncoding.h"
#include "platform/FileSys.h"
#include "platform/IniFile.h"
#include "common/ServerConfig.h"

namespace {

struct TClusterNames {
  const std::string Section = Gbk("集群");
  const std::string Urls = Gbk("地址");
  const std::string Channel = Gbk("频道");
  const std::string Name = Gbk("名称");
  const std::string Ca = Gbk("证书机构");
  const std::string TlsHost = Gbk("证书主机名");
  const std::string Cert = Gbk("客户端证书");
  const std::string Key = Gbk("客户端私钥");
  const std::string Creds = Gbk("凭据文件");
  const std::string Presence = Gbk("在线通告间隔");
  const std::string Heartbeat = Gbk("心跳间隔");
  const std::string Stale = Gbk("过期丢弃");
  const std::string Forget = Gbk("遗忘时间");
};

const TClusterNames& Names() {
  static const TClusterNames names;
  return names;
}

bool IsChannelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What stands between the scheme and the last '@' of a URL, or nothing: a password may hold
// any character, '@' and '/' included. As the NATS client reads it: its scheme ends at the
// first "://".
std::string_view UserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  return url.substr(start, at - start);
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a scheme and its "://" at the start of s, after blanks; 0 when there is none.
size_t SchemeLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size() || !IsAsciiLetter(s[i])) return 0;
  while (i < s.size() && (IsAsciiLetter(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return s.substr(i, 3) == "://" ? i + 3 : 0;
}

// The port as the NATS client finds it: after the last ':' of what follows the user
// information (and the ']' of an IPv6 address), up to a '/'.
std::string_view PortOf(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view host = url.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {};
  }
  const std::string_view port = host.substr(colon + 1);
  return port.substr(0, port.find('/'));
}

// Whether the client takes the port: none, or decimal digits up to 2^31 - 1.
bool PortParses(std::string_view port) {
  if (port.empty()) return true;
  int64_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  return true;
}

}  // namespace

const std::string& ClusterSectionName() {
  return Names().Section;
}

const std::vector<std::string>& ClusterKeyNames() {
  // In the order of TClusterKey.
  static const std::vector<std::string> keys{Names().Urls,      Names().Channel, Names().Name,
                                             Names().Ca,        Names().TlsHost, Names().Cert,
                                             Names().Key,       Names().Creds,   Names().Presence,
                                             Names().Heartbeat, Names().Stale,   Names().Forget};
  return keys;
}

const std::string& ClusterKeyName(TClusterKey key) {
  return ClusterKeyNames()[static_cast<size_t>(key)];
}

namespace {

bool HasScheme(std::string_view url, std::string_view scheme) {
  url = Trimmed(url);
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != scheme[i]) return false;
  }
  return true;
}

// The host of a URL, as the client finds it: after the user information, before the port.
std::string HostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view host = url.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find('/'));
  if (!host.empty() && host.front() == '[') return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.rfind(':')));
}

// A path as written in the INI (GBK), on disk (UTF-8), found in folder unless absolute.
std::string FilePath(const std::string& folder, const std::string& written) {
  if (written.empty()) return {};
  const std::string path = CodePage::ToUtf8(written);
  return path.front() == '/' ? path : folder + path;
}

}  // namespace

bool TClusterSettings::Tls() const {
  const std::vector<std::string> urls = SplitClusterUrls(Urls);
  if (urls.empty()) return false;
  for (const std::string& url : urls) {
    if (!HasScheme(url, "tls://")) return false;
  }
  return true;
}

std::string TClusterSettings::VerifiedHost() const {
  if (!TlsHost.empty()) return TlsHost;
  const std::vector<std::string> urls = SplitClusterUrls(Urls);
  return urls.empty() ? std::string() : HostOf(urls.front());
}

TClusterSettings LoadClusterSettings(const TSettingsFiles& files, uint16_t port,
                                     std::string* error) {
  TClusterSettings s = ReadClusterSection(files, error);
  if (s.Name.empty()) s.Name = DefaultClusterName(port);
  return s;
}

TClusterSettings ReadClusterSection(const TSettingsFiles& files, std::string* error) {
  const TClusterNames& n = Names();
  const std::string path = files.IniPath();
  std::string bytes;
  const FileSys::TFileResult r = FileSys::ReadWholeFile(path, bytes, TIniFile::kMaxFileBytes);
  if (!r.Ok() && (r.err != ENOENT || !FileSys::IsMissing(path))) {
    if (error) *error = FileSys::ReadFailure(path, r, TIniFile::kMaxFileBytes);
    return {};
  }
  const TIniFile ini(path, FileBytesToGbk(bytes, DetectFileEncoding(bytes)));
  TClusterSettings s;
  s.Urls = ini.ReadString(n.Section, n.Urls, "");
  s.Channel = ini.ReadString(n.Section, n.Channel, "");
  if (s.Channel.empty()) s.Channel = DefaultClusterChannel;
  s.Name = ini.ReadString(n.Section, n.Name, "");
  // Relative to the settings folder, so that the files can sit beside the INI.
  std::string folder = files.Folder();
  if (folder.empty()) folder = FileSys::ExeDir();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  s.CaFile = FilePath(folder, ini.ReadString(n.Section, n.Ca, ""));
  s.CertFile = FilePath(folder, ini.ReadString(n.Section, n.Cert, ""));
  s.KeyFile = FilePath(folder, ini.ReadString(n.Section, n.Key, ""));
  s.CredsFile = FilePath(folder, ini.ReadString(n.Section, n.Creds, ""));
  s.TlsHost = ini.ReadString(n.Section, n.TlsHost, "");
  s.PresenceSeconds = ini.ReadInteger(n.Section, n.Presence, s.PresenceSeconds);
  s.HeartbeatSeconds = ini.ReadInteger(n.Section, n.Heartbeat, s.HeartbeatSeconds);
  s.StaleSeconds = ini.ReadInteger(n.Section, n.Stale, s.StaleSeconds);
  s.ForgetSeconds = ini.ReadInteger(n.Section, n.Forget, s.ForgetSeconds);
  return s;
}

std::string ClusterSettingsProblem(const TClusterSettings& s) {
  if (s.Channel.empty() || s.Channel.size() > MaxClusterChannelBytes) {
    return Gbk("频道须为 1 到 ") + std::to_string(MaxClusterChannelBytes) + Gbk(" 个字符");
  }
  for (const char c : s.Channel) {
    // Dots and wildcards would reach into other channels' subjects.
    if (!IsChannelChar(c)) return Gbk("频道只能含字母、数字、_ 和 -: ") + s.Channel;
  }
  if (s.Name.empty() || s.Name.size() > ClusterWire::MaxOriginBytes) {
    return Gbk("名称须为 1 到 ") + std::to_string(ClusterWire::MaxOriginBytes) + Gbk(" 个字节");
  }
  const std::vector<std::string> urls = SplitClusterUrls(s.Urls);
  if (urls.empty()) return Gbk("地址中没有服务器");
  const bool tls = s.Tls();
  if (!tls) {
    for (const std::string& url : urls) {
      // Part of the list in the clear would send the notices, and any credentials, in the
      // clear whenever the client picks one of those servers.
      if (HasScheme(url, "tls://")) return Gbk("地址不能混用 tls:// 与 nats://");
    }
    if (!s.CaFile.empty() || !s.CertFile.empty() || !s.KeyFile.empty() || !s.TlsHost.empty()) {
      return Gbk("设置了证书，但地址不是 tls://: 不会以明文连接");
    }
  }
  if (s.CertFile.empty() != s.KeyFile.empty()) {
    return ClusterKeyName(TClusterKey::kCert) + Gbk(" 与 ") + ClusterKeyName(TClusterKey::kKey) +
           Gbk(" 须同时设置");
  }
  for (const char c : s.TlsHost) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return ClusterKeyName(TClusterKey::kTlsHost) + Gbk(" 须为 ASCII 主机名");
    }
  }
  const struct {
    TClusterKey key;
    int value, least, most;
  } periods[] = {
      {TClusterKey::kPresence, s.PresenceSeconds, MinPresenceSeconds, MaxPresenceSeconds},
      {TClusterKey::kHeartbeat, s.HeartbeatSeconds, MinHeartbeatSeconds, MaxHeartbeatSeconds},
      {TClusterKey::kStale, s.StaleSeconds, MinStaleSeconds, MaxStaleSeconds},
      {TClusterKey::kForget, s.ForgetSeconds, 3 * s.PresenceSeconds, MaxForgetSeconds},
  };
  for (const auto& p : periods) {
    if (p.value < p.least || p.value > p.most) {
      return ClusterKeyName(p.key) + Gbk(" 须为 ") + std::to_string(p.least) + Gbk(" 到 ") +
             std::to_string(p.most) + Gbk(" 秒");
    }
  }
  if (tls && s.VerifiedHost().empty()) {
    return Gbk("无法确定证书主机名，请设置 ") + ClusterKeyName(TClusterKey::kTlsHost);
  }
  if (!s.CredsFile.empty()) {
    for (const std::string& url : urls) {
      if (!UserInfo(url).empty()) {
        return Gbk("凭据已在地址中，不能再用 ") + ClusterKeyName(TClusterKey::kCreds);
      }
    }
  }
  return "";
}

std::string ClusterSubject(std::string_view channel) {
  return "zorvan.broadcast." + std::string(channel);
}

std::string ClusterPresenceSubject(std::string_view channel) {
  return "zorvan.presence." + std::string(channel);
}

std::string ClusterDepartureSubject(std::string_view channel) {
  return "zorvan.departure." + std::string(channel);
}

std::vector<std::string> SplitClusterUrls(std::string_view urls) {
  std::vector<std::string> out;
  const auto add = [&out](std::string_view one) {
    one = Trimmed(one);
    if (!one.empty()) out.emplace_back(one);
  };
  for (;;) {
    // A comma followed by a scheme always starts another URL.
    size_t end = urls.find(',');
    while (end != std::string_view::npos && SchemeLength(urls.substr(end + 1)) == 0) {
      end = urls.find(',', end + 1);
    }
    const std::string_view piece = urls.substr(0, end);
    // A URL written with its scheme keeps the commas of its user information: those before
    // the piece's last '@'. Any other comma ends a URL, unless what stands before it could not
    // be one ("user:pa,ss@host"): a password's comma, most likely.
    size_t from = 0;
    if (const size_t scheme = SchemeLength(piece); scheme > 0) {
      const size_t at = piece.rfind('@');
      if (at != std::string_view::npos && at >= scheme) from = at;
    }
    size_t begin = 0;
    for (size_t comma = piece.find(',', from); comma != std::string_view::npos;
         comma = piece.find(',', comma + 1)) {
      const std::string_view one = piece.substr(begin, comma - begin);
      if (PortParses(PortOf(Trimmed(one)))) {
        add(one);
        begin = comma + 1;
      }
    }
    add(piece.substr(begin));
    if (end == std::string_view::npos) break;
    urls.remove_prefix(end + 1);
  }
  return out;
}

std::string MaskedUrl(std::string_view url) {
  const std::string_view info = UserInfo(url);
  if (!info.empty()) {
    const size_t at = static_cast<size_t>(info.data() - url.data());
    return std::string(url.substr(0, at)) + "***" + std::string(url.substr(at + info.size()));
  }
  if (PortParses(PortOf(url))) return std::string(url);
  // Not a URL the client takes, and without an '@' nothing tells where a password would
  // stand ("nats://user:pass" with the host left out): nothing after the first ':' is shown.
  const size_t scheme = url.find("://");
  const size_t colon = url.find(':', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(0, colon + 1)) + "***";
}

std::string ClusterUrlsProblem(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (!PortParses(PortOf(url))) return Gbk("端口无法识别: ") + MaskedUrl(url);
  }
  return "";
}

std::string HideCredentials(std::string text, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    const std::string_view info = UserInfo(url);
    const size_t colon = info.find(':');
    for (const std::string_view secret :
         {info, colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1)}) {
      if (secret.empty()) continue;
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
      }
    }
  }
  return text;
}

bool SameClusterServer(std::string_view a, std::string_view b) {
  const auto port = [](std::string_view url) {
    const std::string_view p = PortOf(url);
    return p.empty() ? std::string_view("4222") : p;
  };
  const std::string hostA = HostOf(a), hostB = HostOf(b);
  return port(a) == port(b) &&
         std::equal(hostA.begin(), hostA.end(), hostB.begin(), hostB.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ConnectedUrlForLog(std::string_view url, const std::vector<std::string>& urls) {
  // The client rebuilds the URL from its parts, and with no user name it leaves out the '@'
  // ("nats://:secret" + host): the secrets are looked for as such too.
  return HideCredentials(MaskedUrl(url), urls);
}

std::string DefaultClusterName(uint16_t port) {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    host[0] = '\0';
  }
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  std::string name(host);
  if (name.empty()) name = "relay";
  name.resize(std::min(name.size(), ClusterWire::MaxOriginBytes - suffix.size()));
  return name + suffix;
}
