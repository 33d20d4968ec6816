// The loader record in sector 0 and the loader boot sector's patch fields.
#include <gtest/gtest.h>

#include <functional>

#include <boost/make_shared.hpp>

#include "boot/activation/activation_errors.h"
#include "boot/activation/loader_area_map.h"
#include "boot/activation/loader_boot_records.h"
#include "common/endian.h"
#include "tests/boot/activation/area_test_disk.h"

using namespace LoaderActivator;

namespace {

uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

std::array<uint8_t, 512> RecordSector(uint32_t lba, uint8_t drive, uint8_t flags) {
  std::array<uint8_t, 512> s{};
  Common::PutLE32(s.data() + 0x1AA, lba);
  s[0x1B2] = drive;
  s[0x1B3] = flags;
  Common::PutLE16(s.data() + 0x1B6, 14);
  uint8_t sum = 0;
  for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = static_cast<uint8_t>(sum + s[i]);
  s[0x1B4] = static_cast<uint8_t>(0x100 - sum);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  return s;
}

}  // namespace

TEST(LoaderMbrImage, AcceptsOnlyIntactRecords) {
  struct Case {
    const char* what;
    std::function<void(std::array<uint8_t, 512>&)> change;
    bool flagOnly;
    bool accepted;
  };
  const Case cases[] = {
      {"intact", [](std::array<uint8_t, 512>&) {}, false, true},
      {"flag only, bit 1 set", [](std::array<uint8_t, 512>& s) { s = RecordSector(0, 0, 2); }, true, true},
      {"flag only, bit 1 clear", [](std::array<uint8_t, 512>& s) { s = RecordSector(0, 0, 1); }, true, false},
      {"flag only still needs the sum", [](std::array<uint8_t, 512>& s) { s = RecordSector(0, 0, 2); s[0x1AF] ^= 1; },
       true, false},
      {"wrong sum", [](std::array<uint8_t, 512>& s) { s[0x1AE] ^= 1; }, false, false},
      {"byte 0x1B7 non-zero, sum kept", [](std::array<uint8_t, 512>& s) { s[0x1B7] = 1; s[0x1B4] -= 1; }, true, false},
      {"no boot signature", [](std::array<uint8_t, 512>& s) { s[0x1FF] = 0; }, false, false},
      {"drive without bit 7", [](std::array<uint8_t, 512>& s) { s = RecordSector(4096, 0x00, 2); }, false, false},
      {"boot sector 0", [](std::array<uint8_t, 512>& s) { s = RecordSector(0, 0x80, 0); }, false, false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 512> sector = RecordSector(4096, 0x81, 0);
    c.change(sector);
    TestSupport::AreaTestDisk disk(8);
    disk.IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1);
    LoaderMbrImage image;
    image.SetDevice(&disk);
    image.Read();
    const uint32_t code = CodeOf([&] { image.CheckLoaderRecord(c.flagOnly); });
    EXPECT_EQ(code, c.accepted ? 0u : Codes::kNotPelmora) << c.what;
  }
  TestSupport::AreaTestDisk disk(8);
  const auto sector = RecordSector(4096, 0x81, 0);
  disk.IoOp(Fdisk::DiskOp::Write, 0, const_cast<uint8_t*>(sector.data()), 1);
  LoaderMbrImage image;
  image.SetDevice(&disk);
  image.Read();
  EXPECT_EQ(image.GetBootSectorLba(), 4096u);
  EXPECT_EQ(image.GetBootDiskBiosNumber(), 0x81);
  EXPECT_EQ(image.RecordChecksum(), 0);
  disk.failRead = [](uint64_t) { return true; };
  EXPECT_EQ(CodeOf([&] { image.Read(); }), Codes::kMbrRead);
}

// A 4096-byte first sector: the image is its first 512 bytes.
class BigSectorDisk : public Fdisk::SimpleDisk {
 public:
  BigSectorDisk() : bytes_(4096, 0) { SetGeometry(4096, 7, Fdisk::Locus{63, 15, 0}); }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read && first == 0 && count == 1) std::memcpy(buffer, bytes_.data(), 4096);
    return Common::Error();
  }
  std::vector<uint8_t> bytes_;
};

