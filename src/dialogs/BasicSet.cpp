#include "dialogs/BasicSet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <exception>

#include "common/ServerConfig.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/StringList.h"
#include "service/RelayService.h"
#include "widgets/QtText.h"
#include "widgets/SpinEdit.h"

namespace {

constexpr int ClientWidth = 405;
constexpr int ClientHeight = 524;

QFont DialogFont() {
  QFont font;
  // The face the layout was drawn for first; where it is missing, a CJK face of the same
  // 12-pixel cell, so the fixed bounds still hold the texts.
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                    QStringLiteral("WenQuanYi Zen Hei Sharp"),
                    QStringLiteral("WenQuanYi Zen Hei")});
  font.setPixelSize(12);
  return font;
}

// Indicators the size the layout was drawn with, so each caption fits the width it has.
class TCompactIndicators : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    switch (metric) {
      case PM_ExclusiveIndicatorWidth:
      case PM_ExclusiveIndicatorHeight:
      case PM_IndicatorWidth:
      case PM_IndicatorHeight:
        return 13;
      case PM_RadioButtonLabelSpacing:
      case PM_CheckBoxLabelSpacing:
        return 4;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }
};

template <typename T>
T* Place(T* w, const char* name, int left, int top, int width, int height) {
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(left, top, width, height);
  return w;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* utf8, int left, int top, int width,
                  int height) {
  auto* label = Place(new QLabel(QString::fromUtf8(utf8), parent), name, left, top, width, height);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

TSpinEdit* MakeSpin(QWidget* parent, const char* name, int left, int top, int width, int height,
                    int32_t min, int32_t max) {
  auto* se = Place(new TSpinEdit(parent), name, left, top, width, height);
  se->SetMinValue(min);
  se->SetMaxValue(max);
  return se;
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name, int left, int top, int width,
                         int height) {
  auto* mmo = Place(new QPlainTextEdit(parent), name, left, top, width, height);
  // Tab walks the dialog, as in every other field.
  mmo->setTabChangesFocus(true);
  // A list is one long comma-separated line: wrap it anywhere.
  mmo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  mmo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return mmo;
}

// The edit's lines joined by CR LF, as the splitting rule expects them.
std::string MemoText(const QPlainTextEdit* mmo) {
  QString text = mmo->toPlainText();
  text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return ToGbk(text);
}

void FillList(TStringList& list, const QPlainTextEdit* mmo) {
  list.Clear();
  for (std::string& entry : SplitDelimited(MemoText(mmo))) list.Add(std::move(entry));
}

}  // namespace

