/*
 * Prints what a start with the given options would take from the settings folder: how each file
 * was read, the port and status page in effect, the list sizes and the cluster's state. Settings
 * that cannot be used end the check with kExitFailed. A cluster problem is only reported, since
 * the relay then serves alone, and the result stays kExitOk.
 */
#include "ConfigCheck.h"

#include <cstdio>
#include <string>
#include <utility>

#include "ClusterFiles.h"
#include "ClusterSettings.h"
#include "CodePage.h"
#include "FileSys.h"
#include "LogQueue.h"
#include "ServerConfig.h"
#include "StatusAccess.h"

namespace {

void Say(const std::string& gbk) {
  const std::string line = LogLineForDisplay(gbk) + "\n";
  std::fputs(line.c_str(), stdout);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept;
// "/etc/a.ini" gives "a.ini".
std::string FileName(const std::string& path) {
  return FileSys::PathForMessage(path.substr(path.rfind('/') + 1));
}

}  // namespace

int CheckConfig(const TRunOptions& options) {
  const TSettingsFiles files(options.configDir);
  Say(Gbk("配置目录: ") + FileSys::PathForMessage(files.Folder()));
  TServerConfig config;
  const TConfigLoad load = ReadConfig(files, config);
  const std::pair<std::string, const TFileLoad*> parts[] = {
      {files.IniPath(), &load.Ini},
      {files.WhiteIPPath(), &load.WhiteIP},
      {files.ChatFilterPath(), &load.ChatFilter}};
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
    // The bad values belong to the INI alone, and comparing addresses picks out its turn in the
    // loop.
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

  // An option that is present wins even when it is 0; for the status port, 0 turns the page off
  // below.
  const uint16_t port = options.port.value_or(config.Port);
  const uint16_t statusPort = options.statusPort.value_or(config.StatusPort);
  Say(Gbk("端口: ") + std::to_string(port) + (options.port ? Gbk(" (命令行)") : ""));
  TStatusAccess access = config.StatusAccess;
  if (options.statusAddress) access.Address = *options.statusAddress;
  Say(Gbk("状态页: ") +
      (statusPort == 0 ? Gbk("不启用")
                       : "http://" + access.Address + ":" + std::to_string(statusPort) + "/"));
  // Parsed after the command line's override is applied. Text that is not dotted IPv4 gives no
  // value and skips the access line, as a loopback address does.
  const std::optional<uint32_t> address = ParseDottedIpv4(access.Address);
  if (statusPort != 0 && address && !IsLoopbackIpv4(*address)) Say(StatusAccessLine(access));
  Say(Gbk("IP白名单: ") + std::to_string(config.WhiteIPList.Count()) + Gbk(" 条，字符过滤: ") +
      std::to_string(config.ChatFilterList.Count()) + Gbk(" 条"));

  std::string unreadable;
  const TClusterSettings cluster = LoadClusterSettings(files, port, &unreadable);
  // The first case that holds wins, from unreadable through disabled and invalid to usable, so
  // LoadClusterFiles runs only for settings that passed the earlier tests.
  if (!unreadable.empty()) {
    Say(Gbk("集群设置无法读取，仅服务本机: ") + unreadable);
  } else if (!cluster.Enabled()) {
    Say(Gbk("集群: 不启用"));
  } else if (std::string problem = ClusterSettingsProblem(cluster); !problem.empty()) {
    Say(Gbk("集群设置无效，仅服务本机: ") + problem);
  } else if (problem = ClusterUrlsProblem(SplitClusterUrls(cluster.Urls)); !problem.empty()) {
    Say(Gbk("集群地址无效，仅服务本机: ") + problem);
  } else {
    // The files as the link would read them: the relay would serve alone with one that
    // cannot be used, which is worth knowing before it starts.
    const TClusterFilesLoad files = LoadClusterFiles(cluster);
    for (const std::string& warning : files.Warnings) Say(Gbk("集群: ") + warning);
    if (!files.Problem.empty()) {
      Say(Gbk("集群证书或凭据无法使用，仅服务本机: ") + files.Problem);
    } else {
      std::string urls;
      for (const std::string& url : SplitClusterUrls(cluster.Urls)) {
        // Empty only before the first URL, so two of them give "a,b".
        if (!urls.empty()) urls += ",";
        urls += MaskedUrl(url);
      }
      Say(Gbk("集群: 频道 ") + cluster.Channel + Gbk("，名称 ") + cluster.Name + Gbk("，服务器 ") +
          urls +
          (cluster.Tls() ? Gbk("，TLS (证书主机名 ") + cluster.VerifiedHost() + ")"
                         : std::string()));
    }
  }
  Say(Gbk("配置可以使用"));
  return kExitOk;
}
