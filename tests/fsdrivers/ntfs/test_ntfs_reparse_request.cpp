// The "REPP" request of NTFS directories: the raw reparse data ntfs-3g
// set on an entry (a 96-byte pointer of tag 0x80000017, as ntfsinfo -F
// shows it), whole and byte for byte; 0 for an entry that
// is no reparse point; refusals for a missing entry and a short buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::TempDir;

// A pointer's 96 bytes, the tail after the hash filled so that every byte
// is checked.
std::vector<uint8_t> PointerBytes() {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> d = WimTest::PointerData(0x0102030405060708ull, hash);
  for (size_t i = 52; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

using ReparseMounted = NtfsTest::MountedAt<0x913>;

TEST(NtfsReparseRequest, AnswersTheDataNtfs3gSet) {
  TempDir dir("ntfs-repp");
  const std::string image = dir / "v.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::vector<uint8_t> pointer = PointerBytes();
  const NtfsTest::Ntfs3gWrite w = NtfsTest::WriteWithNtfs3g(
      image, dir / "mnt",
      {{"pointer", {}, {{"system.ntfs_reparse_data", WimTest::SetfattrValue(pointer)}}},
       {"plain", {'x', 'y'}, {}}});
  if (!w.mounted) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << w.error;
  ASSERT_EQ(w.error, "");
  const std::string info = TestSupport::ToolOutput({"ntfsinfo", "-F", "/pointer", image});
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Reparse tag:\s+0x80000017)"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Data length:\s+88 \(0x58\))"))) << info;

  const std::string before = TestSupport::ToolOutput({"sha256sum", image});
  {
    ReparseMounted m(image);
    std::unique_ptr<rio_dir> root(m.driver->OpenRoot());
    ASSERT_NE(root, nullptr);
    std::vector<uint8_t> buffer(16384, 0xEE);
    struct Case {
      const char16_t* name;
      uint32_t size;
      uint32_t code;
      std::vector<uint8_t> data;
    };
    const std::vector<Case> cases = {
        {u"pointer", 16384, 0, pointer},
        {u"plain", 16384, 0, {}},
        {u"missing", 16384, Common::kErrFileNotFound, {}},
        {u"pointer", 95, Common::kErrFileCorrupted, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " " +
                   std::to_string(c.size));
      ReparseDataRequest request{ControlCode('R', 'E', 'P', 'P'), 0, c.name, buffer.data(), c.size, 777};
      root->Control(&request);
      EXPECT_EQ(root->TakeError().Code(), c.code);
      ASSERT_EQ(request.length, c.data.size());
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + request.length), c.data);
    }
  }
  // Looking wrote nothing.
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image}), before);
}

}  // namespace
