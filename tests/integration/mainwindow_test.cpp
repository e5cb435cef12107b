// The main window under Qt's offscreen platform: what the window adds to the service (its
// looks, the menu following the service, the questions, the status bar, the log view) and the
// exit protocol.
#include <gtest/gtest.h>

#include <QAction>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "EventLoop.h"
#include "Peer.h"
#include "Ports.h"
#include "TempDir.h"
#include "host/MainWindow.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/LogPump.h"
#include "widgets/QuestionBox.h"
#include "widgets/StatusBar.h"

namespace {

using namespace std::chrono_literals;

// Expected texts stand in this source as UTF-8, while captions, questions and log lines are
// compared as GBK bytes, so each expectation goes through here. The window title is a QString and
// is compared as UTF-8 without it.
std::string U(const char* utf8) {
  return Gbk(utf8);
}

// The window's parts, found as the operator finds them: by their names.
QAction* Command(TFrmMain& w, const char* name) {
  // findChild matches both type and object name and gives null when nothing fits. The callers use
  // the result without a check, so renaming an object in the window means changing the names here
  // too.
  return w.findChild<QAction*>(QString::fromLatin1(name));
}
QAction* StartCommand(TFrmMain& w) {
  return Command(w, "MENU_CONTROL_START");
}
QAction* StopCommand(TFrmMain& w) {
  return Command(w, "MENU_CONTROL_STOP");
}
std::string Caption(TFrmMain& w, const char* pane) {
  return w.findChild<TStatusPane*>(QString::fromLatin1(pane))->Caption();
}
QPlainTextEdit* MemoLog(TFrmMain& w) {
  return w.findChild<QPlainTextEdit*>(QStringLiteral("MemoLog"));
}
QTimer* Timer(TFrmMain& w, const char* name) {
  return w.findChild<QTimer*>(QString::fromLatin1(name));
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Errors are collected, not shown, so that a test can read them afterwards. The handler holds
    // this, so TearDown has to remove it before the fixture goes.
    Application::SetErrorHandler([this](const std::string& m) { errors_.push_back(m); });
  }
  void TearDown() override {
    // The window is null when a test ended before Launch. Otherwise the service is stopped first,
    // while the window and the log queue it was built with still exist.
    if (window_) {
      window_->StopService();
      window_.reset();
    }
    // Answerers capture locals of a test body that has returned by now, so none may stay installed
    // for the next test.
    QuestionBox::SetAnswerer(nullptr);
    Application::SetErrorHandler(nullptr);
  }

  void WritePort(uint16_t port) {
    // Only the section and key need converting: digits and line ends are the same bytes in GBK.
    dir_.Write("跨服广播配置.ini", Gbk("[配置]\r\n端口=") + std::to_string(port) + "\r\n");
  }

  // Opens the window and waits until the settings files, read off the loop, have come.
  TFrmMain& Launch() {
    window_ = std::make_unique<TFrmMain>(log_, TSettingsFiles(dir_.Path()));
    bool came = false;
    // Connected before the loop first turns, so that a result the loop delivers is not missed.
    const QMetaObject::Connection c = QObject::connect(
        &window_->Service(), &TRelayService::SettingsLoaded, [&](bool) { came = true; });
    window_->show();
    // An ASSERT would not compile here, since it returns void from a function that must return the
    // window.
    EXPECT_TRUE(PumpUntil([&] { return came; }));
    // The slot writes to a local of this function. Left connected, a later load would write to a
    // stack frame that is gone.
    QObject::disconnect(c);
    return *window_;
  }

  // Pending log entries in order, taken out of the queue.
  std::vector<std::string> Log() { return log_.TakePending(); }
  void AddLogMsg(std::string_view text) { log_.AddLogMsg(text); }
  bool HasPendingLog() const { return log_.HasPending(); }
  bool Running() const { return window_ && window_->Service().Running(); }

