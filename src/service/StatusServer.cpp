/*
 * Answers three read-only GET paths on the loopback address: the counters as Prometheus text, the
 * relay's state as JSON, and an HTML page. Each handler builds its body anew from the service
 * object and the relay's globals, then passes it to Serve, which checks the Host header and adds
 * the response headers. Log lines come by another way: OpenStatusPage sets a tap on the log pump,
 * and AddLogLines keeps the newest of them for Page. The routes exist from construction on, but
 * nothing can connect until Listen has succeeded.
 */
#include "StatusServer.h"

#include <QDateTime>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "CodePage.h"
#include "Errors.h"
#include "LogPump.h"
#include "RelayService.h"
#include "RelayStats.h"
#include "ServerSocket.h"
#include "Sessions.h"

namespace {

// One peer's figures, copied out of its session so that StatusJson and Page show the same rows.
// since is in milliseconds since the epoch, backlog in bytes.
struct TPeerRow {
  std::string address;
  int port;
  int64_t since;
  size_t backlog;
};

// Walks the session slots by index, so rows come in slot order and not by time of connection.
// While the service is stopped the slots are not looked at and the list is empty.
std::vector<TPeerRow> Peers(const TRelayService& service) {
  std::vector<TPeerRow> rows;
  if (!ServiceStarted) return rows;
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    const TUserSession& s = UserSessions[static_cast<size_t>(i)];
    // The socket is asked for its port just below, so a slot in use but without a socket has to be
    // passed over.
    if (!s.Used || s.Socket == nullptr) continue;
    rows.push_back({s.RemoteAddr, s.Socket->PeerPort(), service.ConnectedSince(i),
                    s.SendBacklog.ReadableBytes()});
  }
  return rows;
}

// Whole seconds with a trailing Z: 1500 ms gives 1970-01-01T00:00:01Z.
QString IsoUtc(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

// name and help are bare pointers, so they must point at text that outlives the row, as string
// literals do; value is a copy from the moment of the call.
struct TCounter {
  const char* name;
  const char* help;
  uint64_t value;
};

// Reads RelayStats afresh at each call. A name goes bare into the JSON and the page and gets its
// zorvan_relay_ prefix in Metrics, so changing one here changes it in all three.
std::vector<TCounter> Counters() {
  const TRelayStats& s = RelayStats;
  return {
      {"broadcasts_received_total", "Well-formed broadcasts received from peers.", s.BroadcastsIn},
      {"broadcasts_relayed_total", "Broadcasts relayed, each counted once.", s.BroadcastsOut},
      {"deliveries_total", "Copies of broadcasts queued for peers.", s.Deliveries},
      {"received_bytes_total", "Bytes read from peers.", s.BytesIn},
      {"sent_bytes_total", "Bytes of the copies queued for peers.", s.BytesOut},
      {"words_replaced_total", "Banned words replaced by **.", s.WordsReplaced},
      {"refused_total", "Connections refused: not on the whitelist, or service not ready.",
       s.Refused},
      {"kicked_total", "Connections closed because every slot was taken.", s.Kicked},
      {"receive_overflows_total", "Peers whose unfinished input passed the bound.",
       s.RecvOverflows},
      {"backlog_closed_total", "Peers closed because their send backlog passed the bound.",
       s.BacklogClosed},
      {"reloads_total", "Settings reloads that took effect.", s.Reloads},
  };
}

// Makes text fit for element content or a quoted attribute. It works byte by byte and replaces
// ASCII characters alone, so UTF-8 sequences pass through whole.
QByteArray HtmlEscaped(std::string_view text) {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(text.size()));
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
  return out;
}

// Keeps the full unsigned range; a signed conversion would print counts from 2^63 up as negative.
QByteArray Num(uint64_t v) {
  return QByteArray::number(static_cast<qulonglong>(v));
}

}  // namespace

