/*
 * Turns a snapshot of the relay's figures into the texts served: Prometheus metrics, the JSON of
 * /status and /log, and the HTML page with its content policy. The functions work from the
 * snapshot and their arguments and not from the running relay. PageHtml draws the page once in
 * full; the script inside it then polls /status and /log and rewrites the same elements by id. The
 * ids, data attributes and JSON keys are therefore a contract between the C++ and the script, and
 * have to change together. StatusCounters ties the snapshot's bare counter values to their names
 * by position.
 */
#include "StatusSnapshot.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "CodePage.h"
#include "LogQueue.h"
#include "Text.h"

// Added after the cut, so a shortened line is longer than kPageLineChars by these five characters.
const char* const kCutMark = "…(截断)";

// Entry i names s.counters[i], so this order must be the one in which the snapshot's counters are
// filled; an entry put in the middle here alone would shift each later name onto the wrong value.
// The third text is the label in the page's table. The list is built at the first call and shared
// afterwards.
const std::vector<TStatusCounter>& StatusCounters() {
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

// Counts lead bytes, not bytes, so the cut falls between characters and the result stays valid
// UTF-8. The count is compared before it is raised: with a bound of 3, "abc" comes back whole, and
// "abcd" is cut at its fourth character to "abc" and the mark.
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

// Appends straight to the caller's text, which spares a temporary string for each log line and
// table cell. The quotes are replaced too, so the result also fits inside a quoted attribute.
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

// The script shows these strings as they come, so the first drawing and later refreshes agree in
// format.
std::string IsoUtc(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
}

// Prometheus wants its floats in a plain form it can parse back.
std::string Seconds(double v) {
  // Six significant digits fit easily. 0.005 prints as "0.005" and 0.00001 as "1e-05", both of
  // which Prometheus reads.
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A label's value in the text format: backslash, quote and line end escaped; a relay's name
// is anyone's to make up.
std::string LabelValue(std::string_view gbk) {
  std::string out;
  // The conversion has to come before the scan: in GBK the second byte of a character can be 0x5C,
  // the backslash, and escaping it there would break the character.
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

// Written whether or not a cluster is joined; the enabled gauge tells the two apart. Families with
// labels call head once and write their samples themselves, while metric does both for a single
// sample without labels.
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
  // The text format allows one HELP and one TYPE for each name, so the causes share one head and
  // differ by label. A query can then sum them or pick one.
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
  // Origin names come from other relays, so they go through LabelValue, which converts and escapes
  // them.
  for (const auto& [origin, n] : c.PerOrigin) {
    out += "zorvan_cluster_origin_received_total{origin=\"" + LabelValue(origin) + "\"} " +
           std::to_string(n) + "\n";
  }
  // The collective sample appears only once something has been counted in it.
  if (c.OtherOrigins > 0) {
    out += "zorvan_cluster_origin_received_total{origin=\"other\"} " +
           std::to_string(c.OtherOrigins) + "\n";
  }
  // The unheard are found by subtraction, so the two samples always add up to the relays listed:
  // of 5 relays with 3 heard, 2 are unheard.
  uint64_t heard = 0;
  for (const auto& r : s.cluster.relays) heard += r.heard ? 1 : 0;
  head("relays", "gauge", "Relays on the channel, this one included, by whether heard lately.");
  out += "zorvan_cluster_relays{state=\"heard\"} " + std::to_string(heard) + "\n";
  out += "zorvan_cluster_relays{state=\"unheard\"} " +
         std::to_string(s.cluster.relays.size() - heard) + "\n";
}

}  // namespace

// Takes the raw name through two steps, the first of which deals with a lead byte that has no
// partner. StatusJson and PageHtml both use it, so a name looks the same when first drawn and
// after a refresh. The result is not escaped: PageHtml does that itself, and the script sets it as
// text.
std::string PeerNameForPage(std::string_view gbk) {
  std::string shown;
  AppendShowingLoneLeadByte(shown, gbk);
  return LogLineForDisplay(shown);
}

// Puts the relay's own figures first, then those of the process, the cluster and the event loop.
// head and metric add the zorvan_relay_ prefix; the process figures need names without it and have
// a helper of their own.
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
  // A sample's value can only be a number, so the version travels as a label on a constant 1.
  head("build_info", "gauge", "The relay's version, as a label; always 1.");
  out += "zorvan_relay_build_info{version=\"" + LabelValue(ZV_VERSION) + "\"} 1\n";
  metric("peers", "gauge", "Game servers connected now.", std::to_string(s.connections));
  metric("listening_port", "gauge", "The port the relay listens on; 0 while stopped.",
         std::to_string(s.listeningPort));
  const auto& counters = StatusCounters();
  // Stops at the shorter of the two lists, so a snapshot with fewer values leaves the last names
  // out instead of being read past its end.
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
  // A figure that could not be had is left out altogether; a 0 would look like a measurement.
  if (process.residentBytes) {
    processMetric("process_resident_memory_bytes", "Resident memory size in bytes.",
                  std::to_string(*process.residentBytes));
  }
  if (process.openDescriptors) {
    processMetric("process_open_fds", "Number of open file descriptors.",
                  std::to_string(*process.openDescriptors));
  }
  if (process.startTimeSeconds) {
    // Two fixed decimals, because the six digits of Seconds would round a time such as
    // 1700000000.25 to 1.7e+09.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *process.startTimeSeconds);
    processMetric("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", text);
  }
  ClusterMetrics(out, s);
  // Without a measurement the loop's families are left out. Anything that must always be reported
  // has to be written above this line.
  if (!s.loop.measured) return out;
  metric("loop_delay_max_seconds", "gauge",
         "Longest turn of the event loop in the last minute: the longest an event could wait.",
         Seconds(s.loop.longestLastMinute));
  head("loop_turn_seconds", "histogram", "Turns of the event loop by how long each kept it busy.");
  // The snapshot counts each bucket by itself, while the format wants every bucket to include
  // those below it: counts of 5, 2 and 1 are written as 5, 7 and 8.
  uint64_t cumulative = 0;
  // kBounds gives the upper limits; the bucket past its end has none and is labelled +Inf.
  for (size_t i = 0; i < s.loop.buckets.size(); ++i) {
    cumulative += s.loop.buckets[i];
    const std::string le =
        i < TLoopMonitor::kBounds.size() ? Seconds(TLoopMonitor::kBounds[i]) : "+Inf";
    out += "zorvan_relay_loop_turn_seconds_bucket{le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "zorvan_relay_loop_turn_seconds_sum " + Seconds(s.loop.sumSeconds) + "\n";
  // The format requires this to equal the +Inf bucket, so the buckets and the count in the
  // snapshot must be from the same moment.
  out += "zorvan_relay_loop_turn_seconds_count " + std::to_string(s.loop.count) + "\n";
  return out;
}

namespace {

// The cast is needed because QJsonValue has no unsigned 64-bit form.
QJsonArray Numbers(const std::vector<uint64_t>& values) {
  QJsonArray out;
  for (const uint64_t v : values) out.append(static_cast<qint64>(v));
  return out;
}

}  // namespace

// The page script's render function reads these keys by name. Renaming one here leaves the first
// drawing of the page right but breaks its refreshes.
std::string StatusJson(const TStatusSnapshot& s) {
  QJsonArray peers;
  for (const auto& p : s.peers) {
    // A peer without a name yet gets JSON null, not an empty string: the script tests for null to
    // show its "not broadcast" note, and an empty name is a different case.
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
    // The key is the bare counter name; the script puts "c-" before it to find the table cell.
    counters.insert(QString::fromLatin1(names[i].name), static_cast<qint64>(s.counters[i]));
  }
  QJsonArray relays;
  for (const auto& r : s.cluster.relays) {
    // A relay does not hear itself, so its own last_heard is an empty string and self marks the
    // row.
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
  // since is empty while there is no time to give; formatting 0 would show a date in 1970.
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
  // The samples run from oldest to newest, one a second: the script takes the last element as the
  // current value.
  const QJsonObject traffic{
      {"end", QString::fromStdString(IsoUtc(s.trafficEndMs))},
      {"seconds", static_cast<qint64>(s.traffic.Broadcasts.size())},
      {"broadcasts", Numbers(s.traffic.Broadcasts)},
      {"deliveries", Numbers(s.traffic.Deliveries)},
  };
  // log_last is the number of the newest log line. The script compares it with the last one it has
  // and asks /log only when they differ, so a quiet relay costs one request a turn.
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
  // Adding 1 keeps this right for an empty log: with nothing kept and logLast 0 it is 1, and after
  // 0 gets an empty answer that is not whole.
  const uint64_t first = s.logLast - kept + 1;  // the number of the oldest line kept
  // Lines the asker has not seen are gone from here, or it counts from another run.
  const bool whole = after + 1 < first || after > s.logLast;
  // An index into s.log, not a line number: after 498 with the oldest at 301 gives 198. When the
  // asker is up to date it equals kept and the loop does not run.
  const uint64_t from = whole ? 0 : after + 1 - first;
  QJsonArray lines;
  for (uint64_t i = from; i < kept; ++i) lines.append(QString::fromStdString(*s.log[i]));
  const QJsonObject answer{
      {"last", static_cast<qint64>(s.logLast)}, {"whole", whole}, {"lines", lines}};
  return QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// The chart's frame: two panels of 600 pixels, one a second, broadcasts above and deliveries
// below; the script draws the lines and the scales into it, where the frame's data attributes
// say.
constexpr int kChartLeft = 56;
// In the units of the viewBox, as are the tops below.
constexpr int kPanelHeight = 80;
// The panels span 22 to 102 and 144 to 224. The room above each holds its title, and the time
// labels stand at 242, within the viewBox height of 250, which is a literal in ChartSvg and has to
// follow when these change.
constexpr int kPanelTops[] = {22, 144};

// Draws titles, grid lines and time labels, and leaves the lines, areas and maxima empty. The
// values travel in data-b and data-d, from which the script plots them as soon as it runs, so the
// chart does not wait for the first refresh.
std::string ChartSvg(const TStatusSnapshot& s) {
  // With 600 seconds this is 656. The viewBox is 8 wider, 664, which is also the width PageHtml's
  // style gives the chart, so at full size one unit is one pixel.
  const int width = kChartLeft + static_cast<int>(TTrafficRing::kSeconds);
  // An empty list gives an empty string, which the script's numbers function turns into an empty
  // array and not into a single 0.
  const auto csv = [](const std::vector<uint64_t>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(values[i]);
    }
    return out;
  };
  std::string h = "<svg id=\"chart\" viewBox=\"0 0 " + std::to_string(width + 8) +
                  " 250\" role=\"img\" aria-label=\"最近 10 分钟每秒的广播与投递\" data-left=\"" +
                  std::to_string(kChartLeft) + "\" data-height=\"" + std::to_string(kPanelHeight) +
                  "\" data-tops=\"" + std::to_string(kPanelTops[0]) + "," +
                  std::to_string(kPanelTops[1]) + "\" data-b=\"" + csv(s.traffic.Broadcasts) +
                  "\" data-d=\"" + csv(s.traffic.Deliveries) + "\">\n";
  const char* const titles[] = {"转发的广播 / 秒", "投递的副本 / 秒"};
  // The script adds these letters to line, area, max and now to find its elements, as in lineb or
  // maxd; the style classes are made from them too.
  const char* const ids[] = {"b", "d"};
  for (int i = 0; i < 2; ++i) {
    const std::string top = std::to_string(kPanelTops[i]);
    const std::string bottom = std::to_string(kPanelTops[i] + kPanelHeight);
    const std::string middle = std::to_string(kPanelTops[i] + kPanelHeight / 2);
    const std::string id = ids[i];
    h += "<text x=\"" + std::to_string(kChartLeft) + "\" y=\"" + std::to_string(kPanelTops[i] - 6) +
         "\" class=\"t\">" + titles[i] + " <tspan id=\"now" + id + "\"></tspan></text>";
    // Three grid lines for each panel; in the first they lie at 22, 62 and 102. The script scales
    // its values so that the top line is the maximum it writes beside it.
    for (const std::string& y : {top, middle, bottom}) {
      h += "<line x1=\"" + std::to_string(kChartLeft) + "\" x2=\"" + std::to_string(width) +
           "\" y1=\"" + y + "\" y2=\"" + y + "\" class=\"g\"/>";
    }
    h += "<text x=\"" + std::to_string(kChartLeft - 4) + "\" y=\"" + top +
         "\" class=\"y\" id=\"max" + id + "\"></text><text x=\"" + std::to_string(kChartLeft - 4) +
         "\" y=\"" + bottom + "\" class=\"y\">0</text>";
    h += "<polygon id=\"area" + id + "\" class=\"a" + id + "\" points=\"\"/><polyline id=\"line" +
         id + "\" class=\"l" + id + "\" points=\"\"/>\n";
  }
  // 18 below the second panel, shared by the three time labels, since both panels have the same
  // time axis.
  const std::string labelsY = std::to_string(kPanelTops[1] + kPanelHeight + 18);
  h += "<text x=\"" + std::to_string(kChartLeft) + "\" y=\"" + labelsY +
       "\" class=\"x\">-10 分钟</text><text x=\"" +
       std::to_string(kChartLeft + static_cast<int>(TTrafficRing::kSeconds) / 2) + "\" y=\"" +
       labelsY + "\" class=\"x m\">-5 分钟</text><text x=\"" + std::to_string(width) + "\" y=\"" +
       labelsY + "\" class=\"x e\">现在</text>\n</svg>";
  return h;
}

// Brings the page up to date from /status and /log without loading it again, so that the log
// keeps its place: at its end it follows the newest line, scrolled back it stays where the
// operator left it. Every text from the relay goes in as text, never as markup.
const char* const kPageScript = R"JS(
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const log = $('log');
  const keep = Number(log.dataset.keep);
  const every = Number(document.body.dataset.refresh) * 1000;
  let last = Number(log.dataset.last);

  const atEnd = () => log.scrollHeight - log.scrollTop - log.clientHeight < 8;
  function addLines(lines, whole) {
    const follow = atEnd();
    if (whole) log.replaceChildren();
    for (const text of lines) {
      const line = document.createElement('div');
      line.textContent = text;
      log.append(line);
    }
    let removed = 0;
    while (log.childElementCount > keep) {
      removed += log.firstElementChild.offsetHeight;
      log.firstElementChild.remove();
    }
    if (follow) log.scrollTop = log.scrollHeight;
    else if (removed) log.scrollTop -= removed;
  }

  const chart = $('chart');
  const LEFT = Number(chart.dataset.left), HEIGHT = Number(chart.dataset.height);
  const [topB, topD] = chart.dataset.tops.split(',').map(Number);
  const TOPS = {b: topB, d: topD};
  function scale(v) {
    if (v <= 0) return 1;
    const p = 10 ** Math.floor(Math.log10(v));
    for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }
  function plot(id, values) {
    const top = TOPS[id], bottom = top + HEIGHT;
    const peak = values.reduce((a, v) => Math.max(a, v), 0);
    const max = scale(peak);
    const points = values.map((v, i) =>
        (LEFT + i + 0.5) + ',' + (bottom - v / max * HEIGHT).toFixed(1)).join(' ');
    $('line' + id).setAttribute('points', points);
    $('area' + id).setAttribute('points', LEFT + ',' + bottom + ' ' + points + ' ' +
        (LEFT + values.length) + ',' + bottom);
    $('max' + id).textContent = max;
    $('now' + id).textContent = '现在 ' + (values.length ? values[values.length - 1] : 0) +
        '，峰值 ' + peak;
  }
  function draw(broadcasts, deliveries) {
    plot('b', broadcasts);
    plot('d', deliveries);
  }

  function cell(row, text, kind) {
    const td = row.insertCell();
    td.textContent = text;
    if (kind) td.className = kind;
    return td;
  }
  function fill(table, items, add) {
    while (table.rows.length > 1) table.deleteRow(1);
    for (const item of items) add(table.insertRow(), item);
  }
  function render(s) {
    const listen = $('listen');
    listen.textContent = s.listening ? '监听成功: ' + s.port : '未监听...';
    listen.className = s.listening ? 'ok' : 'off';
    $('count').textContent = '当前连接数:' + s.connections;
    $('uptime').textContent = '运行 ' + s.uptime_seconds + ' 秒';
    fill($('peers'), s.peers, (row, p) => {
      cell(row, p.address);
      cell(row, p.port, 'n');
      if (p.name === null) cell(row, '(未广播)', 'none'); else cell(row, p.name);
      cell(row, p.connected_since);
      cell(row, p.backlog_bytes, 'n');
    });
    for (const [name, value] of Object.entries(s.counters)) {
      const td = $('c-' + name);
      if (td) td.textContent = value;
    }
    const c = s.cluster, p = $('cluster');
    if (!c.enabled) {
      p.textContent = '未加入集群: 本机单独服务';
    } else {
      const state = document.createElement('span');
      state.className = c.connected ? 'ok' : 'off';
      state.textContent = c.connected ? '已连接' : '未连接';
      p.replaceChildren(state, ' ' + c.server + '\u00a0 频道 ' + c.channel + '\u00a0 名称 ' +
          c.name);
    }
    fill($('relays'), c.relays, (row, r) => {
      cell(row, r.name + (r.self ? ' (本机)' : ''));
      cell(row, r.version);
      cell(row, r.peers, 'n');
      cell(row, r.uptime_seconds, 'n');
      cell(row, r.last_heard);
      cell(row, r.heard ? '在线' : '未收到', r.heard ? 'ok' : 'off');
    });
    draw(s.traffic.broadcasts, s.traffic.deliveries);
  }

  async function json(url) {
    const answer = await fetch(url, {cache: 'no-store'});
    if (!answer.ok) throw new Error(url + ': ' + answer.status);
    return answer.json();
  }
  async function refresh() {
    try {
      const s = await json('/status');
      render(s);
      if (s.log_last !== last) {
        const l = await json('/log?after=' + last);
        addLines(l.lines, l.whole);
        last = l.last;
      }
      $('stale').hidden = true;
    } catch (e) {
      $('stale').hidden = false;
    }
    setTimeout(refresh, every);
  }

  const numbers = (text) => text ? text.split(',').map(Number) : [];
  draw(numbers(chart.dataset.b), numbers(chart.dataset.d));
  log.scrollTop = log.scrollHeight;
  setTimeout(refresh, every);
})();
)JS";

}  // namespace