  TempDir dir_;
  TLogQueue log_;
  // Declared after dir_ and log_, from which it is built, so that it is destroyed before them.
  std::unique_ptr<TFrmMain> window_;
  // The messages are GBK, which is why a failing check converts them before printing.
  std::vector<std::string> errors_;
};

TEST_F(MainWindowTest, WindowLooksAsDescribed) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  EXPECT_EQ(w.windowTitle().toStdString(), "Zorvan跨服广播服务器");
  EXPECT_EQ(MemoLog(w)->width(), 510);
  // The log and the status bar share 198 pixels of height: with 19 for the bar, 179 are left for
  // the log.
  EXPECT_EQ(MemoLog(w)->height() + w.statusBar()->height(), 198);
  EXPECT_EQ(w.statusBar()->height(), 19);
  EXPECT_EQ(Caption(w, "RzStatusPane1"), U("状态:"));
  EXPECT_EQ(Caption(w, "ServerStatus"), U("未监听..."));
  // The count is blank only until a first start. After a stop it reads 0, as the next test checks.
  EXPECT_EQ(Caption(w, "stsConnectCount"), "");
  // Both commands are off while the automatic start is pending: StartTimer is armed but its 100 ms
  // have not run out.
  EXPECT_FALSE(StartCommand(w)->isEnabled());
  EXPECT_FALSE(StopCommand(w)->isEnabled());
  EXPECT_EQ(MemoLog(w)->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(MemoLog(w)->palette().color(QPalette::Text), QColor(0, 255, 0));
  EXPECT_EQ(Timer(w, "Timer1")->interval(), 500);
  EXPECT_TRUE(Timer(w, "StartTimer")->isActive());
  EXPECT_EQ(Timer(w, "StartTimer")->interval(), 100);
}

TEST_F(MainWindowTest, MenuAndStatusBarFollowTheServiceThroughStartStopAndRestart) {
  const uint16_t port = FreePort();
  WritePort(port);
  TFrmMain& w = Launch();
  // Nobody clicked start: the timer does it, so the loop has to turn until the service runs.
  ASSERT_TRUE(PumpUntil([this] { return Running(); }));
  EXPECT_EQ(Caption(w, "ServerStatus"), U("监听成功: ") + std::to_string(port));
  EXPECT_EQ(Caption(w, "stsConnectCount"), U("当前连接数:0"));
  EXPECT_FALSE(StartCommand(w)->isEnabled());
  EXPECT_TRUE(StopCommand(w)->isEnabled());

  Peer peer(port);
  // Server and test share one thread, so the new connection is noticed only while the loop is
  // being pumped.
  ASSERT_TRUE(PumpUntil([&] { return Caption(w, "stsConnectCount") == U("当前连接数:1"); }));

  // Stop with the question answered.
  int asked = 0;
  QuestionBox::SetAnswerer([&](const std::string& text, const std::string& title) {
    ++asked;
    EXPECT_EQ(text, U("是否确认停止服务？"));
    EXPECT_EQ(title, U("确认信息"));
    return true;
  });
  // The question, the stop and the menu update all happen inside this call: the checks below run
  // without a turn of the loop.
  w.MENU_CONTROL_STOPClick();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Caption(w, "ServerStatus"), U("未监听..."));
  EXPECT_EQ(Caption(w, "stsConnectCount"), U("当前连接数:0"));
  EXPECT_TRUE(StartCommand(w)->isEnabled());
  EXPECT_FALSE(StopCommand(w)->isEnabled());
  EXPECT_TRUE(peer.WaitForClose());

  // Port 0 takes any free port: the status bar shows the one the listener holds.
  w.Service().SetPortOverride(0);
  w.MENU_CONTROL_STARTClick();
  ASSERT_TRUE(Running());
  const uint16_t held = w.Service().ListeningPort();
  EXPECT_NE(held, 0);
  EXPECT_EQ(Caption(w, "ServerStatus"), U("监听成功: ") + std::to_string(held));
  Peer again(held);
  // One again, not two: the count starts afresh with the restarted service.
  ASSERT_TRUE(PumpUntil([&] { return Caption(w, "stsConnectCount") == U("当前连接数:1"); }));
}

