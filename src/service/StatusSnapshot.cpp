#include "StatusSnapshot.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "CodePage.h"
#include "Text.h"

const char* const kCutMark = "…(截断)";

const std::vector<TStatusCounter>& StatusCounters() {
  static const std::vector<TStatusCounter> counters = {
      {"broadcasts_received_total", "Well-formed broadcasts received from peers."},
      {"broadcasts_relayed_total", "Broadcasts relayed, each counted once."},
      {"deliveries_total", "Copies of broadcasts queued for peers."},
      {"received_bytes_total", "Bytes read from peers."},
      {"sent_bytes_total", "Bytes of the copies queued for peers."},
      {"words_replaced_total", "Banned words replaced by **."},
      {"refused_total", "Connections refused: not on the whitelist, or service not ready."},
      {"kicked_total", "Connections closed because every slot was taken."},
      {"turned_away_total", "Connections closed at once: the process had no descriptor left."},
      {"receive_overflows_total", "Peers whose unfinished input passed the bound."},
      {"backlog_closed_total", "Peers closed because their send backlog passed the bound."},
      {"reloads_total", "Settings reloads that took effect."},
  };
  return counters;
}

std::string CutForPage(std::string_view line) {
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // A character starts at every byte that does not continue one.
    if (!IsUtf8Continuation(line[i]) && chars++ == kPageLineChars) {
      return std::string(line.substr(0, i)) + kCutMark;
    }
  }
  return std::string(line);
}

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string IsoUtc(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
}

