// The status page in a real browser: headless Chromium loads it from the running relay, driven
// through its DevTools protocol, and what the page shows is read back from it as an operator
// would see it: where the newest log line is, what the chart drew, the names in the table.
//
// ZV_STATUS_SCREENSHOT=FILE in the environment also runs a few minutes of varied traffic before
// the last picture is taken, and writes it to FILE: that is how docs/status-page.png is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastWire.h"
#include "platform/CodePage.h"
#include "Ports.h"
#include "Relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kChromium = "/usr/bin/chromium";

// Headless Chromium in a process group of its own, killed whole on every way out, spoken to
// over the pipe pair its --remote-debugging-pipe takes (descriptors 3 and 4, one JSON message
// ending in a zero byte each way).
class Chromium {
 public:
  explicit Chromium(const TempDir& dir) {
    ::signal(SIGPIPE, SIG_IGN);  // a browser that died is a failed call, not a dead test
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--hide-scrollbars",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + dir.File("profile"),
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir.File("chromium.log");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      // Out of the way of 3 and 4 first, then onto them (without close-on-exec).
      const int in = fcntl(toBrowser[0], F_DUPFD, 10);
      const int out = fcntl(fromBrowser[1], F_DUPFD, 10);
      if (in < 0 || out < 0 || dup2(in, 3) != 3 || dup2(out, 4) != 4) _exit(126);
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execv(kChromium, argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    to_ = toBrowser[1];
    from_ = fromBrowser[0];
  }

  ~Chromium() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A page of this size opened at url and loaded; its session.
  std::string Open(const std::string& url, int width, int height) {
    const std::string target =
        Call("Target.createTarget", {{"url", "about:blank"}})["targetId"].toString().toStdString();
    const std::string session =
        Call("Target.attachToTarget",
             {{"targetId", QString::fromStdString(target)}, {"flatten", true}})["sessionId"]
            .toString()
            .toStdString();
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
         session);
    Call("Page.navigate", {{"url", QString::fromStdString(url)}}, session);
    if (!WaitUntil(session, "document.readyState === 'complete'", 20s)) {
      throw std::runtime_error("the page did not load");
    }
    return session;
  }

  // The value of expression in the page.
  QJsonValue Evaluate(const std::string& session, const std::string& expression) {
    const QJsonObject r = Call("Runtime.evaluate",
                               {{"expression", QString::fromStdString(expression)},
                                {"returnByValue", true},
                                {"awaitPromise", true}},
                               session);
    if (r.contains("exceptionDetails")) {
      throw std::runtime_error(
          "in the page: " + QJsonDocument(r["exceptionDetails"].toObject()).toJson().toStdString());
    }
    return r["result"].toObject()["value"];
  }

  bool WaitUntil(const std::string& session, const std::string& condition,
                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!Evaluate(session, "Boolean(" + condition + ")").toBool()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The whole page as drawn, PNG.
  std::string Screenshot(const std::string& session) {
    const QJsonObject size =
        Call("Page.getLayoutMetrics", {}, session)["cssContentSize"].toObject();
    const QJsonObject shot = Call("Page.captureScreenshot",
                                  {{"format", "png"},
                                   {"captureBeyondViewport", true},
                                   {"clip", QJsonObject{{"x", 0},
                                                        {"y", 0},
                                                        {"width", size["width"].toDouble()},
                                                        {"height", size["height"].toDouble()},
                                                        {"scale", 1}}}},
                                  session);
    return QByteArray::fromBase64(shot["data"].toString().toLatin1()).toStdString();
  }

 private:
  QJsonObject Call(const std::string& method, const QJsonObject& params,
                   const std::string& session = "") {
    const int id = ++lastId_;
    QJsonObject message{{"id", id}, {"method", QString::fromStdString(method)}, {"params", params}};
    if (!session.empty()) message["sessionId"] = QString::fromStdString(session);
    std::string bytes = QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString();
    bytes.push_back('\0');
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(to_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) throw std::runtime_error("the browser is gone: " + method);
      sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      const QJsonObject answer = Next(deadline, method);
      if (answer["id"].toInt() != id) continue;  // an event, or an older answer
      if (answer.contains("error")) {
        throw std::runtime_error(method + ": " +
                                 QJsonDocument(answer["error"].toObject()).toJson().toStdString());
      }
      return answer["result"].toObject();
    }
  }

