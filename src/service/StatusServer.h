// The read-only status endpoint: /metrics (Prometheus text), /status (JSON) and / (a page for
// a browser that refreshes itself), on 127.0.0.1 only. Its HTTP side runs on threads of its
// own (TStatusHttp); the loop's part is what is here: it keeps the page's last log lines, and
// when a client wants a page and the last snapshot has grown old, copies its figures into a
// new one. Nothing it serves changes the relay, and a relay nobody looks at is never woken.
//
// Not thread safe, but in loop, except for what TStatusHttp does on its own threads.
#pragma once

#include <QObject>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TLoopMonitor;
class TLogPump;
class TRelayService;
class TStatusHttp;

class TStatusServer : public QObject {
  Q_OBJECT

 public:
  // The log lines the page shows, the newest last.
  static constexpr size_t kRecentLines = 200;

  // monitor may be null: no figures of the loop's turns.
  TStatusServer(const TRelayService& service, const TLoopMonitor* monitor,
                QObject* parent = nullptr);
  // Stops the HTTP side's threads first.
  ~TStatusServer() override;

  // Listens on 127.0.0.1 at port (0: any free one); false with the reason (UTF-8) in why.
  bool Listen(uint16_t port, std::string& why);
  uint16_t Port() const;

  // Stamped log lines as displayed (UTF-8), for the page: kept cut to the page's bound.
  void AddLogLines(const std::vector<std::string>& lines);

 private:
  // Hands the HTTP side a snapshot of the relay as it is now.
  void Publish();

  const TRelayService& service_;
  const TLoopMonitor* const monitor_;
  std::deque<std::shared_ptr<const std::string>> recent_;
  const int64_t startedMs_;
  std::unique_ptr<TStatusHttp> http_;
};

// The status page as the command line (flagPort) or else the INI asks; none when the port
// chosen is 0. Logs its address, or why it cannot listen (also to the error report): nullptr
// and failed set then.
std::unique_ptr<TStatusServer> OpenStatusPage(const TRelayService& service, TLogPump& pump,
                                              const TLoopMonitor* monitor,
                                              std::optional<uint16_t> flagPort, bool& failed);
