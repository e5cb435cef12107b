// The relay service: the one owner of the relay's state, and the listener, the connection
// handlers, the dispatch and the start and stop around it. It links no widgets: the window build
// and the server build without a window run the same service.
//
// Who owns what:
//   - this service: the table of peers (UserSessions: one record per peer, everything about it),
//     the send queue (SendQueue), the settings in force (ServerConfig, and the lists prepared
//     from them), the counters (Stats) and the last ten minutes of them (Traffic), the engine
//     while the service runs (UserEngine; running means it exists), the listener and the
//     cluster link;
//   - the program: the log queue, handed to the service and to the pump that moves its lines
//     out; the settings folder (TSettingsFiles), handed over at construction.
// The engine, the window, the settings dialog and the status page work on what the service
// hands them or ask it; nothing of this is reached by a global name.
//
// Threads: everything here runs on the event loop's thread, one event after another (not
// thread safe, but in loop). The settings files are read and prepared on a thread of the
// loader's own and handed back finished (SettingsLoader.h); the log queue is the one object
// other threads write to (LogQueue.h).
//
// The path of one broadcast: a read event puts the bytes into the peer's record, where they
// are cut into packets and each broadcast is logged, filtered, re-framed and queued once per
// peer on SendQueue (TRelayEngine); the dispatch at the end of the batch of events gives each
// peer what it is owed in one gathered send.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/LogQueue.h"
#include "common/RelayStats.h"
#include "common/ServerConfig.h"
#include "common/Sessions.h"
#include "common/TrafficRing.h"
#include "platform/ServerSocket.h"
#include "service/ClusterLink.h"
#include "service/SettingsLoader.h"
#include "service/TimedLogSummary.h"

class TRelayEngine;

class TRelayService : public QObject {
  Q_OBJECT

 public:
  // The dispatch's next try after it failed.
  static constexpr int kRetryInterval = 1;

  // Logs to log; reads and writes the settings files named by files.
  TRelayService(TLogQueue& log, TSettingsFiles files);
  // Closes the listener and every connection without log lines, if still open.
  ~TRelayService() override;

  // --- Settings. Every change goes one way: read (or taken from the dialog) and prepared off
  // the loop, put in force whole at once, and said in the log.

  // At the start: logs the version and the settings folder and has the three files read. Once
  // they are, one line per file says what it gave, and SettingsLoaded tells whether the
  // settings are in force. A file that cannot be read goes to the log and the application's
  // error report, and the service should not start by itself.
  void LoadSettings();
  // SIGHUP: the three files read again; once read they take effect (lists and display at once,
  // the port at the next start), and one line says what changed. When a file cannot be read,
  // everything in force stays. Reloads take effect in the order asked for; one asked for while
  // another waits to begin is that one.
  void ReloadSettings();
  // The settings dialog's Save: the values take effect at once and the lists once prepared
  // (until then the ones before stay in force); then the files are written. A file that
  // cannot be written is said in the log and the error report (保存配置失败: FILE: 无法写入
  // (REASON)), with the values already in force, and gives false.
  bool SaveSettings(TServerConfig config);

  // A port for this run instead of the INI's (the command line); nothing is written back.
  void SetPortOverride(std::optional<uint16_t> port) { portOverride_ = port; }
  // The status page's port and address given on the command line, for what a reload says of
  // the INI's.
  void SetStatusPortOverride(std::optional<uint16_t> port) { statusPortOverride_ = port; }
  void SetStatusAddressOverride(std::optional<std::string> address) {
    statusAddressOverride_ = std::move(address);
  }

  // --- Lifecycle. Both do nothing when the service is already in the state asked for. A start
  // that fails logs why after its fixed line and emits StartFailed; false then.
  bool StartService();
  void StopService();

  // --- What the service holds, for those who show it or test it.
  bool Running() const { return engine_ != nullptr; }
  // The port the listener holds; 0 while not listening.
  uint16_t ListeningPort() const;
  // Connected peers; 0 while the service is stopped.
  int ConnectionCount() const;
  bool IsWhiteIP(const std::string& address) const;
  const TServerConfig& ServerConfig() const { return config_; }
  const TSettingsFiles& Files() const { return files_; }
  const TRelayStats& Stats() const { return stats_; }
  // Broadcasts relayed and deliveries, second by second, the last ten minutes up to the last
  // second looked at; its End is in seconds of the steady clock (TrafficSecond).
  TTrafficRing::TSeries Traffic() const;
  static int64_t TrafficSecond(std::chrono::steady_clock::time_point t);
  TLogQueue& Log() const { return log_; }
  // The cluster link's figures since the program started, and its state with the relays heard
  // on the channel, this one first (alone when there is no link).
  const TClusterStats& ClusterStats() const { return clusterStats_; }
  TClusterView ClusterView() const;
  const TUserSessions& UserSessions() const { return sessions_; }
  TWorkQueue& SendQueue() { return sendQueue_; }
  // Null while the service is stopped.
  TRelayEngine* UserEngine() { return engine_.get(); }

