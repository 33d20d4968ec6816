// Core images made by grub-mkimage for the prefixes GRUB is installed with,
// placed in track 0 of an image file: the reader finds the image through
// sector 0 and the block list, decodes the compressed part exactly as xz
// does, reads the prefix as made, and writes a changed prefix back so that
// xz and the reader read the new one. Hostile sectors and headers are
// refused with the reader's codes and nothing is written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/grub/grub2_boot_info.h"
#include "boot/detect/grub_loaders.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub_layout.h"
#include "common/endian.h"
#include "common/message_table.h"
#include "common/text.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "engine/platform/simple_disk.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/file_digest.h"

namespace Grub2CoreImagesTest {

using boost::shared_ptr;
using qir::Grub2::EmbeddedCoreImage;

// 1 MiB in 512-byte sectors. The row with a list past the disk counts back from this end, so the
// two change together.
constexpr uint64_t kDiskSectors = 2048;

bool MessageIs(const Common::Error& error, uint32_t message) { return Grub2Test::TextIs(error, message); }

// The innermost message of a chain, for the wrapped read errors.
bool ChainHas(Common::Error error, uint32_t message) {
  // Code 0 marks the end of the chain. The error is taken by value so that the loop can replace it
  // with its own reason.
  for (; error.Code() != 0; error = error.Reason())
    if (MessageIs(error, message)) return true;
  return false;
}

class Grub2CoreImages : public testing::Test {
 protected:
  // Runs anew for each test, so no test sees sectors another one patched.
  void SetUp() override {
    image_ = dir_ / "disk.img";
    PlatformTest::MakeSparse(image_, kDiskSectors * 512);
  }
  // Makes and installs the core for `prefix`; false (skipped) without GRUB.
  bool Made(const std::string& prefix, const std::vector<std::string>& extra = {}) {
    std::string why;
    // An empty core means grub-mkimage failed; callers turn the false into a skip, and the image
    // file is then left without a core.
    core_ = Grub2Test::MakeCore(dir_.Path(), prefix, why, extra);
    if (core_.empty()) return false;
    Grub2Test::Install(image_, core_);
    return true;
  }
  shared_ptr<qir::disk_info> Disk(uint32_t bios = 0x80) {
    // The disk opens the file again for each transfer, so bytes patched in after this call are
    // seen by the next read.
    return shared_ptr<qir::disk_info>(new Grub2Test::FileDisk(image_, bios, kDiskSectors));
  }
  std::unique_ptr<EmbeddedCoreImage> Open(std::vector<uint8_t>* sector0 = nullptr) {
    const std::string mbr = GrubCheck::ReadFile(image_, 0, 512);
    // The context takes a bare pointer to these bytes, so they live in the fixture and not in a
    // local. A further call overwrites them, along with the layout.
    sector_.assign(mbr.begin(), mbr.end());
    if (sector0) *sector0 = sector_;
    layout_ = qir::CreateRegularGrubLayout(Disk(), nullptr);
    qir::Grub2::BootSectorContext context(sector_.data(), layout_);
    return qir::Grub2::OpenEmbeddedCoreImage(context);
  }
  // xz's reading of the stream at `offset` of the core image (placed at
  // sector 1).
  std::string XzPart(uint64_t offset, uint32_t compressed, uint32_t uncompressed) {
    // The offset counts from the start of the core image, which lies one sector into the file,
    // hence the added 512.
    const std::string stream = GrubCheck::ReadFile(image_, 512 + offset, compressed);
    const TestSupport::RunResult xz =
        TestSupport::RunProgram({"xz", "--format=lzma", "-dc"}, Grub2Test::LzmaAloneHeader(uncompressed) + stream);
    // A failed xz run is recorded but does not stop the test, so callers compare the output's size
    // or bytes themselves.
    EXPECT_EQ(xz.status, 0) << xz.err;
    return xz.out;
  }
  void Patch(uint64_t offset, const std::string& bytes) { GrubCheck::WriteFileAt(image_, offset, bytes); }

