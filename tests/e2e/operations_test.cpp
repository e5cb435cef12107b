// The relay as an operator deploys it: the command line, start-up that says what it loaded and
// fails loudly, settings written in UTF-8, SIGHUP, a display that is not there, the status page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "HttpGet.h"
#include "Peer.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

const char* const kIni = "跨服广播配置.ini";
const char* const kWhite = "跨服_IP白名单.txt";
const char* const kFilter = "跨服_字符过滤.txt";

enum class Enc { kGbk, kUtf8, kUtf8Bom };

std::string Encoded(const std::vector<std::string>& lines, Enc enc) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  if (enc == Enc::kGbk) return CodePage::FromUtf8(text);
  return enc == Enc::kUtf8Bom ? "\xEF\xBB\xBF" + text : text;
}

// A file that exists as a regular file but cannot be read, even by root.
void MakeUnreadable(const TempDir& dir, const char* name) {
  std::filesystem::remove(dir.File(name));
  std::filesystem::create_symlink("/proc/self/mem", dir.File(name));
}

// A regular file that says it holds a terabyte, and holds nothing: its size alone is past
// every bound.
void MakeSparseTerabyte(const TempDir& dir, const char* name) {
  std::filesystem::remove(dir.File(name));
  dir.Write(name, "");
  std::filesystem::resize_file(dir.File(name), uint64_t{1} << 40);
}

// The reason a file past its bound is given.
std::string TooLarge(const char* name) {
  return std::string(" File too large (more than ") +
         (name == std::string(kIni) ? "65536" : "268435456") + " bytes)";
}

bool Contains(const std::vector<std::string>& entries, const std::string& part) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return e.find(part) != std::string::npos; });
}

// Runs the relay to its end with these arguments; its exit status.
std::optional<int> RunToEnd(ServerProcess& server, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
  server.Start(args, env);
  const auto status = server.Wait();
  server.ReadToEnd();
  return status;
}

