// The main window under Qt's offscreen platform: start at launch, stop and start, the exit
// protocol, a port in use, a settings file that cannot be read.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "CodePage.h"
#include "Errors.h"
#include "Main.h"
#include "Peer.h"
#include "QuestionBox.h"
#include "StatusBar.h"
#include "TempDir.h"
#include "Unprivileged.h"
#include "UsrEngn.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string U(const char* utf8) {
  return Gbk(utf8);
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ConfigFiles::SetFolder(dir_.Path());
    CloseConfirmed = false;
    (void)TakePendingLog();
    Application::SetErrorHandler([this](const std::string& m) { errors_.push_back(m); });
  }
  void TearDown() override {
    if (window_) {
      window_->StopService();
      window_.reset();
    }
    QuestionBox::SetAnswerer(nullptr);
    Application::SetErrorHandler(nullptr);
    CloseConfirmed = false;
  }

  void WritePort(uint16_t port) {
    dir_.Write("跨服广播配置.ini", Gbk("[配置]\r\n端口=") + std::to_string(port) + "\r\n");
  }

  // A port that is free now.
  static uint16_t FreePort() {
    TServerSocket probe;
    probe.Port = 0;
    probe.SetActive(true);
    const uint16_t port = probe.LocalPort();
    probe.SetActive(false);
    return port;
  }

  TFrmMain& Launch() {
    window_ = std::make_unique<TFrmMain>();
    window_->show();
    return *window_;
  }

  // Pending log entries in order, taken out of the queue.
  std::vector<std::string> Log() { return TakePendingLog(); }

  TempDir dir_;
  std::unique_ptr<TFrmMain> window_;
  std::vector<std::string> errors_;
};

TEST_F(MainWindowTest, WindowLooksAsDescribed) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  EXPECT_EQ(w.windowTitle().toStdString(), "Zorvan跨服广播服务器");
  EXPECT_EQ(w.MemoLog()->width(), 510);
  EXPECT_EQ(w.MemoLog()->height() + w.statusBar()->height(), 198);
  EXPECT_EQ(w.statusBar()->height(), 19);
  EXPECT_EQ(w.ServerStatus()->Caption(), U("未监听..."));
  EXPECT_EQ(w.ConnectCount()->Caption(), "");
  EXPECT_FALSE(w.StartCommand()->isEnabled());
  EXPECT_FALSE(w.StopCommand()->isEnabled());
  EXPECT_EQ(w.MemoLog()->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(w.MemoLog()->palette().color(QPalette::Text), QColor(0, 255, 0));
  EXPECT_EQ(w.DecodeTimer().interval(), 1);
  EXPECT_FALSE(w.DecodeTimer().isActive()) << "nothing to dispatch yet";
  EXPECT_EQ(w.LogTimer().interval(), 500);
  EXPECT_TRUE(w.CloseTimer().isActive());
  EXPECT_EQ(w.CloseTimer().interval(), 100);
}

