#include "common/ServerConfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Convert.h"
#include "platform/Errors.h"
#include "platform/FileSys.h"
#include "platform/IniFile.h"
#include "common/SettingsNotes.h"

namespace {

// What the files hold is GBK; the names of the files themselves are UTF-8 on disk.
struct TIniNames {
  const std::string Section = Gbk("配置");
  const std::string Port = Gbk("端口");
  const std::string StatusPort = Gbk("状态端口");
  const std::string StatusAddress = Gbk("状态地址");
  const std::string StatusHostNames = Gbk("状态主机名");
  const std::string StatusAllowed = Gbk("状态允许地址");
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

const std::string& ConfigSectionName() {
  return Names().Section;
}

const std::vector<std::string>& ConfigKeyNames() {
  const TIniNames& n = Names();
  static const std::vector<std::string> keys{
      n.Port,    n.StatusPort, n.StatusAddress, n.StatusHostNames, n.StatusAllowed, n.LogShowMsg,
      n.ShowPos, n.FontSize,   n.LineSpace,     n.ShowX,           n.ShowY};
  return keys;
}

TSettingsFiles::TSettingsFiles(std::string folder)
    : folder_(folder.empty() ? FileSys::ExeDir() : std::move(folder)) {}

std::string TSettingsFiles::IniPath() const {
  return folder_ + "跨服广播配置.ini";
}
std::string TSettingsFiles::WhiteIPPath() const {
  return folder_ + "跨服_IP白名单.txt";
}
std::string TSettingsFiles::ChatFilterPath() const {
  return folder_ + "跨服_字符过滤.txt";
}

namespace {

// The INI's values into config; a value present that does not parse goes to bad, one outside
// its range to notes, when given. The low-bits rule stays: existing files may rely on it.
void ReadIniValues(const TIniFile& ini, TServerConfig& config, std::vector<TBadValue>* bad,
                   std::vector<std::string>* notes) {
  const TIniNames& n = Names();
  const auto read = [&](const std::string& key, int32_t fallback, int64_t low, int64_t high,
                        auto narrow) {
    // A line break cannot be a value: it tells a missing key from an empty one.
    static const std::string kAbsent = "\n";
    const std::string value = ini.ReadString(n.Section, key, kAbsent);
    if (value == kAbsent) return narrow(fallback);
    int32_t v = 0;
    if (!TryStrToInt(value, v)) {
      if (bad) bad->push_back({key, value, fallback});
      return narrow(fallback);
    }
    const auto used = narrow(v);
    if (notes && (v < low || v > high)) {
      notes->push_back(OutOfRangeNote(key, value, low, high, v, static_cast<int64_t>(used)));
    }
    return used;
  };
  const auto u16 = [](int32_t v) { return NarrowU16(v); };
  const auto u8 = [](int32_t v) { return NarrowU8(v); };
  const auto s16 = [](int32_t v) { return NarrowS16(v); };
  config.Port = read(n.Port, DefaultPort, 0, 65535, u16);
  config.StatusPort = read(n.StatusPort, 0, 0, 65535, u16);
  config.LogShowMsg = read(n.LogShowMsg, 1, 0, 1, [](int32_t v) { return v != 0; });
  // A position past 2 is sent as it is; what the game server makes of it is its own.
  config.ShowPos = read(n.ShowPos, 0, 0, 2, u8);
  config.FontSize = read(n.FontSize, 11, 0, 255, u8);
  config.LineSpace = read(n.LineSpace, 10, 0, 255, u8);
  config.ShowX = read(n.ShowX, 0, INT16_MIN, INT16_MAX, s16);
  config.ShowY = read(n.ShowY, 0, INT16_MIN, INT16_MAX, s16);

  // Who may read the status page: what cannot be read opens it to nobody more.
  const auto text = [&](const std::string& key) -> std::optional<std::string> {
    static const std::string kAbsent = "\n";
    std::string value = ini.ReadString(n.Section, key, kAbsent);
    if (value == kAbsent) return std::nullopt;
    return value;
  };
  const auto readAccess = [&](const std::string& key, auto reader) {
    const std::optional<std::string> value = text(key);
    reader(key, value ? &*value : nullptr, config.StatusAccess, notes);
  };
  readAccess(n.StatusAddress, ReadStatusAddress);
  readAccess(n.StatusHostNames, ReadStatusHostNames);
  readAccess(n.StatusAllowed, ReadStatusAllowed);
}

// Reads one list file into list (emptied first); what was found goes to the report. Only a
// file that is not there at all is missing: one that is there and cannot be reached (no
// permission on it or its folder, a folder in its place, a link to nowhere) is unusable, so
// that the relay never runs on defaults the operator did not choose.
TFileLoad ReadList(TStringList& list, const std::string& path) {
  TFileLoad load;
  list.Clear();
  try {
    TEncodingNotes found;
    list.LoadFromFile(path, &load.Encoding, &found);
    load.State = TFileLoad::kRead;
    NoteEncoding(found, load.Encoding, load.Notes);
  } catch (const EFileError& e) {
    list.Clear();
    if (e.SysError() == ENOENT && FileSys::IsMissing(path)) return load;
    load.State = TFileLoad::kUnusable;
    load.Error = e.what();
  } catch (const std::exception& e) {
    list.Clear();
    load.State = TFileLoad::kUnusable;
    load.Error = e.what();
  }
  return load;
}

}  // namespace

TConfigLoad ReadConfig(const TSettingsFiles& files, TServerConfig& config) {
  TConfigLoad report;
  const std::string iniPath = files.IniPath();
  std::string text;
  try {
    std::string bytes;
    const FileSys::TFileResult r = FileSys::ReadWholeFile(iniPath, bytes, TIniFile::kMaxFileBytes);
    if (r.Ok()) {
      report.Ini.State = TFileLoad::kRead;
      report.Ini.Encoding = DetectFileEncoding(bytes);
      TEncodingNotes found;
      text = FileBytesToGbk(bytes, report.Ini.Encoding, &found);
      NoteEncoding(found, report.Ini.Encoding, report.Ini.Notes);
      NoteIniLayout(text, report.Ini.Notes);
    } else if (r.err != ENOENT || !FileSys::IsMissing(iniPath)) {
      report.Ini.State = TFileLoad::kUnusable;
      report.Ini.Error = FileSys::ReadFailure(iniPath, r, TIniFile::kMaxFileBytes);
    }
  } catch (const std::exception& e) {
    report.Ini.State = TFileLoad::kUnusable;
    report.Ini.Error = e.what();
    text.clear();
  }
  ReadIniValues(TIniFile(iniPath, text), config, &report.BadValues, &report.Ini.Notes);

  report.WhiteIP = ReadList(config.WhiteIPList, files.WhiteIPPath());
  if (report.WhiteIP.State == TFileLoad::kRead) {
    NoteWhitelistEntries(config.WhiteIPList, report.WhiteIP.Notes);
  }
  report.ChatFilter = ReadList(config.ChatFilterList, files.ChatFilterPath());
  config.WhiteIPEncoding = report.WhiteIP.Encoding;
  config.ChatFilterEncoding = report.ChatFilter.Encoding;
  ApplyListDefaults(config);
  return report;
}

void ApplyListDefaults(TServerConfig& config) {
  if (config.WhiteIPList.IsEmpty()) config.WhiteIPList.Add("127.0.0.1");
  if (config.ChatFilterList.IsEmpty()) {
    for (const auto& word : DefaultFilterWords()) config.ChatFilterList.Add(word);
  }
}

std::string WindowSettingsFolder(const std::string& exeDir, const char* xdgConfigHome,
                                 const char* home) {
  const TSettingsFiles beside(exeDir);
  for (const std::string& path : {beside.IniPath(), beside.WhiteIPPath(), beside.ChatFilterPath()}) {
    if (!FileSys::IsMissing(path)) return exeDir;
  }
  if (::access(exeDir.c_str(), W_OK) == 0) return exeDir;
  std::string base;
  if (xdgConfigHome && xdgConfigHome[0] == '/') {
    base = xdgConfigHome;
  } else if (home && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return exeDir;  // nowhere better to go; a Save will say why it cannot write
  }
  if (base.back() != '/') base += '/';
  return base + "zorvan-broadcast/";
}

void SaveConfig(const TSettingsFiles& files, const TServerConfig& config) {
  const TIniNames& n = Names();
  if (FileSys::IsMissing(files.Folder())) {
    if (const int err = FileSys::MakeFolders(files.Folder(), 0700); err != 0) {
      throw EFileError("Cannot create folder \"" + FileSys::PathForMessage(files.Folder()) +
                           "\". " + FileSys::SysErrorMessage(err),
                       files.Folder(), err);
    }
  }
  {
    // Each key is its own write: one that fails leaves those before it written.
    TIniFile ini(files.IniPath());
    ini.WriteInteger(n.Section, n.Port, config.Port);
    ini.WriteInteger(n.Section, n.LogShowMsg, config.LogShowMsg ? 1 : 0);
    ini.WriteInteger(n.Section, n.ShowPos, config.ShowPos);
    ini.WriteInteger(n.Section, n.FontSize, config.FontSize);
    ini.WriteInteger(n.Section, n.LineSpace, config.LineSpace);
    ini.WriteInteger(n.Section, n.ShowX, config.ShowX);
    ini.WriteInteger(n.Section, n.ShowY, config.ShowY);
  }
  config.WhiteIPList.SaveToFile(files.WhiteIPPath(), config.WhiteIPEncoding);
  config.ChatFilterList.SaveToFile(files.ChatFilterPath(), config.ChatFilterEncoding);
}