  // --- Connection events (RelayConnections.cpp).
  void ServerSocketClientConnect(TServerSocket* Sender, TPeerConnection* Socket);
  void ServerSocketClientDisconnect(TServerSocket* Sender, TPeerConnection* Socket);
  void ServerSocketClientError(TServerSocket* Sender, TPeerConnection* Socket,
                               TErrorEvent ErrorEvent, int& ErrorCode);
  void ServerSocketClientRead(TServerSocket* Sender, TPeerConnection* Socket);
  void ServerSocketClientWrite(TServerSocket* Sender, TPeerConnection* Socket);

  // The dispatch: what peers that left said last, then SendQueue to the peers.
  void Dispatch();
  QTimer& DecodeTimer() { return decodeTimer_; }

 signals:
  // The service started, failed to start, or stopped.
  void StateChanged();
  void ConnectionCountChanged(int count);
  void StartFailed();
  // The settings asked for by LoadSettings are in force (true), or a file could not be read.
  void SettingsLoaded(bool ok);
  // A reload (SIGHUP) was asked for; then it ended: in force (true), or everything stayed.
  void ReloadStarted();
  void Reloaded(bool ok);

 private:
  // Makes sure a dispatch comes: called whenever work is queued outside a batch of events.
  void ArmDispatch();
  // The send phase; false when it failed.
  bool ProcessQueuedSends();
  // Something was counted: the traffic's counters are looked at once a second while they move.
  void WatchTraffic();
  void ArmTrafficTick();
  void TrafficTick();
  // A peer whose connection has closed: its last bytes still in the kernel are read into its
  // record, and when there are any the slot is marked gone and left to the next dispatch;
  // otherwise it is emptied now. True when it was kept.
  bool HandOnLastWords(TUserSession& session, TPeerConnection* socket);
  // What the peers marked gone said last, handled like any read; then their slots are emptied.
  // False when handling failed (the rest waits for the next dispatch).
  bool ProcessGone();
  // Empties the slot and logs the disconnect line.
  void ReleaseSlot(int index);
  // A step of a handler; a failure is logged as the fixed line that names the place, followed
  // by its reason when it has one. False when the step failed.
  template <typename Step>
  bool Guarded(const char* where, Step&& step);

  // The join to the other relays of the channel, when the settings ask for one.
  void StartCluster();
  void StopCluster();
  // A reload changed the section: the link closed off the loop, and opened with what is in
  // force now; the relay serves its own peers throughout.
  void RestartCluster();
  // The section in force with its name filled in.
  TClusterSettings ClusterSettingsInForce() const;

  // The settings files, read and prepared off the loop.
  TSettingsLoader& Loader();
  void SettingsDone(TSettingsWork work);
  void LoadDone(TSettingsWork& work);
  void ReloadDone(TSettingsWork& work);
  // One line per value of the INI that did not parse, with the default taken.
  void LogNotes(const std::string& path, const TFileLoad& file);
  void LogBadValues(const TConfigLoad& load);
  // What is built from the lists in force: swapped with lists, which then holds the old.
  void PutInForce(TPreparedLists& lists);

  TLogQueue& log_;
  const TSettingsFiles files_;
  TServerConfig config_;
  TPreparedLists lists_;
  std::optional<uint16_t> portOverride_;
  std::optional<uint16_t> statusPortOverride_;
  std::optional<std::string> statusAddressOverride_;
  // The cluster section in force (as written: its name empty when not set), or why the
  // settings file could not be read for it.
  TClusterSettings clusterSection_;
  std::string clusterError_;
  TUserSessions sessions_;
  TWorkQueue sendQueue_;
  TRelayStats stats_;
  TTrafficRing traffic_{TrafficSecond(std::chrono::steady_clock::now())};
  // Runs only while the counters move: an idle relay is never woken for the chart.
  QTimer trafficTimer_;
  TClusterStats clusterStats_;
  TClusterIdentity clusterIdentity_ = TClusterIdentity::Random();
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  // Refusals and muted peers come in storms: a few lines of each kind, then a summary a
  // second.
  TTimedLogSummary repeated_;
  std::unique_ptr<TServerSocket> serverSocket_;
  std::unique_ptr<TRelayEngine> engine_;
  // Before the link: it may still be closing a link of before a reload when the service goes.
  TClusterCloser clusterCloser_;
  std::unique_ptr<TClusterLink> cluster_;
  QTimer decodeTimer_;
  // StopService is closing every connection: what they sent is no longer handled.
  bool stopping_ = false;
  // Slots marked gone, in the order their connections closed.
  std::vector<int> gone_;
  // Last, so that it goes first: its thread hands work to this service.
  std::unique_ptr<TSettingsLoader> loader_;
};