TEST_F(MainWindowTest, StartsByItselfAndStopsAndStartsAgainOnTheNewPort) {
  const uint16_t port = FreePort();
  WritePort(port);
  TFrmMain& w = Launch();
  EXPECT_FALSE(ServiceStarted);
  ASSERT_TRUE(PumpUntil([] { return ServiceStarted; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务完成...")}));
  EXPECT_EQ(w.ServerStatus()->Caption(), U("监听成功: ") + std::to_string(port));
  EXPECT_FALSE(w.StartCommand()->isEnabled());
  EXPECT_TRUE(w.StopCommand()->isEnabled());
  EXPECT_TRUE(w.RunTimer().isActive());
  ASSERT_TRUE(UserEngine);

  Peer peer(port);
  ASSERT_TRUE(PumpUntil([] { return UserSessions[0].Used; }));
  w.Timer1Timer();
  EXPECT_EQ(w.ConnectCount()->Caption(), U("当前连接数:1"));
  (void)Log();

  // Stop with the question answered: one disconnect line per peer, every slot free.
  int asked = 0;
  QuestionBox::SetAnswerer([&](const std::string& text, const std::string& title) {
    ++asked;
    EXPECT_EQ(text, U("是否确认停止服务？"));
    EXPECT_EQ(title, U("确认信息"));
    return true;
  });
  w.MENU_CONTROL_STOPClick();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(ServiceStarted);
  EXPECT_FALSE(UserEngine);
  EXPECT_FALSE(w.RunTimer().isActive());
  EXPECT_EQ(CountUsedSessions(), 0);
  const auto stopLog = Log();
  ASSERT_EQ(stopLog.size(), 3u);
  EXPECT_EQ(stopLog[0], U("正在停止服务..."));
  EXPECT_EQ(stopLog[1], "(127.0.0.1:" + std::to_string(peer.LocalPort()) + U(")断开连接..."));
  EXPECT_EQ(stopLog[2], U("停止服务完成..."));
  EXPECT_EQ(w.ServerStatus()->Caption(), U("未监听..."));
  EXPECT_TRUE(w.StartCommand()->isEnabled());
  EXPECT_FALSE(w.StopCommand()->isEnabled());
  w.Timer1Timer();
  EXPECT_EQ(w.ConnectCount()->Caption(), U("当前连接数:0"));
  EXPECT_TRUE(peer.WaitForClose());

  // Stopping again, or starting while running, changes nothing and logs nothing.
  w.StopService();
  EXPECT_TRUE(Log().empty());

  // The port is read again at the next start.
  const uint16_t newPort = FreePort();
  ServerConfig.Port = newPort;
  w.MENU_CONTROL_STARTClick();
  EXPECT_TRUE(ServiceStarted);
  EXPECT_EQ(w.ServerStatus()->Caption(), U("监听成功: ") + std::to_string(newPort));
  w.StartService();
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务完成...")}));
  Peer again(newPort);
  ASSERT_TRUE(PumpUntil([] { return UserSessions[0].Used; }));
}

TEST_F(MainWindowTest, DispatchTicksOnlyWhileWorkIsQueued) {
  const uint16_t port = FreePort();
  WritePort(port);
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([] { return ServiceStarted; }));
  Peer peer(port);
  ASSERT_TRUE(PumpUntil([] { return UserSessions[0].Used; }));
  EXPECT_FALSE(w.DecodeTimer().isActive());

  // Data arms the dispatch; the tick that empties both queues disarms it again.
  peer.Send(std::string(5, 'x'));
  ASSERT_TRUE(PumpUntil([] { return UserSessions[0].RecvBuffer.ReadableBytes() == 5; }))
      << "the bytes reach the engine";
  EXPECT_TRUE(RecvQueue.empty());
  EXPECT_FALSE(w.DecodeTimer().isActive());
}

TEST_F(MainWindowTest, StopAnsweredNoKeepsTheServiceRunning) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([] { return ServiceStarted; }));
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return false; });
  w.MENU_CONTROL_STOPClick();
  EXPECT_TRUE(ServiceStarted);
}

TEST_F(MainWindowTest, ExitAnsweredNoThenYesStopsTheServiceBeforeClosing) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([] { return ServiceStarted; }));
  int closed = 0;
  QObject::connect(&w, &TFrmMain::Closed, [&] { ++closed; });

  std::vector<std::pair<std::string, std::string>> questions;
  bool answer = false;
  QuestionBox::SetAnswerer([&](const std::string& text, const std::string& title) {
    questions.emplace_back(text, title);
    return answer;
  });
  w.MENU_CONTROL_EXITClick();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(ServiceStarted);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].first, U("是否确认退出服务器？"));
  EXPECT_EQ(questions[0].second, U("提示信息"));

  answer = true;
  (void)Log();
  w.close();
  // Refused for now: the stop runs on the close timer's tick, which then closes for good.
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(ServiceStarted);
  EXPECT_TRUE(w.CloseTimer().isActive());
  ASSERT_TRUE(PumpUntil([&] { return closed == 1; }));
  EXPECT_FALSE(ServiceStarted);
  EXPECT_TRUE(CloseConfirmed);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(questions.size(), 2u) << "the second close does not ask again";
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在停止服务..."), U("停止服务完成...")}));
}