// The port a "监听 0.0.0.0:N" entry names, or 0.
uint16_t ListeningPortOf(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (e.rfind("监听 0.0.0.0:", 0) == 0) {
      return static_cast<uint16_t>(std::stoi(e.substr(e.rfind(':') + 1)));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST(CommandLine, HelpVersionAndEveryBadCommandLineEndAtOnceWithTheirStatus) {
  const std::string exe = RelayExecutable();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "--config-dir <DIR>", ""},
      {{"-h"}, 0, "Usage: " + exe + " [options]", ""},
      {{"--version"}, 0, exe + " " + ZV_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "Unknown option 'bogus'"},
      {{"bogus"}, 2, "", "unexpected argument 'bogus'"},
      {{"--port"}, 2, "", "Missing value after '--port'"},
      {{"--port=1x"}, 2, "", "--port takes a port, 0 to 65535, not '1x'"},
      {{"--port", "65536"}, 2, "", "not '65536'"},
      {{"--status-port", "-1"}, 2, "", "--status-port takes a port"},
      {{"--status-address", "localhost"},
       2,
       "",
       "--status-address takes an IPv4 address such as 127.0.0.1 or 0.0.0.0, not 'localhost'"},
      {{"--status-address=10.0.0.1/8"}, 2, "", "not '10.0.0.1/8'"},
      {{"--status-address", "::1"}, 2, "", "not '::1'"},
      {{"--config-dir", "/nonexistent/zv"}, 2, "", "'/nonexistent/zv' is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    ServerProcess server(dir);
    server.Start(c.args);
    EXPECT_EQ(server.Wait(), c.status);
    std::string out;
    while (auto line = server.NextLine()) out += *line + "\n";
    const std::string err = server.Stderr();
    if (c.status == 2) {
      EXPECT_EQ(out, "") << "nothing started, nothing logged";
      EXPECT_NE(err.find("Usage: " + exe), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST(Startup, SaysWhatItLoadedFromTheFolderGivenAndThePortItHolds) {
  TempDir exeDir, settings;
  settings.Write(kIni,
                 Encoded({"[配置]", "端口=abc", "广播消息字号=11x", "广播消息行距=12"}, Enc::kGbk));
  settings.Write(kWhite, Encoded({"127.0.0.1"}, Enc::kGbk));
  ServerProcess server(exeDir);
  server.Start({"--config-dir", settings.Path(), "--port", "0"});
  ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
  const auto line = server.NextLine();
  ASSERT_TRUE(line);
  const std::vector<std::string> expected = {
      "Zorvan跨服广播服务器 版本 " + std::string(ZV_VERSION),
      "配置目录: " + settings.Path(),
      "跨服广播配置.ini: 已读取 (GBK)",
      "跨服广播配置.ini: 端口=abc 无法识别，使用默认值 10086",
      "跨服广播配置.ini: 广播消息字号=11x 无法识别，使用默认值 11",
      "跨服_IP白名单.txt: 已读取 (GBK)",
      "跨服_字符过滤.txt: 不存在，使用默认值",
      "正在启动服务...",
      "启动服务完成...",
  };
  auto entries = server.Entries();
  ASSERT_EQ(entries.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.end() - 1), expected);
  const uint16_t port = ListeningPortOf(entries);
  ASSERT_NE(port, 0) << entries.back();
  EXPECT_EQ(entries.back(), "监听 0.0.0.0:" + std::to_string(port) + " (命令行指定端口)");
  // The port printed is the one held.
  Peer peer(port);
  EXPECT_TRUE(server.WaitForEntry(kJoined));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), "");
  // The override was not written back, and nothing was written beside the executable.
  EXPECT_EQ(settings.Read(kIni),
            Encoded({"[配置]", "端口=abc", "广播消息字号=11x", "广播消息行距=12"}, Enc::kGbk));
  EXPECT_FALSE(exeDir.Exists(kIni));
}

TEST(Startup, AFailedStartLogsWhyAndEndsTheProgramWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void(TempDir&, uint16_t)> setUp;
    std::vector<std::string> args;
    std::string reason;       // a part of the line after the failure, also on standard error
    bool reachedStart;        // the start lines came
    std::string detail = "";  // a part of the same line too
  };
  const Case cases[] = {
      {"port in use", [](TempDir&, uint16_t) {}, {}, "Address already in use", true},
      {"unreadable settings file",
       [](TempDir& d, uint16_t) { MakeUnreadable(d, kIni); },
       {},
       "跨服广播配置.ini: 无法读取: Cannot open file",
       false},
      {"unreadable whitelist",
       [](TempDir& d, uint16_t) { MakeUnreadable(d, kWhite); },
       {},
       "跨服_IP白名单.txt: 无法读取: Cannot open file",
       false},
      {"unreadable word list",
       [](TempDir& d, uint16_t) { MakeUnreadable(d, kFilter); },
       {},
       "跨服_字符过滤.txt: 无法读取: Cannot open file",
       false},
      {"settings file of a terabyte",
       [](TempDir& d, uint16_t) { MakeSparseTerabyte(d, kIni); },
       {},
       "跨服广播配置.ini: 无法读取: Cannot open file",
       false,
       TooLarge(kIni)},
      {"whitelist of a terabyte",
       [](TempDir& d, uint16_t) { MakeSparseTerabyte(d, kWhite); },
       {},
       "跨服_IP白名单.txt: 无法读取: Cannot open file",
       false,
       TooLarge(kWhite)},
      {"word list of a terabyte",
       [](TempDir& d, uint16_t) { MakeSparseTerabyte(d, kFilter); },
       {},
       "跨服_字符过滤.txt: 无法读取: Cannot open file",
       false,
       TooLarge(kFilter)},
      {"status port in use",
       [](TempDir&, uint16_t) {},
       {"--port", "0", "--status-port", "HELD"},
       "状态页无法启动: cannot listen on 127.0.0.1:",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const PortHolder holder;
    ASSERT_TRUE(holder.Holding());
    const uint16_t port = holder.Port();
    dir.Write(kIni, Encoded({"[配置]", "端口=" + std::to_string(port)}, Enc::kGbk));
    c.setUp(dir, port);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "HELD") a = std::to_string(port);
    }
    ServerProcess server(dir);
    EXPECT_EQ(RunToEnd(server, args), 1);
    const auto entries = server.Entries();
    const auto failed = std::find(entries.begin(), entries.end(), "启动服务失败...");
    if (c.reachedStart) {
      ASSERT_NE(failed, entries.end());
      ASSERT_EQ(entries.end() - failed, 2) << "the reason follows, and nothing after it";
      EXPECT_EQ(failed[-1], "正在启动服务...");
      EXPECT_NE(failed[1].find(":" + std::to_string(port) + ": bind: " + c.reason),
                std::string::npos)
          << failed[1];
    } else {
      EXPECT_EQ(failed, entries.end());
      EXPECT_FALSE(Contains(entries, "正在启动服务...")) << "a start on unknown settings";
      EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.find(c.reason) != std::string::npos && e.find(c.detail) != std::string::npos;
      })) << testing::PrintToString(entries);
    }
    // What could not be read is also on standard error; a failed listen is the log's.
    const std::string err = server.Stderr();
    EXPECT_EQ(err.find(c.reason) != std::string::npos, !c.reachedStart);
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
  }
}

// What keeps the relay from a settings file, other than the file not being there. The relay
// runs as nobody (the tests run as root, whom no permission stops); the folder is root's, mode
// 700, as a folder of another user's.
struct Unreachable {
  std::string what;
  std::vector<std::string> files;  // the files it makes unreachable
  std::string reason;              // the system's reason, as each file's line gives it
  // Makes the obstacle in the settings folder.
  std::function<void(const TempDir&)> make;
};

