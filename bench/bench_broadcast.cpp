// One broadcast from a peer with 100 live sessions: reassembly, the log line, the 17 default
// filter words, re-framing and one SendQueue item per session (BM_Broadcast; BM_BroadcastQuiet
// without the log line, on Chinese text where no word occurs), and the send
// path handing those items to connections that take everything (BM_SendToPeers). SendQueue
// and the pending log are emptied inside the timed loop, as the dispatch and the log pump do.
// BM_FilterText: the word filter alone, on a notice of 4 kB or 60 kB, with the 17 default
// words, with a list of 10,000 words such as operators keep, or with a million; on a notice
// where some words occur, on a Chinese one where none does, as most are (its MB/s is the
// filter's speed on the common case), or on hex digits as the long-text load of the fan-out
// comparison sends; BM_FilterPrepare: what a change of the list costs once,
// off the loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/RelayEngine.h"
#include "engine/WordFilter.h"
#include "platform/CodePage.h"
#include "platform/ServerSocket.h"

namespace {

class TSinkConn : public TPeerConnection {
 public:
  explicit TSinkConn(int handle) : handle_(handle) {}
  int SockHandle() const override { return handle_; }
  bool IsOpen() const override { return true; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int PeerPort() const override { return 1; }
  std::string_view ReadPending() override { return {}; }
  std::string ReadRemaining() override { return {}; }
  int WriteBytes(std::string_view bytes) override { return static_cast<int>(bytes.size()); }
  int WriteGather(const std::string_view* pieces, size_t count) override {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += pieces[i].size();
    return static_cast<int>(n);
  }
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

// What the service hands the engine, with 100 peers that take everything: the default words,
// the broadcast log on.
struct TServer {
  TServer() {
    ApplyListDefaults(config);
    config.LogShowMsg = true;
    config.FontSize = 11;
    config.LineSpace = 10;
    for (int i = 0; i < MAX_SESSIONS; ++i) {
      TUserSession& s = sessions[static_cast<size_t>(i)];
      TSinkConn& c = Conn(i);
      s.Used = true;
      s.Socket = &c;
      s.SockHandle = c.SockHandle();
      c.UserValue = i;
    }
    engine.ChatFilter = std::make_shared<const TWordFilter>(config.ChatFilterList);
  }

  TUserSessions sessions;
  TWorkQueue sendQueue;
  TServerConfig config;
  TRelayStats stats;
  TLogQueue log;
  TRelayEngine engine{sessions, sendQueue, config, stats, log};
};

const std::string& NoticePhrase() {
  static const std::string phrase =
      Gbk("今晚八点王城攻城战开启，各位勇士速来集合！详情见 www.zorvan.cn ");
  return phrase;
}

// Chinese with no filter word of any list below in it.
const std::string& QuietPhrase() {
  static const std::string phrase = Gbk("今晚八点全服城战开启，请各位准时参加，祝大家游戏愉快。");
  return phrase;
}

// A notice in GBK of exactly size bytes: the phrase over and over, never cut inside a
// character (blanks fill the end).
std::string NoticeText(size_t size, const std::string& phrase = NoticePhrase()) {
  std::string text;
  while (text.size() + phrase.size() <= size) text += phrase;
  for (size_t i = 0; text.size() < size; ++i) {
    const unsigned char b = static_cast<unsigned char>(phrase[i]);
    if (CodePage::IsLeadByte(b) && text.size() + 2 > size) break;
    text += phrase[i];
    if (CodePage::IsLeadByte(b)) text += phrase[++i];
  }
  text.resize(size, ' ');
  return text;
}

// A broadcast whose body is exactly bodySize bytes: the prefix, then a notice in GBK.
std::string BroadcastPacket(size_t bodySize, const std::string& phrase = NoticePhrase()) {
  const std::string text = NoticeText(bodySize - 6, phrase);
  std::string packet;
  packet += static_cast<char>(bodySize & 0xFF);
  packet += static_cast<char>(bodySize >> 8);
  packet += '\x02';
  packet += std::string("S1") + std::string(18, '\0');
  packet += '\x01';
  packet += std::string("\0\0\0\0\0\0", 6);
  return packet + text;
}

void BM_Broadcast(benchmark::State& state) {
  auto server = std::make_unique<TServer>();
  const std::string packet = BroadcastPacket(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    server->engine.TakePeerBytes(server->sessions[0], packet);
    benchmark::DoNotOptimize(server->sendQueue.size());
    server->sendQueue.clear();
    server->log.Clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast)->Arg(64)->Arg(4000);

// A Chinese notice where no word occurs, the broadcast log off: what the relay does on the loop
// for each notice of the Chinese-text load, before the sends.
void BM_BroadcastQuiet(benchmark::State& state) {
  auto server = std::make_unique<TServer>();
  server->config.LogShowMsg = false;
  const std::string packet = BroadcastPacket(static_cast<size_t>(state.range(0)), QuietPhrase());
  for (auto _ : state) {
    server->engine.TakePeerBytes(server->sessions[0], packet);
    benchmark::DoNotOptimize(server->sendQueue.size());
    server->sendQueue.clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BroadcastQuiet)->Arg(4000);

void BM_SendToPeers(benchmark::State& state) {
  auto server = std::make_unique<TServer>();
  server->engine.TakePeerBytes(server->sessions[0],
                               BroadcastPacket(static_cast<size_t>(state.range(0))));
  const TWorkQueue queued = server->sendQueue;
  server->sendQueue.clear();
  server->log.Clear();
  for (auto _ : state) {
    TWorkQueue batch = queued;
    server->engine.SendQueued(batch);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToPeers)->Arg(64)->Arg(4000);

// The 17 defaults, or count words as an operator's list might hold them: the defaults first,
// then words of one to four common Chinese characters and ASCII words of three to eight
// letters in mixed case, from a fixed seed. Of the added words only three occur in the notice
// ("攻城", "勇士", "Zorvan"); the others are drawn again until they occur in neither phrase.
TStringList FilterWords(size_t count) {
  TStringList list;
  for (const std::string& w : DefaultFilterWords()) list.Add(w);
  if (count <= DefaultFilterWords().size()) return list;
  const std::string occurring[] = {Gbk("攻城"), Gbk("勇士"), "Zorvan"};
  for (const std::string& w : occurring) list.Add(w);
  const std::string upperPhrases = CodePage::Upper(NoticePhrase() + "|" + QuietPhrase());
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (static_cast<size_t>(list.Count()) < count) {
    std::string w;
    const int kind = pick(0, 99);
    if (kind < 15) {
      const int letters = pick(3, 8);
      for (int i = 0; i < letters; ++i) {
        w += static_cast<char>((pick(0, 1) ? 'a' : 'A') + pick(0, 25));
      }
    } else {
      // GB2312 level-1 characters: lead 0xB0..0xD7, trail 0xA1..0xFE.
      const int chars = kind < 25 ? 1 : kind < 70 ? 2 : kind < 90 ? 3 : 4;
      for (int i = 0; i < chars; ++i) {
        w += static_cast<char>(pick(0xB0, 0xD7));
        w += static_cast<char>(pick(0xA1, 0xFE));
      }
    }
    if (upperPhrases.find(CodePage::Upper(w)) != std::string::npos) continue;
    list.Add(std::move(w));
  }
  return list;
}

// Arguments: notice size in bytes, number of filter words (17: the defaults), the text: 0 the
// notice where words occur, 1 the Chinese one where none does, 2 hex digits.
void BM_FilterText(benchmark::State& state) {
  const std::string hexDigits = "0123456789abcdef";
  const std::string& phrase = state.range(2) == 0   ? NoticePhrase()
                              : state.range(2) == 1 ? QuietPhrase()
                                                    : hexDigits;
  const std::string notice = NoticeText(static_cast<size_t>(state.range(0)), phrase);
  const TStringList words = FilterWords(static_cast<size_t>(state.range(1)));
  const TWordFilter filter(words);
  std::string text;
  for (auto _ : state) {
    text = notice;
    filter.Apply(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FilterText)
    ->Args({4000, 17, 1})
    ->Args({4000, 10000, 1})
    ->Args({4000, 17, 2})
    ->Args({4000, 17, 0})
    ->Args({4000, 10000, 0})
    ->Args({60000, 17, 0})
    ->Args({60000, 10000, 0})
    ->Args({4000, 1000000, 0})
    ->Unit(benchmark::kMicrosecond);

// Preparing a list for filtering, as a change of the list does (off the loop); prepared_bytes:
// the heap it then holds.
void BM_FilterPrepare(benchmark::State& state) {
  const TStringList words = FilterWords(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const TWordFilter filter(words);
    bytes = filter.MemoryBytes();
  }
  state.counters["prepared_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FilterPrepare)->Arg(17)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
