// The main window: log view, status bar, menu and tray icon over the relay service it owns, and
// the exit protocol. Not thread safe, but in loop.
#pragma once

#include <QMainWindow>
#include <memory>
#include <string>

#include "service/RelayService.h"

class QAction;
class QTimer;
class TLogPump;
class TLogView;
class TStatusPane;
class TStatusBar;
class TStdoutWriter;
class TTrayIcon;

// The window caption, GBK.
extern const std::string& ServerTitle();

class TFrmMain : public QMainWindow {
  Q_OBJECT

 public:
  // The window and the service over log and the settings files named; the settings are read
  // at once. The log goes to the view and, when out is given, to standard output.
  TFrmMain(TLogQueue& log, TSettingsFiles files, TStdoutWriter* out = nullptr,
           QWidget* parent = nullptr);
  // Whatever the log still holds goes to standard output.
  ~TFrmMain() override;

  void StartService();
  void StopService();

  // Menu commands and timer handlers.
  void MENU_CONTROL_STARTClick();
  void MENU_CONTROL_STOPClick();
  void MENU_CONTROL_EXITClick();
  void MENU_HELP_ABOUTClick();
  void OpenSettings();
  // The confirmed exit of a running service: stop it, then close for good.
  void StopAndLeave();
  void MemoLogDblClick();

  // SIGINT or SIGTERM: stop the service the normal way and close, without a question.
  void TerminateBySignal();

  TRelayService& Service() { return service_; }
  // The operator confirmed the exit, and the service has been stopped for it.
  bool CloseConfirmed() const { return closeConfirmed_; }
  // Lines still pending when the program ends go to standard output.
  TLogPump& LogPump() { return *pump_; }

 signals:
  // The window has closed for good: the program's message loop ends.
  void Closed();

 protected:
  // Leaving asks first; with the service running, the close waits for the stop.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWindow();
  void BuildMenu();
  // The menu and the status bar follow the service.
  void ShowServiceState();
  void ShowConnectionCount(int count);

  TRelayService service_;
  // The operator confirmed the exit and the service has been stopped for it.
  bool closeConfirmed_ = false;
  std::unique_ptr<TLogPump> pump_;
  TLogView* logView_ = nullptr;
  TStatusBar* statusBar_ = nullptr;
  TStatusPane* serverStatus_ = nullptr;
  TStatusPane* stsConnectCount_ = nullptr;
  TTrayIcon* tray_ = nullptr;
  QAction* menuStart_ = nullptr;
  QAction* menuStop_ = nullptr;
  QTimer* startTimer_ = nullptr;
  QTimer* leaveTimer_ = nullptr;
};
