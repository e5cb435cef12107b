// GBK to and from the strings Qt shows.
#include "widgets/QtText.h"

#include <gtest/gtest.h>

#include <string>

TEST(QtText, GbkCrossesToQtAndBackWhereverBothCanHoldIt) {
  const struct {
    const char* what;
    std::string gbk;
    QString shown;
    std::string back;
  } cases[] = {
      {"ascii", "plain [x] 1", QStringLiteral("plain [x] 1"), "plain [x] 1"},
      {"chinese", "\xC4\xE3\xBA\xC3", QStringLiteral(u"你好"), "\xC4\xE3\xBA\xC3"},
      {"zero byte kept", std::string("a\0b", 3), QString::fromUtf16(u"a\0b", 3),
       std::string("a\0b", 3)},
      {"a lone lead byte is no character", "ok\xC4", QStringLiteral(u"ok\uFFFD"), "ok?"},
      {"empty", "", QString(), ""},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the checks are shared by the whole table.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FromGbk(c.gbk), c.shown);
    // The way back may lose something: the lone lead byte is shown as U+FFFD, which GBK lacks, so
    // "ok\xC4" returns as "ok?".
    EXPECT_EQ(ToGbk(FromGbk(c.gbk)), c.back);
  }
}

TEST(QtText, WhatGbkCannotHoldBecomesAQuestionMark) {
  // The emoji takes two UTF-16 units but yields one question mark, so a surrogate pair counts as a
  // single character.
  EXPECT_EQ(ToGbk(QStringLiteral(u"a\U0001F600z")), "a?z");
  EXPECT_EQ(ToGbk(QString::fromUtf16(u"a\xD800z", 3)), "a?z");  // a lone surrogate
  EXPECT_EQ(ToGbk(QStringLiteral(u"攻城")), Gbk("攻城"));
}