  QJsonObject Next(Clock::time_point deadline, const std::string& method) {
    for (;;) {
      if (const size_t end = buffer_.find('\0'); end != std::string::npos) {
        const std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return QJsonDocument::fromJson(QByteArray::fromStdString(message)).object();
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("no answer from the browser: " + method);
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser is gone: " + method);
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int lastId_ = 0;
  std::string buffer_;
};

std::string Url(uint16_t statusPort) {
  return "http://127.0.0.1:" + std::to_string(statusPort) + "/";
}

// Sends one broadcast and reads every peer's copy of it.
void Broadcast(std::vector<GameServer>& peers, size_t from, const std::string& name,
               const std::string& text) {
  peers[from].link.Send(EncodeBroadcast(name, kPrefix, text));
  for (auto& p : peers) ASSERT_FALSE(p.NextPacket().empty()) << text;
}

// Whether every text of the page and of the script's updates went in as text: nothing a peer
// sent became an element, and the one script is the page's own.
const char* const kNoMarkupFromPeers = R"JS(
  document.querySelectorAll('script').length === 1 &&
  document.querySelector('img, b, i') === null &&
  document.getElementById('log').textContent.includes('<img src=x>') &&
  document.getElementById('peers').textContent.includes('<i>洛阳</i>')
)JS";

TEST(StatusPageInBrowser, WhatPeersSendIsShownAsTextNeverAsMarkup) {
  if (!std::filesystem::exists(kChromium)) {
    GTEST_SKIP() << "chromium is not installed (scripts/deps --test installs it)";
  }
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(2);
  Broadcast(peers, 0, "<img src=x>", "<script>bad()</script>");
  Broadcast(peers, 1, CodePage::FromUtf8("<i>洛阳</i>"), "<b>bold</b>");
  ASSERT_EQ(relay.NextEntries(2).size(), 2u);

  TempDir work;
  Chromium browser(work);
  const std::string page = browser.Open(Url(statusPort), 1280, 900);
  // As served.
  EXPECT_TRUE(browser.Evaluate(page, kNoMarkupFromPeers).toBool());
  EXPECT_TRUE(browser.Evaluate(page, "document.getElementById('listen').textContent").toString() ==
              QString::fromStdString("监听成功: " + std::to_string(relay.Port())));
  EXPECT_EQ(browser.Evaluate(page, "document.getElementById('count').textContent").toString(),
            QStringLiteral("当前连接数:2"));
  // And as the script brings it up to date: a line logged after the page was loaded.
  Broadcast(peers, 0, "<img src=x>", "<img src=y onerror=bad()>");
  ASSERT_TRUE(browser.WaitUntil(
      page, "document.getElementById('log').lastElementChild.textContent.includes('src=y')", 10s));
  EXPECT_TRUE(browser.Evaluate(page, kNoMarkupFromPeers).toBool());
}

// Where the newest line of the log box is, and where the line at the top of the box is.
const char* const kLogView = R"JS((() => {
  const log = document.getElementById('log');
  const box = log.getBoundingClientRect();
  const last = log.lastElementChild.getBoundingClientRect();
  return {
    last: log.lastElementChild.textContent,
    overflows: log.scrollHeight > log.clientHeight + 20,
    lastInBox: last.top >= box.top - 1 && last.bottom <= box.bottom + 1,
    lastInWindow: last.bottom <= window.innerHeight,
    atEnd: log.scrollHeight - log.scrollTop - log.clientHeight < 8,
    anchor: window.anchor ? window.anchor.getBoundingClientRect().top - box.top : null,
    anchored: window.anchor ? window.anchor.isConnected : false,
  };
})())JS";

// What the broadcasts' panel of the chart drew, and the data it drew from.
const char* const kChart = R"JS((() => {
  const chart = document.getElementById('chart');
  const bottom = Number(chart.dataset.tops.split(',')[0]) + Number(chart.dataset.height);
  const ys = document.getElementById('lineb').getAttribute('points').trim().split(' ')
      .map((p) => Number(p.split(',')[1]));
  return {
    points: ys.length,
    raised: ys.filter((y) => y < bottom - 0.5).length,
    drawn: chart.dataset.b.split(',').reduce((a, v) => a + Number(v), 0),
    relayed: Number(document.getElementById('c-broadcasts_relayed_total').textContent),
    scale: document.getElementById('maxb').textContent,
  };
})())JS";

// The table of connections: port to the name shown.
std::map<int, std::string> NamesShown(Chromium& browser, const std::string& page) {
  const QJsonValue rows = browser.Evaluate(page, R"JS(
    [...document.querySelectorAll('#peers tr')].slice(1).map((r) => [...r.cells].map((c) => c.textContent))
  )JS");
  std::map<int, std::string> names;
  for (const QJsonValue row : rows.toArray()) {
    names[row[1].toString().toInt()] = row[2].toString().toStdString();
  }
  return names;
}

// A few minutes of traffic that rises and falls, for a picture of the page that shows what the
// chart is for.
void VariedTraffic(std::vector<GameServer>& peers, const std::vector<std::string>& names,
                   std::chrono::seconds length) {
  const auto start = Clock::now();
  int n = 0;
  while (Clock::now() - start < length) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const int rate = static_cast<int>(12 + 10 * std::sin(t / 9) + 6 * std::sin(t / 2.3));
    for (int i = 0; i < rate; ++i, ++n) {
      Broadcast(peers, n % names.size(), names[n % names.size()],
                CodePage::FromUtf8("今晚八点全服攻城战 第 " + std::to_string(n) + " 场"));
    }
    std::this_thread::sleep_for(1s);
  }
}