std::vector<Unreachable> UnreachableCases() {
  std::vector<Unreachable> cases;
  cases.push_back({"a folder the relay cannot enter",
                   {kIni, kWhite, kFilter},
                   "Permission denied",
                   [](const TempDir& d) {
                     std::filesystem::permissions(
                         d.Path(), ::geteuid() == 0 ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::none);
                   }});
  for (const char* file : {kIni, kWhite, kFilter}) {
    cases.push_back({std::string("a folder in place of ") + file, {file}, "Is a directory",
                     [file](const TempDir& d) {
                       std::filesystem::remove(d.File(file));
                       std::filesystem::create_directory(d.File(file));
                     }});
    cases.push_back({std::string("a link to nowhere for ") + file,
                     {file},
                     "No such file or directory (a link to",
                     [file](const TempDir& d) {
                       std::filesystem::remove(d.File(file));
                       std::filesystem::create_symlink(d.File("gone"), d.File(file));
                     }});
  }
  return cases;
}

// Good settings in a folder everyone may read, and the relay to run as nobody when the test is
// root.
void ReadableSettings(const TempDir& settings, ServerProcess& server, uint16_t port) {
  settings.Write(kIni, Encoded({"[配置]", "端口=" + std::to_string(port)}, Enc::kGbk));
  settings.Write(kWhite, Encoded({"127.0.0.1", "127.0.0.5"}, Enc::kGbk));
  settings.Write(kFilter, Encoded({"攻城"}, Enc::kGbk));
  using std::filesystem::perms;
  std::filesystem::permissions(settings.Path(), perms::owner_all | perms::group_read |
                                                    perms::group_exec | perms::others_read |
                                                    perms::others_exec);
  if (::geteuid() == 0) server.RunAs("nobody");
}

TEST(Startup, ASettingsFileThatIsThereButCannotBeReachedRefusesTheStart) {
  for (const Unreachable& c : UnreachableCases()) {
    SCOPED_TRACE(c.what);
    TempDir exeDir, settings;
    ServerProcess server(exeDir);
    ReadableSettings(settings, server, FreePort());
    c.make(settings);
    EXPECT_EQ(RunToEnd(server, {"--config-dir", settings.Path()}), 1);
    const auto entries = server.Entries();
    EXPECT_FALSE(Contains(entries, "正在启动服务...")) << "a start on defaults";
    EXPECT_FALSE(Contains(entries, "不存在，使用默认值"));
    const std::string err = server.Stderr();
    for (const std::string& file : c.files) {
      const std::string line = file + ": 无法读取: Cannot open file \"" + settings.File(file) +
                               "\". " + c.reason;
      EXPECT_TRUE(Contains(entries, line)) << line << testing::PrintToString(entries);
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
  }
}

TEST(Reload, ASettingsFileThatIsThereButCannotBeReachedKeepsEverySettingInMemory) {
  for (const Unreachable& c : UnreachableCases()) {
    SCOPED_TRACE(c.what);
    TempDir exeDir, settings;
    ServerProcess server(exeDir);
    const uint16_t port = FreePort();
    ReadableSettings(settings, server, port);
    server.Start({"--config-dir", settings.Path()});
    ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
    c.make(settings);
    server.Signal(SIGHUP);
    for (const std::string& file : c.files) {
      const std::string head = "重新加载配置失败，保留当前配置: " + file + ": 无法读取: Cannot open file";
      std::optional<std::string> line;
      while ((line = server.NextLine()) && LogEntryOf(*line).rfind(head, 0) != 0) {
      }
      ASSERT_TRUE(line) << head;
      EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    }
    // The whitelist, the words and the port in memory are those of the start.
    PeerOptions from5;
    from5.localAddress = "127.0.0.5";
    GameServer peer{Peer(port, from5)};
    ASSERT_TRUE(server.WaitForEntry("(127.0.0.5)连接成功..."));
    const std::string sent = EncodeBroadcast("S1", kPrefix, CodePage::FromUtf8("攻城"));
    peer.link.Send(sent);
    EXPECT_EQ(peer.NextPacket(), Relayed(sent, kDefaultShow, "**"));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

// On one stream (2>&1, a service manager), each line is written once; under the journal each
// carries its priority, so that `journalctl -p warning` shows the warnings and the errors.
TEST(Startup, OnOneStreamEachLineAppearsOnceAndUnderTheJournalWithItsPriority) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "the journal" : "2>&1");
    TempDir exeDir, settings;
    settings.Write(kIni, Encoded({"[配置]", "端口=0", "未知=1"}, Enc::kGbk));
    std::filesystem::create_directory(settings.File(kWhite));
    ServerProcess server(exeDir);
    server.OneStream(journal);
    EXPECT_EQ(RunToEnd(server, {"--config-dir", settings.Path()}), 1);
    const std::vector<std::string>& lines = server.Lines();
    const auto count = [&](const std::string& part) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const std::string error = "跨服_IP白名单.txt: 无法读取: Cannot open file";
    const std::string warning = "跨服广播配置.ini: 第 3 行: 未知的键 [配置] 未知，不会被读取";
    EXPECT_EQ(count(error), 1) << testing::PrintToString(lines);
    EXPECT_EQ(count(warning), 1);
    EXPECT_EQ(count("配置目录: "), 1);
    for (const std::string& line : lines) {
      const bool stamped = LogEntryOf(line) != line;
      if (!journal) {
        EXPECT_TRUE(stamped && line.front() == '[') << line;
        continue;
      }
      const std::string prefix = line.find(error) != std::string::npos     ? "<3>["
                                 : line.find(warning) != std::string::npos ? "<4>["
                                                                           : "<6>[";
      EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    }
  }
}

