/*
 * Turns a snapshot into the texts the status endpoint answers with: Prometheus metrics, the status
 * as JSON and the log lines as JSON. These writers read only the snapshot and, for the metrics,
 * the process figures passed in, so they need nothing from the live relay. The snapshot carries
 * its counters as bare numbers, and StatusCounters supplies their names by index to both the
 * metrics and the JSON. Names held in GBK become UTF-8 on the way out. The small helpers for
 * cutting, escaping and dates sit before the writers that share them.
 */
#include "status/StatusSnapshot.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "platform/CodePage.h"
#include "common/LogLine.h"
#include "status/StatusText.h"
#include "platform/Text.h"

// Comes on top of the characters kept, so a cut line is five characters longer than
// kPageLineChars.
const char* const kCutMark = "…(截断)";

// Entry i names counters[i] of a snapshot, so the order has to follow the list Publish fills. The
// table is built on first use and lives until the program ends, so references to it stay good.
const std::vector<TStatusCounter>& StatusCounters() {
  // The help texts go into the metrics' HELP lines unescaped, so they must hold no backslash or
  // line end.
  static const std::vector<TStatusCounter> counters = {
      {"broadcasts_received_total", "Well-formed broadcasts received from peers.", "收到的广播"},
      {"broadcasts_relayed_total", "Broadcasts relayed, each counted once.", "转发的广播"},
      {"deliveries_total", "Copies of broadcasts queued for peers.", "投递的副本"},
      {"received_bytes_total", "Bytes read from peers.", "收到的字节"},
      {"sent_bytes_total", "Bytes of the copies queued for peers.", "投递的字节"},
      {"words_replaced_total", "Banned words replaced by **.", "替换的屏蔽词"},
      {"refused_total", "Connections refused: not on the whitelist, or service not ready.",
       "拒绝的连接"},
      {"kicked_total", "Connections closed because every slot was taken.", "满员断开"},
      {"turned_away_total", "Connections closed at once: the process had no descriptor left.",
       "描述符不足断开"},
      {"receive_overflows_total", "Peers whose unfinished input passed the bound.", "接收超限"},
      {"backlog_closed_total", "Peers closed because their send backlog passed the bound.",
       "待发过多断开"},
      {"reloads_total", "Settings reloads that took effect.", "重新加载配置"},
  };
  return counters;
}

// Counts characters by their first bytes, comparing before it increments, so the cut comes at the
// first byte of the character past the limit. Were the limit 3, "abcd" would stop at d and give
// "abc" with the mark, while "abc" would come back whole. A line of exactly kPageLineChars
// characters is therefore not marked.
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

namespace status_text {

// Both kinds of quote are escaped, so the result fits inside an attribute's value as well as
// between tags. Going byte by byte is sound for UTF-8, where no byte of a longer character equals
// one of these five.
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

// Qt::ISODate leaves out the milliseconds: 1500 gives 1970-01-01T00:00:01Z.
std::string IsoUtc(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
}

QString Utf8(std::string_view gbk) {
  return QString::fromStdString(CodePage::ToUtf8(gbk));
}

}  // namespace status_text

