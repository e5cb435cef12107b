/*
 * Checks how TByteBuffer uses its storage as well as what it holds: consuming bytes only moves the
 * read index, the consumed front is reused before the buffer grows, and growth respects a limit.
 * The tests therefore compare Peek, ReadIndex and Capacity besides View.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/ByteBuffer.h"

TEST(ByteBuffer, RetrieveMovesOnlyTheReadIndex) {
  TByteBuffer b;
  b.Append("headerbody-rest");
  const char* base = b.Peek();
  b.Retrieve(6);
  EXPECT_EQ(b.View(), "body-rest");
  EXPECT_EQ(b.Peek(), base + 6);  // no copy of the rest
  EXPECT_EQ(b.ReadIndex(), 6u);
  // Compact moves the unread bytes to the front, so a pointer taken from Peek before it must not
  // be used after.
  b.Compact();
  EXPECT_EQ(b.ReadIndex(), 0u);
  EXPECT_EQ(b.View(), "body-rest");
}

TEST(ByteBuffer, AppendReusesTheConsumedFrontBeforeGrowing) {
  TByteBuffer b;
  b.Append(std::string(100, 'a'));
  const size_t cap = b.Capacity();
  b.Retrieve(90);
  b.Append(std::string(50, 'b'));  // 10 left + 50 fits in 100 once compacted
  EXPECT_EQ(b.Capacity(), cap);
  EXPECT_EQ(b.View(), std::string(10, 'a') + std::string(50, 'b'));
  b.Append(std::string(100, 'c'));
  EXPECT_EQ(b.ReadableBytes(), 160u);
  EXPECT_EQ(b.View().substr(60), std::string(100, 'c'));
}

TEST(ByteBuffer, RetrievingEverythingRewindsAndClearFreesStorage) {
  TByteBuffer b;
  b.Append("abc");
  b.Retrieve(3);
  EXPECT_TRUE(b.Empty());
  // Once nothing is left unread the index returns to 0 without a call to Compact.
  EXPECT_EQ(b.ReadIndex(), 0u);
  b.Append(std::string("x\0y", 3));
  EXPECT_EQ(b.View(), std::string("x\0y", 3));
  b.Clear();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Capacity(), 0u);
}

TEST(ByteBuffer, GrowthStopsAtTheLimitUnlessTheBytesNeedMore) {
  TByteBuffer b;
  b.Append(std::string(600, 'a'), 1000);
  b.Append(std::string(300, 'b'), 1000);
  EXPECT_EQ(b.Capacity(), 1000u) << "doubling 600 would hold 1200";
  // 900 bytes are held and 500 more come: the limit of 1000 holds back spare room, not data, so
  // the capacity becomes exactly 1400.
  b.Append(std::string(500, 'c'), 1000);
  EXPECT_EQ(b.Capacity(), 1400u) << "what the bytes need, no more";
  EXPECT_EQ(b.View(), std::string(600, 'a') + std::string(300, 'b') + std::string(500, 'c'));
}