TEST_F(MainWindowTest, StopAnsweredNoKeepsTheServiceRunning) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([this] { return Running(); }));
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return false; });
  w.MENU_CONTROL_STOPClick();
  EXPECT_TRUE(Running());
}

TEST_F(MainWindowTest, ExitAnsweredNoThenYesStopsTheServiceBeforeClosing) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([this] { return Running(); }));
  int closed = 0;
  QObject::connect(&w, &TFrmMain::Closed, [&] { ++closed; });

  std::vector<std::pair<std::string, std::string>> questions;
  // Captured by reference, so changing it below changes the reply without installing another
  // answerer.
  bool answer = false;
  QuestionBox::SetAnswerer([&](const std::string& text, const std::string& title) {
    questions.emplace_back(text, title);
    return answer;
  });
  w.MENU_CONTROL_EXITClick();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(Running());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].first, U("是否确认退出服务器？"));
  EXPECT_EQ(questions[0].second, U("提示信息"));

  answer = true;
  (void)Log();
  w.close();
  // Refused for now: the stop runs on the close timer's tick, which then closes for good.
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(Running());
  EXPECT_TRUE(Timer(w, "LeaveTimer")->isActive());
  ASSERT_TRUE(PumpUntil([&] { return closed == 1; }));
  EXPECT_FALSE(Running());
  EXPECT_TRUE(w.CloseConfirmed());
  EXPECT_FALSE(w.isVisible());
  // One question came from the menu command and one from close(). If the timer's own close asked
  // as well, there would be three.
  EXPECT_EQ(questions.size(), 2u) << "the second close does not ask again";
  // The log was emptied before close() and no peer is connected, so the stop's two lines must be
  // all there is, with no disconnect line between them.
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在停止服务..."), U("停止服务完成...")}));
}

TEST_F(MainWindowTest, AFailedStartLeavesStartEnabledForARetryAndAConfirmedExitClosesAtOnce) {
  auto other = std::make_unique<PortHolder>();
  ASSERT_TRUE(other->Holding());
  const uint16_t port = other->Port();
  WritePort(port);
  TFrmMain& w = Launch();
  // A failed start gives no running state to wait for. The timer going inactive shows that the
  // attempt is over and that it will not repeat by itself.
  ASSERT_TRUE(PumpUntil([&] { return !Timer(w, "StartTimer")->isActive(); }));
  EXPECT_FALSE(Running());
  EXPECT_EQ(Caption(w, "ServerStatus"), U("未监听..."));
  EXPECT_TRUE(StartCommand(w)->isEnabled());
  EXPECT_FALSE(StopCommand(w)->isEnabled());

  other.reset();
  w.MENU_CONTROL_STARTClick();
  EXPECT_TRUE(Running());
  EXPECT_EQ(Caption(w, "ServerStatus"), U("监听成功: ") + std::to_string(port));
  // With the service already stopped, close() has nothing to wait for, so Closed must come inside
  // the call and not on a later timer tick.
  w.StopService();

  int closed = 0;
  QObject::connect(&w, &TFrmMain::Closed, [&] { ++closed; });
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return true; });
  w.close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, AboutAddsFourLines) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  (void)Log();
  w.MENU_HELP_ABOUTClick();
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], U("Zorvan跨服广播服务器"));
  EXPECT_EQ(lines[1], U("版本号：Ver 0.0.0.1"));
  EXPECT_EQ(lines[2], U("更新日期：2023/04/16"));
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The next
  // check wants something after the label without fixing what.
  EXPECT_EQ(lines[3].rfind(U("官方网站："), 0), 0u);
  EXPECT_GT(lines[3].size(), U("官方网站：").size());
}

