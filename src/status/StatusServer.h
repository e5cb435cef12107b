// The read-only status endpoint: /metrics (Prometheus text), /status (JSON), /log (the page's
// newest log lines, JSON) and / (a page for a browser that keeps itself up to date), on
// 127.0.0.1 unless the settings name another address (StatusAccess.h says who is served). Its HTTP
// side runs on threads of its own (TStatusHttp); the loop's part is what is here: it keeps the
// page's last log lines, and when a client wants a page and the last snapshot has grown old, copies
// its figures into a new one. Nothing it serves changes the relay, and a relay nobody looks at is
// never woken.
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

#include "common/StatusAccess.h"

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

  // Listens on access.Address at port (0: any free one); false with the reason (UTF-8) in why.
  bool Listen(const TStatusAccess& access, uint16_t port, std::string& why);
  uint16_t Port() const;
  // Who is served from now on, and under which names (the address stays where it listens).
  void SetAccess(const TStatusAccess& access);

  // Stamped log lines as displayed (UTF-8), for the page: kept cut to the page's bound.
  void AddLogLines(const std::vector<std::string>& lines);

 private:
  // Hands the HTTP side a snapshot of the relay as it is now.
  void Publish();

  const TRelayService& service_;
  const TLoopMonitor* const monitor_;
  std::deque<std::shared_ptr<const std::string>> recent_;
  uint64_t logCount_ = 0;  // lines ever added: the number of the newest
  const int64_t startedMs_;
  std::unique_ptr<TStatusHttp> http_;
};

// Who may read the page as the settings in force say, the command line's address (flagAddress)
// winning over the INI's.
TStatusAccess StatusAccessFor(const TRelayService& service,
                              const std::optional<std::string>& flagAddress);

// The status page as the command line (flagPort, flagAddress) or else the INI asks; none when
// the port chosen is 0. Logs its address (and, off loopback, who may read it), or why it cannot
// listen (also to the error report): nullptr and failed set then.
std::unique_ptr<TStatusServer> OpenStatusPage(const TRelayService& service, TLogPump& pump,
                                              const TLoopMonitor* monitor,
                                              std::optional<uint16_t> flagPort,
                                              const std::optional<std::string>& flagAddress,
                                              bool& failed);
