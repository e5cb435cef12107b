// The server as an operator runs it on a headless box: start, listen, stop on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/CodePage.h"
#include "Peer.h"
#include "Ports.h"
#include "ServerProcess.h"
#include "TempDir.h"

namespace {

void WriteIni(const TempDir& dir, uint16_t port) {
  dir.Write("跨服广播配置.ini",
            CodePage::FromUtf8("[配置]\r\n端口=" + std::to_string(port) + "\r\n"));
}

}  // namespace

TEST(Lifecycle, StartsByItselfOnTheConfiguredPortAndStopsOnSigterm) {
  TempDir dir;
  const uint16_t port = FreePort();
  WriteIni(dir, port);
  ServerProcess server(dir);
  server.Start();

  ASSERT_TRUE(server.WaitForEntry("正在启动服务..."));
  ASSERT_TRUE(server.WaitForEntry("启动服务完成..."));
  Peer peer(port);
  ASSERT_TRUE(server.WaitForEntry("(127.0.0.1)连接成功..."));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  while (server.NextLine()) {
  }
  const auto entries = server.Entries();
  const auto stop = std::find(entries.begin(), entries.end(), "正在停止服务...");
  ASSERT_NE(stop, entries.end());
  ASSERT_EQ(entries.end() - stop, 3) << "stop lines are the last three";
  EXPECT_TRUE(stop[1].rfind("(127.0.0.1:", 0) == 0 &&
              stop[1].find(")断开连接...") != std::string::npos)
      << stop[1];
  EXPECT_EQ(stop[2], "停止服务完成...");
  // Every line has the shape "[date time] entry".
  for (const auto& line : server.Lines()) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    EXPECT_NE(line.find("] "), std::string::npos) << line;
  }
  // Loading wrote nothing beside the executable but what was there.
  EXPECT_FALSE(dir.Exists("跨服_IP白名单.txt"));
  EXPECT_FALSE(dir.Exists("跨服_字符过滤.txt"));
}

TEST(Lifecycle, PortInUseEndsTheProgramAfterTheDescribedLineAndItsReason) {
  TempDir dir;
  const PortHolder holder;
  ASSERT_TRUE(holder.Holding());
  const uint16_t port = holder.Port();
  WriteIni(dir, port);
  ServerProcess server(dir);
  server.Start();

  ASSERT_TRUE(server.WaitForEntry("正在启动服务..."));
  ASSERT_TRUE(server.WaitForEntry("启动服务失败..."));
  const auto reason = server.NextLine();
  ASSERT_TRUE(reason);
  EXPECT_EQ(LogEntryOf(*reason), "cannot listen on 0.0.0.0:" + std::to_string(port) +
                                     ": bind: Address already in use (98)");
  // Under a service manager a start that serves nothing must not look healthy.
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_FALSE(server.NextLine()) << "nothing after the reason";
  for (const auto& entry : server.Entries()) EXPECT_NE(entry, "正在停止服务...");
}