TEST(LoaderMbrImage, LargeSectorsGiveTheirFirst512Bytes) {
  BigSectorDisk disk;
  const auto sector = RecordSector(77, 0x80, 0);
  std::memcpy(disk.bytes_.data(), sector.data(), 512);
  disk.bytes_[512] = 0xEE;
  LoaderMbrImage image;
  image.SetDevice(&disk);
  image.Read();
  EXPECT_NO_THROW(image.CheckLoaderRecord(false));
  EXPECT_EQ(image.GetBootSectorLba(), 77u);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), image.Bytes().begin()));
}

TEST(LoaderBootSector, BuiltInSectorLayout) {
  std::array<uint8_t, 512> boot{};
  EXPECT_EQ(CopyLoaderBootSector(boot.data()), 187u);
  EXPECT_EQ(boot[0], 0xE9);
  EXPECT_EQ(boot[1], 0xCA);
  EXPECT_EQ(boot[2], 0x00);
  EXPECT_TRUE(std::all_of(boot.begin() + 3, boot.begin() + 187, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 187, 12), "PATCH FIELDS");
  const uint8_t packet[] = {16, 0, 1, 0, 0x00, 0x7E};
  EXPECT_TRUE(std::equal(std::begin(packet), std::end(packet), boot.begin() + 199));
  // The packet's high sector half lies over code bytes that stay zero.
  EXPECT_TRUE(std::all_of(boot.begin() + 211, boot.begin() + 215, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 0x1B9, 36),
            std::string("\rNon-system disk, press any key...\a\0", 36));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 0x1DD, 11), "PELMORA SYS");
  EXPECT_EQ(boot[0x1FA], 0xCD);
  EXPECT_EQ(boot[0x1FB], 0x19);
  EXPECT_EQ(boot[0x1FE], 0x55);
  EXPECT_EQ(boot[0x1FF], 0xAA);
}

TEST(LoaderBootSector, PatchFieldPlaceAndAnchors) {
  struct Case {
    uint8_t anchor;
    int32_t offset;
  };
  // Below 87 the fields would begin before the sector: refused as well.
  const Case cases[] = {{15, -1}, {16, -1}, {86, -1}, {87, 0}, {202, 115}, {255, 168}};
  for (const Case& c : cases) {
    EXPECT_EQ(PatchFieldsOffset(c.anchor), c.offset) << int(c.anchor);
    auto disk = boost::make_shared<TestSupport::AreaTestDisk>(16);
    std::array<uint8_t, 512> boot{};
    boot[1] = c.anchor;
    disk->IoOp(Fdisk::DiskOp::Write, 3, boot.data(), 1);
    LoaderBootSector sector;
    sector.Open(disk, 100, 3);
    EXPECT_EQ(CodeOf([&] { sector.GetPatchFields(); }), c.offset < 0 ? Codes::kInvalidBootSector : 0u)
        << int(c.anchor);
  }
  EXPECT_EQ(CodeOf([] { GetPatchPoint(15); }), Codes::kInvalidBootSector);
  EXPECT_EQ(GetPatchPoint(202), 187u);
}

