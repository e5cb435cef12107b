#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "TempDir.h"

TEST(IniFile, ReadingConventions) {
  TempDir dir;
  dir.Write("t.ini",
            "k0=outside\r\n"
            "[Sec]\r\n"
            "  Key1  =  spaced value  \r\n"
            "key2=\" quoted \"\r\n"
            "  ;key3=commented\r\n"
            "key4=first\r\n"
            "KEY4=second\r\n"
            "key5=\r\n"
            "no equals sign\r\n"
            "[sec]\r\n"
            "key6=in the second [Sec]\r\n"
            "[ Other ]\n"
            "key1=other\n"
            "[\x81\x41]\n"  // a double-byte name whose second byte is 'A'
            "a=1\n"
            "[\x81\x5D]\r"  // ... and one whose second byte is ']'
            "b=2\r" +
                Gbk("[配置]\n端口=10086"));
  // Read from the file at each call, or from its text parsed once: the same answers.
  const TIniFile fromFile(dir.File("t.ini"));
  const TIniFile fromText("unused.ini", dir.Read("t.ini"));
  struct Row {
    std::string section, key, expected;
  };
  const Row rows[] = {
      {"Sec", "key1", "spaced value"},
      {"SEC", "KEY1", "spaced value"},
      {"Sec", "key2", " quoted "},
      {"Sec", "key3", "(default)"},
      {"Sec", "key4", "first"},
      {"Sec", "key5", ""},
      {"Sec", "key6", "(default)"},
      {"Sec", "k0", "(default)"},
      {"Other", "key1", "other"},
      {"\x81\x41", "A", "1"},
      {"\x81\x61", "a", "(default)"},
      {"\x81\x5D", "b", "2"},
      {Gbk("配置"), Gbk("端口"), "10086"},
      {"Missing", "key1", "(default)"},
  };
  for (const TIniFile* ini : {&fromFile, &fromText}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(ini->FileName() + ": " + r.section + "/" + r.key);
      EXPECT_EQ(ini->ReadString(r.section, r.key, "(default)"), r.expected);
    }
    EXPECT_EQ(ini->ReadInteger(Gbk("配置"), Gbk("端口"), 1), 10086);
    EXPECT_EQ(ini->ReadInteger("Sec", "key1", 7), 7);
  }
  EXPECT_EQ(TIniFile(dir.File("none.ini")).ReadString("Sec", "key1", "d"), "d");
}

TEST(IniFile, WritesChangeOneLineAndKeepTheRestByteForByte) {
  TempDir dir;
  dir.Write("t.ini",
            "; top\r\n"
            "[Other]\r\n"
            "name=foreign\r\n"
            "\r\n"
            "[Main]\n"
            "  name = old value \n"
            "keep=1\n"
            "\n"
            "; about Tail\n"
            "[Tail]\r\n"
            "z=9");
  const std::string path = dir.File("t.ini");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TIniFile ini(path);
  ini.WriteString("main", "NAME", "new");  // in place, its own LF kept
  ini.WriteString("Main", "added", "2");   // after the section's last key
  ini.WriteString("New", "k", "v");        // the last line gets its line end first
  ini.WriteInteger("Tail", "y", -8);       // at the end of a section in the middle
  EXPECT_EQ(dir.Read("t.ini"),
            "; top\r\n"
            "[Other]\r\n"
            "name=foreign\r\n"
            "\r\n"
            "[Main]\n"
            "NAME=new\n"
            "keep=1\n"
            "added=2\r\n"
            "\n"
            "; about Tail\n"
            "[Tail]\r\n"
            "z=9\r\n"
            "y=-8\r\n"
            "[New]\r\n"
            "k=v\r\n");

  // Written through a renamed temporary file: nothing else left behind, the mode kept.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
  }
  EXPECT_EQ(files, 1);

  // Read from a text given once, what a write changed is read back from then on.
  TIniFile snapshot(path, dir.Read("t.ini"));
  snapshot.WriteString("Main", "name", "newer");
  snapshot.WriteString("Main", "later", "3");
  EXPECT_EQ(snapshot.ReadString("main", "name", "(default)"), "newer");
  EXPECT_EQ(snapshot.ReadString("Main", "later", "(default)"), "3");
  EXPECT_EQ(snapshot.ReadString("Tail", "y", "(default)"), "-8");

  // A file with LF ends only gets LF lines.
  dir.Write("lf.ini", "[A]\nx=1\n");
  TIniFile lf(dir.File("lf.ini"));
  lf.WriteString("A", "y", "2");
  lf.WriteString("B", "z", "3");
  EXPECT_EQ(dir.Read("lf.ini"), "[A]\nx=1\ny=2\n[B]\nz=3\n");
}

// A file past the bound is no settings file: read, it gives the defaults; written, it fails as
// an unwritable file and stays as it was. Its size alone decides: a sparse terabyte is never read.
TEST(IniFile, AFilePastTheBoundReadsAsUnreadableAndIsNotWritten) {
  TempDir dir;
  const std::string path = dir.File("big.ini");
  for (const uint64_t size : {uint64_t{TIniFile::kMaxFileBytes} + 1, uint64_t{1} << 40}) {
    SCOPED_TRACE(size);
    dir.Write("big.ini", "[Sec]\r\nkey=1\r\n");
    std::filesystem::resize_file(path, size);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Sec", "key", "(default)"), "(default)");
    EXPECT_THROW(ini.WriteString("Sec", "key", "2"), EIniFileException);
    EXPECT_EQ(std::filesystem::file_size(path), size);
  }
  // At the bound it is one.
  dir.Write("big.ini", "[Sec]\r\nkey=1\r\n");
  std::filesystem::resize_file(path, TIniFile::kMaxFileBytes);
  EXPECT_EQ(TIniFile(path).ReadString("Sec", "key", "(default)"), "1");
}
