// The process's own figures for /metrics, read from the system: each one moves as the process
// does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ProcessFigures.h"

namespace {

TEST(ProcessFigures, DescriptorsMemoryAndStartTimeFollowTheProcess) {
  const TProcessFigures before = ReadProcessFigures();
  ASSERT_TRUE(before.openDescriptors && before.residentBytes && before.startTimeSeconds);

  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 64 MiB written, so resident.
  constexpr size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  std::memset(block.get(), 1, kBytes);
  const TProcessFigures after = ReadProcessFigures();
  for (const int fd : opened) ::close(fd);

  EXPECT_EQ(*after.openDescriptors, *before.openDescriptors + 5);
  EXPECT_GE(*after.residentBytes, *before.residentBytes + kBytes - (4u << 20));
  EXPECT_EQ(*after.startTimeSeconds, *before.startTimeSeconds);
  // This test process began a little while ago, not before the machine did.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*after.startTimeSeconds, now + 1);
  EXPECT_GT(*after.startTimeSeconds, now - 600);
  EXPECT_EQ(ReadProcessFigures().openDescriptors, before.openDescriptors);
  volatile char keep = block[kBytes - 1];
  (void)keep;
}

}  // namespace