  // Declared first and so destroyed last, after the layout and the strings that refer to files in
  // it.
  TestSupport::TempDir dir_{"grub2-core"};
  std::string image_;
  std::string core_;
  std::vector<uint8_t> sector_;
  shared_ptr<qir::GrubLayout> layout_;
};

TEST_F(Grub2CoreImages, ReadsEveryPrefixAsMadeAndDecodesAsXzDoes) {
  const char* const prefixes[] = {"(hd0,msdos1)/boot/grub", "(,2)/grub", "/boot/grub", "(hd1,gpt3)/boot",
                                  "(md/0)/boot/grub", "(lvm/vg-root)/boot/grub"};
  // The cores go one after another into the same file. A shorter core leaves the tail of the
  // longer one behind it, beyond the sectors its own block list counts.
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    if (!Made(prefix)) GTEST_SKIP() << "grub-mkimage is not available";
    // Rounded up to whole sectors: a core of 30000 bytes takes (30000 + 511) / 512 = 59.
    const uint64_t sectors = (core_.size() + 511) / 512;
    ASSERT_TRUE(qir::IsGrub2BootSector(reinterpret_cast<const uint8_t*>(GrubCheck::ReadFile(image_, 0, 512).data())));
    std::unique_ptr<EmbeddedCoreImage> image = Open();
    const std::vector<qir::Grub2::BlockListEntry>& list = image->BlockList();
    // Entry 0 is the core's first sector, which sector 0 points at; entry 1 is read from that
    // sector and covers the rest. The load segments differ by 0x20 paragraphs, which is 512 bytes,
    // the one sector entry 0 loads.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].start, 1u);
    EXPECT_EQ(list[0].count, 1u);
    EXPECT_EQ(list[0].segment, 0x800u);
    EXPECT_EQ(list[1].start, 2u);
    EXPECT_EQ(list[1].count, sectors - 1);
    EXPECT_EQ(list[1].segment, 0x820u);
    const shared_ptr<qir::Grub2::BootInformation> info = image->GetBootInformation();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetPrefix(), prefix);
    EXPECT_EQ(info->GetInstallPartition(), 0xFFFFFFFFu);
    // Expected for "/boot/grub" as well, although that prefix names no device.
    EXPECT_TRUE(info->IsPartitionInPrefix());
    uint32_t offset = 0, compressed = 0, uncompressed = 0;
    ASSERT_TRUE(info->GetCompressedPart(offset, compressed, uncompressed));
    // The reader's offset includes the core's first sector; taking 512 off gives the place within
    // the kernel image. Both places are accepted because it depends on the grub-mkimage installed.
    const uint32_t at = image->CompressedPartOffset() - 512;
    EXPECT_TRUE(at == 0xB00 || at == 0xB20) << at;
    const std::string expected = XzPart(image->CompressedPartOffset(), compressed, uncompressed);
    // Sizes are asserted before the bytes, so a short result from xz or the reader stops here with
    // two readable numbers.
    ASSERT_EQ(expected.size(), uncompressed);
    ASSERT_EQ(image->DecompressedPart().size(), expected.size());
    const std::vector<uint8_t>& part = image->DecompressedPart();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary parts.
    EXPECT_TRUE(std::string(part.begin(), part.end()) == expected);
  }
}

