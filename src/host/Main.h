// The main window: log view, status bar, menu, tray icon, the listening socket, four timers,
// the service lifecycle and the connection handlers. Everything runs on the window's thread.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <string>

#include "ServerSocket.h"
#include "Share.h"

class QAction;
class QPlainTextEdit;
class TLogView;
class TStatusPane;
class TStatusBar;
class TTrayIcon;

// The listener is open and UserEngine exists.
extern bool ServiceStarted;
// The operator confirmed the exit and the service has been stopped for it.
extern bool CloseConfirmed;
// The window caption, GBK.
extern const std::string& ServerTitle();

class TFrmMain : public QMainWindow {
  Q_OBJECT

  // The dispatch tick while work is queued.
  static constexpr int kDecodeInterval = 1;

 public:
  // FormCreate.
  explicit TFrmMain(QWidget* parent = nullptr);
  // FormDestroy.
  ~TFrmMain() override;

  void StartService();
  void StopService();
  bool IsWhiteIP(const std::string& address) const;

  // Menu commands and timer handlers.
  void MENU_CONTROL_STARTClick();
  void MENU_CONTROL_STOPClick();
  void MENU_CONTROL_EXITClick();
  void MENU_HELP_ABOUTClick();
  void N8Click();
  void CloseTimerTimer();
  void RunTimerTimer();
  void Timer1Timer();
  void MemoLogDblClick();
  void DecodeTimerTimer();
  // Makes sure a dispatch tick comes: called whenever work is queued.
  void ArmDispatch();

  // Socket events.
  void ServerSocketClientConnect(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientDisconnect(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientError(TServerSocket* Sender, TCustomWinSocket* Socket,
                               TErrorEvent ErrorEvent, int& ErrorCode);
  void ServerSocketClientRead(TServerSocket* Sender, TCustomWinSocket* Socket);
  void ServerSocketClientWrite(TServerSocket* Sender, TCustomWinSocket* Socket);

  // SIGINT or SIGTERM: stop the service the normal way and close, without a question.
  void TerminateBySignal();

  // Parts for tests and the screenshot.
  TServerSocket& ServerSocket() { return *serverSocket_; }
  QPlainTextEdit* MemoLog() const;
  TStatusPane* ServerStatus() const { return serverStatus_; }
  TStatusPane* ConnectCount() const { return stsConnectCount_; }
  QAction* StartCommand() const { return menuStart_; }
  QAction* StopCommand() const { return menuStop_; }
  QTimer& CloseTimer() { return closeTimer_; }
  QTimer& DecodeTimer() { return decodeTimer_; }
  QTimer& RunTimer() { return runTimer_; }
  QTimer& LogTimer() { return timer1_; }

 signals:
  // The window has closed for good: the program's message loop ends.
  void Closed();

 protected:
  // FormCloseQuery.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWindow();
  void BuildMenu();

  std::unique_ptr<TServerSocket> serverSocket_;
  TLogView* logView_ = nullptr;
  TStatusBar* statusBar_ = nullptr;
  TStatusPane* statusLabel_ = nullptr;
  TStatusPane* serverStatus_ = nullptr;
  TStatusPane* stsConnectCount_ = nullptr;
  TTrayIcon* tray_ = nullptr;
  QAction* menuStart_ = nullptr;
  QAction* menuStop_ = nullptr;
  QAction* menuExit_ = nullptr;
  QAction* menuBasicSet_ = nullptr;
  QAction* menuAbout_ = nullptr;
  QTimer decodeTimer_;
  QTimer runTimer_;
  QTimer closeTimer_;
  QTimer timer1_;
  bool configLoaded_ = false;
};

// The one main window while it exists.
extern TFrmMain* FrmMain;
