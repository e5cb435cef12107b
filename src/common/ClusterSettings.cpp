#include "ClusterSettings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "CodePage.h"
#include "IniFile.h"
#include "ServerConfig.h"

namespace {

struct TClusterNames {
  const std::string Section = Gbk("集群");
  const std::string Urls = Gbk("地址");
  const std::string Channel = Gbk("频道");
  const std::string Name = Gbk("名称");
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
// any character, '@' and '/' included.
std::string_view UserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  return url.substr(start, at - start);
}

}  // namespace

TClusterSettings LoadClusterSettings(uint16_t port) {
  const TClusterNames& n = Names();
  const TIniFile ini(ConfigFiles::IniPath());
  TClusterSettings s;
  s.Urls = ini.ReadString(n.Section, n.Urls, "");
  s.Channel = ini.ReadString(n.Section, n.Channel, "");
  if (s.Channel.empty()) s.Channel = DefaultClusterChannel;
  s.Name = ini.ReadString(n.Section, n.Name, "");
  if (s.Name.empty()) s.Name = DefaultClusterName(port);
  return s;
}

std::string ClusterSettingsProblem(const TClusterSettings& s) {
  if (s.Channel.empty() || s.Channel.size() > MaxClusterChannelBytes) {
    return Gbk("频道须为 1 到 64 个字符");
  }
  for (const char c : s.Channel) {
    // Dots and wildcards would reach into other channels' subjects.
    if (!IsChannelChar(c)) return Gbk("频道只能含字母、数字、_ 和 -: ") + s.Channel;
  }
  if (s.Name.empty() || s.Name.size() > MaxClusterNameBytes) {
    return Gbk("名称须为 1 到 64 个字节");
  }
  if (SplitClusterUrls(s.Urls).empty()) return Gbk("地址中没有服务器");
  return "";
}

std::string ClusterSubject(std::string_view channel) {
  return "zorvan.broadcast." + std::string(channel);
}

std::vector<std::string> SplitClusterUrls(std::string_view urls) {
  std::vector<std::string> out;
  while (!urls.empty()) {
    const size_t comma = urls.find(',');
    const std::string_view one = Trimmed(urls.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

std::string MaskedUrl(std::string_view url) {
  const std::string_view info = UserInfo(url);
  if (info.empty()) return std::string(url);
  const size_t at = static_cast<size_t>(info.data() - url.data());
  return std::string(url.substr(0, at)) + "***" + std::string(url.substr(at + info.size()));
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

std::string DefaultClusterName(uint16_t port) {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    host[0] = '\0';
  }
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  std::string name(host);
  if (name.empty()) name = "relay";
  name.resize(std::min(name.size(), MaxClusterNameBytes - suffix.size()));
  return name + suffix;
}