// Sets up the routes without opening a port. The handlers capture this and are held by http_, a
// member. startedMs_ is taken here, so the uptime counts from the making of this object.
TStatusServer::TStatusServer(const TRelayService& service, QObject* parent)
    : QObject(parent), service_(service), startedMs_(QDateTime::currentMSecsSinceEpoch()) {
  using Method = QHttpServerRequest::Method;
  http_.route("/metrics", Method::Get, [this](const QHttpServerRequest& r) {
    return Serve(r, "text/plain; version=0.0.4; charset=utf-8", Metrics());
  });
  http_.route("/status", Method::Get, [this](const QHttpServerRequest& r) {
    return Serve(r, "application/json", StatusJson());
  });
  http_.route("/", Method::Get, [this](const QHttpServerRequest& r) {
    return Serve(r, "text/html; charset=utf-8", Page());
  });
}

TStatusServer::~TStatusServer() = default;

// On failure why is filled, the local socket is destroyed and tcp_ stays as it was.
bool TStatusServer::Listen(uint16_t port, std::string& why) {
  auto tcp = std::make_unique<QTcpServer>();
  if (!tcp->listen(QHostAddress::LocalHost, port)) {
    why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
          tcp->errorString().toStdString();
    return false;
  }
  // bind expects a server that already listens, hence the order. The HTTP server becomes the
  // socket's parent and deletes it, so the unique_ptr must let go first, and tcp_ is only a way to
  // reach it.
  tcp_ = tcp.release();
  http_.bind(tcp_);
  return true;
}

// Asks the socket instead of remembering the request, so a port asked for as 0 shows the one the
// system chose.
uint16_t TStatusServer::Port() const {
  return tcp_ ? tcp_->serverPort() : 0;
}

void TStatusServer::AddLogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    recent_.push_back(line);
    // One line was added, so dropping one is enough to be back within the bound; a batch longer
    // than kRecentLines leaves just its last lines.
    if (recent_.size() > kRecentLines) recent_.pop_front();
  }
}

bool TStatusServer::FromLoopbackName(const QHttpServerRequest& request) const {
  const QByteArray host = request.value("Host").toLower();
  const QByteArray port = QByteArray::number(Port());
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (host == name || host == QByteArray(name) + ":" + port) return true;
  }
  return false;
}

QHttpServerResponse TStatusServer::Serve(const QHttpServerRequest& request, const QByteArray& type,
                                         const QByteArray& body) const {
  if (!FromLoopbackName(request)) {
    return QHttpServerResponse(QHttpServerResponse::StatusCode::Forbidden);
  }
  QHttpServerResponse response(type, body);
  // The figures are out of date a moment later, so no cache may keep them; nosniff holds the
  // browser to the type declared.
  response.addHeader("Cache-Control", "no-store");
  response.addHeader("X-Content-Type-Options", "nosniff");
  // The page runs no script and loads nothing: its only style is inline.
  response.addHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  return response;
}

QByteArray TStatusServer::Metrics() const {
  QByteArray out;
  // Writes the three lines of one metric: its help, its type and its sample, such as
  // "zorvan_relay_reloads_total 3".
  const auto metric = [&out](const char* name, const char* type, const char* help,
                             const QByteArray& value) {
    out += QByteArray("# HELP zorvan_relay_") + name + " " + help + "\n";
    out += QByteArray("# TYPE zorvan_relay_") + name + " " + type + "\n";
    out += QByteArray("zorvan_relay_") + name + " " + value + "\n";
  };
  metric("peers", "gauge", "Game servers connected now.",
         QByteArray::number(service_.ConnectionCount()));
  metric("listening_port", "gauge", "The port the relay listens on; 0 while stopped.",
         QByteArray::number(service_.ListeningPort()));
  for (const TCounter& c : Counters()) metric(c.name, "counter", c.help, Num(c.value));
  metric("uptime_seconds", "gauge", "Seconds since the program started.",
         QByteArray::number((QDateTime::currentMSecsSinceEpoch() - startedMs_) / 1000));
  return out;
}

