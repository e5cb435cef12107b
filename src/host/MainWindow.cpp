/*
 * Builds the main window and ties it to the relay service and the log pump it owns. The
 * constructor creates the widgets and timers, then has the settings loaded; success starts a short
 * timer that starts the service. From then on the service reports back through signals, which set
 * the menu commands and the status bar. Leaving always ends in closeEvent: with the service
 * running, a confirmed close is first refused, a timer then stops the service, and a second close
 * goes through on closeConfirmed_. A termination signal takes the same last steps without the
 * question.
 */
#include "host/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "dialogs/BasicSet.h"
#include "host/LogView.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/LogPump.h"
#include "widgets/QtText.h"
#include "widgets/QuestionBox.h"
#include "widgets/StatusBar.h"
#include "widgets/TrayIcon.h"
#include "common/LogDisplay.h"

// Converted once, on the first call; the reference stays valid because the string is static. Qt
// needs it passed through FromGbk first.
const std::string& ServerTitle() {
  static const std::string title = Gbk("Zorvan跨服广播服务器");
  return title;
}

namespace {

// Window geometry and colours.
constexpr int kClientWidth = 510;
// Counts the status bar but not the menu bar, so the log view gets 198 - 19 = 179 pixels.
constexpr int kClientHeight = 198;
constexpr int kStatusBarHeight = 19;
const QColor kStatusBarColor(243, 243, 243);

QString Q(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// The window's font: 宋体 at 12 pixels, falling back to an installed CJK face.
QFont WindowFont() {
  QFont font;
  font.setFamilies({Q("宋体"), Q("SimSun"), Q("NSimSun"), Q("WenQuanYi Zen Hei"),
                    Q("WenQuanYi Micro Hei"), Q("AR PL UMing CN"), Q("Noto Sans CJK SC")});
  // Sized in pixels rather than points, so the text keeps its proportion to a window whose size is
  // also fixed in pixels.
  font.setPixelSize(12);
  return font;
}

// The application's icon, drawn so that the program needs no image files.
QIcon AppIcon() {
  QPixmap pixmap(32, 32);
  // A new pixmap holds undefined pixels; the fill also keeps the corners outside the disc clear.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 128, 0));
  p.setPen(Qt::NoPen);
  p.drawEllipse(1, 1, 30, 30);
  // Text is drawn with the pen, which was switched off to give the disc no outline.
  p.setPen(QColor(0, 255, 0));
  QFont f;
  f.setBold(true);
  f.setPixelSize(20);
  p.setFont(f);
  p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Z"));
  return QIcon(pixmap);
}

}  // namespace

TFrmMain::TFrmMain(TLogQueue& log, TSettingsFiles files, TStdoutWriter* out, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                              Qt::MSWindowsFixedSizeDialogHint),
      service_(log, std::move(files)),
      pump_(std::make_unique<TLogPump>(log, out)) {
  // The pump has both a parent and a unique_ptr, yet is freed once: members are destroyed before
  // the QObject base deletes its children, and a deleted child leaves its parent's list.
  pump_->setParent(this);
  // Must come after pump_ exists, which is given its view here, and before the settings are
  // loaded, whose handler uses startTimer_.
  BuildWindow();

  // The files are read off the loop, while the window opens. When they cannot be read, the
  // window stays without caption, and the service does not start by itself.
  connect(&service_, &TRelayService::SettingsLoaded, this, [this](bool ok) {
    if (!ok) return;
    setWindowTitle(FromGbk(ServerTitle()));
    startTimer_->start();
  });
  // Called after the connection above, so that the result cannot be missed.
  service_.LoadSettings();
}

// The flush belongs in the body, because pump_ is destroyed as soon as the body ends.
TFrmMain::~TFrmMain() {
  // Pending log lines are not lost: the terminal log gets them.
  pump_->FlushToStdout();
}

void TFrmMain::BuildWindow() {
  setObjectName(QStringLiteral("FrmMain"));
  setFont(WindowFont());
  setWindowIcon(AppIcon());

  // The menu is filled first, since the fixed height set below relies on the menu bar's size hint.
  BuildMenu();

  logView_ = new TLogView(this);
  logView_->setFont(WindowFont());
  logView_->setFixedSize(kClientWidth, kClientHeight - kStatusBarHeight);
  // In a scrolling text view the mouse events go to the viewport, so a filter on the view itself
  // would not see the double click.
  logView_->viewport()->installEventFilter(this);
  setCentralWidget(logView_);
  pump_->SetView(logView_);

  statusBar_ = new TStatusBar(kStatusBarHeight, kStatusBarColor, this);
  statusBar_->setObjectName(QStringLiteral("RzStatusBar1"));
  // This pane is a fixed label, so its pointer is not kept; the next two change with the service.
  statusBar_->AddPane(QStringLiteral("RzStatusPane1"), 49, Gbk("状态:"));
  serverStatus_ = statusBar_->AddPane(QStringLiteral("ServerStatus"), 120, Gbk("未监听..."));
  stsConnectCount_ = statusBar_->AddPane(QStringLiteral("stsConnectCount"), 328, "");
  setStatusBar(statusBar_);

  tray_ = new TTrayIcon(this, windowIcon(), Gbk("Pellar登录器配置服务端"));

  // Fixed size: the client area below the menu bar is 510 x 198.
  setFixedSize(kClientWidth, menuBar()->sizeHint().height() + kClientHeight);
  // Comes after the size is set, because rect() enters the sum. On an available area 1920 wide
  // starting at 0, x is 959 - 254 = 705, which leaves 705 pixels on either side.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  // Connected only now, when the menu commands and panes that the two handlers use exist.
  connect(&service_, &TRelayService::StateChanged, this, &TFrmMain::ShowServiceState);
  connect(&service_, &TRelayService::ConnectionCountChanged, this, &TFrmMain::ShowConnectionCount);
  // The service starts by itself a moment after the window shows; a confirmed exit stops it
  // on the next turn of the loop, and the window closes then.
  startTimer_ = new QTimer(this);
  startTimer_->setObjectName(QStringLiteral("StartTimer"));
  startTimer_->setInterval(100);
  startTimer_->setSingleShot(true);
  connect(startTimer_, &QTimer::timeout, this, &TFrmMain::StartService);
  leaveTimer_ = new QTimer(this);
  leaveTimer_->setObjectName(QStringLiteral("LeaveTimer"));
  leaveTimer_->setInterval(100);
  leaveTimer_->setSingleShot(true);
  connect(leaveTimer_, &QTimer::timeout, this, &TFrmMain::StopAndLeave);
}

void TFrmMain::BuildMenu() {
  QMenu* control = menuBar()->addMenu(Q("控制(&C)"));
  menuStart_ = control->addAction(Q("启动服务(&S)"), this, &TFrmMain::MENU_CONTROL_STARTClick);
  menuStart_->setObjectName(QStringLiteral("MENU_CONTROL_START"));
  // Start and Stop both begin disabled, and ShowServiceState enables one of them at the first
  // StateChanged.
  menuStart_->setEnabled(false);
  menuStop_ = control->addAction(Q("停止服务(&T)"), this, &TFrmMain::MENU_CONTROL_STOPClick);
  menuStop_->setObjectName(QStringLiteral("MENU_CONTROL_STOP"));
  menuStop_->setEnabled(false);
  control->addSeparator();
  QAction* exit = control->addAction(Q("退出(&X)"), this, &TFrmMain::MENU_CONTROL_EXITClick);
  exit->setObjectName(QStringLiteral("MENU_CONTROL_EXIT"));

  QMenu* options = menuBar()->addMenu(Q("选项(&O)"));
  QAction* basicSet = options->addAction(Q("基本设置(&G)"), this, &TFrmMain::OpenSettings);
  basicSet->setObjectName(QStringLiteral("N8"));

  QMenu* help = menuBar()->addMenu(Q("帮助(&H)"));
  QAction* about = help->addAction(Q("关于(&A)"), this, &TFrmMain::MENU_HELP_ABOUTClick);
  about->setObjectName(QStringLiteral("MENU_HELP_ABOUT"));
}

void TFrmMain::StartService() {
  service_.StartService();
}

// Asks nothing, so the exit paths can use it as well; the question belongs to the menu command.
void TFrmMain::StopService() {
  service_.StopService();
}

void TFrmMain::ShowServiceState() {
  // After a failed start, Start stays enabled so that the operator can try again.
  menuStart_->setEnabled(!service_.Running());
  menuStop_->setEnabled(service_.Running());
  serverStatus_->SetCaption(service_.Running()
                                ? Gbk("监听成功") + ": " + std::to_string(service_.ListeningPort())
                                : Gbk("未监听..."));
}

void TFrmMain::ShowConnectionCount(int count) {
  stsConnectCount_->SetCaption(ConnectCountCaption(count));
}

// The flag must be set before close(), which calls closeEvent at once and would otherwise ask
// again.
void TFrmMain::StopAndLeave() {
  StopService();
  closeConfirmed_ = true;
  close();
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  if (closeConfirmed_) {
    event->accept();
    emit Closed();
    return;
  }
  if (!QuestionBox::Ask(this, Gbk("是否确认退出服务器？"), Gbk("提示信息"))) {
    event->ignore();
    return;
  }
  // closeConfirmed_ stays false here; StopAndLeave sets it once the service has been told to stop.
  if (service_.Running()) {
    // The service is stopped on the timer's tick, which closes the window again.
    leaveTimer_->start();
    event->ignore();
    return;
  }
  event->accept();
  emit Closed();
}

// Both timers are stopped first: a pending start could bring the service up again after the stop,
// and a pending leave would close the window a second time.
void TFrmMain::TerminateBySignal() {
  startTimer_->stop();
  leaveTimer_->stop();
  StopService();
  closeConfirmed_ = true;
  close();
}

void TFrmMain::MemoLogDblClick() {
  // Clear, unlike the inherited clear, also sets the count of displayed lines back to 0.
  if (QuestionBox::Ask(this, Gbk("是否确认清除日志？"), Gbk("确认信息"))) logView_->Clear();
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == logView_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    MemoLogDblClick();
    // Returning true keeps the double click from the text view, which would select a word.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TFrmMain::MENU_CONTROL_STARTClick() {
  StartService();
}

void TFrmMain::MENU_CONTROL_STOPClick() {
  if (QuestionBox::Ask(this, Gbk("是否确认停止服务？"), Gbk("确认信息"))) StopService();
}

// Goes through closeEvent, so the menu command and the window's close button ask the same
// question.
void TFrmMain::MENU_CONTROL_EXITClick() {
  close();
}

// Opens no dialog: the lines go into the log queue like other messages, in GBK.
void TFrmMain::MENU_HELP_ABOUTClick() {
  TLogQueue& log = service_.Log();
  log.AddLogMsg(ServerTitle());
  log.AddLogMsg(Gbk("版本号：Ver ") + ZV_VERSION);
  log.AddLogMsg(Gbk("更新日期：2023/04/16"));
  log.AddLogMsg(Gbk("官方网站：https://zorvan.example.com"));
}

void TFrmMain::OpenSettings() {
  OpenSettingsDialog(this, service_);
}
