/*
 * Checks the path of a log line from its making to its showing: the timestamp in front, the
 * bounded queue, the log view, and the escaping of raw bytes. The queue tests add lines through a
 * fixture that owns a queue, then take them back in batches limited by entries or bytes. The view
 * tests pass batches to ShowInLogView with a fake view that counts its calls, so they see how the
 * result was reached as well as what it was. The text tests compare GBK input with the exact text
 * expected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "common/LogQueue.h"
#include "common/LogLine.h"
#include "common/LogDisplay.h"

namespace {

// A view that shows each line on `wrap` displayed lines.
class FakeView : public ILogView {
 public:
  int DisplayedLineCount() const override { return static_cast<int>(lines.size()) * wrap; }
  int DisplayedLinesOf(const std::vector<std::string>& batch, int) const override {
    // Counted even though the method is const, so that a test can tell whether the view was asked
    // to measure at all.
    ++measured;
    return static_cast<int>(batch.size()) * wrap;
  }
  void AppendLines(const std::vector<std::string>& batch, int displayed) override {
    // The caller has to hand over the displayed height of this very batch, wrapping included, and
    // not its number of entries.
    EXPECT_EQ(displayed, static_cast<int>(batch.size()) * wrap);
    lines.insert(lines.end(), batch.begin(), batch.end());
    ++edits;
  }
  void Clear() override {
    lines.clear();
    ++clears;
  }

  std::vector<std::string> lines;
  int wrap = 1;
  int clears = 0;
  int edits = 0;
  mutable int measured = 0;
};

// A log queue of the test's own.
class LogQueueTest : public testing::Test {
 protected:
  void AddLogMsg(std::string_view text) { log_.AddLogMsg(text); }
  // With both defaults a take has no limit and empties the queue.
  std::vector<std::string> TakePendingLog(size_t maxEntries = SIZE_MAX,
                                          size_t maxBytes = SIZE_MAX) {
    return log_.TakePending(maxEntries, maxBytes);
  }
  bool HasPendingLog() const { return log_.HasPending(); }
  void SetLogWakeup(std::function<void()> wakeup) { log_.SetWakeup(std::move(wakeup)); }

  // gtest builds a new fixture for each test, so no entries, drop count or wakeup carry over from
  // one test to the next.
  TLogQueue log_;
};

}  // namespace

TEST(LogTimestamp, DateAndTimeExceptAtMidnight) {
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 8, 5, 9}), "2026-03-07 08:05:09");
  // Only exact midnight loses its time: one second past it, or noon with zero minutes and seconds,
  // is written in full.
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 0, 0, 0}), "2026-03-07");
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 0, 0, 1}), "2026-03-07 00:00:01");
  EXPECT_EQ(FormatLogTimestamp({2026, 3, 7, 12, 0, 0}), "2026-03-07 12:00:00");
  // The blank after the bracket stays even when the text is empty.
  EXPECT_EQ(MakeLogLine({2026, 3, 7, 0, 0, 0}, ""), "[2026-03-07] ");
}

TEST_F(LogQueueTest, EntriesAreTakenInCallOrderAtMostAsManyAsAsked) {
  for (const char* e : {"a", "", "c", "d"}) AddLogMsg(e);
  // The empty string is an entry like the others and uses up one of the three asked for.
  EXPECT_EQ(TakePendingLog(3), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(HasPendingLog());
  EXPECT_EQ(TakePendingLog(), (std::vector<std::string>{"d"}));
  EXPECT_FALSE(HasPendingLog());
}

TEST_F(LogQueueTest, AFullQueueDropsEntriesAndTheNextTakeSaysHowMany) {
  // Four of these fill the queue, so two big ones and the small one are lost, which makes the 3 in
  // the notice.
  const std::string big(TLogQueue::kMaxPendingBytes / 4, 'x');
  for (int i = 0; i < 6; ++i) AddLogMsg(big);  // the fifth and sixth do not fit
  AddLogMsg("small");                          // nor does this, the queue being full
  const auto first = TakePendingLog(2);
  ASSERT_EQ(first.size(), 2u);
  // The notice comes ahead of the older entries and counts towards the limit of 2, so only one big
  // entry fits beside it.
  EXPECT_EQ(first[0], Gbk("日志过多，丢失日志 3 行"));
  EXPECT_EQ(first[1], big);
  // Room again: entries are kept, and the count starts afresh.
  AddLogMsg("after");
  const auto rest = TakePendingLog();
  // Three big entries and "after" make 4; a second notice would make it 5.
  EXPECT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.back(), "after");
}

TEST_F(LogQueueTest, ATakeStopsAtItsByteBudgetButAlwaysTakesOneEntry) {
  for (const char* e : {"aaaa", "bb", "cc", "d"}) AddLogMsg(e);
  // "aaaa" is over the budget of 3 but is taken all the same, or an entry larger than the budget
  // would block the queue for good.
  EXPECT_EQ(TakePendingLog(SIZE_MAX, 3), (std::vector<std::string>{"aaaa"}));
  // 2 + 2 bytes meet the budget of 4 exactly, which is allowed; "d" would make 5.
  EXPECT_EQ(TakePendingLog(SIZE_MAX, 4), (std::vector<std::string>{"bb", "cc"}));
  EXPECT_EQ(TakePendingLog(), (std::vector<std::string>{"d"}));
}

TEST_F(LogQueueTest, TheWakeupComesOnceWhenTheQueueStopsBeingEmptyFromAnyThread) {
  // Atomic because the wakeup is also called on the second thread, the one that adds the line.
  std::atomic<int> wakeups = 0;
  SetLogWakeup([&] { ++wakeups; });
  AddLogMsg("one");
  AddLogMsg("two");
  EXPECT_EQ(wakeups, 1);
  // Emptying the queue is what lets the next line wake again.
  TakePendingLog();
  std::thread([this] { AddLogMsg("from another thread"); }).join();
  EXPECT_EQ(wakeups, 2);
}

TEST(LogView, ABatchIsAppendedInOneEditOrTheViewEmptiedPastFiveHundredLines) {
  struct Case {
    int before, added, wrap;
    bool emptied;
  };
  // The bound is on displayed lines: 250 entries wrapped onto two lines make 500 and fit, while
  // 251 make 502 and empty the view.
  for (const Case c : {Case{0, 500, 1, false}, Case{0, 501, 1, true}, Case{499, 1, 1, false},
                       Case{500, 1, 1, true}, Case{0, 250, 2, false}, Case{0, 251, 2, true},
                       Case{0, 5000, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.before << "+" << c.added << " x" << c.wrap);
    FakeView view;
    view.wrap = c.wrap;
    view.lines.assign(static_cast<size_t>(c.before), "old");
    ShowInLogView(view, std::vector<std::string>(static_cast<size_t>(c.added), "x"));
    EXPECT_EQ(view.clears, c.emptied ? 1 : 0);
    EXPECT_EQ(view.edits, c.emptied ? 0 : 1);
    // An emptied view stays empty: the batch that was too much is not appended afterwards.
    EXPECT_EQ(view.lines.size(), c.emptied ? 0u : static_cast<size_t>(c.before + c.added));
    // An entry takes at least one displayed line, so the entry counts alone settle these cases.
    // 251 entries on two lines each are not among them, since only measuring shows that they do
    // not fit.
    if (c.before + c.added > 500) {
      EXPECT_EQ(view.measured, 0) << "more lines than fit need no measuring";
    }
  }
}

TEST(LogLineForDisplay, ControlBytesFromPeersAreShownEscapedAndTextConvertedOnce) {
  const struct {
    const char* what;
    // Input as GBK bytes. It is a std::string so that the zero byte case can give its length and
    // keep what follows the zero.
    std::string gbk;
    // Expected output in UTF-8, with each escaped byte as a backslash, an x and two lowercase hex
    // digits.
    std::string shown;
  } cases[] = {
      {"plain", "[t] hello", "[t] hello"},
      {"chinese", Gbk("[t] 你好"), "[t] 你好"},
      {"tab kept", "a\tb", "a\tb"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"line breaks", "a\r\nb", "a\\x0d\\x0ab"},
      {"bell, backspace, DEL", "\x07\x08\x7f", "\\x07\\x08\\x7f"},
      {"zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"escape beside a double-byte character", Gbk("你") + "\x1b" + Gbk("好"), "你\\x1b好"},
      // A lead byte alone before a control byte would take the escape's backslash as its second
      // byte: it is escaped too.
      {"lone lead byte before a line break", "\x81\n", "\\x81\\x0a"},
      {"lone lead bytes before controls", "a\x81\x1b" + Gbk("你") + "\xFE\x7F",
       "a\\x81\\x1b你\\xfe\\x7f"},
      {"a character whose second byte is a lead byte, then a control",
       Gbk("乗") + "\xB0\xA1\x81\x81\r", "乗啊" + CodePage::ToUtf8("\x81\x81") + "\\x0d"},
      {"a lead byte and a letter make a character", "\xB0x\x07",
       CodePage::ToUtf8("\xB0x") + "\\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLineForDisplay(c.gbk), c.shown) << c.what;
}

TEST(LogLineForDisplay, ALeadByteLeftAloneAtTheEndOfAPeersTextIsShownEscaped) {
  const struct {
    // Both sides are GBK here: this step only escapes and leaves the conversion for later. Bytes
    // are paired from the left, so whether a last \x81 stands alone depends on what comes before
    // it.
    std::string gbk, shown;
  } cases[] = {
      {"", ""},
      {"S1", "S1"},
      {Gbk("你好"), Gbk("你好")},
      {"\x81", "\\x81"},
      {"S1\x81", "S1\\x81"},
      {"\x81\x81", "\x81\x81"},           // one character, its second byte a lead byte
      {"\x81\x81\x81", "\x81\x81\\x81"},  // a character, then one alone
      {"\x81\n\x81", "\x81\n\\x81"},      // the first is left to LogLineForDisplay
  };
  for (const auto& c : cases) {
    // Text already in the line must stay, since the function appends.
    std::string line = "[";
    AppendShowingLoneLeadByte(line, c.gbk);
    EXPECT_EQ(line, "[" + c.shown) << CodePage::ToUtf8(c.gbk);
  }
}

TEST(ConnectCount, CaptionHasNoBlankAndNoLeadingZeros) {
  EXPECT_EQ(ConnectCountCaption(0), Gbk("当前连接数:0"));
  EXPECT_EQ(ConnectCountCaption(37), Gbk("当前连接数:37"));
}
