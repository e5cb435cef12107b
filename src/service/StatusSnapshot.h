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

#include "ClusterLink.h"
#include "LoopMonitor.h"

struct TStatusSnapshot {
  struct TPeer {
    std::string address;
    int port = 0;
    int64_t sinceMs = 0;  // connected at, ms since the epoch (UTC)
    uint64_t backlogBytes = 0;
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
  // The page's log lines, oldest first, already cut (CutForPage); shared with the loop's ring.
  std::vector<std::shared_ptr<const std::string>> log;
};

struct TStatusCounter {
  const char* name;
  const char* help;
};
// The relay's counters, by name, as /metrics and /status give them.
const std::vector<TStatusCounter>& StatusCounters();

// A log line (UTF-8) as the page keeps it: at most kPageLineChars characters, never cut inside
// one, and a cut line says so at its end.
constexpr size_t kPageLineChars = 1000;
std::string CutForPage(std::string_view line);
extern const char* const kCutMark;

std::string MetricsText(const TStatusSnapshot& s);
std::string StatusJson(const TStatusSnapshot& s);
// The page for a browser, refreshing itself every refreshSeconds.
std::string PageHtml(const TStatusSnapshot& s, size_t recentLines, int refreshSeconds);
