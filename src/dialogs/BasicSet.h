// The basic settings dialog: edits every field of ServerConfig and saves it.
#pragma once

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class TSpinEdit;

class TFrmBasicSet : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmBasicSet(QWidget* parent = nullptr);

  // Fills the controls from ServerConfig and runs the dialog modally; returns when it closes.
  void ShowSettings();
  // Takes the controls into ServerConfig and saves it; a failed save leaves the dialog open.
  void btnSaveClick();

 private:
  void CreateControls();
  void SetTabOrder();
  void LoadControls();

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
void N8Click(QWidget* owner);
