// The status page itself: its HTML, the chart's frame and the script that keeps it up to date.
#include <QCryptographicHash>
#include <QString>
#include <string>

#include "platform/CodePage.h"
#include "status/StatusSnapshot.h"
#include "status/StatusText.h"

using namespace status_text;

namespace {

// The chart's frame: two panels of 600 pixels, one a second, broadcasts above and deliveries
// below; the script draws the lines and the scales into it, where the frame's data attributes
// say.
constexpr int kChartLeft = 56;
// Height of one panel in the SVG's own units. With the tops below, the panels span 22 to 102 and
// 144 to 224, which leaves room above each for its title and under the second for the time labels.
constexpr int kPanelHeight = 80;
constexpr int kPanelTops[] = {22, 144};

// Writes only the frame, the grid and the fixed labels. The samples travel as data attributes, and
// the curves stay empty until the script's plot fills them, both on loading and after each
// refresh.
std::string ChartSvg(const TStatusSnapshot& s) {
  // One unit of width stands for one second, as the script puts sample i at left + i + 0.5. With
  // 600 seconds the right edge is 56 + 600 = 656, and the 8 units added to the viewBox make 664,
  // the width the style sheet gives the chart.
  const int width = kChartLeft + static_cast<int>(TTrafficRing::kSeconds);
  // Joins the samples with commas and no trailing one: {3, 0, 7} gives "3,0,7". No samples give an
  // empty attribute, which the script's numbers() turns into an empty list instead of a single
  // zero.
  const auto csv = [](const std::vector<uint64_t>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(values[i]);
    }
    return out;
  };
  // The script reads these attributes through dataset, so their names and the order of the two
  // tops (b, then d) must change on both sides together.
  std::string h = "<svg id=\"chart\" viewBox=\"0 0 " + std::to_string(width + 8) +
                  " 250\" role=\"img\" aria-label=\"最近 10 分钟每秒的广播与投递\" data-left=\"" +
                  std::to_string(kChartLeft) + "\" data-height=\"" + std::to_string(kPanelHeight) +
                  "\" data-tops=\"" + std::to_string(kPanelTops[0]) + "," +
                  std::to_string(kPanelTops[1]) + "\" data-b=\"" + csv(s.traffic.Broadcasts) +
                  "\" data-d=\"" + csv(s.traffic.Deliveries) + "\">\n";
  const char* const titles[] = {"转发的广播 / 秒", "投递的副本 / 秒"};
  // These suffixes build the element ids (nowb, maxb, areab, lineb) and the style classes (lb, ab)
  // that the script and the style sheet use. They run parallel to titles and kPanelTops, so all
  // three must keep the same order.
  const char* const ids[] = {"b", "d"};
  for (int i = 0; i < 2; ++i) {
    const std::string top = std::to_string(kPanelTops[i]);
    const std::string bottom = std::to_string(kPanelTops[i] + kPanelHeight);
    const std::string middle = std::to_string(kPanelTops[i] + kPanelHeight / 2);
    const std::string id = ids[i];
    h += "<text x=\"" + std::to_string(kChartLeft) + "\" y=\"" + std::to_string(kPanelTops[i] - 6) +
         "\" class=\"t\">" + titles[i] + " <tspan id=\"now" + id + "\"></tspan></text>";
    // Grid lines at the scale's maximum, half of it and zero; for the first panel that is y = 22,
    // 62 and 102.
    for (const std::string& y : {top, middle, bottom}) {
      h += "<line x1=\"" + std::to_string(kChartLeft) + "\" x2=\"" + std::to_string(width) +
           "\" y1=\"" + y + "\" y2=\"" + y + "\" class=\"g\"/>";
    }
    // The scale's labels end 4 units left of the panel, since class y anchors text at its end. The
    // upper one is left empty because the maximum depends on the samples and the script works it
    // out; the lower one is fixed, as plot measures from zero.
    h += "<text x=\"" + std::to_string(kChartLeft - 4) + "\" y=\"" + top +
         "\" class=\"y\" id=\"max" + id + "\"></text><text x=\"" + std::to_string(kChartLeft - 4) +
         "\" y=\"" + bottom + "\" class=\"y\">0</text>";
    // SVG paints in document order, so the area comes first and the line is drawn over it.
    h += "<polygon id=\"area" + id + "\" class=\"a" + id + "\" points=\"\"/><polyline id=\"line" +
         id + "\" class=\"l" + id + "\" points=\"\"/>\n";
  }
  // 144 + 80 + 18 = 242, just inside the viewBox height of 250. A taller or lower second panel
  // needs a larger viewBox too.
  const std::string labelsY = std::to_string(kPanelTops[1] + kPanelHeight + 18);
  // The time labels are fixed, while plot starts at the left edge with the first sample. They are
  // therefore right only if the snapshot's series hold kSeconds values, oldest first; a shorter
  // series would end before the label for now.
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

// The content security policy that goes with PageHtml. It is built on the first call and kept for
// the life of the process, which works because the script it hashes is a constant.
const std::string& PagePolicy() {
  static const std::string policy = [] {
    // The browser hashes the exact text between the script tags, including the newline the raw
    // literal starts with, so the hash is taken over the same constant that PageHtml writes there.
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray(kPageScript), QCryptographicHash::Sha256).toBase64();
    // Everything not named is refused: the inline style sheet, the one script with this hash, and
    // fetches of /status and /log from the same origin are what the page uses. An image, a second
    // script or an inline event handler would need its own entry here.
    return "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
           hash.toStdString() +
           "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

// Builds the whole page from one snapshot, so it is complete before any script runs. The script's
// render later rewrites the same elements, so a change to an id, a column or a wording here has to
// be made there as well. Text taken from the snapshot passes through AppendEscaped; numbers and
// literals are added directly.
std::string PageHtml(const TStatusSnapshot& s, size_t recentLines, int refreshSeconds) {
  const std::string refresh = std::to_string(refreshSeconds);
  std::string h;
  // Without scripts the page reloads itself at the given interval; with them the same number, read
  // from data-refresh in seconds and multiplied by 1000, times the fetches. The log turns off
  // overflow-anchor because addLines corrects the scroll position itself, and the browser's own
  // correction would add to it.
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
  h += s.listening
           ? "<span id=\"listen\" class=\"ok\">监听成功: " + std::to_string(s.listeningPort) +
                 "</span>"
           : std::string("<span id=\"listen\" class=\"off\">未监听...</span>");
  h += " &nbsp; <span id=\"count\">";
  AppendEscaped(h, s.countCaption);
  // The stale notice starts hidden; the script shows it when a fetch or the drawing fails and
  // hides it after the next round that succeeds.
  h += "</span> &nbsp; <span id=\"uptime\">运行 " + std::to_string(s.uptimeSeconds) +
       " 秒</span> &nbsp; <span id=\"stale\" class=\"off\" hidden>与服务器的连接中断，每 " +
       refresh + " 秒重试</span></p>\n";

  // data-last is where the script resumes with /log?after=, so it must belong to the same snapshot
  // as the lines below, or lines would be missed or shown twice. data-keep is the number of lines
  // beyond which it drops the oldest.
  h += "<h2>日志 (最近 " + std::to_string(recentLines) + " 行)</h2>\n<div id=\"log\" data-keep=\"" +
       std::to_string(recentLines) + "\" data-last=\"" + std::to_string(s.logLast) + "\">";
  // One div for each line, because addLines counts and removes child elements; the newlines
  // between them are text nodes and do not count. The pointers are dereferenced unchecked, so the
  // snapshot must hold no null line.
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
  // Names and values are paired by index, so both must be in the same order; if the lengths
  // differ, the surplus is left out.
  for (size_t i = 0; i < names.size() && i < s.counters.size(); ++i) {
    // The id is "c-" plus the name, which the script looks up with the keys of the counters in
    // /status; a key without a cell is skipped there. Names and labels go in unescaped and so must
    // contain no markup characters.
    h += std::string("<tr><td>") + names[i].label + "</td><td><code>zorvan_relay_" + names[i].name +
         "</code></td><td class=\"n\" id=\"c-" + names[i].name + "\">" +
         std::to_string(s.counters[i]) + "</td></tr>\n";
  }
  h += "</table></section></div>\n";

  // The heading must stay a single first row: the script's fill deletes every row after it and
  // inserts the new ones.
  h += "<h2>连接</h2>\n<table id=\"peers\"><tr><th>地址</th><th>端口</th><th>名称 "
       "(最近一次广播)</th>"
       "<th>连接时间 (UTC)</th><th>待发字节</th></tr>\n";
  for (const auto& p : s.peers) {
    h += "<tr><td>";
    AppendEscaped(h, p.address);
    h += "</td><td class=\"n\">" + std::to_string(p.port) + "</td>";
    // Whether a name exists is decided by the flag and not by the text, so a peer that announced
    // an empty name gets an empty cell, not the placeholder.
    if (p.named) {
      h += "<td>";
      AppendEscaped(h, PeerNameForPage(p.name));
      h += "</td>";
    } else {
      h += "<td class=\"none\">(未广播)</td>";
    }
    h += "<td>" + IsoUtc(p.sinceMs) + "</td><td class=\"n\">" + std::to_string(p.backlogBytes) +
         "</td></tr>\n";
  }
  h += "</table>\n<h2>集群</h2>\n<p id=\"cluster\">";
  // Outside a cluster only this sentence changes. The relay table below is still written, because
  // the script fills it on every refresh whether or not a cluster is enabled.
  if (!s.cluster.enabled) {
    h += "未加入集群: 本机单独服务";
  } else {
    h += s.cluster.connected ? "<span class=\"ok\">已连接</span> "
                             : "<span class=\"off\">未连接</span> ";
    // The page is declared as UTF-8, so cluster texts are converted first and the result is then
    // escaped.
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
    // The relay's own row leaves the last-heard cell empty but still writes it, which keeps the
    // state in the sixth column.
    h += "</td><td class=\"n\">" + std::to_string(r.peers) + "</td><td class=\"n\">" +
         std::to_string(r.uptimeSeconds) + "</td><td>" + (r.self ? "" : IsoUtc(r.lastHeardMs)) +
         "</td>" + (r.heard ? "<td class=\"ok\">在线</td>" : "<td class=\"off\">未收到</td>") +
         "</tr>\n";
  }
  // The script looks up the log and the chart as soon as it runs, so it has to come after them in
  // the body.
  h += "</table>\n<script>";
  // Written exactly as it stands, without escaping: one changed byte would no longer match the
  // hash in PagePolicy, and the browser would refuse to run it. For the same reason per-request
  // values go into data attributes and not into the script.
  h += kPageScript;
  h += "</script>\n</body></html>\n";
  return h;
}
