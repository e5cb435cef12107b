// Any bytes as the three settings files. Reading never fails, whatever they hold; and what was
// read, saved and read again is the same settings: the values, the lists and the encodings
// (a list file with a NUL in it is left out of that: its text ends there, and what stood after
// the NUL, gone once saved, may have decided the encoding).
//
// Input: [save][INI length, 2 bytes LE][whitelist length, 2 bytes LE][INI][whitelist][filter
// list]. Saving writes each file safely (a synced copy renamed over it), which costs a hundred
// times the reading: only an input whose first byte has its low three bits clear is saved and
// read again, so that the reading is fuzzed at its own speed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ServerConfig.h"

namespace {

// One folder for the run, in memory where the system has one.
const TSettingsFiles& Files() {
  static const TSettingsFiles files = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/zv-fuzz-settings-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return TSettingsFiles(tmpl + "/");
  }();
  return files;
}

void Put(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool IsAscii(const TStringList& list) {
  return std::all_of(list.Items().begin(), list.Items().end(), [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
}

// The same encoding, or UTF-8 without a mark read back as GBK: ASCII text is both.
bool SameEncoding(TFileEncoding first, TFileEncoding again, bool ascii) {
  return first == again || (ascii && first == TFileEncoding::kUtf8 && again == TFileEncoding::kGbk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool save = (data[0] & 7) == 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size = input.size();
  const size_t iniLen = std::min<size_t>(static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8, size - 4);
  const size_t whiteLen =
      std::min<size_t>(static_cast<uint8_t>(input[2]) | static_cast<uint8_t>(input[3]) << 8, size - 4 - iniLen);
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
  if (!save) return 0;
  SaveConfig(files, first);
  TServerConfig again;
  const TConfigLoad reload = ReadConfig(files, again);
  Check(reload.Ok(), "saved files are read");

  Check(first.Port == again.Port && first.StatusPort == again.StatusPort &&
            first.LogShowMsg == again.LogShowMsg && first.ShowPos == again.ShowPos &&
            first.FontSize == again.FontSize && first.LineSpace == again.LineSpace &&
            first.ShowX == again.ShowX && first.ShowY == again.ShowY,
        "the values survive a save");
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
