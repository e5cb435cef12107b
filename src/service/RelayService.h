// The relay service: the listener, the connection handlers, the dispatch of queued work and
// the start and stop of the service. It links no widgets: the window build and the server
// build without a window run the same service.
//
// Not thread safe, but in loop: everything runs on the event loop's thread, one event after
// another. It works on the process-wide state (UserSessions, the work queues, ServerConfig,
// UserEngine), so one service exists at a time.
#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClusterLink.h"
#include "ServerSocket.h"
#include "Share.h"
#include "TimedLogSummary.h"

// The listener is open and UserEngine exists.
extern bool ServiceStarted;

class TRelayService : public QObject {
  Q_OBJECT

 public:
  // The dispatch's next try after an item failed.
  static constexpr int kRetryInterval = 1;

  TRelayService();
  // Closes the listener and every connection without log lines, if still open.
  ~TRelayService() override;

  // Resets the session table and the queues and loads the settings files, logging the
  // version, the settings folder and what each file gave. A file that cannot be read goes to
  // the log and the application's error report; false then, and the service should not start
  // by itself.
  bool LoadSettings();

  // SIGHUP: reads the three files again; they take effect as the settings dialog's Save does
  // (lists and display at once, the port at the next start). One log line says what changed.
  // When a file cannot be read, memory keeps every setting it had; false then.
  bool ReloadSettings();

  // A port for this run instead of the INI's (the command line); nothing is written back.
  void SetPortOverride(std::optional<uint16_t> port) { portOverride_ = port; }

  // Builds the whitelist's index and prepares the filter words now, when the lists are loaded
  // or saved, rather than on the next connection or broadcast.
  void PrepareLists();

  // Both do nothing when the service is already in the state asked for. A start that fails
  // logs why after its fixed line and emits StartFailed; false then.
  bool StartService();
  void StopService();

  bool IsWhiteIP(const std::string& address) const;

  // The port the listener holds; 0 while not listening.
  uint16_t ListeningPort() const;
  // Connected peers; 0 while the service is stopped.
  int ConnectionCount() const;
  // When the peer in this slot connected, in milliseconds since the epoch.
  int64_t ConnectedSince(int slot) const { return connectedAt_[static_cast<size_t>(slot)]; }

  // Connection events.
  void ServerSocketClientConnect(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientDisconnect(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientError(TServerSocket* Sender, TCustomWinSocket* Socket,
                               TErrorEvent ErrorEvent, int& ErrorCode);
  void ServerSocketClientRead(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientWrite(TServerSocket* Sender, TCustomWinSocket* Socket);

  // Drains RecvQueue into the engine, then SendQueue to the peers.
  void DecodeTimerTimer();
  QTimer& DecodeTimer() { return decodeTimer_; }

 signals:
  // The service started, failed to start, or stopped.
  void StateChanged();
  void ConnectionCountChanged(int count);
  void StartFailed();

 private:
  // Makes sure a dispatch comes: called whenever work is queued.
  void ArmDispatch();
  // The receive phase; false when an item failed and the items behind it wait.
  bool ProcessReceived();
  // The send phase; false when it failed.
  bool ProcessQueuedSends();
  // A peer whose connection has closed: its last bytes still in the kernel are queued, and when
  // anything of it waits to be handled the slot is marked gone and released by the next
  // dispatch, after its packets; otherwise it is released now. True when it was kept.
  bool HandOnLastWords(TUserSession& session, TCustomWinSocket* socket);
  // Empties the slot and logs the disconnect line.
  void ReleaseSlot(int index);
  // The slots marked gone, once nothing of theirs waits in RecvQueue.
  void ReleaseGone();
  // The join to the other relays of the channel, when the settings ask for one.
  void StartCluster();
  void StopCluster();

  std::unique_ptr<TServerSocket> serverSocket_;
  QTimer decodeTimer_;
  // StopService is closing every connection: what they sent is no longer handled.
  bool stopping_ = false;
  std::optional<uint16_t> portOverride_;
  std::array<int64_t, MAX_SESSIONS> connectedAt_{};
  // Slots marked gone, in the order their connections closed.
  std::vector<int> gone_;
  std::unique_ptr<TClusterLink> cluster_;
  // Refusals and muted peers come in storms: a few lines of each kind, then a summary a
  // second.
  TTimedLogSummary repeated_;
};