TEST(LoaderBootSector, SwapsOnlyCompleteFieldsAndTwoSwapsUndo) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(16);
  std::array<uint8_t, 512> boot{};
  CopyLoaderBootSector(boot.data());
  PatchFields fields;
  for (uint32_t k = 0; k < 21; ++k) fields.w[k] = 1000 + k;
  fields.Encode(boot.data() + 115);
  disk->IoOp(Fdisk::DiskOp::Write, 2, boot.data(), 1);
  LoaderBootSector sector;
  sector.Open(disk, 0, 2);
  EXPECT_TRUE(sector.HasSecondCopy());
  sector.SwapCopies();
  const PatchFields once = sector.GetPatchFields();
  EXPECT_TRUE(sector.Swapped());
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(once.Slot(k), fields.Slot(15 - k)) << k;
  EXPECT_EQ(once.w[15], fields.w[16]);
  EXPECT_EQ(once.w[16], fields.w[15]);
  EXPECT_EQ(once.w[17], fields.w[19]);
  EXPECT_EQ(once.w[19], fields.w[17]);
  EXPECT_EQ(once.w[20], fields.w[20]);
  sector.SwapCopies();
  EXPECT_FALSE(sector.Swapped());
  EXPECT_EQ(sector.GetPatchFields().w, fields.w);
  // Only the buffer changed.
  EXPECT_EQ(disk->Sectors(2, 1), std::vector<uint8_t>(boot.begin(), boot.end()));

  // Any of w0 to w17 zero: one copy, and a swap changes nothing.
  for (uint32_t zero : {0u, 7u, 14u, 15u, 16u, 17u}) {
    PatchFields partial = fields;
    partial.w[zero] = 0;
    partial.Encode(boot.data() + 115);
    disk->IoOp(Fdisk::DiskOp::Write, 2, boot.data(), 1);
    sector.Open(disk, 0, 2);
    EXPECT_FALSE(sector.HasSecondCopy()) << zero;
    sector.SwapCopies();
    EXPECT_FALSE(sector.Swapped()) << zero;
    EXPECT_EQ(sector.GetPatchFields().w, partial.w) << zero;
  }
}

TEST(LoaderBootSector, ListedSectorsAndTheirErrors) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(64);
  std::array<uint8_t, 512> boot{};
  CopyLoaderBootSector(boot.data());
  PatchFields fields;
  fields.SetSlot(0, 1000 + 10);
  fields.SetSlot(5, 1000 + 20);
  fields.SetSlot(9, 999);        // before the partition
  fields.SetSlot(11, 1000 + 64);  // just past its end
  fields.Encode(boot.data() + 115);
  disk->IoOp(Fdisk::DiskOp::Write, 1, boot.data(), 1);
  std::array<uint8_t, 512> marked{};
  marked[0] = 0x5A;
  disk->IoOp(Fdisk::DiskOp::Write, 20, marked.data(), 1);
  LoaderBootSector sector;
  sector.Open(disk, 1000, 1);
  std::array<uint8_t, 512> buffer{};
  EXPECT_EQ(sector.ReadListedSector(buffer.data(), 0, 0), 10u);
  EXPECT_EQ(sector.ReadListedSector(buffer.data(), 2, 1), 20u);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(CodeOf([&] { sector.ReadListedSector(buffer.data(), 4, 1); }), Codes::kReadSector);
  EXPECT_EQ(CodeOf([&] { sector.ReadListedSector(buffer.data(), 5, 1); }), Codes::kReadSector);
  EXPECT_FALSE(disk->outside);
  disk->failRead = [](uint64_t first) { return first == 10; };
  try {
    sector.ReadListedSector(buffer.data(), 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Codes::kReadSector);
    EXPECT_EQ(error.Text(), u"Read 10 sector error on partition");
    EXPECT_EQ(error.Reason().Code(), TestSupport::AreaTestDisk::kFailure);
  }
  disk->failRead = [](uint64_t first) { return first == 1; };
  EXPECT_EQ(CodeOf([&] { sector.Open(disk, 1000, 1); }), Codes::kReadSector);
  disk->failRead = nullptr;
  disk->failWrite = [](uint64_t) { return true; };
  sector.Open(disk, 1000, 1);
  EXPECT_EQ(sector.WriteSector(false).Code(), TestSupport::AreaTestDisk::kFailure);
  EXPECT_EQ(CodeOf([&] { sector.WriteSector(true); }), Codes::kWriteSector);
}

TEST(LoaderBootSector, RefusesPartitionsWithoutSmallSectors) {
  auto disk = boost::make_shared<BigSectorDisk>();
  LoaderBootSector sector;
  EXPECT_EQ(CodeOf([&] { sector.Open(disk, 0, 0); }), Codes::kBootPartitionNotFound);
  EXPECT_EQ(CodeOf([&] { sector.Open(boost::shared_ptr<Fdisk::SimpleDisk>(), 0, 0); }), Codes::kBootPartitionNotFound);
}
