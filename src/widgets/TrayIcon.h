// A notification-area icon with a hint. Minimising the window hides its taskbar button so
// that only the icon remains; a left double-click on the icon restores the window and brings
// it to the front. Where the desktop has no notification area, the window minimises as usual.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <string>

class QWidget;

class TTrayIcon : public QObject {
 public:
  TTrayIcon(QWidget* window, const QIcon& icon, const std::string& hint);
  bool Available() const;
  QString Hint() const { return tray_.toolTip(); }
  void Restore();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  QSystemTrayIcon tray_;
};
