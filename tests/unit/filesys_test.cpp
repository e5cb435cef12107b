#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileSys.h"
#include "TempDir.h"

// The bound of a whole-file read holds whatever the file says of its size, and nothing of a
// file past it is read into memory.
TEST(FileSys, AWholeFileReadStopsAtItsBound) {
  TempDir dir;
  const std::string path = dir.File("f");
  constexpr size_t kMax = 100;
  struct Row {
    const char* what;
    std::function<std::string()> make;  // the path to read
    FileSys::TFileResult::TStep step;
    int err;
    size_t size;  // read
  };
  const Row rows[] = {
      {"empty", [&] { return dir.Write("f", ""), path; }, FileSys::TFileResult::kOk, 0, 0},
      {"at the bound", [&] { return dir.Write("f", std::string(kMax, 'x')), path; },
       FileSys::TFileResult::kOk, 0, kMax},
      {"one byte past", [&] { return dir.Write("f", std::string(kMax + 1, 'x')), path; },
       FileSys::TFileResult::kOpen, EFBIG, 0},
      // Its size says a terabyte; it holds nothing, and taking it at its word fails the
      // allocation, not the read.
      {"a sparse terabyte",
       [&] {
         dir.Write("f", "");
         std::filesystem::resize_file(path, uint64_t{1} << 40);
         return path;
       },
       FileSys::TFileResult::kOpen, EFBIG, 0},
      // Says 0 bytes and holds more than the bound.
      {"a file that holds more than its size says", [] { return std::string("/proc/self/maps"); },
       FileSys::TFileResult::kTransfer, EFBIG, 0},
      {"a folder", [&] { return dir.Path(); }, FileSys::TFileResult::kOpen, EISDIR, 0},
      {"missing", [&] { return dir.File("missing"); }, FileSys::TFileResult::kOpen, ENOENT, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string file = r.make();
    std::string bytes = "untouched";
    const FileSys::TFileResult result = FileSys::ReadWholeFile(file, bytes, kMax);
    EXPECT_EQ(result.step, r.step);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(bytes, r.step == FileSys::TFileResult::kOk ? std::string(r.size, 'x') : "untouched");
  }
  // Under a larger bound the file of /proc is read whole, past the size it gives.
  std::string maps;
  ASSERT_TRUE(FileSys::ReadWholeFile("/proc/self/maps", maps, 1 << 20).Ok());
  EXPECT_GT(maps.size(), kMax);

  FileSys::TFileResult tooLarge;
  tooLarge.step = FileSys::TFileResult::kOpen;
  tooLarge.err = EFBIG;
  EXPECT_EQ(FileSys::ReadFailure(path, tooLarge, kMax),
            "Cannot open file \"" + path + "\". File too large (more than 100 bytes)");
}
