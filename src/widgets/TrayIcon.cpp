/*
 * Ties a window to a tray icon by filtering the window's events: minimising hides it, and a
 * double-click on the icon shows it again. Hiding depends on a tray being present, since a hidden
 * window without an icon would leave the user no way back.
 */
#include "widgets/TrayIcon.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "widgets/QtText.h"

TTrayIcon::TTrayIcon(QWidget* window, const QIcon& icon, const std::string& hint)
    : QObject(window), window_(window), tray_(icon, this) {
  tray_.setToolTip(FromGbk(hint));
  QObject::connect(&tray_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick) Restore();
                   });
  if (Available()) tray_.show();
  window_->installEventFilter(this);
}

bool TTrayIcon::Available() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TTrayIcon::Restore() {
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

bool TTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::WindowStateChange && window_->isMinimized() &&
      Available()) {
    // Hiding from inside the state change confuses some window managers; do it right after.
    QTimer::singleShot(0, window_, [w = window_] {
      // The window may have been restored before this queued call runs, so its state is checked
      // again.
      if (w->isMinimized()) w->hide();
    });
  }
  return QObject::eventFilter(watched, event);
}
