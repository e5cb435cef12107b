// The basic settings dialog on Qt's offscreen platform: what it shows, what Save writes, what
// the close box and a failed save leave behind, and the layout the operator sees.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "TempDir.h"
#include "common/ServerConfig.h"
#include "dialogs/BasicSet.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/RelayService.h"
#include "widgets/SpinEdit.h"

// Readable failure messages for Qt's strings.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

// Kept as UTF-8 literals and used as file names. The contents are GBK, so expected Chinese text
// goes through Gbk before it is compared with what was read.
const char* const IniName = "跨服广播配置.ini";
const char* const WhiteIPName = "跨服_IP白名单.txt";
const char* const FilterName = "跨服_字符过滤.txt";

// Splits at line feeds and drops one carriage return before each, so "a\r\nb" and "a\r\nb\r\n"
// both give a and b. A blank line in the middle stays as an empty entry, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then lands past it and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Gbks(std::initializer_list<const char*> utf8) {
  std::vector<std::string> out;
  for (const char* s : utf8) out.push_back(Gbk(s));
  return out;
}

// A service over a settings folder of the test's own, and a window for the dialog to belong to.
class BasicSetTest : public testing::Test {
 protected:
  // Errors are collected in a vector, so a test can count them and compare their text.
  void SetUp() override {
    Application::SetErrorHandler([this](const std::string& msg) { errors.push_back(msg); });
    // Fixed bounds give the centring test a known rectangle to measure the dialog against.
    owner.setGeometry(145, 201, 510, 198);
    owner.show();
  }
  // The handler captures this fixture, so it must go before the fixture is destroyed.
  void TearDown() override { Application::SetErrorHandler({}); }

  // The settings files read and put in force, as at a start.
  void LoadConfig() {
    // Connected before LoadSettings is called, so the signal is caught even if it comes before
    // that call returns. The event loop is then pumped until the flag is set.
    bool loaded = false;
    const auto connection = QObject::connect(&service, &TRelayService::SettingsLoaded,
                                             [&loaded](bool) { loaded = true; });
    service.LoadSettings();
    EXPECT_TRUE(PumpUntil([&] { return loaded; }));
    // The lambda refers to a local flag; left connected, a later load would write to a variable
    // that is gone.
    QObject::disconnect(connection);
  }
  // The leading :: is needed, since this member hides the free function of the same name.
  void SaveConfig() { ::SaveConfig(service.Files(), ServerConfig); }

  void WriteIni(const char* utf8Body) { dir.Write(IniName, Gbk(utf8Body)); }

  // Opens the dialog the way the menu does and runs body inside its modal loop. The dialog
  // is closed afterwards whatever the body did, so a failing check never hangs the test.
  void Open(const std::function<void(TFrmBasicSet&)>& body) {
    // Queued before the dialog opens, because OpenSettingsDialog returns only after the dialog has
    // closed. The timer fires inside that modal loop, and what the lambda captures by reference is
    // still alive then.
    QTimer::singleShot(0, &owner, [&] {
      auto* dlg = qobject_cast<TFrmBasicSet*>(QApplication::activeModalWidget());
      // If the active modal widget is not the dialog, it is looked up among the owner's children
      // instead.
      if (!dlg) dlg = owner.findChild<TFrmBasicSet*>();
      if (!dlg) return ADD_FAILURE() << "no dialog";
      // Becomes null if body destroys the dialog, so the closing step below never touches a
      // deleted object.
      QPointer<TFrmBasicSet> guard(dlg);
      body(*dlg);
      if (guard && guard->isVisible()) guard->reject();
    });
    OpenSettingsDialog(&owner, service);
    EXPECT_TRUE(owner.findChildren<TFrmBasicSet*>().isEmpty()) << "the dialog outlives its run";
  }

