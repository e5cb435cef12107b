/*
 * Checks how an ini file and two list files are turned into a TServerConfig record and written
 * back. The tests put chosen bytes or an obstacle in a temporary folder, let ReadConfig fill a
 * record, and compare both the record and the returned TConfigLoad, which reports on the three
 * files separately. The save tests go on to compare the bytes SaveConfig leaves, or the exception
 * it throws. Every save here follows a load, which fills the record first. Text in the record is
 * GBK while the literals here are UTF-8, so expectations pass through Gbk or CodePage::ToUtf8.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FileSys.h"
#include "platform/IniFile.h"
#include "common/ServerConfig.h"
#include "TempDir.h"

namespace {

// The tests tell the files apart by comparing these pointers, not the text behind them. A table
// row has to use the constants themselves; a copied literal with the same characters could compare
// unequal and check the wrong file.
const char* const kIni = "跨服广播配置.ini";
const char* const kWhite = "跨服_IP白名单.txt";
const char* const kFilter = "跨服_字符过滤.txt";

// The literals are UTF-8 as written in this source, but the lists hold GBK bytes, so each word is
// converted before it is compared.
std::vector<std::string> GbkList(std::initializer_list<const char*> utf8) {
  std::vector<std::string> out;
  for (const char* s : utf8) out.push_back(Gbk(s));
  return out;
}

// Built during static initialization, so Gbk runs here before main and before any test. The order
// matters: both the loaded list and the saved file are compared word by word in this sequence.
const std::vector<std::string> kDefaultWords =
    GbkList({"草", "辅", "助", "群", "妈", "爸", "爷", "奶", "吊", "叼", "赌", "死", "网站", "网址",
             "www", "com", "http"});

// Gives bare file names without the folder. Anything left behind shows up too, so the tests can
// prove that a load created nothing and a save left only its own files.
std::vector<std::string> FolderContents(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted by their bytes to make the
  // comparison repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the whole expected message, for example: Cannot open file "<path>". <system text for
// err>. The system text is looked up instead of written out, because its wording depends on the
// platform.
std::string CannotMessage(const char* what, const std::string& path, int err) {
  return std::string(what) + " file \"" + FileSys::PathForMessage(path) + "\". " +
         FileSys::SysErrorMessage(err);
}

// The three files in a folder of the test's own, read and written as the service does, into and
// from a record of the test's own.
class ServerConfigTest : public testing::Test {
 protected:
  // Starts from a fresh record each time, so no value from an earlier load or an earlier table row
  // can pass for one that was read now.
  TConfigLoad LoadConfig() {
    ServerConfig = TServerConfig();
    return ReadConfig(files_, ServerConfig);
  }
  // The leading :: is needed: inside the class the plain name finds this method, which takes no
  // arguments and hides the free function.
  void SaveConfig() { ::SaveConfig(files_, ServerConfig); }

  TempDir dir_;
  // Members are initialized in the order they are declared, so dir_ has to stay above files_,
  // which takes its path from it.
  const TSettingsFiles files_{dir_.Path()};
  TServerConfig ServerConfig;
};

}  // namespace

TEST_F(ServerConfigTest, DefaultsWithNoFilesAndLoadingCreatesNone) {
  // An entry put in before the load must not survive it; the list afterwards is exactly the single
  // default address.
  ServerConfig.WhiteIPList.Add("stale");
  LoadConfig();
  EXPECT_EQ(ServerConfig.Port, 10086);
  EXPECT_TRUE(ServerConfig.LogShowMsg);
  EXPECT_EQ(ServerConfig.ShowPos, 0);
  EXPECT_EQ(ServerConfig.FontSize, 11);
  EXPECT_EQ(ServerConfig.LineSpace, 10);
  EXPECT_EQ(ServerConfig.ShowX, 0);
  EXPECT_EQ(ServerConfig.ShowY, 0);
  EXPECT_EQ(ServerConfig.WhiteIPList.Items(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ServerConfig.ChatFilterList.Items(), kDefaultWords);
  // Loading only reads. Defaults stay in memory until a save, so the folder is still empty here.
  EXPECT_TRUE(FolderContents(dir_.Path()).empty());
}

TEST_F(ServerConfigTest, SaveFromDefaultsIntoAnEmptyFolderWritesTheExactFiles) {
  LoadConfig();
  SaveConfig();
  // The comparison is byte for byte: GBK text, CRLF line ends, and this order of keys. The status
  // page keys are not among those a save adds.
  EXPECT_EQ(dir_.Read(kIni), Gbk("[配置]\r\n"
                                 "端口=10086\r\n"
                                 "广播消息显示=1\r\n"
                                 "广播消息显示位置=0\r\n"
                                 "广播消息字号=11\r\n"
                                 "广播消息行距=10\r\n"
                                 "广播消息X=0\r\n"
                                 "广播消息Y=0\r\n"));
  EXPECT_EQ(dir_.Read(kWhite), "127.0.0.1\r\n");
  std::string words;
  for (const auto& w : kDefaultWords) words += w + "\r\n";
  EXPECT_EQ(dir_.Read(kFilter), words);
  EXPECT_EQ(FolderContents(dir_.Path()).size(), 3u);  // no temporary file left
}

TEST_F(ServerConfigTest, LoadsEveryKeyAndSaveReplacesThemInPlace) {
  // The values cover the number rules. 0x2766 is hexadecimal for 10086; 2 counts as true; 300
  // keeps its low 8 bits, 300 - 256 = 44; 32768 wraps in a signed 16-bit value to -32768; the
  // blanks around 12 are ignored. The same port key under [Other] must not be taken for the one in
  // the settings section.
  const std::string before =
      Gbk("; settings\r\n"
          "[Other]\r\n"
          "端口=1\r\n"
          "[配置]\r\n"
          "广播消息Y=-7\r\n"
          "foreign=keep\r\n"
          "端口=0x2766\r\n"
          "广播消息显示=2\r\n"
          "广播消息显示位置=5\r\n"
          "广播消息字号=300\r\n"
          "广播消息行距= 12 \r\n"
          "广播消息X=32768\r\n"
          "\r\n"
          "[After]\r\n"
          "z=1\r\n");
  dir_.Write(kIni, before);
  LoadConfig();
  EXPECT_EQ(ServerConfig.Port, 10086);
  EXPECT_TRUE(ServerConfig.LogShowMsg);
  EXPECT_EQ(ServerConfig.ShowPos, 5);
  EXPECT_EQ(ServerConfig.FontSize, 44);
  EXPECT_EQ(ServerConfig.LineSpace, 12);
  EXPECT_EQ(ServerConfig.ShowX, -32768);
  EXPECT_EQ(ServerConfig.ShowY, -7);

  ServerConfig.LogShowMsg = false;
  SaveConfig();
  // A save changes values where they stand. The comment, the foreign key, the other sections, the
  // blank line and the unusual key order all survive, and the values come back in plain decimal,
  // so 0x2766 becomes 10086 and 300 becomes the 44 that was loaded.
  EXPECT_EQ(dir_.Read(kIni), Gbk("; settings\r\n"
                                 "[Other]\r\n"
                                 "端口=1\r\n"
                                 "[配置]\r\n"
                                 "广播消息Y=-7\r\n"
                                 "foreign=keep\r\n"
                                 "端口=10086\r\n"
                                 "广播消息显示=0\r\n"
                                 "广播消息显示位置=5\r\n"
                                 "广播消息字号=44\r\n"
                                 "广播消息行距=12\r\n"
                                 "广播消息X=-32768\r\n"
                                 "\r\n"
                                 "[After]\r\n"
                                 "z=1\r\n"));
}

TEST_F(ServerConfigTest, AnEmptyListFileGetsTheDefaultsButAnEmptyLineDoesNot) {
  // A lone line end is one entry that is empty, so this list counts as filled and gets no default.
  // The zero-byte file below has no entries at all, and that is what brings the defaults.
  dir_.Write(kWhite, "\r\n");
  dir_.Write(kFilter, "");
  LoadConfig();
  EXPECT_EQ(ServerConfig.WhiteIPList.Items(), std::vector<std::string>{""});
  EXPECT_EQ(ServerConfig.ChatFilterList.Items(), kDefaultWords);
}

TEST_F(ServerConfigTest, AListFileThatCannotBeReadIsUnusableWithItsReasonAndTheRestIsRead) {
  struct Row {
    const char* unreadable;
    std::vector<std::string> white, filter;  // what the record holds afterwards
  };
  const Row rows[] = {
      {kWhite, {"127.0.0.1"}, {"word"}},
      {kFilter, {"10.0.0.1"}, kDefaultWords},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.unreadable);
    // Clears what the row before left. Removing a path that does not exist is no error, and
    // removing a symbolic link deletes the link, not its target.
    for (const char* f : {kIni, kWhite, kFilter}) std::filesystem::remove(dir_.File(f));
    dir_.Write(kIni, Gbk("[配置]\r\n端口=1\r\n"));
    dir_.Write(kWhite, "10.0.0.1\r\n");
    dir_.Write(kFilter, "word\r\n");
    // A regular file by stat that opens but cannot be read at offset 0, even by root.
    std::filesystem::remove(dir_.File(r.unreadable));
    std::filesystem::create_symlink("/proc/self/mem", dir_.File(r.unreadable));
    const TConfigLoad load = LoadConfig();
    EXPECT_FALSE(load.Ok());
    // Picks the report that belongs to the blocked file; comparing pointers works because the rows
    // hold the constants themselves.
    const TFileLoad& failed = r.unreadable == kWhite ? load.WhiteIP : load.ChatFilter;
    EXPECT_EQ(failed.State, TFileLoad::kUnusable);
    EXPECT_EQ(failed.Error, CannotMessage("Cannot open", dir_.File(r.unreadable), EIO));
    // The ini file and the other list are still read: the port is the 1 written above, not the
    // default 10086, and only the blocked list falls back to its defaults.
    EXPECT_EQ(ServerConfig.Port, 1);
    EXPECT_EQ(ServerConfig.WhiteIPList.Items(), r.white);
    EXPECT_EQ(ServerConfig.ChatFilterList.Items(), r.filter);
  }
}

// Only a file that is not there at all takes the defaults. Whatever else keeps the relay from
// a file is that file unusable, with the system's reason, and the files around it still read.
TEST_F(ServerConfigTest, AFileThatIsThereButCannotBeReachedIsUnusableNeverMissing) {
  struct Row {
    const char* what;
    const char* file;
    std::string (*make)(const std::string& path);  // makes the obstacle; gives the reason
    // False where only permission bits stand in the way, since root is not held back by those.
    bool rootIsStopped;
  };
  const auto folder = [](const std::string& path) {
    std::filesystem::create_directory(path);
    return FileSys::SysErrorMessage(EISDIR);
  };
  // A dangling link gives ENOENT, the same error as a file that is not there. The two must still
  // be told apart: this one is unusable, and its reason names the missing target, the path with
  // .gone added.
  const auto brokenLink = [](const std::string& path) {
    std::filesystem::create_symlink(path + ".gone", path);
    return FileSys::SysErrorMessage(ENOENT) + " (a link to \"" + FileSys::PathForMessage(path) +
           ".gone\", which is not there)";
  };
  const auto noPermission = [](const std::string& path) {
    std::filesystem::permissions(path, std::filesystem::perms::none);
    return FileSys::SysErrorMessage(EACCES);
  };
  std::vector<Row> rows;
  for (const char* f : {kIni, kWhite, kFilter}) {
    // The unary plus turns a lambda without captures into a plain function pointer, which is the
    // type of make.
    rows.push_back({"a folder in its place", f, +folder, true});
    rows.push_back({"a link to nowhere", f, +brokenLink, true});
    rows.push_back({"no permission", f, +noPermission, false});
  }
  // Ties each file name to its part of TConfigLoad through a pointer to member, so one loop can
  // check the blocked file and its two neighbours.
  const std::pair<const char*, TFileLoad TConfigLoad::*> parts[] = {
      {kIni, &TConfigLoad::Ini}, {kWhite, &TConfigLoad::WhiteIP}, {kFilter, &TConfigLoad::ChatFilter}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + ": " + r.what);
    if (!r.rootIsStopped && ::geteuid() == 0) continue;  // the end-to-end tests run it as nobody
    TempDir dir;
    dir.Write(kIni, Gbk("[配置]\r\n端口=1\r\n"));
    dir.Write(kWhite, "10.0.0.1\r\n");
    dir.Write(kFilter, "word\r\n");
    // The folder and the link need the name to be free, or creating them fails. The permission
    // case keeps the file, because it changes the mode of what is already there.
    if (r.make != +noPermission) std::filesystem::remove(dir.File(r.file));
    const std::string reason = r.make(dir.File(r.file));
    TServerConfig config;
    const TConfigLoad load = ReadConfig(TSettingsFiles(dir.Path()), config);
    EXPECT_FALSE(load.Ok());
    for (const auto& [name, part] : parts) {
      const TFileLoad& got = load.*part;
      if (name != r.file) {
        EXPECT_EQ(got.State, TFileLoad::kRead) << name;
        continue;
      }
      EXPECT_EQ(got.State, TFileLoad::kUnusable);
      EXPECT_EQ(got.Error, "Cannot open file \"" + FileSys::PathForMessage(dir.File(r.file)) +
                               "\". " + reason);
    }
  }
  // A folder the relay cannot enter, or a file where the folder should be: every file is there
  // for all it knows, and none can be read.
  const std::pair<const char*, int> folders[] = {{"a file", ENOTDIR}, {"no permission", EACCES}};
  // Here the obstacle lies above the files, so all three must report it. Looking up a name below a
  // regular file gives ENOTDIR; a folder with write permission but no search permission gives
  // EACCES.
  for (const auto& [what, err] : folders) {
    SCOPED_TRACE(std::string("the folder: ") + what);
    if (err == EACCES && ::geteuid() == 0) continue;
    TempDir dir;
    std::string folder = dir.File("settings");
    if (err == ENOTDIR) {
      dir.Write("settings", "");
    } else {
      std::filesystem::create_directory(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_write);
    }
    // The folder and the file name are joined as they stand, as the expected message below shows,
    // so the slash has to be part of the folder.
    folder += "/";
    TServerConfig config;
    const TConfigLoad load = ReadConfig(TSettingsFiles(folder), config);
    for (const auto& [name, part] : parts) {
      EXPECT_EQ((load.*part).State, TFileLoad::kUnusable) << name;
      EXPECT_EQ((load.*part).Error, CannotMessage("Cannot open", folder + name, err)) << name;
    }
  }
  // Nothing there at all, the folder included, is the one case of defaults.
  TServerConfig config;
  // Neither the folder nor a file in it exists. This counts as a good load with three missing
  // files, unlike the dangling link above, although both come down to ENOENT.
  const TConfigLoad load = ReadConfig(TSettingsFiles(dir_.File("none") + "/"), config);
  EXPECT_TRUE(load.Ok());
  for (const auto& [name, part] : parts) EXPECT_EQ((load.*part).State, TFileLoad::kMissing);
}

TEST_F(ServerConfigTest, ASaveStopsAtTheFirstFileThatCannotBeWritten) {
  enum Blocker { kFolderNamedLikeIt, kLinkToFullDisk, kReadOnlyFolder };
  struct Row {
    const char* file;
    Blocker blocker;
    std::string message;
    // These flags record the order of a save: ini file, whitelist, filter list. A whitelist that
    // cannot be written leaves a new ini file and no filter list, so a failed save can leave the
    // files half updated.
    bool iniWritten, whiteWritten;
  };
  // The ini file has its own wording without a system reason, while a list gives the reason for a
  // failed create. The device /dev/full opens normally and refuses each write for lack of space,
  // so that row reaches the failure after the create has succeeded.
  const Row rows[] = {
      {kIni, kFolderNamedLikeIt, "Unable to write to " + FileSys::PathForMessage(dir_.File(kIni)),
       false, false},
      {kWhite, kFolderNamedLikeIt, CannotMessage("Cannot create", dir_.File(kWhite), EISDIR), true,
       false},
      {kFilter, kFolderNamedLikeIt, CannotMessage("Cannot create", dir_.File(kFilter), EISDIR),
       true, true},
      {kFilter, kLinkToFullDisk, "Stream write error", true, true},
      {kIni, kReadOnlyFolder, "Unable to write to " + FileSys::PathForMessage(dir_.File(kIni)),
       false, false},
  };
  LoadConfig();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " blocker " + std::to_string(r.blocker));
    for (const char* f : {kIni, kWhite, kFilter}) std::filesystem::remove(dir_.File(f));
    const std::string blocked = dir_.File(r.file);
    if (r.blocker == kFolderNamedLikeIt) {
      ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    } else if (r.blocker == kLinkToFullDisk) {
      ASSERT_EQ(::symlink("/dev/full", blocked.c_str()), 0);
    } else {
      if (::geteuid() == 0) continue;  // root writes into a read-only folder
      // Without write permission on the folder no new file can be made in it. The mode goes back
      // to 0755 after the attempt, so that the checks and the clean-up can work in the folder
      // again.
      ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
    }
    try {
      SaveConfig();
      // Reached only if the save did not throw. ADD_FAILURE marks the test as failed without
      // ending it, so the mode is still restored and the remaining rows run.
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), r.message);
      // Callers can tell the two kinds of failure apart by type: only the ini file raises
      // EIniFileException. The cast works on a pointer, so a mismatch gives null and does not
      // throw.
      EXPECT_EQ(dynamic_cast<const EIniFileException*>(&e) != nullptr, r.file == kIni);
    }
    ::chmod(dir_.Path().c_str(), 0755);
    EXPECT_EQ(FileSys::FileExists(dir_.File(kIni)), r.iniWritten);
    EXPECT_EQ(FileSys::FileExists(dir_.File(kWhite)), r.whiteWritten);
    // The filter list comes last and is the blocked file or lies behind it, so no row may end with
    // it written. In the full-disk row the name is a link to a device, which must not count as a
    // file either.
    EXPECT_FALSE(FileSys::FileExists(dir_.File(kFilter)));
    if (r.blocker != kLinkToFullDisk) std::filesystem::remove(blocked);
  }
}

TEST_F(ServerConfigTest, ReadConfigTellsWhatEachFileGaveAndNamesEveryValueThatDoesNotParse) {
  // Written without Gbk, so the bytes are UTF-8 behind a byte-order mark. Of the four keys, abc
  // and the empty value are no numbers; 9100 and 0x0c, which is 12, are.
  dir_.Write(kIni,
             "\xEF\xBB\xBF[配置]\r\n端口=abc\r\n状态端口=9100\r\n广播消息字号=\r\n"
             "广播消息行距=0x0c\r\n");
  std::filesystem::create_symlink("/proc/self/mem", dir_.File(kFilter));
  TServerConfig config;
  const TConfigLoad load = ReadConfig(files_, config);
  EXPECT_EQ(load.Ini.State, TFileLoad::kRead);
  EXPECT_EQ(load.Ini.Encoding, TFileEncoding::kUtf8Bom);
  EXPECT_EQ(load.WhiteIP.State, TFileLoad::kMissing);
  EXPECT_EQ(load.ChatFilter.State, TFileLoad::kUnusable);
  EXPECT_EQ(load.ChatFilter.Error, CannotMessage("Cannot open", dir_.File(kFilter), EIO));
  EXPECT_FALSE(load.Ok());
  // Only keys that are present with a value that does not parse are listed. Keys that are absent,
  // such as the one for the X position, take their defaults without a word.
  ASSERT_EQ(load.BadValues.size(), 2u);
  // Key names are reported in GBK even though this file was UTF-8.
  EXPECT_EQ(load.BadValues[0].Key, Gbk("端口"));
  EXPECT_EQ(load.BadValues[0].Value, "abc");
  EXPECT_EQ(load.BadValues[0].Default, 10086);
  EXPECT_EQ(load.BadValues[1].Key, Gbk("广播消息字号"));
  EXPECT_EQ(load.BadValues[1].Value, "");
  EXPECT_EQ(load.BadValues[1].Default, 11);
  EXPECT_EQ(config.Port, 10086);
  EXPECT_EQ(config.StatusPort, 9100);
  EXPECT_EQ(config.FontSize, 11);
  EXPECT_EQ(config.LineSpace, 12);
  // What could not be read is left at its defaults; the global settings are not touched.
  EXPECT_EQ(config.ChatFilterList.Items(), kDefaultWords);
  EXPECT_EQ(config.WhiteIPList.Items(), std::vector<std::string>{"127.0.0.1"});
}

// A file past its bound is unusable, with the bound for a reason, and what the others hold is
// still read. A sparse terabyte says its size and holds nothing: nothing is allocated for it.
TEST_F(ServerConfigTest, ReadConfigFindsAFilePastItsBoundUnusable) {
  struct Row {
    const char* file;
    TFileLoad TConfigLoad::*load;
    size_t bound;
  };
  const Row rows[] = {{kIni, &TConfigLoad::Ini, TIniFile::kMaxFileBytes},
                      {kWhite, &TConfigLoad::WhiteIP, TStringList::kMaxFileBytes},
                      {kFilter, &TConfigLoad::ChatFilter, TStringList::kMaxFileBytes}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    // All three files are written anew for each row, which also brings the file enlarged by the
    // row before back to its few bytes.
    dir_.Write(kIni, Gbk("[配置]\r\n端口=1\r\n"));
    dir_.Write(kWhite, "10.0.0.1\r\n");
    dir_.Write(kFilter, "word\r\n");
    // The shift needs a 64-bit operand: 1 << 40 does not fit a 32-bit int.
    std::filesystem::resize_file(dir_.File(r.file), uint64_t{1} << 40);
    TServerConfig config;
    const TConfigLoad load = ReadConfig(files_, config);
    EXPECT_FALSE(load.Ok());
    for (const Row& other : rows) {
      const TFileLoad& got = load.*other.load;
      if (other.file != r.file) {
        EXPECT_EQ(got.State, TFileLoad::kRead) << other.file;
        continue;
      }
      EXPECT_EQ(got.State, TFileLoad::kUnusable);
      EXPECT_EQ(got.Error, "Cannot open file \"" + FileSys::PathForMessage(dir_.File(r.file)) +
                               "\". File too large (more than " + std::to_string(r.bound) +
                               " bytes)");
    }
    // Only the oversized file falls back to its default; otherwise the port is the 1 written
    // above.
    EXPECT_EQ(config.Port, r.file == kIni ? 10086 : 1);
    EXPECT_EQ(config.WhiteIPList.Items(),
              std::vector<std::string>{r.file == kWhite ? "127.0.0.1" : "10.0.0.1"});
  }
}

TEST_F(ServerConfigTest, SaveWritesEachFileBackInTheEncodingItWasReadIn) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    const char* name;
    TFileEncoding encoding;
  };
  const Row rows[] = {{"GBK", TFileEncoding::kGbk},
                      {"UTF-8", TFileEncoding::kUtf8},
                      {"UTF-8 BOM", TFileEncoding::kUtf8Bom},
                      {"UTF-16 LE", TFileEncoding::kUtf16Le},
                      {"UTF-16 BE", TFileEncoding::kUtf16Be}};
  // UTF-16 by hand, so that the test does not take the conversion's word for it.
  const auto utf16 = [](const std::string& utf8, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t u : CodePage::ToUtf16(Gbk(utf8))) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += bigEndian ? hi : lo;
      out += bigEndian ? lo : hi;
    }
    return out;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Encodes one text as the row asks, for the input and for the expected output alike. Both
    // UTF-16 cases leave the switch and share the last return.
    const auto file = [&](const std::string& utf8) {
      switch (r.encoding) {
        case TFileEncoding::kGbk:
          return Gbk(utf8);
        case TFileEncoding::kUtf8:
          return utf8;
        case TFileEncoding::kUtf8Bom:
          return bom + utf8;
        case TFileEncoding::kUtf16Le:
        case TFileEncoding::kUtf16Be:
          break;
      }
      return utf16(utf8, r.encoding == TFileEncoding::kUtf16Be);
    };
    // ASCII bytes are the same in GBK and in UTF-8 without a mark, so each file carries some
    // Chinese text by which the two can be told apart.
    dir_.Write(kIni, file("; 设置\r\n[配置]\r\n端口=1\r\n"));
    dir_.Write(kWhite, file("127.0.0.1\r\n测试\r\n"));
    dir_.Write(kFilter, file("攻城\r\n"));
    const TConfigLoad load = LoadConfig();
    EXPECT_EQ(load.Ini.Encoding, r.encoding);
    EXPECT_EQ(load.WhiteIP.Encoding, r.encoding);
    EXPECT_EQ(ServerConfig.Port, 1);
    EXPECT_EQ(ServerConfig.ChatFilterList.Items(), GbkList({"攻城"}));
    ServerConfig.Port = 2;
    ServerConfig.ChatFilterList.Add(Gbk("夜袭"));
    SaveConfig();
    // The port is replaced in place, the comment stays, and the keys that were absent are added to
    // the section with the values in the record, all in the file's own encoding.
    EXPECT_EQ(dir_.Read(kIni), file("; 设置\r\n[配置]\r\n端口=2\r\n广播消息显示=1\r\n"
                                    "广播消息显示位置=0\r\n广播消息字号=11\r\n广播消息行距=10\r\n"
                                    "广播消息X=0\r\n广播消息Y=0\r\n"));
    EXPECT_EQ(dir_.Read(kWhite), file("127.0.0.1\r\n测试\r\n"));
    EXPECT_EQ(dir_.Read(kFilter), file("攻城\r\n夜袭\r\n"));
  }
  // A file that did not exist is written in GBK.
  for (const char* f : {kIni, kWhite, kFilter}) std::filesystem::remove(dir_.File(f));
  LoadConfig();
  ServerConfig.ChatFilterList.Add(Gbk("夜袭"));
  SaveConfig();
  EXPECT_EQ(DetectFileEncoding(dir_.Read(kFilter)), TFileEncoding::kGbk);
  EXPECT_EQ(DetectFileEncoding(dir_.Read(kIni)), TFileEncoding::kGbk);
}

// What the relay uses otherwise than as written, or not at all, is named; the values are still
// loaded by their rules.
TEST_F(ServerConfigTest, ReadConfigNamesWhatItUsesOtherwiseThanWritten) {
  struct Row {
    const char* what;
    const char* file;
    std::string bytes;
    std::vector<std::string> notes;  // UTF-8
  };
  const auto gbk = [](const char* utf8) { return Gbk(utf8); };
  // Out-of-range numbers keep their low bits: 100860 - 65536 = 35324, 65537 becomes 1, and $10000,
  // which is 65536 in hexadecimal, becomes 0. Position 7 is used unchanged, and 255 still fits the
  // font size, so it gets no note. These notes do not follow the order of the lines in the file.
  // Long lists of bad entries are cut short: the whitelist row counts six and names the first
  // three. The UTF-16 row gives its length, 10, because the text contains zero bytes.
  const Row rows[] = {
      {"values out of range",
       kIni,
       gbk("[配置]\r\n端口=100860\r\n状态端口=65537\r\n广播消息显示位置=7\r\n"
           "广播消息显示=2\r\n广播消息X=$10000\r\n广播消息字号=255\r\n"),
       {"端口=100860 超出范围 (0..65535)，按规则取 35324",
        "状态端口=65537 超出范围 (0..65535)，按规则取 1",
        "广播消息显示=2 超出范围 (0..1)，按规则取 1",
        "广播消息显示位置=7 超出范围 (0..2)，按原值 7 使用",
        "广播消息X=$10000 超出范围 (-32768..32767)，按规则取 0"}},
      {"keys and sections nobody reads",
       kIni,
       gbk("端口=1\r\n[配置]\r\n; comment\r\n端口=2\r\n端口=3\r\n未知=1\r\nnonsense\r\n"
           "[其他]\r\na=1\r\n[集群]\r\n频道=x\r\n端口=4\r\n[配置]\r\n端口=5\r\n"),
       {"第 1 行: 键 端口 不在任何节中，不会被读取", "第 5 行: 重复的键 [配置] 端口，只有第一个生效",
        "第 6 行: 未知的键 [配置] 未知，不会被读取", "第 7 行: 既不是节也不是键，不会被读取",
        "第 8 行: 未知的节 [其他]，其中的键不会被读取",
        "第 12 行: 未知的键 [集群] 端口，不会被读取", "第 13 行: 重复的节 [配置]，只有第一个生效"}},
      {"status page settings, read as far as they can be",
       kIni,
       gbk("[配置]\r\n状态地址=0.0.0.0\r\n状态主机名=relay.example.net,中继\r\n"
           "状态允许地址=10.0.0.7,10.0.0.300\r\n"),
       {"状态主机名: 1 个条目无法识别 (应为主机名或 IPv4 地址)，不会接受这些名称: \"中继\"",
        "状态允许地址: 1 个条目无法识别 (应为点分的 IPv4 地址，或 地址/位数 如 10.0.0.0/24)，"
        "这些条目不放行任何地址: \"10.0.0.300\""}},
      {"whitelist entries that never match",
       kWhite,
       "127.0.0.1\r\n127.0.0.0/8\r\nlocalhost\r\n127.0.0.3 \r\n# comment\r\n\r\n10.0.0.01\r\n",
       {"6 个条目不会匹配任何连接 (每行只能是一个点分的 IPv4 地址，前后不带空白): 第 2 行 "
        "\"127.0.0.0/8\"，第 3 行 \"localhost\"，第 4 行 \"127.0.0.3 \" 等"}},
      {"a GBK list with a byte that is no GBK", kFilter, "ok\r\nbad\xFF\r\n",
       {"第 2 行: 不是有效的 GBK 文本"}},
      {"a character GBK cannot hold", kFilter, "ok\n\xF0\x9F\x98\x80\n",
       {"第 2 行: 字符 U+1F600 无法以 GBK 表示，读作 ?，保存时也写作 ?"}},
      {"half a surrogate pair in UTF-16", kFilter, std::string("\xFF\xFEo\0k\0\n\0\x00\xD8", 10),
       {"第 2 行: 不是有效的 UTF-16 文本，无法识别的部分读作 ?"}},
      {"nothing to say", kWhite, "127.0.0.1\r\n10.0.0.255\r\n", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const char* f : {kIni, kWhite, kFilter}) std::filesystem::remove(dir_.File(f));
    dir_.Write(r.file, r.bytes);
    const TConfigLoad load = LoadConfig();
    // Notes are remarks, not failures: a file with notes is still read and the load still counts
    // as good.
    ASSERT_TRUE(load.Ok());
    const TFileLoad& got = r.file == kIni ? load.Ini : r.file == kWhite ? load.WhiteIP : load.ChatFilter;
    std::vector<std::string> notes;
    // Notes are kept in GBK; they are converted so that they can be compared with the UTF-8 text
    // in the table.
    for (const std::string& n : got.Notes) notes.push_back(CodePage::ToUtf8(n));
    EXPECT_EQ(notes, r.notes);
  }
  // Loaded by the rules all the same.
  dir_.Write(kIni, Gbk("[配置]\r\n端口=100860\r\n广播消息显示位置=7\r\n"));
  LoadConfig();
  EXPECT_EQ(ServerConfig.Port, 35324);
  EXPECT_EQ(ServerConfig.ShowPos, 7);
  dir_.Write(kIni, Gbk("[配置]\r\n状态地址=0.0.0.0\r\n状态主机名=relay.example.net,中继\r\n"
                       "状态允许地址=10.0.0.7,10.0.0.300\r\n"));
  LoadConfig();
  EXPECT_EQ(ServerConfig.StatusAccess.Address, "0.0.0.0");
  // The good entry of each list is kept and only the unreadable one is dropped, so a single
  // mistake does not empty the list.
  EXPECT_EQ(ServerConfig.StatusAccess.HostNames, std::vector<std::string>{"relay.example.net"});
  ASSERT_EQ(ServerConfig.StatusAccess.Allowed.size(), 1u);
  EXPECT_EQ(ServerConfig.StatusAccess.Allowed[0].Text(), "10.0.0.7");
}

TEST_F(ServerConfigTest, ASaveMakesAFolderThatIsNotThereForTheUserAlone) {
  // Two levels are missing, and the save has to create both. The read before it succeeds on
  // defaults alone.
  const std::string folder = dir_.File("config/zorvan-broadcast") + "/";
  TServerConfig config;
  ReadConfig(TSettingsFiles(folder), config);
  ::SaveConfig(TSettingsFiles(folder), config);
  EXPECT_EQ(FolderContents(folder), (std::vector<std::string>{kWhite, kFilter, kIni}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServerConfigTest, ThePackagedSettingsFilesAreTheDefaultsInGbk) {
  TServerConfig config;
  const TConfigLoad load =
      ReadConfig(TSettingsFiles(std::string(ZV_SOURCE_DIR) + "/packaging/config/"), config);
  for (const TFileLoad* f : {&load.Ini, &load.WhiteIP, &load.ChatFilter}) {
    EXPECT_EQ(f->State, TFileLoad::kRead);
    // The packaged whitelist holds only ASCII, which would read the same as UTF-8; without a
    // byte-order mark such a file is reported as GBK.
    EXPECT_EQ(f->Encoding, TFileEncoding::kGbk);
  }
  EXPECT_TRUE(load.BadValues.empty());
  EXPECT_EQ(config.Port, 10086);
  EXPECT_EQ(config.StatusPort, 0);
  EXPECT_EQ(config.StatusAccess, TStatusAccess());
  EXPECT_TRUE(load.Ini.Notes.empty());
  EXPECT_TRUE(config.LogShowMsg);
  EXPECT_EQ(config.FontSize, 11);
  EXPECT_EQ(config.LineSpace, 10);
  EXPECT_EQ(config.WhiteIPList.Items(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(config.ChatFilterList.Items(), kDefaultWords);
}