TEST(StatusPageInBrowser, TheNewestLineIsInViewTheChartDrawsABurstAndPeersShowTheirNames) {
  if (!std::filesystem::exists(kChromium)) {
    GTEST_SKIP() << "chromium is not installed (scripts/deps --test installs it)";
  }
  const uint16_t statusPort = FreePort();
  Relay relay({.args = {"--status-port", std::to_string(statusPort)}});
  std::vector<GameServer> peers = relay.Admit(4);
  const std::vector<std::string> names = {CodePage::FromUtf8("一区-长安"),
                                          CodePage::FromUtf8("二区-洛阳"),
                                          CodePage::FromUtf8("三区-扬州")};
  const char* const save = std::getenv("ZV_STATUS_SCREENSHOT");
  if (save) VariedTraffic(peers, names, 150s);
  // A burst of 240 broadcasts over about two seconds, more lines than the box holds; the
  // fourth peer says nothing.
  for (int i = 0; i < 240; ++i) {
    Broadcast(peers, i % 3, names[i % 3], CodePage::FromUtf8("全服公告 " + std::to_string(i)));
    if (i % 20 == 19) std::this_thread::sleep_for(150ms);
  }
  Broadcast(peers, 0, names[0], "the newest line");
  ASSERT_TRUE(relay.Server().WaitForEntry("[广播-一区-长安]the newest line", 10s));
  // The burst's last second is counted once it is over.
  std::this_thread::sleep_for(2200ms);

  TempDir work;
  Chromium browser(work);
  const std::string page = browser.Open(Url(statusPort), 1280, 900);

  // The newest line in view at load, without scrolling the page or the box.
  QJsonObject view = browser.Evaluate(page, kLogView).toObject();
  EXPECT_TRUE(view["last"].toString().endsWith("[广播-一区-长安]the newest line"))
      << view["last"].toString().toStdString();
  EXPECT_TRUE(view["overflows"].toBool()) << "the box holds fewer lines than were logged";
  EXPECT_TRUE(view["lastInBox"].toBool());
  EXPECT_TRUE(view["lastInWindow"].toBool());

  // The chart drawn from the burst: a line with its seconds above the floor, from data that
  // holds every broadcast relayed.
  const QJsonObject chart = browser.Evaluate(page, kChart).toObject();
  EXPECT_EQ(chart["points"].toInt(), 600);
  EXPECT_GE(chart["raised"].toInt(), 2);
  EXPECT_EQ(chart["drawn"].toInt(), chart["relayed"].toInt());
  EXPECT_GE(chart["relayed"].toInt(), 241);
  EXPECT_NE(chart["scale"].toString(), QStringLiteral("1")) << "scaled to the burst";

  // Each peer by the name its broadcasts carried.
  std::map<int, std::string> shown = NamesShown(browser, page);
  EXPECT_EQ(shown[peers[0].link.LocalPort()], "一区-长安");
  EXPECT_EQ(shown[peers[2].link.LocalPort()], "三区-扬州");
  EXPECT_EQ(shown[peers[3].link.LocalPort()], "(未广播)");

  // Scrolled back, the box keeps its place while lines come and old ones leave it.
  browser.Evaluate(page, R"JS((() => {
    const log = document.getElementById('log');
    log.scrollTop = log.scrollHeight / 3;
    const top = log.getBoundingClientRect().top;
    window.anchor = [...log.children].find((d) => d.getBoundingClientRect().top >= top);
  })())JS");
  const double anchor = browser.Evaluate(page, kLogView)["anchor"].toDouble();
  for (int i = 0; i < 5; ++i) Broadcast(peers, 1, names[1], "later " + std::to_string(i));
  ASSERT_TRUE(browser.WaitUntil(
      page, "document.getElementById('log').lastElementChild.textContent.endsWith('later 4')",
      10s));
  view = browser.Evaluate(page, kLogView).toObject();
  EXPECT_TRUE(view["anchored"].toBool());
  EXPECT_NEAR(view["anchor"].toDouble(), anchor, 2) << "the lines in view moved";
  EXPECT_FALSE(view["atEnd"].toBool());
  EXPECT_EQ(NamesShown(browser, page)[peers[1].link.LocalPort()], "二区-洛阳");

  // At the end, it follows the newest line.
  browser.Evaluate(page, "document.getElementById('log').scrollTop = 1e9");
  Broadcast(peers, 2, names[2], "the last line");
  ASSERT_TRUE(browser.WaitUntil(
      page, "document.getElementById('log').lastElementChild.textContent.endsWith('the last line')",
      10s));
  view = browser.Evaluate(page, kLogView).toObject();
  EXPECT_TRUE(view["atEnd"].toBool());
  EXPECT_TRUE(view["lastInBox"].toBool());

  const std::string png = browser.Screenshot(page);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(png.size(), 30000u) << "a page with text and a chart draws more than a blank";
  if (save) {
    std::ofstream(save, std::ios::binary) << png;
  }

  // A relay gone is said on the page, which keeps what it showed.
  relay.Stop();
  EXPECT_TRUE(browser.WaitUntil(page, "!document.getElementById('stale').hidden", 10s));
}

}  // namespace