// Prometheus wants its floats in a plain form it can parse back.
std::string Seconds(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A label's value in the text format: backslash, quote and line end escaped; a relay's name
// is anyone's to make up.
std::string LabelValue(std::string_view gbk) {
  std::string out;
  for (const char c : CodePage::ToUtf8(gbk)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

QString Utf8(std::string_view gbk) {
  return QString::fromStdString(CodePage::ToUtf8(gbk));
}

void ClusterMetrics(std::string& out, const TStatusSnapshot& s) {
  const TClusterStats& c = s.clusterStats;
  const auto head = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP zorvan_cluster_") + name + " " + help + "\n";
    out += std::string("# TYPE zorvan_cluster_") + name + " " + type + "\n";
  };
  const auto metric = [&](const char* name, const char* type, const char* help, uint64_t value) {
    head(name, type, help);
    out += std::string("zorvan_cluster_") + name + " " + std::to_string(value) + "\n";
  };
  metric("connected", "gauge", "1 while the link to the channel is up.",
         s.cluster.connected ? 1 : 0);
  metric("published_total", "counter", "Local broadcasts published on the channel.", c.Published);
  metric("received_total", "counter", "Broadcasts of other relays received.", c.Received);
  head("dropped_total", "counter", "Messages dropped, by cause.");
  const std::pair<const char*, uint64_t> dropped[] = {{"inbox_full", c.DroppedInbox},
                                                      {"outbox_full", c.DroppedOutbox},
                                                      {"malformed", c.Malformed},
                                                      {"own_name", c.OwnName}};
  for (const auto& [cause, n] : dropped) {
    out += std::string("zorvan_cluster_dropped_total{cause=\"") + cause + "\"} " +
           std::to_string(n) + "\n";
  }
  metric("reconnects_total", "counter", "Returns of the link after a loss.", c.Reconnects);
  head("origin_received_total", "counter",
       "Broadcasts received by origin relay; past 64 names the rest count as other.");
  for (const auto& [origin, n] : c.PerOrigin) {
    out += "zorvan_cluster_origin_received_total{origin=\"" + LabelValue(origin) + "\"} " +
           std::to_string(n) + "\n";
  }
  if (c.OtherOrigins > 0) {
    out += "zorvan_cluster_origin_received_total{origin=\"other\"} " +
           std::to_string(c.OtherOrigins) + "\n";
  }
  uint64_t heard = 0;
  for (const auto& r : s.cluster.relays) heard += r.heard ? 1 : 0;
  head("relays", "gauge", "Relays on the channel, this one included, by whether heard lately.");
  out += "zorvan_cluster_relays{state=\"heard\"} " + std::to_string(heard) + "\n";
  out += "zorvan_cluster_relays{state=\"unheard\"} " +
         std::to_string(s.cluster.relays.size() - heard) + "\n";
}

}  // namespace

std::string MetricsText(const TStatusSnapshot& s) {
  std::string out;
  const auto head = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP zorvan_relay_") + name + " " + help + "\n";
    out += std::string("# TYPE zorvan_relay_") + name + " " + type + "\n";
  };
  const auto metric = [&](const char* name, const char* type, const char* help,
                          const std::string& value) {
    head(name, type, help);
    out += std::string("zorvan_relay_") + name + " " + value + "\n";
  };
  metric("peers", "gauge", "Game servers connected now.", std::to_string(s.connections));
  metric("listening_port", "gauge", "The port the relay listens on; 0 while stopped.",
         std::to_string(s.listeningPort));
  const auto& counters = StatusCounters();
  for (size_t i = 0; i < counters.size() && i < s.counters.size(); ++i) {
    metric(counters[i].name, "counter", counters[i].help, std::to_string(s.counters[i]));
  }
  metric("uptime_seconds", "gauge", "Seconds since the program started.",
         std::to_string(s.uptimeSeconds));
  ClusterMetrics(out, s);
  if (!s.loop.measured) return out;
  metric("loop_delay_max_seconds", "gauge",
         "Longest turn of the event loop in the last minute: the longest an event could wait.",
         Seconds(s.loop.longestLastMinute));
  head("loop_turn_seconds", "histogram", "Turns of the event loop by how long each kept it busy.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < s.loop.buckets.size(); ++i) {
    cumulative += s.loop.buckets[i];
    const std::string le =
        i < TLoopMonitor::kBounds.size() ? Seconds(TLoopMonitor::kBounds[i]) : "+Inf";
    out += "zorvan_relay_loop_turn_seconds_bucket{le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "zorvan_relay_loop_turn_seconds_sum " + Seconds(s.loop.sumSeconds) + "\n";
  out += "zorvan_relay_loop_turn_seconds_count " + std::to_string(s.loop.count) + "\n";
  return out;
}

std::string StatusJson(const TStatusSnapshot& s) {
  QJsonArray peers;
  for (const auto& p : s.peers) {
    peers.append(QJsonObject{{"address", QString::fromStdString(p.address)},
                             {"port", p.port},
                             {"connected_since", QString::fromStdString(IsoUtc(p.sinceMs))},
                             {"backlog_bytes", static_cast<qint64>(p.backlogBytes)}});
  }
  QJsonObject counters;
  const auto& names = StatusCounters();
  for (size_t i = 0; i < names.size() && i < s.counters.size(); ++i) {
    counters.insert(QString::fromLatin1(names[i].name), static_cast<qint64>(s.counters[i]));
  }
  QJsonArray relays;
  for (const auto& r : s.cluster.relays) {
    relays.append(QJsonObject{
        {"name", Utf8(r.name)},
        {"version", Utf8(r.version)},
        {"peers", r.peers},
        {"uptime_seconds", static_cast<qint64>(r.uptimeSeconds)},
        {"last_heard", r.self ? QString() : QString::fromStdString(IsoUtc(r.lastHeardMs))},
        {"heard", r.heard},
        {"self", r.self}});
  }
  const TClusterStats& c = s.clusterStats;
  const QJsonObject cluster{
      {"enabled", s.cluster.enabled},
      {"connected", s.cluster.connected},
      {"server", Utf8(s.cluster.server)},
      {"channel", Utf8(s.cluster.channel)},
      {"name", Utf8(s.cluster.name)},
      {"since",
       s.cluster.sinceMs > 0 ? QString::fromStdString(IsoUtc(s.cluster.sinceMs)) : QString()},
      {"published", static_cast<qint64>(c.Published)},
      {"received", static_cast<qint64>(c.Received)},
      {"dropped_inbox_full", static_cast<qint64>(c.DroppedInbox)},
      {"dropped_outbox_full", static_cast<qint64>(c.DroppedOutbox)},
      {"malformed", static_cast<qint64>(c.Malformed)},
      {"reconnects", static_cast<qint64>(c.Reconnects)},
      {"relays", relays},
      {"unlisted_relays", static_cast<qint64>(s.cluster.unlisted)},
  };
  const QJsonObject status{
      {"cluster", cluster},
      {"version", QStringLiteral(ZV_VERSION)},
      {"listening", s.listening},
      {"port", s.listeningPort},
      {"uptime_seconds", static_cast<qint64>(s.uptimeSeconds)},
      {"peers", peers},
      {"counters", counters},
  };
  return QJsonDocument(status).toJson(QJsonDocument::Indented).toStdString();
}

std::string PageHtml(const TStatusSnapshot& s, size_t recentLines, int refreshSeconds) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"refresh\" content=\"" +
       std::to_string(refreshSeconds) +
       "\">"
       "<title>Zorvan跨服广播服务器 状态</title><style>"
       "body{font:14px sans-serif;margin:16px;color:#222}"
       "h1{font-size:18px;margin:0 0 8px}h2{font-size:15px;margin:16px 0 6px}"
       "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;"
       "text-align:left}td.n{text-align:right;font-family:monospace}"
       "pre{background:#f4f4f4;border:1px solid #ccc;padding:6px;max-height:400px;"
       "overflow:auto;white-space:pre-wrap}"
       ".ok{color:#080}.off{color:#a00}"
       "</style></head><body>\n";
  h += "<h1>Zorvan跨服广播服务器 " ZV_VERSION "</h1>\n<p id=\"state\">";
  if (s.listening) {
    h += "<span class=\"ok\">监听成功: " + std::to_string(s.listeningPort) + "</span>";
  } else {
    h += "<span class=\"off\">未监听...</span>";
  }
  h += " &nbsp; <span id=\"count\">";
  AppendEscaped(h, s.countCaption);
  h += "</span> &nbsp; 运行 " + std::to_string(s.uptimeSeconds) + " 秒</p>\n";

  h += "<h2>连接</h2>\n<table id=\"peers\"><tr><th>地址</th><th>端口</th><th>连接时间 (UTC)</th>"
       "<th>待发字节</th></tr>\n";
  for (const auto& p : s.peers) {
    h += "<tr><td>";
    AppendEscaped(h, p.address);
    h += "</td><td class=\"n\">" + std::to_string(p.port) + "</td><td>" + IsoUtc(p.sinceMs) +
         "</td><td class=\"n\">" + std::to_string(p.backlogBytes) + "</td></tr>\n";
  }
  h += "</table>\n<h2>计数</h2>\n<table id=\"counters\">\n";
  const auto& names = StatusCounters();
  for (size_t i = 0; i < names.size() && i < s.counters.size(); ++i) {
    h += std::string("<tr><td>") + names[i].name + "</td><td class=\"n\">" +
         std::to_string(s.counters[i]) + "</td></tr>\n";
  }
  h += "</table>\n<h2>集群</h2>\n<p id=\"cluster\">";
  if (!s.cluster.enabled) {
    h += "未加入集群: 本机单独服务";
  } else {
    h += s.cluster.connected ? "<span class=\"ok\">已连接</span> "
                             : "<span class=\"off\">未连接</span> ";
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.server));
    h += " &nbsp; 频道 ";
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.channel));
    h += " &nbsp; 名称 ";
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.name));
  }
  h += "</p>\n<table id=\"relays\"><tr><th>中继</th><th>版本</th><th>游戏服务器</th><th>运行 "
       "(秒)</th>"
       "<th>最后收到 (UTC)</th><th>状态</th></tr>\n";
  for (const auto& r : s.cluster.relays) {
    h += "<tr><td>";
    AppendEscaped(h, CodePage::ToUtf8(r.name));
    h += r.self ? " (本机)" : "";
    h += "</td><td>";
    AppendEscaped(h, CodePage::ToUtf8(r.version));
    h += "</td><td class=\"n\">" + std::to_string(r.peers) + "</td><td class=\"n\">" +
         std::to_string(r.uptimeSeconds) + "</td><td>" + (r.self ? "" : IsoUtc(r.lastHeardMs)) +
         "</td><td>" +
         (r.heard ? "<span class=\"ok\">在线</span>" : "<span class=\"off\">未收到</span>") +
         "</td></tr>\n";
  }
  h += "</table>\n<h2>日志 (最近 " + std::to_string(recentLines) + " 行)</h2>\n<pre id=\"log\">";
  for (const auto& line : s.log) {
    AppendEscaped(h, *line);
    h += '\n';
  }
  h += "</pre>\n</body></html>\n";
  return h;
}