namespace {

using namespace status_text;

// Prometheus wants its floats in a plain form it can parse back.
std::string Seconds(double v) {
  // Six significant digits; a large value turns to an exponent (1234567 becomes 1.23457e+06),
  // which Prometheus reads as well.
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A label's value in the text format: backslash, quote and line end escaped; a relay's name
// is anyone's to make up.
std::string LabelValue(std::string_view gbk) {
  // Converts before escaping, because the second byte of a GBK character may have the value of a
  // backslash; escaping the raw bytes would split such a character.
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

// Prometheus wants HELP and TYPE once for each metric name, with its samples together. A metric of
// one sample goes through metric; one with labels calls head once and then writes its own sample
// lines. All this is written even when no channel is joined, and the enabled gauge tells the two
// cases apart.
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
  metric("enabled", "gauge", "1 when the settings join a channel.", s.cluster.enabled ? 1 : 0);
  metric("connected", "gauge", "1 while the link to the channel is up.",
         s.cluster.connected ? 1 : 0);
  metric("published_total", "counter", "Local broadcasts published on the channel.", c.Published);
  metric("received_total", "counter", "Broadcasts of other relays received.", c.Received);
  head("dropped_total", "counter", "Messages dropped, by cause.");
  // Each cause is written even at 0, so its series exists before the first drop and a later rise
  // can be seen.
  const std::pair<const char*, uint64_t> dropped[] = {{"inbox_full", c.DroppedInbox},
                                                      {"outbox_full", c.DroppedOutbox},
                                                      {"malformed", c.Malformed},
                                                      {"own_name", c.OwnName},
                                                      {"stale", c.Stale},
                                                      {"duplicate", c.Duplicate},
                                                      {"expired", c.Expired}};
  for (const auto& [cause, n] : dropped) {
    out += std::string("zorvan_cluster_dropped_total{cause=\"") + cause + "\"} " +
           std::to_string(n) + "\n";
  }
  metric("republished_total", "counter",
         "Local broadcasts published again after a failover, in case the lost server kept them.",
         c.Republished);
  metric("reconnects_total", "counter", "Returns of the link after a loss.", c.Reconnects);
  metric("relays_departed_total", "counter", "Relays that said they leave the channel.",
         c.Departed);
  metric("relays_forgotten_total", "counter",
         "Relays dropped from the table after the forget time unheard, without leaving.",
         c.Forgotten);
  head("origin_received_total", "counter",
       "Broadcasts received by origin relay; past 64 names the rest count as other.");
  for (const auto& [origin, n] : c.PerOrigin) {
    out += "zorvan_cluster_origin_received_total{origin=\"" + LabelValue(origin) + "\"} " +
           std::to_string(n) + "\n";
  }
  // Unlike the drop causes, this sample appears only once there is something to count.
  if (c.OtherOrigins > 0) {
    out += "zorvan_cluster_origin_received_total{origin=\"other\"} " +
           std::to_string(c.OtherOrigins) + "\n";
  }
  uint64_t heard = 0;
  // Each relay falls into one of the two states, so the unheard are the table's size less the
  // heard and the subtraction cannot go below zero.
  for (const auto& r : s.cluster.relays) heard += r.heard ? 1 : 0;
  head("relays", "gauge", "Relays on the channel, this one included, by whether heard lately.");
  out += "zorvan_cluster_relays{state=\"heard\"} " + std::to_string(heard) + "\n";
  out += "zorvan_cluster_relays{state=\"unheard\"} " +
         std::to_string(s.cluster.relays.size() - heard) + "\n";
}

}  // namespace

// A lone lead byte is spelled out while the name is still GBK; once converted, the original byte
// could no longer be told.
std::string PeerNameForPage(std::string_view gbk) {
  std::string shown;
  AppendShowingLoneLeadByte(shown, gbk);
  return LogLineForDisplay(shown);
}

// The process figures are taken when answering, the rest when the snapshot was made, so the two
// can be from slightly different moments.
std::string MetricsText(const TStatusSnapshot& s, const TProcessFigures& process) {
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
  head("build_info", "gauge", "The relay's version, as a label; always 1.");
  // A Prometheus sample can only be a number, so the version has to travel as a label.
  out += "zorvan_relay_build_info{version=\"" + LabelValue(ZV_VERSION) + "\"} 1\n";
  metric("peers", "gauge", "Game servers connected now.", std::to_string(s.connections));
  metric("listening_port", "gauge", "The port the relay listens on; 0 while stopped.",
         std::to_string(s.listeningPort));
  const auto& counters = StatusCounters();
  // Bounded by both lists, so a snapshot whose counters were never filled gives no samples instead
  // of a read past the end.
  for (size_t i = 0; i < counters.size() && i < s.counters.size(); ++i) {
    metric(counters[i].name, "counter", counters[i].help, std::to_string(s.counters[i]));
  }
  metric("uptime_seconds", "gauge", "Seconds since the program started.",
         std::to_string(s.uptimeSeconds));
  // The names every Prometheus client library gives these, so that dashboards made for any
  // process read them.
  const auto processMetric = [&out](const char* name, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    out += std::string(name) + " " + value + "\n";
  };
  // A figure that could not be had leaves out its HELP and TYPE too; a 0 would pass for a real
  // measurement. The next two follow the same rule.
  if (process.residentBytes) {
    processMetric("process_resident_memory_bytes", "Resident memory size in bytes.",
                  std::to_string(*process.residentBytes));
  }
  if (process.openDescriptors) {
    processMetric("process_open_fds", "Number of open file descriptors.",
                  std::to_string(*process.openDescriptors));
  }
  if (process.startTimeSeconds) {
    char text[32];
    // Seconds() would spoil a time this large: 1234567890.25 would become 1.23457e+09, more than
    // half an hour off. Two decimals keep it exact to a hundredth.
    std::snprintf(text, sizeof text, "%.2f", *process.startTimeSeconds);
    processMetric("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", text);
  }
  ClusterMetrics(out, s);
  // The loop's figures stay last because of this return: a metric added below it would vanish
  // whenever the loop is not measured.
  if (!s.loop.measured) return out;
  metric("loop_delay_max_seconds", "gauge",
         "Longest turn of the event loop in the last minute: the longest an event could wait.",
         Seconds(s.loop.longestLastMinute));
  head("loop_turn_seconds", "histogram", "Turns of the event loop by how long each kept it busy.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < s.loop.buckets.size(); ++i) {
    // The snapshot counts each turn in one bucket, while Prometheus wants every bucket to include
    // the shorter ones: 5, 2, 1 is written as 5, 7, 8. The bucket past the last bound is +Inf,
    // which the format expects to equal the count written below.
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

namespace {

QJsonArray Numbers(const std::vector<uint64_t>& values) {
  QJsonArray out;
  // QJsonValue has no unsigned 64-bit form, hence the cast; it keeps values up to 2^63-1 as they
  // are.
  for (const uint64_t v : values) out.append(static_cast<qint64>(v));
  return out;
}

}  // namespace

// QJsonObject keeps its keys sorted, so the order of entries here does not affect the text sent.
std::string StatusJson(const TStatusSnapshot& s) {
  QJsonArray peers;
  for (const auto& p : s.peers) {
    // The name is null until the peer has sent one, which keeps "no name yet" apart from an empty
    // name.
    peers.append(
        QJsonObject{{"address", QString::fromStdString(p.address)},
                    {"port", p.port},
                    {"name", p.named ? QJsonValue(QString::fromStdString(PeerNameForPage(p.name)))
                                     : QJsonValue()},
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
    // For this relay's own row last_heard is an empty string, and self marks the row.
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
  // An unset since is sent as an empty string, as it would otherwise read as a date in 1970.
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
      {"own_name", static_cast<qint64>(c.OwnName)},
      {"dropped_stale", static_cast<qint64>(c.Stale)},
      {"dropped_duplicate", static_cast<qint64>(c.Duplicate)},
      {"dropped_expired", static_cast<qint64>(c.Expired)},
      {"republished", static_cast<qint64>(c.Republished)},
      {"reconnects", static_cast<qint64>(c.Reconnects)},
      {"relays_departed", static_cast<qint64>(c.Departed)},
      {"relays_forgotten", static_cast<qint64>(c.Forgotten)},
      {"relays", relays},
      {"unlisted_relays", static_cast<qint64>(s.cluster.unlisted)},
  };
  // Only the end of the last second is dated; a client counts back from it. With 60 values, the
  // last ends at end and the first 59 seconds earlier.
  const QJsonObject traffic{
      {"end", QString::fromStdString(IsoUtc(s.trafficEndMs))},
      {"seconds", static_cast<qint64>(s.traffic.Broadcasts.size())},
      {"broadcasts", Numbers(s.traffic.Broadcasts)},
      {"deliveries", Numbers(s.traffic.Deliveries)},
  };
  // log_last is the same number LogJson gives as last for this snapshot, so a client can tell from
  // it whether there are new lines to fetch.
  const QJsonObject status{
      {"cluster", cluster},
      {"version", QStringLiteral(ZV_VERSION)},
      {"listening", s.listening},
      {"port", s.listeningPort},
      {"connections", s.connections},
      {"uptime_seconds", static_cast<qint64>(s.uptimeSeconds)},
      {"peers", peers},
      {"counters", counters},
      {"traffic", traffic},
      {"log_last", static_cast<qint64>(s.logLast)},
  };
  return QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
}

std::string LogJson(const TStatusSnapshot& s, uint64_t after) {
  const uint64_t kept = s.log.size();
  // Relies on logLast being at least the number of lines kept, as Publish ensures. With no lines
  // yet this gives 1, and a client asking after 0 gets an empty list.
  const uint64_t first = s.logLast - kept + 1;  // the number of the oldest line kept
  // Lines the asker has not seen are gone from here, or it counts from another run.
  const bool whole = after + 1 < first || after > s.logLast;
  // The subtraction is unsigned, and is done only when whole is false, which guarantees after + 1
  // is not below first.
  const uint64_t from = whole ? 0 : after + 1 - first;
  QJsonArray lines;
  for (uint64_t i = from; i < kept; ++i) lines.append(QString::fromStdString(*s.log[i]));
  const QJsonObject answer{
      {"last", static_cast<qint64>(s.logLast)}, {"whole", whole}, {"lines", lines}};
  return QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
}
