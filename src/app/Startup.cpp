#include "app/Startup.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>

#include "platform/CodePage.h"
#include "service/LogPump.h"
#include "service/RelayService.h"
#include "status/StatusServer.h"

namespace {

// From the moment the settings are in force to the service's start, as the window does it.
constexpr int kStartDelayMs = 100;

}  // namespace

TStartup::TStartup(TRelayService& service, TLogPump& pump, const TRunOptions& options,
                   const TLoopMonitor* loop, TChoices choices)
    : service_(service),
      pump_(pump),
      options_(options),
      loop_(loop),
      choices_(std::move(choices)),
      watcher_({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
  service_.SetPortOverride(options_.port);
  service_.SetStatusPortOverride(options_.statusPort);
  service_.SetStatusAddressOverride(options_.statusAddress);
  connect(&watcher_, &TSignalWatcher::Raised, this, [this](int signal) {
    if (signal == SIGHUP) {
      service_.ReloadSettings();
      return;
    }
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      // Sent by mistake more often than not (log rotation scripts written for other
      // servers): said, and nothing else.
      service_.Log().AddLogMsg(std::string(signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2") +
                                   Gbk(": 忽略 (SIGHUP 重新加载配置，SIGTERM 停止)"),
                               TLogLevel::kWarning);
      return;
    }
    if (choices_.stopBySignal) choices_.stopBySignal();
  });
  // The settings come while the loop runs, read off it.
  connect(&service_, &TRelayService::SettingsLoaded, this, &TStartup::SettingsLoaded);
  // Who may read the page follows the settings; where it listens needs a new start.
  connect(&service_, &TRelayService::Reloaded, this, [this](bool ok) {
    if (ok && page_) page_->SetAccess(StatusAccessFor(service_, options_.statusAddress));
  });
  if (choices_.exitOnFailure) {
    connect(&service_, &TRelayService::StartFailed, this,
            [] { QCoreApplication::exit(kExitFailed); });
  }
}

TStartup::~TStartup() {
  page_.reset();
  pump_.FlushToStdout();
}

void TStartup::SettingsLoaded(bool ok) {
  bool pageFailed = false;
  if (ok) {
    page_ = OpenStatusPage(service_, pump_, loop_, options_.statusPort, options_.statusAddress,
                           pageFailed);
  }
  if (!ok || pageFailed) {
    if (choices_.exitOnFailure) QCoreApplication::exit(kExitFailed);
    return;
  }
  if (choices_.startWhenLoaded) {
    QTimer::singleShot(kStartDelayMs, &service_, &TRelayService::StartService);
  }
}
