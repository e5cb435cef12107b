// What the status page's answers cost to make, on the HTTP side's thread, from a snapshot of a
// busy relay: 100 named peers, ten minutes of traffic, 200 log lines (of 100 characters, or of
// the 1000 a page line is cut to). Each is made once per snapshot (at most every 2 s) and
// shared, except /log, made for each asker from the lines it has not seen.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/CodePage.h"
#include "status/StatusSnapshot.h"

namespace {

TStatusSnapshot BusyRelay(size_t lineChars) {
  TStatusSnapshot s;
  s.listening = true;
  s.listeningPort = 10086;
  s.connections = 100;
  s.countCaption = "当前连接数:100";
  for (int i = 0; i < 100; ++i) {
    s.peers.push_back({"10.0.0." + std::to_string(i), 40000 + i, 1797000000000 + i, 0, true,
                       CodePage::FromUtf8(std::to_string(i) + "区-长安")});
  }
  s.counters.assign(StatusCounters().size(), 123456789);
  for (size_t i = 0; i < TTrafficRing::kSeconds; ++i) {
    s.traffic.Broadcasts.push_back(1000 + i);
    s.traffic.Deliveries.push_back(100000 + i);
  }
  s.cluster.relays.resize(1);
  std::string text = "[2026-12-17 21:43:19] [广播-一区-长安]";
  while (text.size() < lineChars * 3) text += "今晚八点全服攻城战";
  for (int i = 0; i < 200; ++i) {
    s.log.push_back(std::make_shared<const std::string>(CutForPage(text)));
  }
  s.logLast = 5000;
  return s;
}

void BM_Page(benchmark::State& state) {
  const TStatusSnapshot s = BusyRelay(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = PageHtml(s, 200, 2);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Page)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_StatusJson(benchmark::State& state) {
  const TStatusSnapshot s = BusyRelay(100);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = StatusJson(s);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMicrosecond);

// The lines of one refresh (a few), and all of them (a reader that fell behind).
void BM_LogJson(benchmark::State& state) {
  const TStatusSnapshot s = BusyRelay(100);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = LogJson(s, s.logLast - static_cast<uint64_t>(state.range(0)));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogJson)->Arg(5)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Metrics(benchmark::State& state) {
  const TStatusSnapshot s = BusyRelay(100);
  for (auto _ : state) {
    const std::string text = MetricsText(s, ReadProcessFigures());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Metrics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
