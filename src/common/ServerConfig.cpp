#include "ServerConfig.h"

#include <vector>

#include "CodePage.h"
#include "FileSys.h"
#include "IniFile.h"

TServerConfig ServerConfig;

namespace {

// What the files hold is GBK; the names of the files themselves are UTF-8 on disk.
struct TIniNames {
  const std::string Section = Gbk("配置");
  const std::string Port = Gbk("端口");
  const std::string LogShowMsg = Gbk("广播消息显示");
  const std::string ShowPos = Gbk("广播消息显示位置");
  const std::string FontSize = Gbk("广播消息字号");
  const std::string LineSpace = Gbk("广播消息行距");
  const std::string ShowX = Gbk("广播消息X");
  const std::string ShowY = Gbk("广播消息Y");
};

const TIniNames& Names() {
  static const TIniNames names;
  return names;
}

std::string& FolderOverride() {
  static std::string folder;
  return folder;
}

// Only a regular file counts: a folder of that name is passed over like a missing file.
void LoadList(TStringList& list, const std::string& path) {
  list.Clear();
  if (FileSys::FileExists(path)) list.LoadFromFile(path);
}

}  // namespace

const std::vector<std::string>& DefaultFilterWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const char* utf8 : {"草", "辅", "助", "群", "妈", "爸", "爷", "奶", "吊", "叼", "赌", "死",
                             "网站", "网址", "www", "com", "http"}) {
      w.push_back(Gbk(utf8));
    }
    return w;
  }();
  return words;
}

namespace ConfigFiles {

std::string Folder() {
  if (!FolderOverride().empty()) return FolderOverride();
  static const std::string exeDir = FileSys::ExeDir();
  return exeDir;
}

void SetFolder(std::string folderWithTrailingSlash) {
  FolderOverride() = std::move(folderWithTrailingSlash);
}

std::string IniPath() {
  return Folder() + "跨服广播配置.ini";
}
std::string WhiteIPPath() {
  return Folder() + "跨服_IP白名单.txt";
}
std::string ChatFilterPath() {
  return Folder() + "跨服_字符过滤.txt";
}

}  // namespace ConfigFiles

void LoadConfig() {
  const TIniNames& n = Names();
  const TIniFile ini(ConfigFiles::IniPath());
  ServerConfig.Port = NarrowU16(ini.ReadInteger(n.Section, n.Port, DefaultPort));
  ServerConfig.LogShowMsg = ini.ReadInteger(n.Section, n.LogShowMsg, 1) != 0;
  ServerConfig.ShowPos = NarrowU8(ini.ReadInteger(n.Section, n.ShowPos, 0));
  ServerConfig.FontSize = NarrowU8(ini.ReadInteger(n.Section, n.FontSize, 11));
  ServerConfig.LineSpace = NarrowU8(ini.ReadInteger(n.Section, n.LineSpace, 10));
  ServerConfig.ShowX = NarrowS16(ini.ReadInteger(n.Section, n.ShowX, 0));
  ServerConfig.ShowY = NarrowS16(ini.ReadInteger(n.Section, n.ShowY, 0));

  LoadList(ServerConfig.WhiteIPList, ConfigFiles::WhiteIPPath());
  LoadList(ServerConfig.ChatFilterList, ConfigFiles::ChatFilterPath());
  ApplyListDefaults();
}

void ApplyListDefaults() {
  if (ServerConfig.WhiteIPList.IsEmpty()) ServerConfig.WhiteIPList.Add("127.0.0.1");
  if (ServerConfig.ChatFilterList.IsEmpty()) {
    for (const auto& word : DefaultFilterWords()) ServerConfig.ChatFilterList.Add(word);
  }
}

void SaveConfig() {
  const TIniNames& n = Names();
  {
    // Each key is its own write: one that fails leaves those before it written.
    TIniFile ini(ConfigFiles::IniPath());
    ini.WriteInteger(n.Section, n.Port, ServerConfig.Port);
    ini.WriteInteger(n.Section, n.LogShowMsg, ServerConfig.LogShowMsg ? 1 : 0);
    ini.WriteInteger(n.Section, n.ShowPos, ServerConfig.ShowPos);
    ini.WriteInteger(n.Section, n.FontSize, ServerConfig.FontSize);
    ini.WriteInteger(n.Section, n.LineSpace, ServerConfig.LineSpace);
    ini.WriteInteger(n.Section, n.ShowX, ServerConfig.ShowX);
    ini.WriteInteger(n.Section, n.ShowY, ServerConfig.ShowY);
  }
  ServerConfig.WhiteIPList.SaveToFile(ConfigFiles::WhiteIPPath());
  ServerConfig.ChatFilterList.SaveToFile(ConfigFiles::ChatFilterPath());
}
