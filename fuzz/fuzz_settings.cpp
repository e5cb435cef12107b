// Any bytes as the three settings files. Reading never fails, whatever they hold, the cluster
// section included; and what was read, saved and read again is the same settings: the values,
// the cluster section the save leaves alone, the lists and the encodings (a list file with a
// NUL in it is left out of that: its text ends there, and what stood after the NUL, gone once
// saved, may have decided the encoding). What the save writes is each value within its type.
//
// Input: [INI length, 2 bytes LE][whitelist length, 2 bytes LE][INI][whitelist][filter list].
// Saving writes each file safely (a synced copy renamed over each of them, one per INI key),
// which costs twice the reading: the first input and every eighth after it are saved and read
// again, the others only read. Which ones is not the input's to say: the fuzzer would keep the
// inputs that save, for the lines they reach, and soon save nearly every time.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClusterSettings.h"
#include "platform/CodePage.h"
#include "platform/Convert.h"
#include "platform/FileEncoding.h"
#include "platform/FileSys.h"
#include "FuzzCheck.h"
#include "platform/IniFile.h"
#include "common/ServerConfig.h"

namespace {

constexpr unsigned kSaveEvery = 8;

// One folder for the run, in memory where the system has one; gone when the run ends well (one
// that stops at a broken property leaves it, with the files that broke it).
const TSettingsFiles& Files() {
  // Never destroyed: the cleanup at exit still needs the paths.
  static const TSettingsFiles* files = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/zv-fuzz-settings-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      const TSettingsFiles& f = Files();
      for (const std::string& path : {f.IniPath(), f.WhiteIPPath(), f.ChatFilterPath()}) {
        std::remove(path.c_str());
      }
      rmdir(f.Folder().c_str());
    });
    return new TSettingsFiles(tmpl + "/");
  }();
  return *files;
}

void Put(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool IsAscii(const TStringList& list) {
  return std::all_of(list.Items().begin(), list.Items().end(), [](const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
}

// The same encoding, or UTF-8 without a mark read back as GBK: ASCII text is both.
bool SameEncoding(TFileEncoding first, TFileEncoding again, bool ascii) {
  return first == again || (ascii && first == TFileEncoding::kUtf8 && again == TFileEncoding::kGbk);
}

// The INI as saved holds each value the save writes as a number of its type.
void CheckSavedValues(const TSettingsFiles& files) {
  std::string bytes;
  Check(FileSys::ReadWholeFile(files.IniPath(), bytes, TIniFile::kMaxFileBytes).Ok(),
        "the saved INI is read");
  const TIniFile ini(files.IniPath(), FileBytesToGbk(bytes, DetectFileEncoding(bytes)));
  const struct {
    const char* key;  // the status page's keys are never written: they stay as they were
    int32_t low, high;
  } written[] = {{"端口", 0, 65535},
                 {"广播消息显示", 0, 1},
                 {"广播消息显示位置", 0, 255},
                 {"广播消息字号", 0, 255},
                 {"广播消息行距", 0, 255},
                 {"广播消息X", INT16_MIN, INT16_MAX},
                 {"广播消息Y", INT16_MIN, INT16_MAX}};
  for (const auto& w : written) {
    int32_t v = 0;
    Check(TryStrToInt(ini.ReadString(ConfigSectionName(), Gbk(w.key), ""), v),
          "a saved value is a number");
    Check(v >= w.low && v <= w.high, "a saved value is within its type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned calls = 0;
  const bool save = calls++ % kSaveEvery == 0;
  if (size < 4) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t iniLen = std::min<size_t>(
      static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8, size - 4);
  const size_t whiteLen = std::min<size_t>(
      static_cast<uint8_t>(input[2]) | static_cast<uint8_t>(input[3]) << 8, size - 4 - iniLen);
  const std::string_view ini = input.substr(4, iniLen);
  const std::string_view white = input.substr(4 + iniLen, whiteLen);
  const std::string_view filter = input.substr(4 + iniLen + whiteLen);
  const TSettingsFiles& files = Files();
  Put(files.IniPath(), ini);
  Put(files.WhiteIPPath(), white);
  Put(files.ChatFilterPath(), filter);

  TServerConfig first;
  const TConfigLoad load = ReadConfig(files, first);
  Check(load.Ok(), "files that are there and small are read");
  std::string clusterError;
  const TClusterSettings cluster = ReadClusterSection(files, &clusterError);
  Check(clusterError.empty(), "the cluster section of a file that is there and small is read");
  ClusterSettingsProblem(cluster);
  if (!save) return 0;

  SaveConfig(files, first);
  CheckSavedValues(files);
  TServerConfig again;
  const TConfigLoad reload = ReadConfig(files, again);
  Check(reload.Ok(), "saved files are read");
  Check(first.Port == again.Port && first.StatusPort == again.StatusPort &&
            first.StatusAccess == again.StatusAccess &&
            first.LogShowMsg == again.LogShowMsg && first.ShowPos == again.ShowPos &&
            first.FontSize == again.FontSize && first.LineSpace == again.LineSpace &&
            first.ShowX == again.ShowX && first.ShowY == again.ShowY,
        "the values survive a save");
  // The status page's keys are never written, so what was wrong in them stays so.
  const std::vector<std::string> unwritten{Gbk("状态端口"), Gbk("状态地址"), Gbk("状态主机名"),
                                           Gbk("状态允许地址")};
  for (const TBadValue& bad : reload.BadValues) {
    Check(std::find(unwritten.begin(), unwritten.end(), bad.Key) != unwritten.end(),
          "only the status page's keys, never written, can stay bad");
  }
  Check(ReadClusterSection(files) == cluster, "the cluster section survives a save");
  Check(load.Ini.Encoding == reload.Ini.Encoding, "the INI keeps its encoding");
  const auto list = [](std::string_view bytes, const TStringList& a, const TStringList& b,
                       TFileEncoding ea, TFileEncoding eb) {
    if (bytes.find('\0') != std::string_view::npos) return;
    Check(a.Items() == b.Items(), "a list survives a save");
    Check(SameEncoding(ea, eb, IsAscii(a)), "a list keeps its encoding");
  };
  list(white, first.WhiteIPList, again.WhiteIPList, load.WhiteIP.Encoding, reload.WhiteIP.Encoding);
  list(filter, first.ChatFilterList, again.ChatFilterList, load.ChatFilter.Encoding,
       reload.ChatFilter.Encoding);
  return 0;
}
