/*
 * Goes through the settings as a start would and prints what it finds, then answers with an exit
 * status. CheckConfig reads the folder, reports on each file and stops if the settings cannot be
 * used; otherwise it lays the command line's values over the file's and shows the result.
 * CheckCluster then judges the cluster section with the resulting port, and its refusal fails the
 * whole check. Messages are put together in GBK and converted in one place, just before printing.
 */
#include "app/ConfigCheck.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "service/ClusterClient.h"
#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "platform/CodePage.h"
#include "platform/FileSys.h"
#include "common/LogLine.h"
#include "common/ServerConfig.h"
#include "common/StatusAccess.h"

namespace {

// Expects GBK, so Chinese literals must go through Gbk first; plain ASCII ones are the same bytes
// in both encodings and need not.
void Say(const std::string& gbk) {
  const std::string line = LogLineForDisplay(gbk) + "\n";
  std::fputs(line.c_str(), stdout);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::string FileName(const std::string& path) {
  return FileSys::PathForMessage(path.substr(path.rfind('/') + 1));
}

// Unset paths are skipped and a comma is added only between entries: with no CA but a certificate
// and a key, the list starts at the certificate. The result is empty when no path is set, which
// the TLS line relies on.
std::string FileList(const std::vector<std::pair<TClusterKey, std::string>>& files) {
  std::string list;
  for (const auto& [key, path] : files) {
    if (path.empty()) continue;
    if (!list.empty()) list += Gbk("，");
    list += ClusterKeyName(key) + " " + FileSys::PathForMessage(path);
  }
  return list;
}

// There is no default case, so a kind added to the enum but not here can draw a compiler warning;
// until then it would print as empty, like kNone.
std::string CredentialsKind(TClusterCredentials::TKind kind) {
  switch (kind) {
    case TClusterCredentials::TKind::kJwt:
      return Gbk("NATS .creds");
    case TClusterCredentials::TKind::kUserPassword:
      return Gbk("用户名和密码");
    case TClusterCredentials::TKind::kToken:
      return Gbk("令牌");
    case TClusterCredentials::TKind::kNone:
      break;
  }
  return "";
}

// The cluster section as the link would take it, with the files it names read as the link
// would read them; false when the relay could never join with it.
bool CheckCluster(const TSettingsFiles& files, uint16_t port) {
  // Tested before Enabled, so that a section that could not be read is not reported as one that is
  // switched off, which would pass.
  std::string unreadable;
  const TClusterSettings cluster = LoadClusterSettings(files, port, &unreadable);
  if (!unreadable.empty()) {
    Say(Gbk("集群设置无法读取，仅服务本机: ") + unreadable);
    return false;
  }
  // Running without a cluster is a valid choice, so this counts as success.
  if (!cluster.Enabled()) {
    Say(Gbk("集群: 不启用"));
    return true;
  }
  const std::vector<std::string> urls = SplitClusterUrls(cluster.Urls);
  // Each check returns at its first problem, so one run names one cluster problem, and the files
  // are not loaded until the settings and addresses have passed.
  if (std::string problem = ClusterSettingsProblem(cluster); !problem.empty()) {
    Say(Gbk("集群设置无效，仅服务本机: ") + problem);
    return false;
  }
  if (std::string problem = ClusterUrlsProblem(urls); !problem.empty()) {
    Say(Gbk("集群地址无效，仅服务本机: ") + problem);
    return false;
  }
  const TClusterFilesLoad load = LoadClusterFiles(cluster);
  for (const std::string& warning : load.Warnings) Say(Gbk("集群: ") + warning);
  // Read, and then taken by the client as the link would give them to it: a CA that is no
  // PEM, or a key that is not the certificate's, fails here rather than at the start.
  std::string problem = load.Problem;
  // Asked only when loading went well: the load's own message is kept, and the client is not tried
  // with files that failed to load.
  if (problem.empty()) problem = TClusterClient::FilesProblem(cluster, load.Files);
  if (!problem.empty()) {
    Say(Gbk("集群证书或凭据无法使用，仅服务本机: ") + problem);
    return false;
  }
  // An address can carry credentials, and this line goes to standard output, so the masked form is
  // shown.
  std::string masked;
  for (const std::string& url : urls) {
    if (!masked.empty()) masked += ',';
    masked += MaskedUrl(url);
  }
  Say(Gbk("集群: 频道 ") + cluster.Channel + Gbk("，名称 ") + cluster.Name + Gbk("，服务器 ") +
      masked +
      (cluster.Tls() ? Gbk("，TLS (证书主机名 ") + cluster.VerifiedHost() + ")" : std::string()));
  Say(Gbk("集群: 心跳间隔 ") + std::to_string(cluster.HeartbeatSeconds) + Gbk(" 秒，过期丢弃 ") +
      std::to_string(cluster.StaleSeconds) + Gbk(" 秒，在线通告间隔 ") +
      std::to_string(cluster.PresenceSeconds) + Gbk(" 秒，遗忘时间 ") +
      std::to_string(cluster.ForgetSeconds) + Gbk(" 秒"));
  if (cluster.Tls()) {
    std::string line = Gbk("集群 TLS 文件: ");
    if (cluster.CaFile.empty()) line += Gbk("证书机构 系统默认");
    const std::string named = FileList({{TClusterKey::kCa, cluster.CaFile},
                                        {TClusterKey::kCert, cluster.CertFile},
                                        {TClusterKey::kKey, cluster.KeyFile}});
    // The comma joins the system default note to the files after it. With a CA file set there is
    // no note, and with no files nothing follows it.
    if (cluster.CaFile.empty() && !named.empty()) line += Gbk("，");
    Say(line + named);
  }
  bool inUrls = false;
  // Masking changes an address only when there is something to hide, so a difference in one of
  // them shows that credentials are in the addresses.
  for (const std::string& url : urls) inUrls = inUrls || MaskedUrl(url) != url;
  std::string credentials = Gbk("集群凭据: ");
  if (!cluster.CredsFile.empty()) {
    credentials += FileList({{TClusterKey::kCreds, cluster.CredsFile}});
    credentials += " (";
    // The kind comes from what was read out of the file, not from its name.
    credentials += CredentialsKind(load.Files.Credentials.Kind);
    credentials += ")";
  } else {
    credentials += Gbk(inUrls ? "在地址中" : "无");
  }
  Say(credentials);
  return true;
}

}  // namespace

int CheckConfig(const TRunOptions& options) {
  const TSettingsFiles files(options.configDir);
  Say(Gbk("配置目录: ") + FileSys::PathForMessage(files.Folder()));
  TServerConfig config;
  const TConfigLoad load = ReadConfig(files, config);
  // These point into load, which must outlive the loop; the INI is recognised below by its
  // address.
  const std::pair<std::string, const TFileLoad*> parts[] = {
      {files.IniPath(), &load.Ini},
      {files.WhiteIPPath(), &load.WhiteIP},
      {files.ChatFilterPath(), &load.ChatFilter}};
  // An unusable file does not end the loop: all three are reported before load.Ok decides.
  for (const auto& [path, file] : parts) {
    const std::string name = FileName(path);
    switch (file->State) {
      case TFileLoad::kRead:
        Say(name + Gbk(": 已读取 (") + EncodingName(file->Encoding) + ")");
        break;
      case TFileLoad::kMissing:
        Say(name + Gbk(": 不存在，使用默认值"));
        break;
      case TFileLoad::kUnusable:
        Say(name + Gbk(": 无法读取: ") + file->Error);
        break;
    }
    // Bad values belong to the INI alone, while notes can come with any of the files.
    if (file == &load.Ini) {
      for (const TBadValue& bad : load.BadValues) {
        Say(name + ": " + bad.Key + "=" + bad.Value + Gbk(" 无法识别，使用默认值 ") +
            std::to_string(bad.Default));
      }
    }
    for (const std::string& note : file->Notes) Say(name + ": " + note);
  }
  if (!load.Ok()) {
    Say(Gbk("配置无法使用，服务不会启动"));
    return kExitFailed;
  }

  // Presence decides, not the number: --status-port 0 switches off a page that the file puts at
  // 8080.
  const uint16_t port = options.port.value_or(config.Port);
  const uint16_t statusPort = options.statusPort.value_or(config.StatusPort);
  Say(Gbk("端口: ") + std::to_string(port) + (options.port ? Gbk(" (命令行)") : ""));
  TStatusAccess access = config.StatusAccess;
  // Only the address is replaced, in a copy; the other access settings stay as the file has them.
  if (options.statusAddress) access.Address = *options.statusAddress;
  Say(Gbk("状态页: ") +
      (statusPort == 0 ? Gbk("不启用")
                       : "http://" + access.Address + ":" + std::to_string(statusPort) + "/"));
  const std::optional<uint32_t> address = ParseDottedIpv4(access.Address);
  if (statusPort != 0 && address && !IsLoopbackIpv4(*address)) Say(StatusAccessLine(access));
  Say(Gbk("IP白名单: ") + std::to_string(config.WhiteIPList.Count()) + Gbk(" 条，字符过滤: ") +
      std::to_string(config.ChatFilterList.Count()) + Gbk(" 条"));

  // Takes the port after the command line's override, not config.Port, so the section is judged
  // for the run being checked.
  if (!CheckCluster(files, port)) {
    // The relay would start, but never join: a check before a restart must not pass it.
    Say(Gbk("配置有误: 集群无法加入 (服务会启动，但只服务本机)"));
    return kExitFailed;
  }
  Say(Gbk("配置可以使用"));
  return kExitOk;
}