TEST(CommandLine, CheckConfigSaysWhatAStartWouldAndEndsWithoutOpeningAPort) {
  TempDir exeDir, settings;
  const uint16_t port = FreePort();
  settings.Write(kIni, Encoded({"[配置]", "端口=" + std::to_string(port), "广播消息显示位置=7",
                                "[集群]", "地址=nats://user:secret@127.0.0.1:4222"},
                               Enc::kGbk));
  settings.Write(kWhite, Encoded({"127.0.0.1", "localhost"}, Enc::kGbk));
  ServerProcess good(exeDir);
  EXPECT_EQ(RunToEnd(good, {"--check-config", "--config-dir", settings.Path()}), 0);
  const std::vector<std::string> expected = {
      "配置目录: " + settings.Path(),
      "跨服广播配置.ini: 已读取 (GBK)",
      "跨服广播配置.ini: 广播消息显示位置=7 超出范围 (0..2)，按原值 7 使用",
      "跨服_IP白名单.txt: 已读取 (GBK)",
      "跨服_IP白名单.txt: 1 个条目不会匹配任何连接 (每行只能是一个点分的 IPv4 地址，前后不带空白): "
      "第 2 行 \"localhost\"",
      "跨服_字符过滤.txt: 不存在，使用默认值",
      "端口: " + std::to_string(port),
      "状态页: 不启用",
      "IP白名单: 2 条，字符过滤: 17 条",
      "集群: 频道 default，名称 HOST:PORT，服务器 nats://***@127.0.0.1:4222",
      "集群: 心跳间隔 2 秒，过期丢弃 10 秒，在线通告间隔 10 秒，遗忘时间 3600 秒",
      "集群凭据: 在地址中",
      "配置可以使用"};
  std::vector<std::string> lines = good.Lines();
  // The default name is the host's.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (std::string& line : lines) {
    const std::string name = std::string(host) + ":" + std::to_string(port);
    if (const size_t at = line.find(name); at != std::string::npos) line.replace(at, name.size(), "HOST:PORT");
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(good.Stderr(), "");

  // The status page off loopback: who may read it, and what of its settings cannot be used;
  // the command line's address wins.
  settings.Write(
      kIni, Encoded({"[配置]", "端口=" + std::to_string(port), "状态端口=9100", "状态地址=0.0.0.0",
                     "状态允许地址=10.0.0.7,10.1.0.0/16,nobody", "状态主机名=relay.example.net"},
                    Enc::kGbk));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const std::string unusable =
      "跨服广播配置.ini: 状态允许地址: 1 个条目无法识别 (应为点分的 IPv4 地址，或 地址/位数 如 "
      "10.0.0.0/24)，这些条目不放行任何地址: \"nobody\"";
  const Case cases[] = {
      {{},
       {unusable, "状态页: http://0.0.0.0:9100/",
        "状态页允许访问: 本机, 10.0.0.7, 10.1.0.0/16；主机名: relay.example.net"}},
      {{"--status-address", "127.0.0.2", "--status-port", "9200"},
       {unusable, "状态页: http://127.0.0.2:9200/"}},
  };
  for (const Case& c : cases) {
    ServerProcess status(exeDir);
    std::vector<std::string> args = {"--check-config", "--config-dir", settings.Path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunToEnd(status, args), 0);
    std::vector<std::string> said;
    for (const std::string& line : status.Lines()) {
      if (line.find("状态") != std::string::npos) said.push_back(line);
    }
    EXPECT_EQ(said, c.said);
  }

  std::filesystem::remove(settings.File(kWhite));
  std::filesystem::create_directory(settings.File(kWhite));
  ServerProcess bad(exeDir);
  EXPECT_EQ(RunToEnd(bad, {"--check-config", "--config-dir", settings.Path()}), 1);
  EXPECT_TRUE(Contains(bad.Lines(), "跨服_IP白名单.txt: 无法读取: Cannot open file \"" +
                                         settings.File(kWhite) + "\". Is a directory"));
  EXPECT_EQ(bad.Lines().back(), "配置无法使用，服务不会启动");
}

