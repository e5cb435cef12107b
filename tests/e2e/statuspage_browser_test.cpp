// The status page in a real browser: headless Chromium loads it from the running relay, and
// what it renders is read back (its DOM) and drawn (a screenshot).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "CodePage.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";

// One run of headless Chromium in a process group of its own, killed whole on every way out.
class Browser {
 public:
  explicit Browser(const TempDir& dir) : dir_(dir) {}
  ~Browser() { Kill(); }

  // Runs chromium with the fixed headless flags and these; its standard output, or nothing
  // when it did not end in time.
  std::optional<std::string> Run(const std::vector<std::string>& args,
                                 std::chrono::seconds timeout = 60s) {
    const std::string out = dir_.File("chromium.out");
    std::vector<std::string> all = {
        kChromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--user-data-dir=" + dir_.File("profile-" + std::to_string(++runs_))};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return std::nullopt;
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      if (!freopen(out.c_str(), "w", stdout)) _exit(126);
      if (!freopen("/dev/null", "w", stderr)) _exit(126);
      execv(kChromium, argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Helpers it started may linger: the group goes with it.
    kill(-pid_, SIGKILL);
    pid_ = -1;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const TempDir& dir_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

TEST(StatusPageInBrowser, ShowsStateConnectionsAndTheLogAsTextNeverAsMarkup) {
  if (!std::filesystem::exists(kChromium)) {
    GTEST_SKIP() << "chromium is not installed (scripts/deps --test installs it)";
  }
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(1);
  // A game server's name and text that would be markup if the page trusted them.
  const std::string sent = EncodeBroadcast("<img src=x>", kPrefix, "<script>bad()</script>");
  peers[0].link.Send(sent);
  ASSERT_FALSE(peers[0].NextPacket().empty());
  // Once the log line is on standard output, the page has it too.
  ASSERT_EQ(relay.NextEntries(1),
            std::vector<std::string>{"[广播-<img src=x>]<script>bad()</script>"});

  TempDir work;
  Browser browser(work);
  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort) + "/";
  const auto dom = browser.Run({"--dump-dom", url});
  ASSERT_TRUE(dom) << "chromium did not end in time";
  EXPECT_NE(dom->find("监听成功: " + std::to_string(relay.Port())), std::string::npos) << *dom;
  EXPECT_NE(dom->find("当前连接数:1"), std::string::npos);
  EXPECT_NE(dom->find("<td>127.0.0.1</td><td class=\"n\">" +
                      std::to_string(peers[0].link.LocalPort()) + "</td>"),
            std::string::npos);
  EXPECT_NE(dom->find("启动服务完成..."), std::string::npos);
  EXPECT_NE(dom->find("[广播-&lt;img src=x&gt;]&lt;script&gt;bad()&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(dom->find("<img"), std::string::npos) << "a peer's text became an element";
  EXPECT_EQ(dom->find("<script"), std::string::npos) << "a peer's text became a script";
  EXPECT_NE(dom->find("http-equiv=\"refresh\""), std::string::npos) << "refreshes itself";

  const std::string png = work.File("status.png");
  ASSERT_TRUE(
      browser.Run({"--hide-scrollbars", "--window-size=900,760", "--screenshot=" + png, url}));
  ASSERT_TRUE(work.Exists("status.png"));
  const std::string image = work.Read("status.png");
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(image.size(), 10000u) << "a page with text draws more than a blank";
}

}  // namespace