TFrmBasicSet::TFrmBasicSet(TRelayService& service, QWidget* parent)
    : QDialog(parent), service_(service) {
  setObjectName(QStringLiteral("FrmBasicSet"));
  setWindowTitle(QStringLiteral("基本设置"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(ClientWidth, ClientHeight);
  setFont(DialogFont());
  CreateControls();
  SetTabOrder();
}

void TFrmBasicSet::CreateControls() {
  auto* group1 = Place(new QGroupBox(this), "GroupBox1", 8, 8, 388, 71);
  MakeLabel(group1, "lbl1", "端口:", 10, 13, 30, 12);
  // No range: any number typed is kept and narrowed to 16 bits on save.
  sePort_ = MakeSpin(group1, "sePort", 42, 8, 81, 21, 0, 0);
  QLabel* restart = MakeLabel(group1, "Label1", "端口更改需要重新开启服务", 233, 13, 144, 12);
  QPalette red = restart->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  restart->setPalette(red);
  chkLogShowMsg_ = Place(new QCheckBox(QStringLiteral("日志窗口显示广播消息"), group1),
                         "chkLogShowMsg", 8, 40, 153, 17);

  auto* group2 = Place(new QGroupBox(this), "GroupBox2", 8, 88, 387, 93);
  // Exclusive once the operator picks one, yet all clear at first when ShowPos is none of them.
  showPos_ = new QButtonGroup(this);
  const char* const positions[] = {"屏幕中间显示公告", "游戏界面左侧显示", "游戏界面右侧显示"};
  for (int i = 0; i < 3; ++i) {
    const QByteArray name = "rbShowPos" + QByteArray::number(i);
    auto* rb = Place(new QRadioButton(QString::fromUtf8(positions[i]), group2), name.constData(),
                     16, 10 + 28 * i, 113, 17);
    showPos_->addButton(rb, i);
  }
  MakeLabel(group2, "Label2", "字体大小:", 160, 12, 54, 12);
  seFontSize_ = MakeSpin(group2, "seFontSize", 216, 8, 57, 21, 0, 100);
  MakeLabel(group2, "Label3", "行间距:", 281, 12, 42, 12);
  seLineSpace_ = MakeSpin(group2, "seLineSpace", 328, 8, 57, 21, 0, 100);
  MakeLabel(group2, "Label4", "X:", 202, 54, 12, 12);
  seX_ = MakeSpin(group2, "seX", 216, 49, 57, 21, -30000, 30000);
  MakeLabel(group2, "Label5", "Y:", 311, 54, 12, 12);
  seY_ = MakeSpin(group2, "seY", 328, 49, 57, 21, -30000, 30000);

  MakeLabel(this, "lbl11", "IP白名单(多个IP英文,分割)", 12, 191, 150, 12);
  mmoWhiteIP_ = MakeMemo(this, "mmoWhiteIP", 8, 208, 388, 129);
  MakeLabel(this, "lbl2", "非法字符*屏蔽(多个关键字英文,分割，不区分大小写)", 12, 346, 288, 12);
  mmoChatFilter_ = MakeMemo(this, "mmoChatFilter", 8, 364, 388, 129);

  btnSave_ = Place(new QPushButton(QStringLiteral("保存(&S)"), this), "btnSave", 320, 496, 75, 25);
  connect(btnSave_, &QPushButton::clicked, this, &TFrmBasicSet::btnSaveClick);

  // Made after the controls, so it is released after them.
  auto* compact = new TCompactIndicators;
  compact->setParent(this);
  chkLogShowMsg_->setStyle(compact);
  for (QAbstractButton* rb : showPos_->buttons()) rb->setStyle(compact);
}

void TFrmBasicSet::SetTabOrder() {
  const QList<QWidget*> order = {btnSave_,
                                 mmoWhiteIP_,
                                 mmoChatFilter_,
                                 sePort_,
                                 chkLogShowMsg_,
                                 showPos_->button(0),
                                 showPos_->button(1),
                                 showPos_->button(2),
                                 seFontSize_,
                                 seLineSpace_,
                                 seX_,
                                 seY_};
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  btnSave_->setFocus();
}

void TFrmBasicSet::LoadControls() {
  const TServerConfig& config = service_.ServerConfig();
  sePort_->SetValue(config.Port);
  chkLogShowMsg_->setChecked(config.LogShowMsg);
  if (QAbstractButton* checked = showPos_->button(config.ShowPos)) {
    checked->setChecked(true);
    // Tab enters the group at the checked button; arrows move within it.
    for (QAbstractButton* rb : showPos_->buttons()) {
      if (rb != checked) rb->setFocusPolicy(Qt::ClickFocus);
    }
  }
  seFontSize_->SetValue(config.FontSize);
  seLineSpace_->SetValue(config.LineSpace);
  seX_->SetValue(config.ShowX);
  seY_->SetValue(config.ShowY);
  mmoWhiteIP_->setPlainText(FromGbk(JoinComma(config.WhiteIPList)));
  mmoChatFilter_->setPlainText(FromGbk(JoinComma(config.ChatFilterList)));
}

void TFrmBasicSet::ShowSettings() {
  LoadControls();
  btnSave_->setFocus();
  exec();
}

void TFrmBasicSet::btnSaveClick() {
  // Everything is taken before the save, with no event handled in between, so the server
  // sees either all old or all new values.
  TServerConfig config = service_.ServerConfig();
  config.Port = NarrowU16(sePort_->Value());
  config.LogShowMsg = chkLogShowMsg_->isChecked();
  if (const int id = showPos_->checkedId(); id >= 0) config.ShowPos = NarrowU8(id);
  config.FontSize = NarrowU8(seFontSize_->Value());
  config.LineSpace = NarrowU8(seLineSpace_->Value());
  config.ShowX = NarrowS16(seX_->Value());
  config.ShowY = NarrowS16(seY_->Value());
  FillList(config.WhiteIPList, mmoWhiteIP_);
  FillList(config.ChatFilterList, mmoChatFilter_);
  // On failure the new values are in force already, and the service has said why; the
  // operator may mend and save again, or close.
  try {
    if (!service_.SaveSettings(std::move(config))) return;
  } catch (const std::exception& e) {
    Application::HandleException(e);
    return;
  }
  accept();
}

void OpenSettingsDialog(QWidget* owner, TRelayService& service) {
  // The owner may go away while the dialog runs its own loop; the guard then reads null.
  QPointer<TFrmBasicSet> dialog = new TFrmBasicSet(service, owner);
  dialog->ShowSettings();
  delete dialog.data();
}