// Installed under a system folder its user cannot write, with no settings beside it, the window
// build keeps its settings in the user's configuration folder; settings beside it still win.
TEST(Settings, AWindowBuildInAFolderItsUserCannotWriteUsesTheUsersConfigFolder) {
  if (RelayExecutable().find("-nox") != std::string::npos) GTEST_SKIP() << "the window build's";
  if (::geteuid() != 0) GTEST_SKIP() << "runs the relay as another user";
  TempDir exeDir, home;
  std::filesystem::permissions(home.Path(), std::filesystem::perms::all);
  const std::string env = "XDG_CONFIG_HOME=" + home.File("cfg");
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "settings beside it" : "nothing beside it");
    if (beside) exeDir.Write(kWhite, "127.0.0.1\r\n");
    ServerProcess server(exeDir);
    server.RunAs("nobody");
    server.Start({"--port", "0"}, {env});
    ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
    const std::string folder = beside ? exeDir.Path() : home.File("cfg") + "/zorvan-broadcast/";
    EXPECT_TRUE(Contains(server.Entries(), "配置目录: " + folder))
        << testing::PrintToString(server.Entries());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

TEST(Signals, Sigusr1AndSigusr2AreIgnoredWithALineEach) {
  TempDir exeDir;
  ServerProcess server(exeDir);
  server.Start({"--port", "0"});
  ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForEntry("SIGUSR1: 忽略 (SIGHUP 重新加载配置，SIGTERM 停止)"));
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitForEntry("SIGUSR2: 忽略 (SIGHUP 重新加载配置，SIGTERM 停止)"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Startup, ADisplayThatDoesNotOpenMeansRunningWithoutAWindowAfterOneWarning) {
  // No X server listens on display 93 here.
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X93"));
  TempDir dir;
  const uint16_t port = FreePort();
  dir.Write(kIni, Encoded({"[配置]", "端口=" + std::to_string(port)}, Enc::kGbk));
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "--headless" : "stale DISPLAY");
    ServerProcess server(dir);
    server.Start(forced ? std::vector<std::string>{"--headless"} : std::vector<std::string>{},
                 {"DISPLAY=:93"});
    ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
    Peer peer(port);
    EXPECT_TRUE(server.WaitForEntry(kJoined));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    // One warning from the window build when it had to find out; nothing else, and no word
    // about a runtime folder.
    const bool warns = RelayExecutable() == "zorvan-broadcast" && !forced;
    EXPECT_EQ(server.Stderr(), warns ? "zorvan-broadcast: cannot open display ':93': running "
                                       "without a window\n"
                                     : "");
  }
}

// ---------------------------------------------------------------------------------------------
// Settings in UTF-8

TEST(Settings, EachFileIsReadInTheEncodingItWasWrittenIn) {
  const std::pair<Enc, const char*> encodings[] = {
      {Enc::kGbk, "GBK"}, {Enc::kUtf8, "UTF-8"}, {Enc::kUtf8Bom, "UTF-8 BOM"}};
  for (const auto& [enc, name] : encodings) {
    SCOPED_TRACE(name);
    TempDir dir;
    const uint16_t port = FreePort();
    dir.Write(kIni, Encoded({"; 跨服广播的设置", "[配置]", "端口=" + std::to_string(port),
                             "广播消息字号=20"},
                            enc));
    dir.Write(kWhite, Encoded({"127.0.0.3", "测试机"}, enc));
    dir.Write(kFilter, Encoded({"攻城", "夜袭"}, enc));
    ServerProcess server(dir);
    server.Start();
    ASSERT_TRUE(server.WaitForEntry("启动服务完成...")) << server.Stderr();
    const auto entries = server.Entries();
    for (const char* file : {kIni, kWhite, kFilter}) {
      EXPECT_TRUE(Contains(entries, std::string(file) + ": 已读取 (" + name + ")")) << file;
    }
    // The port, the font size, the whitelist and the words all came through.
    PeerOptions from3;
    from3.localAddress = "127.0.0.3";
    GameServer peer{Peer(port, from3)};
    ASSERT_TRUE(server.WaitForEntry("(127.0.0.3)连接成功..."));
    const std::string sent = EncodeBroadcast("S1", kPrefix, CodePage::FromUtf8("今晚攻城夜袭"));
    peer.link.Send(sent);
    const std::string show("\x00\x14\x0a\x00\x00\x00\x00", 7);
    EXPECT_EQ(peer.NextPacket(), Relayed(sent, show, CodePage::FromUtf8("今晚****")));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// SIGHUP

TEST(Reload, SighupAppliesChangedListsAndDisplayWhilePeersStayConnected) {
  Relay relay({.whitelist = {"127.0.0.1"}, .filters = {"攻城"}});
  std::vector<GameServer> peers = relay.Admit(2);
  const TempDir& dir = relay.Folder();
  // Written in UTF-8 this time, as a Linux editor would.
  dir.Write(kWhite, Encoded({"127.0.0.1", "127.0.0.5"}, Enc::kUtf8));
  dir.Write(kFilter, Encoded({"攻城", "夜袭"}, Enc::kUtf8));
  dir.Write(kIni, Encoded({"[配置]", "端口=" + std::to_string(relay.Port() + 1), "广播消息字号=20"},
                          Enc::kGbk));
  relay.Server().Signal(SIGHUP);
  EXPECT_EQ(relay.NextEntries(1),
            std::vector<std::string>{"重新加载配置: 端口 " + std::to_string(relay.Port()) + " -> " +
                                     std::to_string(relay.Port() + 1) +
                                     " (下次启动服务时生效)，IP白名单 1 条 -> 2 条，"
                                     "字符过滤 1 条 -> 2 条，显示设置"});
  const std::string show20("\x00\x14\x0a\x00\x00\x00\x00", 7);
  const std::string sent = EncodeBroadcast("S1", kPrefix, CodePage::FromUtf8("攻城夜袭"));
  peers[0].link.Send(sent);
  for (auto& p : peers) EXPECT_EQ(p.NextPacket(), Relayed(sent, show20, "****"));
  // A newly listed address is admitted; the port stays until the next start.
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"[广播-S1]攻城夜袭"});
  GameServer fifth = relay.Connect("127.0.0.5");
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"(127.0.0.5)连接成功..."});

  // A file that cannot be read keeps everything in memory as it was.
  MakeUnreadable(dir, kFilter);
  dir.Write(kWhite, Encoded({"127.0.0.1"}, Enc::kGbk));
  relay.Server().Signal(SIGHUP);
  const auto failed = relay.NextEntries(1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("重新加载配置失败，保留当前配置: 跨服_字符过滤.txt: 无法读取: ", 0), 0u)
      << failed[0];
  peers[1].link.Send(sent);
  for (auto& p : peers) EXPECT_EQ(p.NextPacket(), Relayed(sent, show20, "****"));
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"[广播-S1]攻城夜袭"});
  GameServer again = relay.Connect("127.0.0.5");
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"(127.0.0.5)连接成功..."});
  EXPECT_NE(relay.Server().Stderr().find("跨服_字符过滤.txt"), std::string::npos);
}