// Lets the browser run one inline script, the one whose text has this hash, so markup that slipped
// into the page could not bring a script of its own. connect-src 'self' is what lets that script
// fetch /status and /log. The script never changes while the program runs, so the text is made
// once.
const std::string& PagePolicy() {
  static const std::string policy = [] {
    // The hash covers the exact bytes up to the terminating zero, the first line break included.
    // PageHtml has to put the same bytes between the script tags; one space more and the browser
    // refuses to run it.
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray(kPageScript), QCryptographicHash::Sha256).toBase64();
    return "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
           hash.toStdString() +
           "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

// Shows what the script's render function shows, so the page is complete before the first refresh
// and, but for the chart, in a browser without scripts. A change to a table or a caption has to be
// made in both. The peers and relays tables need exactly one header row, as the script deletes all
// rows after the first.
std::string PageHtml(const TStatusSnapshot& s, size_t recentLines, int refreshSeconds) {
  const std::string refresh = std::to_string(refreshSeconds);
  std::string h;
  // The reload tag stands inside noscript, so a browser that runs the script never loads the page
  // again and the log keeps its place. The body's data-refresh carries the same number of seconds,
  // which the script turns into milliseconds.
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<noscript><meta http-equiv=\"refresh\" content=\"" +
       refresh +
       "\"></noscript>"
       "<meta name=\"viewport\" content=\"width=device-width\">"
       "<title>Zorvan跨服广播服务器 状态</title><style>"
       "body{font:14px sans-serif;margin:12px 16px;color:#222}"
       "h1{font-size:18px;margin:0 0 4px}h2{font-size:15px;margin:14px 0 6px}"
       "#state{margin:0 0 8px}"
       "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;"
       "text-align:left}td.n{text-align:right;font-family:monospace}td.none{color:#888}"
       "code{font-size:12px;color:#555}"
       "#log{background:#111;color:#7f7;font:13px monospace;border:1px solid #ccc;padding:6px;"
       "height:40vh;min-height:180px;overflow:auto;overflow-anchor:none}"
       "#log>div{white-space:pre-wrap;word-break:break-all}"
       ".row{display:flex;flex-wrap:wrap;gap:8px 32px;align-items:flex-start}"
       "#chart{width:664px;max-width:100%;height:auto}"
       "#chart text{font:12px sans-serif;fill:#444}#chart .y{text-anchor:end}"
       "#chart .m{text-anchor:middle}#chart .e{text-anchor:end}"
       "#chart .g{stroke:#ddd}#chart polyline{fill:none;stroke-width:1.2}"
       ".lb{stroke:#1565c0}.ab{fill:#1565c0;opacity:.15}"
       ".ld{stroke:#2e7d32}.ad{fill:#2e7d32;opacity:.15}"
       ".ok{color:#080}.off{color:#a00}"
       "</style></head><body data-refresh=\"" +
       refresh + "\">\n";
  h += "<h1>Zorvan跨服广播服务器 " ZV_VERSION "</h1>\n<p id=\"state\">";
  // Both forms carry the id listen, because the script changes the text and class of that one
  // element when the relay starts or stops listening.
  h += s.listening
           ? "<span id=\"listen\" class=\"ok\">监听成功: " + std::to_string(s.listeningPort) +
                 "</span>"
           : std::string("<span id=\"listen\" class=\"off\">未监听...</span>");
  h += " &nbsp; <span id=\"count\">";
  // Goes in without conversion, so the caption must already be UTF-8.
  AppendEscaped(h, s.countCaption);
  // The stale notice starts hidden; the script shows it when a refresh fails and hides it again
  // after one that works.
  h += "</span> &nbsp; <span id=\"uptime\">运行 " + std::to_string(s.uptimeSeconds) +
       " 秒</span> &nbsp; <span id=\"stale\" class=\"off\" hidden>与服务器的连接中断，每 " +
       refresh + " 秒重试</span></p>\n";

  // data-keep bounds the lines the script leaves in the log, and data-last is where its first /log
  // request continues. logLast must be the number of the last line drawn below, or that request
  // would repeat lines or miss some.
  h += "<h2>日志 (最近 " + std::to_string(recentLines) + " 行)</h2>\n<div id=\"log\" data-keep=\"" +
       std::to_string(recentLines) + "\" data-last=\"" + std::to_string(s.logLast) + "\">";
  // Each line is an element of its own because the script counts and removes the log's child
  // elements to keep to the bound. The pointers are followed unchecked, so none may be null.
  for (const auto& line : s.log) {
    h += "<div>";
    AppendEscaped(h, *line);
    h += "</div>\n";
  }
  h += "</div>\n<div class=\"row\"><section><h2>流量 (最近 10 分钟，每秒)</h2>\n";
  h += ChartSvg(s);
  h += "<noscript><p>图表需要 JavaScript。</p></noscript></section>\n";

  h += "<section><h2>计数</h2>\n<table "
       "id=\"counters\"><tr><th>计数</th><th>指标</th><th>值</th></tr>\n";
  const auto& names = StatusCounters();
  // The cell's id, such as c-reloads_total, is how the script finds it again; the second column
  // shows the full metric name as MetricsText writes it.
  for (size_t i = 0; i < names.size() && i < s.counters.size(); ++i) {
    h += std::string("<tr><td>") + names[i].label + "</td><td><code>zorvan_relay_" + names[i].name +
         "</code></td><td class=\"n\" id=\"c-" + names[i].name + "\">" +
         std::to_string(s.counters[i]) + "</td></tr>\n";
  }
  h += "</table></section></div>\n";

  h += "<h2>连接</h2>\n<table id=\"peers\"><tr><th>地址</th><th>端口</th><th>名称 "
       "(最近一次广播)</th>"
       "<th>连接时间 (UTC)</th><th>待发字节</th></tr>\n";
  for (const auto& p : s.peers) {
    h += "<tr><td>";
    AppendEscaped(h, p.address);
    h += "</td><td class=\"n\">" + std::to_string(p.port) + "</td>";
    // Whether a name was given is asked of named and not of the text, so a peer with an empty name
    // gets an empty cell and not the note.
    if (p.named) {
      h += "<td>";
      // The name is a peer's own choice, so it is escaped, and that after the conversion, as
      // AppendEscaped expects the text in its final form.
      AppendEscaped(h, PeerNameForPage(p.name));
      h += "</td>";
    } else {
      h += "<td class=\"none\">(未广播)</td>";
    }
    h += "<td>" + IsoUtc(p.sinceMs) + "</td><td class=\"n\">" + std::to_string(p.backlogBytes) +
         "</td></tr>\n";
  }
  h += "</table>\n<h2>集群</h2>\n<p id=\"cluster\">";
  // The same two forms as in the script, which replaces the whole content of this paragraph at
  // each refresh.
  if (!s.cluster.enabled) {
    h += "未加入集群: 本机单独服务";
  } else {
    h += s.cluster.connected ? "<span class=\"ok\">已连接</span> "
                             : "<span class=\"off\">未连接</span> ";
    // The cluster's texts are kept in GBK, so each is converted before it is escaped.
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.server));
    h += " &nbsp; 频道 ";
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.channel));
    h += " &nbsp; 名称 ";
    AppendEscaped(h, CodePage::ToUtf8(s.cluster.name));
  }
  h += "</p>\n<table id=\"relays\"><tr><th>中继</th><th>版本</th><th>游戏服务器</th><th>运行 "
       "(秒)</th>"
       "<th>最后收到 (UTC)</th><th>状态</th></tr>\n";
  // The relay's own row is marked and its last-heard cell left blank, matching the empty
  // last_heard in StatusJson.
  for (const auto& r : s.cluster.relays) {
    h += "<tr><td>";
    AppendEscaped(h, CodePage::ToUtf8(r.name));
    h += r.self ? " (本机)" : "";
    h += "</td><td>";
    AppendEscaped(h, CodePage::ToUtf8(r.version));
    h += "</td><td class=\"n\">" + std::to_string(r.peers) + "</td><td class=\"n\">" +
         std::to_string(r.uptimeSeconds) + "</td><td>" + (r.self ? "" : IsoUtc(r.lastHeardMs)) +
         "</td>" + (r.heard ? "<td class=\"ok\">在线</td>" : "<td class=\"off\">未收到</td>") +
         "</tr>\n";
  }
  // The script looks up its elements the moment it runs, so it has to stand after all of them.
  h += "</table>\n<script>";
  // Put in without escaping: a browser does not decode character references inside a script
  // element, and any changed byte would no longer match the hash in PagePolicy. For the same
  // reason the script's text must not contain a closing script tag.
  h += kPageScript;
  h += "</script>\n</body></html>\n";
  return h;
}
