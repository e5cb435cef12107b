// The basic settings dialog: edits every field of the service's settings and saves them
// through it.
#pragma once

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class TRelayService;
class TSpinEdit;

class TFrmBasicSet : public QDialog {
  Q_OBJECT

 public:
  TFrmBasicSet(TRelayService& service, QWidget* parent = nullptr);

  // Fills the controls from the settings in force and runs the dialog modally; returns when
  // it closes.
  void ShowSettings();
  // Takes the controls into the settings, puts them in force and saves them; a failed save
  // leaves the dialog open.
  void btnSaveClick();

 private:
  void CreateControls();
  void SetTabOrder();
  void LoadControls();

  TRelayService& service_;
  TSpinEdit* sePort_ = nullptr;
  QCheckBox* chkLogShowMsg_ = nullptr;
  QButtonGroup* showPos_ = nullptr;
  TSpinEdit* seFontSize_ = nullptr;
  TSpinEdit* seLineSpace_ = nullptr;
  TSpinEdit* seX_ = nullptr;
  TSpinEdit* seY_ = nullptr;
  QPlainTextEdit* mmoWhiteIP_ = nullptr;
  QPlainTextEdit* mmoChatFilter_ = nullptr;
  QPushButton* btnSave_ = nullptr;
};

// The main window's "基本设置" command: a dialog made for this opening only, so it always
// shows the values in memory now, and gone again when it closes.
void OpenSettingsDialog(QWidget* owner, TRelayService& service);
