// Tells the service manager how the relay stands, through the datagram systemd documents for
// units of Type=notify (sd_notify(3)): READY=1 once the listener holds its port, RELOADING=1
// and READY=1 around a reload of the settings (READY once the new ones are in force),
// STOPPING=1 when the program is asked to end, WATCHDOG=1 from the event loop itself while
// the manager asks for it, and STATUS= with the port and the number of game servers.
// Without $NOTIFY_SOCKET in the environment it does nothing at all.
//
// Not thread safe, but in loop: the watchdog must come from the loop, so that a stuck loop
// stops it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <QObject>
#include <QTimer>
#include <string>

class TRelayService;

class TSystemdNotify : public QObject {
  Q_OBJECT

 public:
  // Before the service's settings are loaded, so that no state change is missed.
  explicit TSystemdNotify(TRelayService& service);
  ~TSystemdNotify() override;
  TSystemdNotify(const TSystemdNotify&) = delete;
  TSystemdNotify& operator=(const TSystemdNotify&) = delete;

  bool Enabled() const { return fd_ >= 0; }
  // The program is about to stop the service and end: STOPPING=1, once.
  void Stopping();

 private:
  void StateChanged();
  void ReloadStarted();
  void Reloaded(bool ok);
  std::string StatusLine() const;
  // One datagram, never waiting: a manager that does not read loses it.
  void Send(const std::string& message);

  TRelayService& service_;
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  bool ready_ = false;
  bool reloading_ = false;
  bool stopping_ = false;
  QTimer watchdog_;
  // Peers come and go in storms: their count is sent at most once a second.
  QTimer status_;
};