// Counts are cast to qint64 because QJsonValue has no unsigned 64-bit form. QJsonObject sorts its
// keys, so the order written here is not the order sent.
QByteArray TStatusServer::StatusJson() const {
  QJsonArray peers;
  for (const TPeerRow& p : Peers(service_)) {
    peers.append(QJsonObject{{"address", QString::fromStdString(p.address)},
                             {"port", p.port},
                             {"connected_since", IsoUtc(p.since)},
                             {"backlog_bytes", static_cast<qint64>(p.backlog)}});
  }
  QJsonObject counters;
  for (const TCounter& c : Counters()) {
    counters.insert(QString::fromLatin1(c.name), static_cast<qint64>(c.value));
  }
  const QJsonObject status{
      {"version", QStringLiteral(ZV_VERSION)},
      {"listening", ServiceStarted},
      {"port", service_.ListeningPort()},
      {"uptime_seconds", (QDateTime::currentMSecsSinceEpoch() - startedMs_) / 1000},
      {"peers", peers},
      {"counters", counters},
  };
  return QJsonDocument(status).toJson(QJsonDocument::Indented);
}

// Builds the whole document at each load; the refresh tag makes the browser load it again every 2
// seconds, so no script is needed. ZV_VERSION must be a string literal, as it is joined to its
// neighbours at compile time.
QByteArray TStatusServer::Page() const {
  QByteArray h;
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"refresh\" content=\"2\">"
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
  if (ServiceStarted) {
    h += "<span class=\"ok\">监听成功: " + QByteArray::number(service_.ListeningPort()) + "</span>";
  } else {
    h += "<span class=\"off\">未监听...</span>";
  }
  // The page declares UTF-8, so the caption is converted before it is escaped.
  h += " &nbsp; <span id=\"count\">" +
       HtmlEscaped(CodePage::ToUtf8(ConnectCountCaption(service_.ConnectionCount()))) +
       "</span> &nbsp; 运行 " +
       QByteArray::number((QDateTime::currentMSecsSinceEpoch() - startedMs_) / 1000) + " 秒</p>\n";

  h += "<h2>连接</h2>\n<table id=\"peers\"><tr><th>地址</th><th>端口</th><th>连接时间 (UTC)</th>"
       "<th>待发字节</th></tr>\n";
  for (const TPeerRow& p : Peers(service_)) {
    h += "<tr><td>" + HtmlEscaped(p.address) + "</td><td class=\"n\">" +
         QByteArray::number(p.port) + "</td><td>" + IsoUtc(p.since).toUtf8() +
         "</td><td class=\"n\">" + Num(p.backlog) + "</td></tr>\n";
  }
  h += "</table>\n<h2>计数</h2>\n<table id=\"counters\">\n";
  for (const TCounter& c : Counters()) {
    h += QByteArray("<tr><td>") + c.name + "</td><td class=\"n\">" + Num(c.value) + "</td></tr>\n";
  }
  h += "</table>\n<h2>日志 (最近 " + QByteArray::number(static_cast<int>(kRecentLines)) +
       " 行)</h2>\n<pre id=\"log\">";
  for (const std::string& line : recent_) h += HtmlEscaped(line) + "\n";
  h += "</pre>\n</body></html>\n";
  return h;
}

// A null result has two meanings, told apart by failed: false when port 0 says no page is wanted,
// true when the port could not be opened.
std::unique_ptr<TStatusServer> OpenStatusPage(const TRelayService& service, TLogPump& pump,
                                              std::optional<uint16_t> flagPort, bool& failed) {
  failed = false;
  // A port on the command line wins even when it is 0, which turns the page off whatever the
  // settings say.
  const uint16_t port = flagPort.value_or(ServerConfig.StatusPort);
  if (port == 0) return nullptr;
  auto page = std::make_unique<TStatusServer>(service);
  std::string why;
  if (!page->Listen(port, why)) {
    // why is UTF-8 while the rest of the line is GBK, so it is converted before the two are
    // joined.
    const std::string line = Gbk("状态页无法启动: ") + CodePage::FromUtf8(why);
    AddLogMsg(line);
    Application::ShowError(line);
    failed = true;
    return nullptr;
  }
  TStatusServer* const raw = page.get();
  // The tap is set only after Listen succeeded, so a page that failed leaves no pointer behind.
  // raw stays valid when the unique_ptr moves to the caller, who must keep the page alive for as
  // long as the pump may call the tap.
  pump.SetTap([raw](const std::vector<std::string>& lines) { raw->AddLogLines(lines); });
  AddLogMsg(Gbk("状态页: http://127.0.0.1:") + std::to_string(raw->Port()) + "/");
  return page;
}
