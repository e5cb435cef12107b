// One broadcast from a peer with 100 live sessions: reassembly, the log line, the 17 default
// filter words, re-framing and one SendQueue item per session (BM_Broadcast), and the send
// path handing those items to connections that take everything (BM_SendToPeers). SendQueue
// and the pending log are emptied inside the timed loop, as the dispatch and the log pump do.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CodePage.h"
#include "ServerSocket.h"
#include "UsrEngn.h"

namespace {

class TSinkConn : public TCustomWinSocket {
 public:
  explicit TSinkConn(int handle) : handle_(handle) {}
  int SockHandle() const override { return handle_; }
  bool IsOpen() const override { return true; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int PeerPort() const override { return 1; }
  std::string ReadPending() override { return {}; }
  int WriteBytes(std::string_view bytes) override { return static_cast<int>(bytes.size()); }
  void CloseConn() override {}
  void NotifyWhenWritable(bool) override {}

 private:
  int handle_;
};

TSinkConn& Conn(int index) {
  static const auto conns = [] {
    std::vector<std::unique_ptr<TSinkConn>> all;
    for (int i = 0; i < MAX_SESSIONS; ++i) all.push_back(std::make_unique<TSinkConn>(1000 + i));
    return all;
  }();
  return *conns[static_cast<size_t>(index)];
}

void SetUpServer() {
  ResetSessions();
  SendQueue.clear();
  ServerConfig.ChatFilterList.Clear();
  for (const char* w : {"草", "辅", "助", "群", "妈", "爸", "爷", "奶", "吊", "叼", "赌", "死",
                        "网站", "网址", "www", "com", "http"}) {
    ServerConfig.ChatFilterList.Add(Gbk(w));
  }
  ServerConfig.LogShowMsg = true;
  ServerConfig.FontSize = 11;
  ServerConfig.LineSpace = 10;
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    TUserSession& s = UserSessions[static_cast<size_t>(i)];
    TSinkConn& c = Conn(i);
    s.Used = true;
    s.Socket = &c;
    s.SockHandle = c.SockHandle();
    c.UserValue = i;
  }
}

// A broadcast whose body is exactly bodySize bytes: the prefix, then a notice in GBK.
std::string BroadcastPacket(size_t bodySize) {
  const std::string phrase = Gbk("今晚八点王城攻城战开启，各位勇士速来集合！详情见 www.zorvan.cn ");
  std::string text;
  while (text.size() + phrase.size() <= bodySize - 6) text += phrase;
  for (size_t i = 0; text.size() < bodySize - 6; ++i) {
    const unsigned char b = static_cast<unsigned char>(phrase[i]);
    if (CodePage::IsLeadByte(b) && text.size() + 2 > bodySize - 6) break;
    text += phrase[i];
    if (CodePage::IsLeadByte(b)) text += phrase[++i];
  }
  text.resize(bodySize - 6, ' ');
  std::string packet;
  packet += static_cast<char>(bodySize & 0xFF);
  packet += static_cast<char>(bodySize >> 8);
  packet += '\x02';
  packet += std::string("S1") + std::string(18, '\0');
  packet += '\x01';
  packet += std::string("\0\0\0\0\0\0", 6);
  return packet + text;
}

void ClearPendingLog() {
  std::lock_guard<std::mutex> guard(LogLock);
  LogQueue.clear();
}

void BM_Broadcast(benchmark::State& state) {
  SetUpServer();
  TUserEngine engine;
  const TSendUserData item{0, UserSessions[0].SockHandle,
                           MakeSharedBytes(BroadcastPacket(static_cast<size_t>(state.range(0))))};
  for (auto _ : state) {
    engine.ProcessUserPacket(item);
    benchmark::DoNotOptimize(SendQueue.size());
    SendQueue.clear();
    ClearPendingLog();
  }
  state.SetItemsProcessed(state.iterations());
  ResetSessions();
}
BENCHMARK(BM_Broadcast)->Arg(64)->Arg(4000);

void BM_SendToPeers(benchmark::State& state) {
  SetUpServer();
  TUserEngine engine;
  engine.ProcessUserPacket(
      TSendUserData{0, UserSessions[0].SockHandle,
                    MakeSharedBytes(BroadcastPacket(static_cast<size_t>(state.range(0))))});
  const TWorkQueue queued = SendQueue;
  SendQueue.clear();
  ClearPendingLog();
  for (auto _ : state) {
    for (const TSendUserData& item : queued) engine.ProcessPacket(item);
  }
  state.SetItemsProcessed(state.iterations());
  ResetSessions();
}
BENCHMARK(BM_SendToPeers)->Arg(64)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