TEST_F(MainWindowTest, LogViewShowsPeerTextEscapedAndClearsOnDoubleClickAfterAQuestion) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  (void)Log();
  AddLogMsg(U("你好") + "\x1b[2J\x07");
  EXPECT_TRUE(PumpUntil([&] { return Timer(w, "Timer1")->isActive(); }))
      << "a waiting line arms the pump";
  // Turned by hand, which spares the test the wait for the 500 ms tick.
  w.LogPump().Turn();
  const QString text = MemoLog(w)->toPlainText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("["))) << text.toStdString();
  // The two control bytes appear as readable text, a backslash, an x and two hex digits, after the
  // bracketed stamp that starts the line.
  EXPECT_TRUE(text.endsWith(QString::fromUtf8("] 你好\\x1b[2J\\x07"))) << text.toStdString();

  QuestionBox::SetAnswerer([](const std::string& text, const std::string& title) {
    EXPECT_EQ(text, U("是否确认清除日志？"));
    EXPECT_EQ(title, U("确认信息"));
    return false;
  });
  w.MemoLogDblClick();
  EXPECT_FALSE(MemoLog(w)->toPlainText().isEmpty());
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return true; });
  // This line is still in the queue when the view is cleared. Clearing must empty the view only,
  // so the next turn shows it.
  AddLogMsg("pending");
  w.MemoLogDblClick();
  EXPECT_TRUE(MemoLog(w)->toPlainText().isEmpty());
  w.LogPump().Turn();  // lines logged meanwhile still appear
  EXPECT_TRUE(MemoLog(w)->toPlainText().endsWith(QStringLiteral("] pending")));
}

TEST_F(MainWindowTest, ABurstPastFiveHundredLinesLeavesTheViewEmptyWithoutRenderingIt) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  (void)Log();
  AddLogMsg("first");
  w.LogPump().Turn();
  // A view holding no text also counts one block, so this shows that the first line filled that
  // block and did not leave a blank one.
  ASSERT_EQ(MemoLog(w)->blockCount(), 1);
  for (int i = 0; i < 5000; ++i) AddLogMsg("line " + std::to_string(i));
  while (HasPendingLog()) w.LogPump().Turn();
  EXPECT_TRUE(MemoLog(w)->toPlainText().isEmpty());
  // A view that would display exactly 500 lines keeps them.
  for (int i = 0; i < 500; ++i) AddLogMsg("x");
  w.LogPump().Turn();
  // The view was empty before, so 500 lines added in one turn make exactly 500 blocks: the limit
  // itself is still allowed, and only going past it empties the view.
  EXPECT_EQ(MemoLog(w)->blockCount(), 500);
}

TEST_F(MainWindowTest, UnreadableListFileShowsTheErrorAndLeavesTheServiceUnstarted) {
  // A whitelist that exists as a regular file but cannot be read, even by root.
  std::filesystem::create_symlink("/proc/self/mem", dir_.File("跨服_IP白名单.txt"));
  // Launch ignores the signal's bool, so it returns after a failed load as well.
  TFrmMain& w = Launch();
  ASSERT_EQ(errors_.size(), 1u);
  const std::string error = Gbk("跨服_IP白名单.txt: 无法读取: Cannot open file \"") +
                            Gbk(dir_.File("跨服_IP白名单.txt")) + "\". ";
  // Only the beginning is compared, which leaves open the system's wording of the reason after it.
  EXPECT_EQ(errors_[0].rfind(error, 0), 0u) << CodePage::ToUtf8(errors_[0]);
  EXPECT_TRUE(w.windowTitle().isEmpty());
  EXPECT_FALSE(Timer(w, "StartTimer")->isActive());
  // Three times StartTimer's 100 ms interval, so a start that was wrongly armed would have
  // happened by now.
  PumpFor(300ms);
  EXPECT_FALSE(Running());
  // The log says it too, and no start was tried.
  const auto lines = Log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), errors_[0]), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), Gbk("正在启动服务...")), lines.end());
  EXPECT_FALSE(StartCommand(w)->isEnabled());
  EXPECT_FALSE(StopCommand(w)->isEnabled());
}

}  // namespace