TEST_F(MainWindowTest, PortInUseIsLoggedAndAConfirmedExitClosesAtOnce) {
  const uint16_t port = FreePort();
  TServerSocket other;
  other.Port = port;
  other.SetActive(true);
  WritePort(port);
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([&] { return !w.CloseTimer().isActive(); }));
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务失败...")}));
  EXPECT_FALSE(ServiceStarted);
  EXPECT_FALSE(UserEngine);
  EXPECT_FALSE(w.RunTimer().isActive());
  EXPECT_EQ(w.ServerStatus()->Caption(), U("未监听..."));
  w.Timer1Timer();
  EXPECT_EQ(w.ConnectCount()->Caption(), U("当前连接数:0"));
  // A failed start leaves Start enabled so that the operator can try again.
  EXPECT_TRUE(w.StartCommand()->isEnabled());
  EXPECT_FALSE(w.StopCommand()->isEnabled());

  int closed = 0;
  QObject::connect(&w, &TFrmMain::Closed, [&] { ++closed; });
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return true; });
  w.close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, AFailedStartCanBeRetriedOnceThePortIsFree) {
  const uint16_t port = FreePort();
  auto other = std::make_unique<TServerSocket>();
  other->Port = port;
  other->SetActive(true);
  WritePort(port);
  TFrmMain& w = Launch();
  ASSERT_TRUE(PumpUntil([&] { return !w.CloseTimer().isActive(); }));
  EXPECT_FALSE(ServiceStarted);
  (void)Log();

  other.reset();
  w.MENU_CONTROL_STARTClick();
  EXPECT_TRUE(ServiceStarted);
  EXPECT_EQ(Log(), (std::vector<std::string>{U("正在启动服务..."), U("启动服务完成...")}));
  EXPECT_EQ(w.ServerStatus()->Caption(), U("监听成功: ") + std::to_string(port));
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
  EXPECT_EQ(lines[3].rfind(U("官方网站："), 0), 0u);
  EXPECT_GT(lines[3].size(), U("官方网站：").size());
}

TEST_F(MainWindowTest, LogViewPumpAndDoubleClickClear) {
  WritePort(FreePort());
  TFrmMain& w = Launch();
  (void)Log();
  AddLogMsg(U("你好"));
  w.Timer1Timer();
  const QString text = w.MemoLog()->toPlainText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("["))) << text.toStdString();
  EXPECT_TRUE(text.endsWith(QString::fromUtf8("] 你好"))) << text.toStdString();

  QuestionBox::SetAnswerer([](const std::string& text, const std::string& title) {
    EXPECT_EQ(text, U("是否确认清除日志？"));
    EXPECT_EQ(title, U("确认信息"));
    return false;
  });
  w.MemoLogDblClick();
  EXPECT_FALSE(w.MemoLog()->toPlainText().isEmpty());
  QuestionBox::SetAnswerer([](const std::string&, const std::string&) { return true; });
  AddLogMsg("pending");
  w.MemoLogDblClick();
  EXPECT_TRUE(w.MemoLog()->toPlainText().isEmpty());
  w.Timer1Timer();  // lines logged meanwhile still appear
  EXPECT_TRUE(w.MemoLog()->toPlainText().endsWith(QStringLiteral("] pending")));
}

TEST_F(MainWindowTest, UnreadableListFileShowsTheErrorAndLeavesTheServiceUnstarted) {
  // A whitelist that exists but may not be read.
  dir_.Write("跨服_IP白名单.txt", "127.0.0.1\r\n");
  std::filesystem::permissions(dir_.File("跨服_IP白名单.txt"), std::filesystem::perms::none);
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::others_exec |
                                                std::filesystem::perms::others_read);
  WithoutRootFileAccess([&] { Launch(); });
  TFrmMain& w = *window_;
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(
      errors_[0].rfind("Cannot open file \"" + Gbk(dir_.File("跨服_IP白名单.txt")) + "\". ", 0), 0u)
      << CodePage::ToUtf8(errors_[0]);
  EXPECT_TRUE(w.windowTitle().isEmpty());
  EXPECT_FALSE(w.CloseTimer().isActive());
  Pump(300);
  EXPECT_FALSE(ServiceStarted);
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(w.StartCommand()->isEnabled());
  EXPECT_FALSE(w.StopCommand()->isEnabled());
}

}  // namespace