  // Both the object name and the type must match. The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  template <typename T>
  static T* Get(TFrmBasicSet& dlg, const char* name) {
    T* w = dlg.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  TempDir dir;
  TLogQueue log;
  // Built from log and dir, so it must be declared after both; members are destroyed in reverse,
  // so the folder and the queue outlive the service.
  TRelayService service{log, TSettingsFiles(dir.Path())};
  // The settings in force, as the dialog sees them.
  const TServerConfig& ServerConfig = service.ServerConfig();
  QWidget owner;
  std::vector<std::string> errors;
};

// The loader brings 150 down to 100, -32768 up to -30000 and 32767 down to 30000. Position 5 is
// not pulled into range: no radio button stands for it, and Save must keep it rather than write 0.
TEST_F(BasicSetTest, ShowsMemoryPulledIntoRangeAndSaveKeepsAnUncheckedPosition) {
  WriteIni(
      "[配置]\r\n端口=65535\r\n广播消息显示=0\r\n广播消息显示位置=5\r\n广播消息字号=150\r\n"
      "广播消息行距=7\r\n广播消息X=-32768\r\n广播消息Y=32767\r\n");
  dir.Write(WhiteIPName, "127.0.0.1\r\n192.168.1.2\r\n");
  // The blank line in the middle is an entry of its own, so three entries are loaded: 草, an empty
  // one and "w w".
  dir.Write(FilterName, Gbk("草\r\n\r\nw w\r\n"));
  LoadConfig();

  bool closedBySave = false;
  Open([&](TFrmBasicSet& dlg) {
    EXPECT_EQ(Get<TSpinEdit>(dlg, "sePort")->Text(), "65535");
    EXPECT_FALSE(Get<QCheckBox>(dlg, "chkLogShowMsg")->isChecked());
    for (const char* rb : {"rbShowPos0", "rbShowPos1", "rbShowPos2"}) {
      EXPECT_FALSE(Get<QRadioButton>(dlg, rb)->isChecked()) << rb;
    }
    EXPECT_EQ(Get<TSpinEdit>(dlg, "seFontSize")->Text(), "100");
    EXPECT_EQ(Get<TSpinEdit>(dlg, "seLineSpace")->Text(), "7");
    EXPECT_EQ(Get<TSpinEdit>(dlg, "seX")->Text(), "-30000");
    EXPECT_EQ(Get<TSpinEdit>(dlg, "seY")->Text(), "30000");
    EXPECT_EQ(Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->toPlainText(), "127.0.0.1,192.168.1.2");
    // The lists are shown as comma-separated text: the empty entry is the gap between two commas,
    // and the entry with a blank is in quotes.
    EXPECT_EQ(Get<QPlainTextEdit>(dlg, "mmoChatFilter")->toPlainText(), "草,,\"w w\"");

    Get<QPushButton>(dlg, "btnSave")->click();
    // Noted inside the body, because Open closes a dialog that is still visible and would hide a
    // Save that did not.
    closedBySave = !dlg.isVisible();
  });
  EXPECT_TRUE(closedBySave);
  EXPECT_TRUE(errors.empty());

  EXPECT_EQ(ServerConfig.Port, 65535);
  EXPECT_FALSE(ServerConfig.LogShowMsg);
  // No button was checked when Save was clicked, so the loaded position is left alone.
  EXPECT_EQ(ServerConfig.ShowPos, 5);
  EXPECT_EQ(ServerConfig.FontSize, 100);
  EXPECT_EQ(ServerConfig.LineSpace, 7);
  EXPECT_EQ(ServerConfig.ShowX, -30000);
  EXPECT_EQ(ServerConfig.ShowY, 30000);
  // An entry holding a blank is shown quoted, so a Save changes nothing.
  EXPECT_EQ(ServerConfig.ChatFilterList.Items(), Gbks({"草", "", "w w"}));
  EXPECT_EQ(dir.Read(FilterName), Gbk("草\r\n\r\nw w\r\n"));
}

TEST_F(BasicSetTest, SaveTakesEveryControlNarrowsAndWritesTheThreeFiles) {
  LoadConfig();  // defaults: no file in the folder
  bool opened = false;
  Open([&](TFrmBasicSet& dlg) {
    opened = true;
    // Typed, so not pulled into any range: the port field has none and is narrowed on save.
    Get<TSpinEdit>(dlg, "sePort")->SetText("65536");
    // One click turns the setting off, as the default with no file is on.
    Get<QCheckBox>(dlg, "chkLogShowMsg")->click();
    Get<QRadioButton>(dlg, "rbShowPos2")->click();
    Get<TSpinEdit>(dlg, "seFontSize")->UpClick();
    // Text that is no number is accepted while typing and saved as 0.
    Get<TSpinEdit>(dlg, "seLineSpace")->SetText("bad");
    Get<TSpinEdit>(dlg, "seX")->SetValue(-5);
    Get<TSpinEdit>(dlg, "seY")->SetText("300");
    // The comma, the blank after it and the line break all separate entries, so this gives three
    // addresses.
    Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->setPlainText("127.0.0.1, 192.168.1.2\n10.0.0.1");
    // Inside quotes a blank does not separate and a doubled quote stands for one. The comma at the
    // end adds an empty entry, so three are saved: bad "word", 坏 and an empty one.
    Get<QPlainTextEdit>(dlg, "mmoChatFilter")->setPlainText("\"bad \"\"word\"\"\",坏,");
    Get<QPushButton>(dlg, "btnSave")->click();
    EXPECT_FALSE(dlg.isVisible());
  });
  EXPECT_TRUE(opened);
  EXPECT_TRUE(errors.empty());

  // 65536 is 0x10000, whose low 16 bits are 0.
  EXPECT_EQ(ServerConfig.Port, 0);
  EXPECT_FALSE(ServerConfig.LogShowMsg);
  EXPECT_EQ(ServerConfig.ShowPos, 2);
  EXPECT_EQ(ServerConfig.FontSize, 12);
  EXPECT_EQ(ServerConfig.LineSpace, 0);
  EXPECT_EQ(ServerConfig.ShowX, -5);
  EXPECT_EQ(ServerConfig.ShowY, 300);

  EXPECT_EQ(Lines(dir.Read(IniName)),
            Gbks({"[配置]", "端口=0", "广播消息显示=0", "广播消息显示位置=2", "广播消息字号=12",
                  "广播消息行距=0", "广播消息X=-5", "广播消息Y=300"}));
  EXPECT_EQ(dir.Read(WhiteIPName), "127.0.0.1\r\n192.168.1.2\r\n10.0.0.1\r\n");
  // The last, empty entry is written as a line of its own, hence the two line ends in a row.
  EXPECT_EQ(dir.Read(FilterName), Gbk("bad \"word\"\r\n坏\r\n\r\n"));
}

// An emptied list is written as an empty file, yet loading an empty file gives the defaults.
// Memory must hold those defaults right after Save, or the running relay would differ from a
// restarted one.
TEST_F(BasicSetTest, EmptiedListsAreSavedEmptyAndMemoryHoldsWhatARestartWouldLoad) {
  dir.Write(WhiteIPName, "10.1.1.1\r\n");
  dir.Write(FilterName, "x\r\n");
  LoadConfig();
  Open([&](TFrmBasicSet& dlg) {
    // A lone blank counts as no entry, just like the empty text below.
    Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->setPlainText(" ");
    Get<QPlainTextEdit>(dlg, "mmoChatFilter")->setPlainText("");
    Get<QPushButton>(dlg, "btnSave")->click();
  });
  EXPECT_EQ(dir.Read(WhiteIPName), "");
  EXPECT_EQ(dir.Read(FilterName), "");
  // Copies, taken before the reload, because ServerConfig refers to the live settings and would
  // otherwise be compared with itself.
  const TStringList whitelist = ServerConfig.WhiteIPList, filters = ServerConfig.ChatFilterList;
  LoadConfig();
  EXPECT_EQ(whitelist, ServerConfig.WhiteIPList);
  EXPECT_EQ(filters, ServerConfig.ChatFilterList);
  // The defaults an empty file stands for: the loopback address alone, and 17 filter entries.
  EXPECT_EQ(whitelist.Items(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(filters.Count(), 17);
}

TEST_F(BasicSetTest, TheCloseBoxLeavesMemoryAndFilesAsTheyWere) {
  WriteIni("[配置]\r\n端口=7000\r\n广播消息显示位置=1\r\n");
  dir.Write(WhiteIPName, "10.1.1.1\r\n");
  LoadConfig();
  // Saved once before the snapshot, so the files are compared in the form a save gives them.
  SaveConfig();
  // A copy, since ServerConfig itself follows whatever the dialog might change.
  const TServerConfig before = ServerConfig;
  const std::string ini = dir.Read(IniName), white = dir.Read(WhiteIPName),
                    filter = dir.Read(FilterName);

  // Spin edits, the check box, radio buttons and both memos are all changed before closing, so an
  // edit applied without Save would show in the comparisons below.
  Open([&](TFrmBasicSet& dlg) {
    EXPECT_TRUE(Get<QRadioButton>(dlg, "rbShowPos1")->isChecked());
    Get<TSpinEdit>(dlg, "sePort")->SetValue(1);
    Get<QCheckBox>(dlg, "chkLogShowMsg")->click();
    Get<QRadioButton>(dlg, "rbShowPos0")->click();
    Get<TSpinEdit>(dlg, "seX")->SetValue(9);
    Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->setPlainText("");
    Get<QPlainTextEdit>(dlg, "mmoChatFilter")->setPlainText("x");
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
  });

  EXPECT_EQ(ServerConfig.Port, before.Port);
  EXPECT_EQ(ServerConfig.LogShowMsg, before.LogShowMsg);
  EXPECT_EQ(ServerConfig.ShowPos, before.ShowPos);
  EXPECT_EQ(ServerConfig.ShowX, before.ShowX);
  EXPECT_EQ(ServerConfig.WhiteIPList, before.WhiteIPList);
  EXPECT_EQ(ServerConfig.ChatFilterList, before.ChatFilterList);
  EXPECT_EQ(dir.Read(IniName), ini);
  EXPECT_EQ(dir.Read(WhiteIPName), white);
  EXPECT_EQ(dir.Read(FilterName), filter);
}

TEST_F(BasicSetTest, AFailedSaveShowsTheErrorKeepsTheDialogOpenAndTheNewValuesInMemory) {
  LoadConfig();
  // A folder where the settings file belongs cannot be written, even by root.
  std::filesystem::create_directory(dir.File(IniName));

  // The checks run inside the body because the dialog must be seen still open after the failure. A
  // failed ASSERT leaves only the lambda, and Open then closes the dialog.
  Open([&](TFrmBasicSet& dlg) {
    Get<TSpinEdit>(dlg, "sePort")->SetValue(4321);
    Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->setPlainText("10.0.0.9");
    auto* save = Get<QPushButton>(dlg, "btnSave");
    save->click();

    // Said in the operator's language, with the system's reason, and in the log.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Gbk("保存配置失败: 跨服广播配置.ini: 无法写入 (Is a directory)"));
    // The whole list is searched, since other lines may have been logged before the error. The
    // local name hides the fixture's queue.
    const std::vector<std::string> log = service.Log().TakePending();
    EXPECT_NE(std::find(log.begin(), log.end(), errors[0]), log.end());
    EXPECT_TRUE(dlg.isVisible());
    // The new values are already in force although the settings file could not be written, and the
    // whitelist file has not been created.
    EXPECT_EQ(ServerConfig.Port, 4321);
    EXPECT_EQ(ServerConfig.WhiteIPList.Items(), std::vector<std::string>{"10.0.0.9"});
    EXPECT_FALSE(dir.Exists(WhiteIPName));

    // Once the way is clear, Save again goes through and closes.
    std::filesystem::remove(dir.File(IniName));
    save->click();
    // The count runs over the whole test, so it is still the one error of the first click.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(dlg.isVisible());
  });
  EXPECT_EQ(dir.Read(WhiteIPName), "10.0.0.9\r\n");
}

TEST_F(BasicSetTest, ControlsHaveTheirParentBoundsCaptionAndRange) {
  // Built directly and not through Open, so the controls are seen as the constructor leaves them,
  // before any settings are shown.
  TFrmBasicSet dlg(service, &owner);
  // The bounds are relative to the parent, so a control moved to another parent needs new numbers.
  // A null caption skips the caption check; an empty string demands that the caption be empty.
  struct Control {
    const char* name;
    const char* parent;
    QRect bounds;
    const char* caption;
  };
  const Control controls[] = {
      {"GroupBox1", "FrmBasicSet", {8, 8, 388, 71}, ""},
      {"lbl1", "GroupBox1", {10, 13, 30, 12}, "端口:"},
      {"sePort", "GroupBox1", {42, 8, 81, 21}, nullptr},
      {"Label1", "GroupBox1", {233, 13, 144, 12}, "端口更改需要重新开启服务"},
      {"chkLogShowMsg", "GroupBox1", {8, 40, 153, 17}, "日志窗口显示广播消息"},
      {"GroupBox2", "FrmBasicSet", {8, 88, 387, 93}, ""},
      {"rbShowPos0", "GroupBox2", {16, 10, 113, 17}, "屏幕中间显示公告"},
      {"rbShowPos1", "GroupBox2", {16, 38, 113, 17}, "游戏界面左侧显示"},
      {"rbShowPos2", "GroupBox2", {16, 66, 113, 17}, "游戏界面右侧显示"},
      {"Label2", "GroupBox2", {160, 12, 54, 12}, "字体大小:"},
      {"seFontSize", "GroupBox2", {216, 8, 57, 21}, nullptr},
      {"Label3", "GroupBox2", {281, 12, 42, 12}, "行间距:"},
      {"seLineSpace", "GroupBox2", {328, 8, 57, 21}, nullptr},
      {"Label4", "GroupBox2", {202, 54, 12, 12}, "X:"},
      {"seX", "GroupBox2", {216, 49, 57, 21}, nullptr},
      {"Label5", "GroupBox2", {311, 54, 12, 12}, "Y:"},
      {"seY", "GroupBox2", {328, 49, 57, 21}, nullptr},
      {"lbl11", "FrmBasicSet", {12, 191, 150, 12}, "IP白名单(多个IP英文,分割)"},
      {"mmoWhiteIP", "FrmBasicSet", {8, 208, 388, 129}, nullptr},
      {"lbl2",
       "FrmBasicSet",
       {12, 346, 288, 12},
       "非法字符*屏蔽(多个关键字英文,分割，不区分大小写)"},
      {"mmoChatFilter", "FrmBasicSet", {8, 364, 388, 129}, nullptr},
      {"btnSave", "FrmBasicSet", {320, 496, 75, 25}, "保存(&S)"},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    // Looked up as a plain QWidget, since the table mixes kinds of control.
    auto* w = dlg.findChild<QWidget*>(QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
    EXPECT_EQ(w->geometry(), c.bounds);
    if (!c.caption) continue;
    const QString caption = QString::fromUtf8(c.caption);
    // Each kind gives its caption through its own getter; QAbstractButton covers push buttons,
    // check boxes and radio buttons. A captioned row of any other kind fails instead of passing
    // unchecked.
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(label->text(), caption);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_EQ(button->text(), caption);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      EXPECT_EQ(group->title(), caption);
    } else {
      ADD_FAILURE() << "no caption on this kind";
    }
  }

  // Bounds of 0 and 0 mean no range at all: the port field shows 65535 in the first test and is
  // not pulled to 0.
  const struct {
    const char* name;
    int32_t min, max;
  } ranges[] = {{"sePort", 0, 0},
                {"seFontSize", 0, 100},
                {"seLineSpace", 0, 100},
                {"seX", -30000, 30000},
                {"seY", -30000, 30000}};
  for (const auto& r : ranges) {
    auto* se = Get<TSpinEdit>(dlg, r.name);
    EXPECT_EQ(se->MinValue(), r.min) << r.name;
    EXPECT_EQ(se->MaxValue(), r.max) << r.name;
    EXPECT_EQ(se->Text(), "0") << r.name;
  }

  EXPECT_EQ(dlg.windowTitle(), "基本设置");
  // Equal minimum and maximum sizes keep the operator from resizing the dialog.
  EXPECT_EQ(dlg.minimumSize(), QSize(405, 524));
  EXPECT_EQ(dlg.maximumSize(), QSize(405, 524));
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
  // value(0) gives an empty string when the list is empty, so the check fails instead of reading
  // out of range.
  EXPECT_EQ(dlg.font().families().value(0), "宋体");
  EXPECT_EQ(dlg.font().pixelSize(), 12);
  EXPECT_EQ(Get<QLabel>(dlg, "Label1")->palette().color(QPalette::WindowText), QColor(Qt::red));
  // The counterpart to the check above: the red belongs to that one label and not to the whole
  // dialog.
  EXPECT_NE(Get<QLabel>(dlg, "lbl1")->palette().color(QPalette::WindowText), QColor(Qt::red));

  // As created: nothing checked, nothing typed.
  for (auto* rb : dlg.findChildren<QRadioButton*>()) EXPECT_FALSE(rb->isChecked());
  EXPECT_FALSE(Get<QCheckBox>(dlg, "chkLogShowMsg")->isChecked());
  EXPECT_TRUE(Get<QPlainTextEdit>(dlg, "mmoWhiteIP")->toPlainText().isEmpty());
  EXPECT_TRUE(Get<QPlainTextEdit>(dlg, "mmoChatFilter")->toPlainText().isEmpty());
}

// With the CJK font installed, no caption is cut off by the bounds it was laid out in.
TEST_F(BasicSetTest, CaptionsFitTheirBounds) {
  TFrmBasicSet dlg(service, &owner);
  for (auto* label : dlg.findChildren<QLabel*>()) {
    const QFontMetrics fm = label->fontMetrics();
    EXPECT_LE(fm.horizontalAdvance(label->text()), label->width())
        << label->objectName().toStdString();
    // Height is checked too, as a font can fit in width and still lose its top or bottom.
    EXPECT_LE(fm.height(), label->height()) << label->objectName().toStdString();
  }
  const QList<QAbstractButton*> buttons = {
      Get<QCheckBox>(dlg, "chkLogShowMsg"), Get<QRadioButton>(dlg, "rbShowPos0"),
      Get<QRadioButton>(dlg, "rbShowPos1"), Get<QRadioButton>(dlg, "rbShowPos2")};
  // Part of a check box or radio button is taken by its indicator, so the caption is measured
  // against the contents rectangle the style reports, not the full width.
  for (QAbstractButton* b : buttons) {
    QStyleOptionButton option;
    option.initFrom(b);
    // initFrom takes over the widget's general state but not its caption, so the text is set
    // separately.
    option.text = b->text();
    const auto element = qobject_cast<QRadioButton*>(b) ? QStyle::SE_RadioButtonContents
                                                        : QStyle::SE_CheckBoxContents;
    const QRect contents = b->style()->subElementRect(element, &option, b);
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), contents.width())
        << b->objectName().toStdString();
  }
}

TEST_F(BasicSetTest, RadioButtonsExcludeOneAnother) {
  TFrmBasicSet dlg(service, &owner);
  auto* rb0 = Get<QRadioButton>(dlg, "rbShowPos0");
  auto* rb2 = Get<QRadioButton>(dlg, "rbShowPos2");
  rb0->click();
  rb2->click();
  EXPECT_FALSE(rb0->isChecked());
  EXPECT_TRUE(rb2->isChecked());
  // Clicking the checked button again must not clear it, or no position would be chosen.
  rb2->click();
  EXPECT_TRUE(rb2->isChecked());
}

// The control a focusable widget belongs to: a spin edit's inner field counts as the spin edit.
QString FocusedName(QWidget* w, const TFrmBasicSet& dlg) {
  // Climbs from the widget to its first named ancestor and stops at the dialog. A null widget, or
  // the dialog itself, gives an empty name.
  for (; w && w != &dlg; w = w->parentWidget()) {
    if (!w->objectName().isEmpty()) return w->objectName();
  }
  return {};
}

QString FocusedControl(const TFrmBasicSet& dlg) {
  return FocusedName(QApplication::focusWidget(), dlg);
}

TEST_F(BasicSetTest, OpensCentredOverItsOwnerWithSaveFocusedAndTabsInOrder) {
  // Position 1 has the middle radio button checked, so the Tab walk below can tell entering at the
  // checked button from entering at the first.
  WriteIni("[配置]\r\n广播消息显示位置=1\r\n");
  LoadConfig();
  Open([&](TFrmBasicSet& dlg) {
    EXPECT_TRUE(dlg.isModal());
    QApplication::processEvents();  // the activation the window system sends on showing
    ASSERT_EQ(QApplication::activeWindow(), &dlg);
    // Within the pixel an odd width leaves over.
    EXPECT_LE((dlg.geometry().center() - owner.geometry().center()).manhattanLength(), 1);
    EXPECT_EQ(FocusedControl(dlg), "btnSave");

    // The focus chain is a ring, so the walk starts after the focused Save button and ends on
    // coming back to it; Save itself is therefore not in the list.
    QStringList chain;
    for (QWidget* w = QApplication::focusWidget()->nextInFocusChain();
         w != QApplication::focusWidget(); w = w->nextInFocusChain()) {
      // Widgets that take no focus are skipped, and so are those that pass it on to a proxy;
      // otherwise one control could be listed twice.
      if (w->focusPolicy() != Qt::NoFocus && !w->focusProxy()) chain << FocusedName(w, dlg);
    }
    EXPECT_EQ(chain,
              QStringList({"mmoWhiteIP", "mmoChatFilter", "sePort", "chkLogShowMsg", "rbShowPos0",
                           "rbShowPos1", "rbShowPos2", "seFontSize", "seLineSpace", "seX", "seY"}));

    // The radio buttons are one stop, entered at the checked one.
    QStringList visited;
    // Ten presses go once round: nine other stops, with the three radio buttons counted as one,
    // and then Save again.
    for (int i = 0; i < 10; ++i) {
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
      // The focused widget is asked for anew each time, because every Tab moves the focus. The
      // memos must let Tab through as well, or the walk would stay in the first one.
      QApplication::sendEvent(QApplication::focusWidget(), &tab);
      visited << FocusedControl(dlg);
    }
    EXPECT_EQ(visited,
              QStringList({"mmoWhiteIP", "mmoChatFilter", "sePort", "chkLogShowMsg", "rbShowPos1",
                           "seFontSize", "seLineSpace", "seX", "seY", "btnSave"}));
  });
}

}  // namespace
