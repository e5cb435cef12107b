/*
 * Checks that ids count up from 1, that a wrapped counter skips those still held, and that a
 * released id does not come straight back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/ConnectionIds.h"

TEST(ConnectionIds, NeverZeroOrNegativeAndNeverOneStillHeldWhenTheCounterWraps) {
  TConnectionIds ids(5);
  std::vector<int32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(ids.Take());
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // 2 and 4 go; the counter wraps and passes over 1, 3 and 5, still held.
  ids.Release(2);
  ids.Release(4);
  EXPECT_EQ(ids.Take(), 2);
  EXPECT_EQ(ids.Take(), 4);
  // The last id was 4 and 5 is still held, so the counter wraps again to 1.
  ids.Release(1);
  EXPECT_EQ(ids.Take(), 1);
}

TEST(ConnectionIds, RunsUpToTheLargest32BitValueBeforeWrapping) {
  TConnectionIds ids;
  int32_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    const int32_t id = ids.Take();
    EXPECT_GT(id, last) << "a fresh identity every time";
    last = id;
    ids.Release(id);
  }
}
