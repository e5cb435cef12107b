// The read-only status endpoint: /metrics (Prometheus text), /status (JSON) and / (a page for
// a browser that refreshes itself), on 127.0.0.1 only. It reads the service's figures on the
// loop's thread; nothing it serves changes the relay.
#pragma once

#include <QHttpServer>
#include <QObject>
#include <QTcpServer>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHttpServerRequest;
class QHttpServerResponse;
class TRelayService;

class TStatusServer : public QObject {
  Q_OBJECT

 public:
  // The log lines the page shows, the newest last.
  static constexpr size_t kRecentLines = 200;

  explicit TStatusServer(const TRelayService& service, QObject* parent = nullptr);
  ~TStatusServer() override;

  // Listens on 127.0.0.1 at port (0: any free one); false with the reason (UTF-8) in why.
  bool Listen(uint16_t port, std::string& why);
  uint16_t Port() const;

  // Stamped log lines as displayed (UTF-8), for the page.
  void AddLogLines(const std::vector<std::string>& lines);

  QByteArray Metrics() const;
  QByteArray StatusJson() const;
  QByteArray Page() const;

 private:
  // A request whose Host is not this listener's loopback name is refused: a page elsewhere
  // must not read the status through a name that resolves to 127.0.0.1.
  bool FromLoopbackName(const QHttpServerRequest& request) const;
  QHttpServerResponse Serve(const QHttpServerRequest& request, const QByteArray& type,
                            const QByteArray& body) const;

  const TRelayService& service_;
  QHttpServer http_;
  QTcpServer* tcp_ = nullptr;  // owned by http_ once bound
  std::deque<std::string> recent_;
  const int64_t startedMs_;
};

class TLogPump;

// The status page as the command line (flagPort) or else the INI asks; none when the port
// chosen is 0. Logs its address, or why it cannot listen (also to the error report): nullptr
// and failed set then.
std::unique_ptr<TStatusServer> OpenStatusPage(const TRelayService& service, TLogPump& pump,
                                              std::optional<uint16_t> flagPort, bool& failed);
