// What the status page shows, as the loop saw it at one moment, and the three texts made of it.
// The loop only copies its figures into a snapshot; everything that costs (escaping, JSON, the
// page) is done from the snapshot on the status server's own thread, once per snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/ClusterLink.h"
#include "service/LoopMonitor.h"
#include "platform/ProcessFigures.h"
#include "common/TrafficRing.h"

struct TStatusSnapshot {
  struct TPeer {
    std::string address;
    int port = 0;
    int64_t sinceMs = 0;  // connected at, ms since the epoch (UTC)
    uint64_t backlogBytes = 0;
    // The name its last broadcast carried, as sent (GBK); named once it has sent one.
    bool named = false;
    std::string name;
  };

  std::chrono::steady_clock::time_point takenAt;
  int64_t uptimeSeconds = 0;
  bool listening = false;
  int listeningPort = 0;
  int connections = 0;
  std::string countCaption;  // the status bar's "当前连接数:N", UTF-8
  std::vector<TPeer> peers;
  std::vector<uint64_t> counters;  // in the order of StatusCounters()
  TLoopMonitor::TStats loop;
  TClusterView cluster;
  TClusterStats clusterStats;
  // Broadcasts and deliveries second by second, and when the last second given ended (ms since
  // the epoch).
  TTrafficRing::TSeries traffic;
  int64_t trafficEndMs = 0;
  // The page's log lines, oldest first, already cut (CutForPage); shared with the loop's ring.
  // The lines are numbered from 1 as they came: the last is number logLast.
  std::vector<std::shared_ptr<const std::string>> log;
  uint64_t logLast = 0;
};

struct TStatusCounter {
  const char* name;
  const char* help;
  const char* label;  // on the page, beside the name
};
// The relay's counters, by name, as /metrics and /status give them.
const std::vector<TStatusCounter>& StatusCounters();

// A log line (UTF-8) as the page keeps it: at most kPageLineChars characters, never cut inside
// one, and a cut line says so at its end.
constexpr size_t kPageLineChars = 1000;
std::string CutForPage(std::string_view line);
extern const char* const kCutMark;

// A peer's name as the page shows it (UTF-8): control bytes and a lone lead byte as \xNN, as
// in the log.
std::string PeerNameForPage(std::string_view gbk);

// process: the figures of the process at the moment of answering.
std::string MetricsText(const TStatusSnapshot& s, const TProcessFigures& process);
std::string StatusJson(const TStatusSnapshot& s);
// The log lines after number `after`: {"last": N, "whole": bool, "lines": [...]}. Whole when
// they are every line the snapshot holds since the ones after `after` are not all kept (or the
// numbers started again): the page then shows them in place of its own.
std::string LogJson(const TStatusSnapshot& s, uint64_t after);
// The page for a browser: its script (the one in PageScript) brings the figures, the chart
// and the log up to date every refreshSeconds from /status and /log.
std::string PageHtml(const TStatusSnapshot& s, size_t recentLines, int refreshSeconds);
// The Content-Security-Policy the page is served with: its own script and nothing else.
const std::string& PagePolicy();
