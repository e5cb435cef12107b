// The settings record and its three files (beside the executable, or in the folder named).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileEncoding.h"
#include "common/StatusAccess.h"
#include "platform/StringList.h"

struct TServerConfig {
  uint16_t Port = 0;
  // The status page's port; 0: none. Its address, and who may read it. Read from the INI only,
  // never written.
  uint16_t StatusPort = 0;
  TStatusAccess StatusAccess;
  TStringList WhiteIPList;
  TStringList ChatFilterList;
  bool LogShowMsg = false;
  // The display block sent in front of every broadcast, in this order and these widths.
  uint8_t ShowPos = 0;
  uint8_t FontSize = 0;
  uint8_t LineSpace = 0;
  int16_t ShowX = 0;
  int16_t ShowY = 0;
  // How the list files were written, so that a save keeps it; a new file is GBK. The INI
  // file keeps its own by itself (TIniFile).
  TFileEncoding WhiteIPEncoding = TFileEncoding::kGbk;
  TFileEncoding ChatFilterEncoding = TFileEncoding::kGbk;
};

constexpr uint16_t DefaultPort = 10086;

// Where the three files are: one folder, given whole to whoever reads or writes them.
class TSettingsFiles {
 public:
  // The folder, with its trailing '/'; empty: the executable's own.
  explicit TSettingsFiles(std::string folder = {});

  const std::string& Folder() const { return folder_; }
  std::string IniPath() const;
  std::string WhiteIPPath() const;
  std::string ChatFilterPath() const;

 private:
  std::string folder_;
};
// What reading found in one settings file.
struct TFileLoad {
  // kMissing: nothing at all at the path (FileSys::IsMissing).
  enum TState { kMissing, kRead, kUnusable };
  TState State = kMissing;
  TFileEncoding Encoding = TFileEncoding::kGbk;
  std::string Error;  // kUnusable: why, GBK
  // kRead: what the relay uses otherwise than as written, or not at all, each a line to follow
  // the file's name (SettingsNotes.h). GBK.
  std::vector<std::string> Notes;
};

// A value of the INI that did not parse, and the default taken instead. GBK.
struct TBadValue {
  std::string Key, Value;
  int32_t Default = 0;
};

struct TConfigLoad {
  TFileLoad Ini, WhiteIP, ChatFilter;
  std::vector<TBadValue> BadValues;
  // Every file was read or is missing.
  bool Ok() const {
    return Ini.State != TFileLoad::kUnusable && WhiteIP.State != TFileLoad::kUnusable &&
           ChatFilter.State != TFileLoad::kUnusable;
  }
};

// Fills config from the three files, with the defaults where they say nothing, and tells what
// it found instead of raising. Only a file that is not there at all is missing and takes the
// defaults; any other failure to reach one (no permission on it or on the folder, a folder in
// its place, a link to nowhere, an I/O error, a file past its bound: IniFile.h and
// StringList.h) leaves its part of config at the defaults and is reported unusable. Never
// writes a file. Safe on a helper thread; a read called off there (StopScope.h) raises
// TStopRequested.
TConfigLoad ReadConfig(const TSettingsFiles& files, TServerConfig& config);

// The INI's own section and its keys, GBK.
const std::string& ConfigSectionName();
const std::vector<std::string>& ConfigKeyNames();

// The window build's settings folder when none is given: the executable's own, unless it holds
// none of the three files and its user cannot write there (a build installed under /usr/bin);
// then the user's, $XDG_CONFIG_HOME/zorvan-broadcast/ (~/.config/zorvan-broadcast/ without it),
// which the first Save makes. With a trailing '/'.
std::string WindowSettingsFolder(const std::string& exeDir, const char* xdgConfigHome,
                                 const char* home);

// Writes every field to the three files, making their folder first when it is not there (mode
// 0700: the settings may hold credentials). Raises EIniFileException or EFileError.
void SaveConfig(const TSettingsFiles& files, const TServerConfig& config);
// The 17 words filtered when the filter list is empty, in their order, GBK.
const std::vector<std::string>& DefaultFilterWords();

// An empty whitelist means 127.0.0.1 alone, an empty filter list the 17 default words: what
// loading gives for an empty or missing file, so also what memory holds after a save.
void ApplyListDefaults(TServerConfig& config);

// Narrowing keeps the low bits of the integer read: no range check.
inline uint16_t NarrowU16(int32_t v) {
  return static_cast<uint16_t>(v);
}
inline int16_t NarrowS16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}
inline uint8_t NarrowU8(int32_t v) {
  return static_cast<uint8_t>(v);
}