TEST_F(Grub2CoreImages, ChangedPrefixIsWrittenBackAndReadByXz) {
  if (!Made("(hd0,msdos1)/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  // Bytes 440 to 511 of sector 0, the part behind the boot code that the install step leaves in
  // place apart from the signature.
  const std::string table = GrubCheck::ReadFile(image_, 440, 72);
  {
    std::unique_ptr<EmbeddedCoreImage> image = Open();
    // Changes the information object the image holds; the file is touched at the save that
    // follows. The block ends before the file is opened again, so the check below reads from disk
    // and not from this object.
    image->GetBootInformation()->SetPrefix("(hd0,msdos2)/grub");
    image->Save();
  }
  std::unique_ptr<EmbeddedCoreImage> again = Open();
  const shared_ptr<qir::Grub2::BootInformation> info = again->GetBootInformation();
  EXPECT_EQ(info->GetPrefix(), "(hd0,msdos2)/grub");
  uint32_t offset = 0, compressed = 0, uncompressed = 0;
  // The sizes are fetched from the reopened image, since encoding the changed part can give a
  // stream of another length.
  ASSERT_TRUE(info->GetCompressedPart(offset, compressed, uncompressed));
  const std::string part = XzPart(again->CompressedPartOffset(), compressed, uncompressed);
  const std::vector<uint8_t>& read = again->DecompressedPart();
  EXPECT_TRUE(std::string(read.begin(), read.end()) == part);
  // The 18 bytes are the 17 of the prefix and its closing zero. The new prefix is shorter than the
  // old one (17 against 22 bytes), so leaving out the zero would let remains of the old text pass.
  EXPECT_NE(part.find(std::string("(hd0,msdos2)/grub\0", 18)), std::string::npos);
  EXPECT_EQ(GrubCheck::ReadFile(image_, 440, 72), table) << "sector 0 is not the reader's";
  // Nothing changed: the second save writes nothing.
  const std::string before = TestSupport::FileSha256(image_);
  // This image has been decoded, so the save has a part at hand and must find for itself that it
  // is the same.
  again->Save();
  EXPECT_EQ(TestSupport::FileSha256(image_), before);
}

// Older grub-mkimage put the stream 32 bytes earlier: the same core with
// those bytes of its decompressor left out is read at 0xB00.
TEST_F(Grub2CoreImages, StreamAtTheOlderOffsetIsReadThere) {
  if (!Made("(hd0,msdos1)/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  std::string older = core_;
  // Removing 0x20 bytes at 0xB00 moves a stream that began at 0xB20 down to 0xB00, while the
  // header in front of it keeps its sizes.
  older.erase(512 + 0xB00, 0x20);
  // The zeros bring the core back to its old length, so the sector count in its block list still
  // fits and the last 32 bytes of the first install are overwritten.
  Grub2Test::Install(image_, older + std::string(0x20, '\0'));
  std::unique_ptr<EmbeddedCoreImage> image = Open();
  const shared_ptr<qir::Grub2::BootInformation> info = image->GetBootInformation();
  EXPECT_EQ(image->CompressedPartOffset(), 512u + 0xB00);
  EXPECT_EQ(info->GetPrefix(), "(hd0,msdos1)/boot/grub");
}

TEST_F(Grub2CoreImages, ImageNeverDecodedAndListUnchangedSavesNothing) {
  if (!Made("/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  const std::string before = TestSupport::FileSha256(image_);
  std::unique_ptr<EmbeddedCoreImage> image = Open();
  // The boot information was not asked for, so nothing has been decoded, and the block list is as
  // read: the save has no change to write.
  image->Save();
  EXPECT_EQ(TestSupport::FileSha256(image_), before);
}

TEST_F(Grub2CoreImages, HostileBootSectorsAreRefusedBeforeAnyRead) {
  if (!Made("/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  struct Row {
    const char* name;
    uint64_t at;
    std::string bytes;
    uint32_t message;  // 0: opens
  };
  // The kernel sector is a 64-bit little-endian field at 0x5C, so all eight bytes are written.
  // With 63 sectors a track, track 0 is sectors 0 to 62, which makes 62 the last one inside and 63
  // the first outside.
  std::string kernel62(8, '\0'), kernel63(8, '\0');
  kernel62[0] = 62;
  kernel63[0] = 63;
  // The drive rows stand on both sides of the limits: 0x7F is refused by its value, 0x80 and 0xFF
  // open, and 0x81 has a valid form but names no disk of the workspace.
  const Row rows[] = {
      {"drive 0x7F", 0x64, "\x7F", 4654},
      {"drive 0x80", 0x64, "\x80", 0},
      {"drive 0xFF", 0x64, "\xFF", 0},
      {"drive 0x81 unknown", 0x64, "\x81", 4651},
      {"kernel sector 63 outside track 0", 0x5C, kernel63, 4655},
      // Sector 62 is inside track 0; it holds no disk boot sector.
      {"kernel sector 62", 0x5C, kernel62, 4649},
      {"no loading", 512 + 0x1B, std::string(8, 'x'), 4649},
  };
  const std::string pristine = GrubCheck::ReadFile(image_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the row before. The patches fall in sectors 0 and 1, so putting back the first 64 is
    // enough.
    GrubCheck::WriteFileAt(image_, 0, pristine.substr(0, 64 * 512));
    // The mark "loading" lies in diskboot.img's message text.
    if (row.message == 4649 && row.at > 512)
      Patch(512 + core_.substr(0, 512).find("loading"), "xxxxxxx");
    else
      Patch(row.at, row.bytes);
    // Taken after the patch, so the comparison at the end of the row covers just what opening the
    // image does.
    const std::string before = TestSupport::FileSha256(image_);
    try {
      std::unique_ptr<EmbeddedCoreImage> image = Open();
      // Reached when nothing was thrown, which is right only for the rows whose message is 0.
      EXPECT_EQ(row.message, 0u) << "opened";
    } catch (const Common::Error& error) {
      // The refusals share one code, so the message is what tells them apart.
      EXPECT_EQ(error.Code(), 0x390007u);
      EXPECT_TRUE(MessageIs(error, row.message)) << Common::ToUtf8(error.Text());
    }
    EXPECT_EQ(TestSupport::FileSha256(image_), before);
  }
}

TEST_F(Grub2CoreImages, HostileListsAndHeadersCostOnlyTheCompressedPart) {
  if (!Made("/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  struct Row {
    const char* name;
    uint64_t at;
    std::string bytes;
    uint32_t raised;       // thrown by GetBootInformation (in the chain)
    uint32_t status;       // else the decoder's status
  };
  // Gives the four bytes of a header field in disk order, so a row can state its value as a
  // number.
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    Common::PutLE32(&s[0], v);
    return s;
  };
  // Sector 0 and the core's first sector lie in front of it: 2 * 512.
  const uint64_t kernel = 1024;  // the kernel image in the file
  // The list's first slot is the last 12 bytes of the core's first sector: start at 500, count at
  // 508, segment at 510. A start of 2046 leaves two sectors before the disk's end, fewer than the
  // count asks for. The kernel header holds the compressed size at 0x08 and the uncompressed size
  // at 0x0C.
  const Row rows[] = {
      {"list past the disk", 512 + 500, le32(kDiskSectors - 2), 4649, 0},
      {"0x10001 sectors", 512 + 508, std::string("\xFF\xFF", 2), 4661, 0},
      {"compressed size past the image", kernel + 0x08, le32(0xD000), 0, 4641},
      {"uncompressed 0x10001 sectors", kernel + 0x0C, le32(0x10001u * 512), 0, 4641},
      {"stream cut short", kernel + 0x08, le32(100), 0, 4646},
      {"kernel bytes EB 1C 00", kernel, std::string("\xEB\x1C\x00", 3), 4649, 0},
  };
  const std::string pristine = GrubCheck::ReadFile(image_, 0, 64 * 512);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GrubCheck::WriteFileAt(image_, 0, pristine);
    Patch(row.at, row.bytes);
    if (std::string(row.name) == "0x10001 sectors") {
      // Two entries of 0x8001 sectors: the total passes the limit.
      std::string entries;
      // Slots run downwards from the sector's end, so each later entry goes in front: start 2
      // lands at 500 and start 3 at 488. Together they count 2 * 0x8001 = 0x10002 sectors, more
      // than one 16-bit count can express.
      for (uint64_t start : {2u, 3u}) {
        std::string e(12, '\0');
        Common::PutLE64(&e[0], start);
        Common::PutLE16(&e[8], 0x8001);
        Common::PutLE16(&e[10], 0x820);
        entries = e + entries;
      }
      Patch(512 + 488, entries);
    }
    const std::string before = TestSupport::FileSha256(image_);
    // Outside the try block: these patches must not keep the image from opening, they show when
    // the boot information is read.
    std::unique_ptr<EmbeddedCoreImage> image = Open();
    try {
      const shared_ptr<qir::Grub2::BootInformation> info = image->GetBootInformation();
      // Rows with a raised message must have thrown in the line before, so coming here with one is
      // a failure.
      EXPECT_EQ(row.raised, 0u) << "read";
      EXPECT_TRUE(image->DecompressedPart().empty());
      EXPECT_EQ(info->GetPrefix(), "");
      std::vector<uint8_t> out;
      uint32_t offset = 0;
      // The boot information comes back without an error when only the compressed part is bad, so
      // the decoder is called directly to see the status.
      const Common::Error status =
          qir::Grub2::DecompressCorePart(image->WorkingImage(), 512, *info, out, offset);
      EXPECT_TRUE(status.Code() != 0 && (MessageIs(status, row.status) || MessageIs(status, 4646)))
          << Common::ToUtf8(status.Text());
      // With no decoded part there is nothing to encode, and the save must leave the damaged image
      // as it is.
      image->Save();
    } catch (const Common::Error& error) {
      // Searches the whole chain, because the message may be wrapped in that of an outer step.
      EXPECT_TRUE(ChainHas(error, row.raised)) << Common::ToUtf8(error.Text());
    }
    EXPECT_EQ(TestSupport::FileSha256(image_), before);
  }
}

TEST_F(Grub2CoreImages, ListRefitFollowsTheTerminatorSlot) {
  if (!Made("/boot/grub")) GTEST_SKIP() << "grub-mkimage is not available";
  // A terminator with a start: only the slot above it is offered.
  std::string terminator(12, '\0');
  // The count stays 0, which ends the list, while the start is 9. The slot at 488 lies right below
  // the one entry the core's first sector has.
  Common::PutLE64(&terminator[0], 9);
  Patch(512 + 488, terminator);
  {
    std::unique_ptr<EmbeddedCoreImage> image = Open();
    ASSERT_EQ(image->BlockList().size(), 2u);
    const std::string before = TestSupport::FileSha256(image_);
    image->Save();
    EXPECT_EQ(TestSupport::FileSha256(image_), before) << "as many entries fit";
    // Edits the image's own list. Entry 0 is named by sector 0, so three entries need two slots
    // here, and the second is the terminator's.
    image->BlockList().push_back(qir::Grub2::BlockListEntry{40, 1, 0x1000});
    try {
      image->Save();
      ADD_FAILURE() << "an extra entry fitted";
    } catch (const Common::Error& error) {
      EXPECT_TRUE(MessageIs(error, 4650));
    }
    // The refusal must come before the first write, or half a list would be left on disk.
    EXPECT_EQ(TestSupport::FileSha256(image_), before);
  }
  // No terminator at all: 42 entries and entry 0.
  std::string full;
  // 42 slots of 12 bytes are 504 bytes, which fill the sector from byte 8 to its end.
  for (uint32_t slot = 0; slot < 42; ++slot) {
    std::string e(12, '\0');
    Common::PutLE64(&e[0], 2);
    // The lowest slot keeps the disk boot sector's mark.
    if (slot == 41) e.replace(0, 8, std::string("loading\0", 8));
    // A count of 1 in each slot keeps any of them from ending the list. The mark replaces just the
    // eight bytes of the start, so the count behind it stands.
    Common::PutLE16(&e[8], 1);
    full = e + full;
  }
  Patch(512 + 8, full);
  // The 42 slots and entry 0 from sector 0 make 43, so the reader must stop at the sector's
  // beginning without a terminator.
  EXPECT_EQ(Open()->BlockList().size(), 43u);
}

}  // namespace Grub2CoreImagesTest

namespace Grub2CoreImagesTest {

// Sector 0 served from memory, or a read that fails.
class SectorZeroDevice : public Fdisk::SimpleDisk {
 public:
  SectorZeroDevice(uint32_t sectorSize, std::vector<uint8_t> bytes, bool failing)
      : bytes_(std::move(bytes)), failing_(failing) {
    // The geometry takes the last sector's number: 64 sectors give 63. The size is read from the
    // member because the parameter has been moved from by now.
    SetGeometry(sectorSize, bytes_.size() / sectorSize - 1, Fdisk::Locus{});
  }
  // Writes are accepted and dropped. A read beyond the bytes reports success and leaves the buffer
  // untouched.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (failing_) return Common::Error(COMMON_LINE_TAG, 0x600030);
    if (op == Fdisk::DiskOp::Read && (first + count) * GetSectorSize() <= bytes_.size())
      std::memcpy(buffer, bytes_.data() + first * GetSectorSize(), count * GetSectorSize());
    return Common::Error();
  }

 private:
  std::vector<uint8_t> bytes_;
  bool failing_;
};

TEST_F(Grub2CoreImages, EntryPointsOverOtherSectorsAndFailingReads) {
  struct Row {
    const char* name;
    uint32_t sectorSize;
    bool failing;
    bool grub2;          // sector 0 is GRUB 2's, its core absent
    bool sinkHasReason;  // the loader detection reports into the sink
  };
  // The second flag says that sector 0 is filled from boot.img, the third that a failure must be
  // reported. The 4096-byte row has GRUB 2's sector and yet expects an empty sink: no loader is
  // found there and no error given.
  const Row rows[] = {
      {"zeroed sector", 512, false, false, false},
      {"read error", 512, true, false, true},
      {"4096-byte sectors", 4096, false, true, false},
      {"GRUB 2 without its core", 512, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes(row.sectorSize * 64, 0);
    if (row.grub2) {
      const std::string boot = Grub2Test::BootImage();
      // boot.img fills the first 512 bytes; with 4096-byte sectors the rest of sector 0 stays
      // zero.
      std::memcpy(bytes.data(), boot.data(), 512);
    }
    const shared_ptr<Fdisk::SimpleDisk> device(new SectorZeroDevice(row.sectorSize, bytes, row.failing));
    // Sector 0 comes from the device, while the disk lies over the fixture's image file, in which
    // this test installs no core.
    const shared_ptr<qir::GrubLayout> layout = qir::CreateRegularGrubLayout(Disk(), device);
    // Runs with an empty sink and with one already holding an error, since the failure is stored
    // differently in the two.
    for (bool holding : {false, true}) {
      Common::Error sink = holding ? Common::Error(COMMON_LINE_TAG, 0x600031) : Common::Error();
      EXPECT_FALSE(qir::DetectGrubLoader(layout, &sink));
      if (!row.sinkHasReason) {
        // Without a failure to report, an error already in the sink must survive and an empty sink
        // must stay empty.
        EXPECT_EQ(sink.Code(), holding ? 0x600031u : 0u);
        continue;
      }
      // A sink holding an error gets the failure as its reason.
      const Common::Error failure = holding ? sink.Reason() : sink;
      // The held error stays outermost; an empty sink takes the failure itself.
      EXPECT_EQ(sink.Code(), holding ? 0x600031u : 0x390007u);
      EXPECT_TRUE(MessageIs(failure, 4607)) << Common::ToUtf8(failure.Text());
      // The device's own error must stay at the bottom. With a held error the chain is 0x600031,
      // then message 4607, then 0x600030.
      if (row.failing) EXPECT_EQ(failure.Reason().Code(), 0x600030u);
    }
    // The sink is optional: with null the same failures must still end in a plain false.
    EXPECT_FALSE(qir::DetectGrubLoader(layout, nullptr));
    EXPECT_FALSE(qir::DetectGrubActivator(layout));
  }
}

}  // namespace Grub2CoreImagesTest