// A file past its bound at a reload is one that cannot be read: memory keeps every setting,
// and the relay goes on serving with them.
TEST(Reload, AFilePastItsBoundKeepsEverySettingInMemoryAndTheRelayServing) {
  Relay relay({.ini = {"广播消息字号=20"}, .filters = {"攻城"}});
  std::vector<GameServer> peers = relay.Admit(1);
  const TempDir& dir = relay.Folder();
  const std::string show20("\x00\x14\x0a\x00\x00\x00\x00", 7);
  const std::string sent = EncodeBroadcast("S1", kPrefix, CodePage::FromUtf8("攻城夜袭"));
  for (const char* file : {kIni, kWhite, kFilter}) {
    SCOPED_TRACE(file);
    const std::string before = dir.Exists(file) ? dir.Read(file) : "";
    MakeSparseTerabyte(dir, file);
    relay.Server().Signal(SIGHUP);
    const auto failed = relay.NextEntries(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("重新加载配置失败，保留当前配置: " + std::string(file) +
                                  ": 无法读取: Cannot open file",
                              0),
              0u)
        << failed[0];
    EXPECT_NE(failed[0].find(TooLarge(file)), std::string::npos) << failed[0];
    peers[0].link.Send(sent);
    EXPECT_EQ(peers[0].NextPacket(), Relayed(sent, show20, CodePage::FromUtf8("**夜袭")));
    EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"[广播-S1]攻城夜袭"});
    std::filesystem::remove(dir.File(file));
    if (!before.empty()) dir.Write(file, before);
  }
  // A newcomer is still admitted by the whitelist in memory.
  GameServer later = relay.Connect();
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{kJoined});
}

// While a long list is read and prepared, broadcasts keep coming back, filtered by the words
// before it; then its words take effect.
TEST(Reload, BroadcastsKeepComingBackWhileALongListIsRead) {
  Relay relay({.ini = {"广播消息显示=0"}, .filters = {"夜袭"}});
  std::vector<GameServer> peers = relay.Admit(1);
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kWords = 100000;  // read and prepared ten times as slowly
#else
  constexpr size_t kWords = 300000;
#endif
  relay.Folder().Write(kFilter, ManyWords(kWords, {"攻城"}));
  const std::string text = CodePage::FromUtf8("攻城");
  const std::string sent = EncodeBroadcast("P", kPrefix, text);
  const std::string before = Relayed(sent, kDefaultShow, text);
  const std::string after = Relayed(sent, kDefaultShow, "**");
  relay.Server().Signal(SIGHUP);
  int cameBack = 0;
  for (;;) {
    peers[0].link.Send(sent);
    const std::string got = peers[0].NextPacket();
    ASSERT_FALSE(got.empty()) << "a broadcast did not come back, after " << cameBack;
    if (got == after) break;
    ASSERT_EQ(got, before);
    ++cameBack;
  }
  // Held up by the reading, at most the one or two sent before the loop took the signal
  // would come back unfiltered.
  EXPECT_GE(cameBack, 10);
  EXPECT_TRUE(relay.Server().WaitForEntry("重新加载配置: 字符过滤 1 条 -> " +
                                          std::to_string(kWords + 1) + " 条"));
}

