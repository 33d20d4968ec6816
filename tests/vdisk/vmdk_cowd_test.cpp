// COWD files made field by field: read as their tables say, written with
// the counter allocating tables and grains (behind a parent's data where
// the extent has one), checked after every run by a checker of the format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "tests/vdisk/cowd_fixture.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

void Put(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The format's rules over a file: the counter at the file's end, every
// table and grain inside the file past the directory, none named twice.
void CheckCowd(const std::string& path) {
  const std::string file = TestSupport::FileBytes(path);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(file.data());
  const uint32_t next = Common::GetLE32(b + 28);
  EXPECT_EQ(uint64_t{next} * 512, file.size()) << "the counter stands at the file's end";
  std::set<uint32_t> used;
  for (uint32_t d = 0; d < 2; ++d) {
    const uint32_t table = Common::GetLE32(b + kDirectory * 512 + d * 4);
    if (table == 0) continue;
    EXPECT_TRUE(used.insert(table).second) << "table " << table << " twice";
    ASSERT_LE(uint64_t{table} + 32, next);
    EXPECT_GT(table, kDirectory);
    for (uint32_t t = 0; t < 4096; ++t) {
      const uint32_t grain = Common::GetLE32(b + uint64_t{table} * 512 + t * 4);
      if (grain == 0) continue;
      EXPECT_TRUE(used.insert(grain).second) << "grain " << grain << " twice";
      EXPECT_LE(uint64_t{grain} + kGrain, next);
      EXPECT_GT(grain, kDirectory);
    }
  }
}

TEST(VmdkCowd, ReadsWritesAndAllocatesFromItsCounter) {
  TestSupport::TempDir dir("vmdk-cowd");
  // A parent that the COWD file's holes read through, made flat.
  HostDirectory host(dir.Path());
  ASSERT_FALSE(CreateImage(host, "p.vmdk", 209715, kAdapterIde, kCreateFlat, false).Failed());
  std::vector<uint8_t> model(uint64_t{kCapacity} * 512, 0);
  {
    std::unique_ptr<VmdkImage> parent;
    ASSERT_FALSE(VmdkImage::Open(host, "p.vmdk", true, parent).Failed());
    std::mt19937 random(5);
    for (uint8_t& byte : model) byte = static_cast<uint8_t>(random());
    ASSERT_FALSE(parent->Write(0, kCapacity, model.data()).Failed());
    ASSERT_FALSE(parent->FinishWrites().Failed());
  }
  const std::string parentSum = TestSupport::FileSha256(dir / "p-f001.vmdk");
  Put(dir / "c.cowd", MakeCowd("p.vmdk"));
  std::memset(model.data() + (65536 + 32) * 512, 0x6B, kGrain * 512);

  std::unique_ptr<VmdkImage> image;
  ASSERT_FALSE(VmdkImage::Open(host, "c.cowd", true, image).Failed());
  EXPECT_EQ(image->Capacity(), kCapacity);
  EXPECT_EQ(image->AdapterType(), kAdapterScsi);
  std::vector<uint8_t> back(model.size());
  ASSERT_FALSE(image->Read(0, kCapacity, back.data()).Failed());
  EXPECT_TRUE(back == model) << "holes read the parent, the grain its own bytes";

  std::mt19937 random(11);
  std::vector<uint8_t> data;
  for (int i = 0; i < 60; ++i) {
    const uint32_t length = 1 + random() % 40;
    const uint32_t first = random() % (kCapacity - length);
    data.resize(length * 512);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    ASSERT_FALSE(image->Write(first, length, data.data()).Failed()) << first;
    std::memcpy(model.data() + uint64_t{first} * 512, data.data(), data.size());
  }
  ASSERT_FALSE(image->FinishWrites().Failed());
  image.reset();
  CheckCowd(dir / "c.cowd");
  ASSERT_FALSE(VmdkImage::Open(host, "c.cowd", false, image).Failed());
  ASSERT_FALSE(image->Read(0, kCapacity, back.data()).Failed());
  EXPECT_TRUE(back == model) << "every write and the parent's data around it";
  EXPECT_EQ(TestSupport::FileSha256(dir / "p-f001.vmdk"), parentSum);

  // The same file as a descriptor's extent.
  Put(dir / "d.vmdk", "# Disk DescriptorFile\ncreateType=\"vmfsSparse\"\nparentFileNameHint=\"p.vmdk\"\n"
                      "# Extent description\nRW 100000 VMFSSPARSE \"c.cowd\"\n");
  std::unique_ptr<VmdkImage> described;
  ASSERT_FALSE(VmdkImage::Open(host, "d.vmdk", false, described).Failed());
  ASSERT_FALSE(described->Read(0, kCapacity, back.data()).Failed());
  EXPECT_TRUE(back == model);
}

TEST(VmdkCowd, AllocationPastTheCounterLimitWritesNothing) {
  TestSupport::TempDir dir("vmdk-cowd-full");
  HostDirectory host(dir.Path());
  Put(dir / "c.cowd", MakeCowd("", 0xFFFFFFF8u));
  // Header, directory and table: what an allocation would change.
  const std::string before = TestSupport::FileRangeSha256(dir / "c.cowd", 0, 39 * 512);
  std::unique_ptr<VmdkImage> image;
  ASSERT_FALSE(VmdkImage::Open(host, "c.cowd", true, image).Failed());
  std::vector<uint8_t> sector(512, 1);
  EXPECT_EQ(image->Write(5, 1, sector.data()).Code(), kWriteFailed);
  // The grain that exists still takes writes in place.
  EXPECT_FALSE(image->Write(65536 + 33, 1, sector.data()).Failed());
  image.reset();
  EXPECT_EQ(TestSupport::FileRangeSha256(dir / "c.cowd", 0, 39 * 512), before);
  EXPECT_EQ(TestSupport::FileBytes(dir / "c.cowd").size(), MakeCowd("").size()) << "nothing allocated";
  // A directory past the file's end is refused.
  std::string bad = MakeCowd("");
  Common::PutLE32(reinterpret_cast<uint8_t*>(&bad[0]) + 20, 5000);
  Put(dir / "bad.cowd", bad);
  EXPECT_EQ(VmdkImage::Open(host, "bad.cowd", false, image).Code(), kCorrupted);
}

}  // namespace
}  // namespace VirtualDisks