// A stop does not wait for a reload of 100 MB to be read and prepared, which takes half a
// minute.
TEST(Reload, ASigtermWhileAHundredMegabyteListIsReadStopsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "100 MB lists are kept out of the sanitizer run";
#endif
  Relay relay;
  std::vector<GameServer> peers = relay.Admit(1);
  relay.Folder().Write(kFilter, ManyWords(10'000'000));
  relay.Server().Signal(SIGHUP);
  // Into the reading.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.Stop(), 0) << "the stop waited for the reading";
  relay.Server().ReadToEnd();
  const auto entries = relay.Server().Entries();
  EXPECT_TRUE(Contains(entries, "停止服务完成...")) << testing::PrintToString(entries);
  EXPECT_FALSE(Contains(entries, "重新加载配置"));
}

// ---------------------------------------------------------------------------------------------
// The status endpoint

// The value of one metric in Prometheus text, or -1.
long long Metric(const std::string& text, const std::string& name) {
  const std::string head = "\nzorvan_relay_" + name + " ";
  const size_t at = text.find(head);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + head.size()));
}

TEST(StatusPage, FiguresMatchAKnownLoad) {
  const uint16_t statusPort = FreePort();
  Relay relay({.filters = {"攻城"}, .args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(3);
  // One refused peer.
  GameServer stranger = relay.Connect("127.0.0.2");
  EXPECT_TRUE(stranger.link.WaitForClose());
  EXPECT_EQ(relay.NextEntries(1), std::vector<std::string>{"非法服务器连接: 127.0.0.2"});

  // Three broadcasts, each with two banned words, each delivered to all three peers.
  size_t inBytes = 0, outBytes = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string text = CodePage::FromUtf8("攻城攻城 " + std::to_string(i));
    const std::string sent = EncodeBroadcast("S" + std::to_string(i), kPrefix, text);
    const std::string relayed = Relayed(sent, kDefaultShow, "**** " + std::to_string(i));
    peers[i].link.Send(sent);
    for (auto& p : peers) ASSERT_EQ(p.NextPacket(), relayed);
    inBytes += sent.size();
    outBytes += 3 * relayed.size();
  }
  relay.Server().Signal(SIGHUP);
  EXPECT_TRUE(relay.Server().WaitForEntry("重新加载配置: 没有变化"));

  const HttpReply metrics = HttpGet(statusPort, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.headers;
  EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos);
  const std::string& m = metrics.body;
  const std::pair<const char*, long long> expected[] = {
      {"peers", 3},
      {"listening_port", relay.Port()},
      {"broadcasts_received_total", 3},
      {"broadcasts_relayed_total", 3},
      {"deliveries_total", 9},
      {"received_bytes_total", static_cast<long long>(inBytes)},
      {"sent_bytes_total", static_cast<long long>(outBytes)},
      {"words_replaced_total", 6},
      {"refused_total", 1},
      {"kicked_total", 0},
      {"receive_overflows_total", 0},
      {"backlog_closed_total", 0},
      {"reloads_total", 1},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(Metric(m, name), value) << name;
  EXPECT_GE(Metric(m, "uptime_seconds"), 0);
  EXPECT_NE(m.find("# TYPE zorvan_relay_deliveries_total counter\n"), std::string::npos);

  const HttpReply status = HttpGet(statusPort, "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.headers.find("application/json"), std::string::npos);
  EXPECT_NE(status.body.find("\"port\":" + std::to_string(relay.Port())), std::string::npos)
      << status.body;
  for (auto& p : peers) {
    EXPECT_NE(status.body.find("\"port\":" + std::to_string(p.link.LocalPort())), std::string::npos)
        << status.body;
  }
  size_t peersListed = 0;
  for (size_t at = 0; (at = status.body.find("\"address\":\"127.0.0.1\"", at)) != std::string::npos;
       ++at) {
    ++peersListed;
  }
  EXPECT_EQ(peersListed, 3u);
  EXPECT_NE(status.body.find("\"backlog_bytes\":0"), std::string::npos);
  EXPECT_NE(status.body.find("\"connected_since\":\"20"), std::string::npos);

  // Read-only, loopback only, and only under its own name.
  EXPECT_EQ(HttpGet(statusPort, "/", "attacker.example:" + std::to_string(statusPort)).status, 403);
  EXPECT_EQ(HttpGet(statusPort, "/nothing").status, 404);
  Peer elsewhere;
  PeerOptions other;
  other.host = "127.0.0.2";
  EXPECT_NE(elsewhere.Connect(statusPort, other), 0) << "listens on 127.0.0.1 alone";
}

// /status as the page reads it: each peer under the name its last broadcast carried, shown as
// the log shows names; the broadcasts and deliveries of the last ten minutes second by second,
// every one counted once; and /log, the lines after those a reader has.
QJsonObject StatusObject(uint16_t statusPort) {
  const HttpReply reply = HttpGet(statusPort, "/status");
  EXPECT_EQ(reply.status, 200);
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

QJsonObject LogAfter(uint16_t statusPort, long long after) {
  const HttpReply reply = HttpGet(statusPort, "/log?after=" + std::to_string(after));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(HeaderValue(reply, "Content-Type"), "application/json");
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

long long Sum(const QJsonValue& values) {
  long long sum = 0;
  for (const QJsonValue v : values.toArray()) sum += v.toInteger();
  return sum;
}

TEST(StatusPage, PeersGoByTheirLastNameTrafficIsCountedOnceASecondAndTheLogComesInPieces) {
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(3);
  // A burst over a few seconds.
  for (int i = 0; i < 60; ++i) {
    peers[i % 2].link.Send(EncodeBroadcast("S", kPrefix, "burst " + std::to_string(i)));
    for (auto& p : peers) ASSERT_FALSE(p.NextPacket().empty());
    if (i % 20 == 19) std::this_thread::sleep_for(1s);
  }
  // Then peer 0 changes its name twice; peer 1's holds markup and a control byte; peer 2 says
  // nothing.
  const std::vector<std::pair<size_t, std::string>> named = {
      {0, CodePage::FromUtf8("旧名")}, {1, "<b>\x1b[31m"}, {0, CodePage::FromUtf8("一区-长安")}};
  for (const auto& [from, name] : named) {
    peers[from].link.Send(EncodeBroadcast(name, kPrefix, "hello"));
    for (auto& p : peers) ASSERT_FALSE(p.NextPacket().empty());
  }
  const std::vector<std::string> entries = relay.NextEntries(63, 10s);
  ASSERT_EQ(entries.size(), 63u);
  EXPECT_EQ(entries[61], "[广播-<b>\\x1b[31m]hello");
  // The last second counted is looked at once it is over, and the look after it finds rest.
  std::this_thread::sleep_for(2500ms);

  const QJsonObject status = StatusObject(statusPort);
  EXPECT_EQ(status["connections"].toInt(), 3);
  std::map<int, QJsonValue> names;
  for (const QJsonValue p : status["peers"].toArray()) names[p["port"].toInt()] = p["name"];
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[peers[0].link.LocalPort()].toString().toStdString(), "一区-长安");
  // As the log shows it: the control byte as text.
  EXPECT_EQ(names[peers[1].link.LocalPort()].toString().toStdString(), "<b>\\x1b[31m");
  EXPECT_TRUE(names[peers[2].link.LocalPort()].isNull()) << "it has broadcast nothing";

  const QJsonObject traffic = status["traffic"].toObject();
  const QJsonObject counters = status["counters"].toObject();
  ASSERT_EQ(traffic["broadcasts"].toArray().size(), 600);
  ASSERT_EQ(traffic["deliveries"].toArray().size(), 600);
  EXPECT_EQ(Sum(traffic["broadcasts"]), 63);
  EXPECT_EQ(Sum(traffic["broadcasts"]), counters["broadcasts_relayed_total"].toInteger());
  EXPECT_EQ(Sum(traffic["deliveries"]), counters["deliveries_total"].toInteger());
  EXPECT_EQ(Sum(traffic["deliveries"]), 3 * 63);
  // Spread over the seconds it took, the last few of the chart.
  const QJsonArray b = traffic["broadcasts"].toArray();
  int busy = 0;
  for (qsizetype i = 0; i < b.size(); ++i) {
    if (b[i].toInteger() == 0) continue;
    ++busy;
    EXPECT_GE(i, b.size() - 10) << "a second of the burst long ago";
  }
  EXPECT_GE(busy, 3);
  const auto end = QDateTime::fromString(traffic["end"].toString(), Qt::ISODate);
  EXPECT_LE(std::abs(end.secsTo(QDateTime::currentDateTimeUtc())), 5);

  // The log in pieces: what came after a line the reader has; all that is kept when it has
  // fallen behind what is kept, or counts from another run.
  const long long last = status["log_last"].toInteger();
  const QJsonObject tail = LogAfter(statusPort, last - 2);
  EXPECT_EQ(tail["last"].toInteger(), last);
  EXPECT_FALSE(tail["whole"].toBool());
  const QJsonArray lines = tail["lines"].toArray();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].toString().toStdString().ends_with("] [广播-<b>\\x1b[31m]hello"));
  EXPECT_TRUE(lines[1].toString().toStdString().ends_with("] [广播-一区-长安]hello"));
  EXPECT_EQ(LogAfter(statusPort, last)["lines"].toArray().size(), 0);
  for (const long long after : {0LL, last + 1000}) {
    const QJsonObject whole = LogAfter(statusPort, after);
    EXPECT_EQ(whole["lines"].toArray().size(), std::min<long long>(last, 200)) << after;
    EXPECT_EQ(whole["whole"].toBool(), after != 0 || last > 200) << after;
  }
}

}  // namespace
