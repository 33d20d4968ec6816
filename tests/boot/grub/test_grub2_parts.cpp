// GRUB 2's kernel headers in their three layouts, built field by field;
// the md and LVM device names both ways; the disk boot sector's block list
// slots; the LZMA one-call wrapper against itself and xz.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub2_device_names.h"
#include "common/endian.h"
#include "common/lzma/lzma_codec.h"
#include "common/message_table.h"
#include "tests/support/process.h"

namespace Grub2PartsTest {

using qir::Grub2::BootInformation;
using qir::Grub2::CreateBootInformation;

// Builds small byte buffers by hand, passes them to the GRUB 2 support code and compares what
// comes back with fixed values. Kernel, ModulePart and DiskBoot produce the inputs: a kernel head,
// a module area and a boot sector. Where a test creates the boot information with copying off, the
// object works on the test's own vectors, so these must outlive it and show its writes directly.
// ErrorMessageOf turns a thrown error back into its message number. The remaining tests cover name
// conversion, block lists, LZMA and token errors without sharing state.
std::vector<uint8_t> Kernel(uint8_t b0, uint8_t b1, uint8_t b2, size_t size = 128) {
  // Shorter kernels keep only the bytes they have room for.
  std::vector<uint8_t> bytes(size, 0);
  const uint8_t head[] = {b0, b1, b2};
  for (size_t i = 0; i < 3 && i < size; ++i) bytes[i] = head[i];
  return bytes;
}

// A decompressed part holding an "mimg" header at `at` with the modules
// given as (type, data bytes).
std::vector<uint8_t> ModulePart(size_t at, const std::vector<std::pair<uint32_t, std::string>>& modules,
                                size_t size = 256) {
  // Nonzero filler keeps the bytes around the header and modules from passing for empty data or
  // string terminators.
  std::vector<uint8_t> part(size, 0xCC);
  // The total covers the 12-byte header plus 8 bytes and the data of each module: one module with
  // 12 data bytes gives 12 + 8 + 12 = 32. The caller must keep at + total within size.
  size_t total = 12;
  for (const auto& m : modules) total += 8 + m.second.size();
  Common::PutLE32(part.data() + at, qir::Grub2::kModuleInfoMagic);
  // Offset of the first module, counted from the header and not from the start of the part; it
  // matches p below.
  Common::PutLE32(part.data() + at + 4, 12);
  Common::PutLE32(part.data() + at + 8, static_cast<uint32_t>(total));
  size_t p = at + 12;
  for (const auto& m : modules) {
    Common::PutLE32(part.data() + p, m.first);
    // A module's size includes its own 8-byte head, so adding it to the module's offset reaches
    // the next one.
    Common::PutLE32(part.data() + p + 4, static_cast<uint32_t>(8 + m.second.size()));
    std::memcpy(part.data() + p + 8, m.second.data(), m.second.size());
    p += 8 + m.second.size();
  }
  return part;
}

// Finds the number by comparing the error's text with each candidate message. A text that matches
// none gives 0, so a test expecting a message outside this list would fail until it is added.
uint32_t ErrorMessageOf(const Common::Error& error) {
  const std::u16string text = error.Text();
  for (uint32_t m : {4649u, 4650u, 4641u, 4646u, 4645u, 4661u, 4651u, 4654u, 4655u})
    if (text == Common::Msg(m)) return m;
  return 0;
}

TEST(Grub2BootInformation, VersionFromTheJumpAndTheMinimumSizes) {
  struct Row {
    std::vector<uint8_t> bytes;
    int version;  // -1: throws 4649
  };
  // The second byte picks the layout: 0x5C gives 0, 0x50 and 0x20 give 1, 0x1F and 0x1C give 2. In
  // these rows either 0xEA in front or 0x82 in third place is enough, and lacking both is refused.
  // The sizes sit on both sides of each minimum: 92, 32 and 28 bytes. 92 is 0x1C plus the 64-byte
  // prefix field.
  const Row rows[] = {
      {Kernel(0xEA, 0x5C, 0x82), 0},  {Kernel(0xEA, 0x50, 0x82), 1},    {Kernel(0xEA, 0x1C, 0x82), 2},
      {Kernel(0x00, 0x1C, 0x82), 2},  {Kernel(0xEA, 0x1C, 0x00), 2},    {Kernel(0xEB, 0x1C, 0x00), -1},
      {Kernel(0xEA, 0x5C, 0x82, 2), -1}, {Kernel(0xEA, 0x5C, 0x82, 91), -1}, {Kernel(0xEA, 0x5C, 0x82, 92), 0},
      {Kernel(0xEA, 0x20, 0x82, 31), -1}, {Kernel(0xEA, 0x20, 0x82, 32), 1}, {Kernel(0xEA, 0x1F, 0x82, 27), -1},
      {Kernel(0xEA, 0x1F, 0x82, 28), 2},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> bytes = row.bytes;
    // Gives -1 beyond the end, because one row has only two bytes and the trace asks for three.
    auto at = [&bytes](size_t i) { return i < bytes.size() ? int(bytes[i]) : -1; };
    SCOPED_TRACE(testing::Message() << at(0) << " " << at(1) << " " << at(2) << " size " << bytes.size());
    if (row.version < 0) {
      try {
        CreateBootInformation(bytes.data(), bytes.size(), true);
        // Reached only when nothing was thrown; without it an accepted bad kernel would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), 0x390007u);
        EXPECT_EQ(ErrorMessageOf(error), 4649u);
      }
      continue;
    }
    EXPECT_EQ(qir::Grub2::DetectBootInformationVersion(bytes.data(), bytes.size()), row.version);
    const boost::shared_ptr<BootInformation> info = CreateBootInformation(bytes.data(), bytes.size(), true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IsPartitionInPrefix(), row.version == 2);
    // These are the flags LinuxToGrubDeviceName takes: 7 yields names such as (md/0), 3 the
    // shorter (md0).
    EXPECT_EQ(info->GetDeviceNameFlags(), row.version == 2 ? 7u : 3u);
  }
}

TEST(Grub2BootInformation, OldestLayoutKeepsPrefixAndPartitionInTheHeader) {
  std::vector<uint8_t> bytes = Kernel(0xEA, 0x5C, 0x82);
  // Copies 17 characters without a NUL; the zeros from Kernel end the string.
  std::memcpy(bytes.data() + 0x1C, "(hd0,1)/boot/grub", 17);
  Common::PutLE32(bytes.data() + 0x14, 0);
  // Without copying, writes land in the caller's bytes.
  const boost::shared_ptr<BootInformation> info = CreateBootInformation(bytes.data(), bytes.size(), false);
  EXPECT_EQ(info->GetPrefix(), "(hd0,1)/boot/grub");
  EXPECT_EQ(info->GetInstallPartition(), 0u);
  // Nonzero seeds, so that outputs reset to 0 would change the sum of 21.
  uint32_t o = 7, c = 7, u = 7;
  EXPECT_FALSE(info->GetCompressedPart(o, c, u));
  EXPECT_EQ(o + c + u, 21u) << "left untouched";
  // Also fills the four bytes after the partition number with 0xFF.
  info->SetInstallPartition(2);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x14), 2u);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x18), 0xFFFFFFFFu);
  info->SetPrefix("/grub");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data() + 0x1C)), "/grub");
  // Index 5 holds the new NUL, but index 6 held the ')' of the old prefix. A zero there shows that
  // more than the terminator was written.
  EXPECT_EQ(bytes[0x1C + 6], 0) << "the field is zeroed first";
  info->SetPrefix(std::string(64, 'x'));
  EXPECT_EQ(info->GetPrefix(), "/grub") << "64 characters leave no room for the NUL";
  // 63 characters and the NUL fill the 64-byte field exactly.
  info->SetPrefix(std::string(63, 'y'));
  EXPECT_EQ(info->GetPrefix(), std::string(63, 'y'));
}

TEST(Grub2BootInformation, MiddleLayoutSizesPartitionAndPrefixInThePart) {
  std::vector<uint8_t> bytes = Kernel(0xEA, 0x50, 0x82);
  Common::PutLE32(bytes.data() + 0x08, 0x1000);
  Common::PutLE32(bytes.data() + 0x0C, 0x8000);
  Common::PutLE32(bytes.data() + 0x10, 0x6000);
  // A nonzero seed, so the zero expected after the two setters proves a write.
  Common::PutLE32(bytes.data() + 0x1C, 0x55);
  const boost::shared_ptr<BootInformation> info = CreateBootInformation(bytes.data(), bytes.size(), false);
  uint32_t o = 0, c = 0, u = 0;
  EXPECT_TRUE(info->GetCompressedPart(o, c, u));
  EXPECT_EQ(o, 0xCD0u);
  EXPECT_EQ(c, 0x6000u);
  // The size follows from the fields at 0x08 and 0x0C and the offset: 0x1000 + 0x8000 - 0xCD0 =
  // 0x8330.
  EXPECT_EQ(u, 0x8330u);
  EXPECT_EQ(info->GetPrefix(), "") << "no part handed over";
  info->SetPrefix("/boot/grub");
  info->SetInstallPartition(2);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x14), 2u);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x18), 0xFFFFFFFFu);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x1C), 0u);
  std::vector<uint8_t> part(100, 0xAB);
  // 11 bytes are the ten characters and their NUL, needed because the filler behind them is 0xAB.
  std::memcpy(part.data(), "(md0)/grub", 11);
  info->SetDecompressedPart(part.data(), part.size(), false);
  EXPECT_EQ(info->GetPrefix(), "(md0)/grub");
  info->SetPrefix(std::string(64, 'p'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(part.data()), 64), std::string(64, 'p'));
  EXPECT_EQ(part[64], 0xAB) << "64 characters take the field without a NUL";
  // One character too many is refused whole, not cut: the old text stays.
  info->SetPrefix(std::string(65, 'q'));
  EXPECT_EQ(part[0], 'p');
  // One byte short of the 64-byte prefix field, so the prefix reads as empty.
  std::vector<uint8_t> short_part(63, 0);
  info->SetDecompressedPart(short_part.data(), short_part.size(), false);
  EXPECT_EQ(info->GetPrefix(), "");
  info->SetCompressedSize(0x1234);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 0x10), 0x1234u);
  // A compressed size above the uncompressed one describes nothing.
  Common::PutLE32(bytes.data() + 0x10, 0x9000);
  // 0x9000 exceeds the 0x8330 computed from the unchanged fields.
  EXPECT_FALSE(info->GetCompressedPart(o, c, u));
  EXPECT_EQ(c, 0x9000u) << "outputs written even when false";
}

TEST(Grub2BootInformation, NewestLayoutKeepsThePrefixInAModule) {
  struct Row {
    const char* name;
    std::vector<uint8_t> part;
    std::string prefix;
  };
  // The explicit length keeps the two trailing NULs. They count as module data, so the module can
  // take up to 12 bytes of prefix.
  const std::string padded("/boot/grub\0\0", 12);
  // In the second row the modules take 16, 9 and 20 bytes, which puts the prefix module at 8 + 12
  // + 16 + 9 = 45. The header must be aligned, but the modules behind it need not be.
  const Row rows[] = {
      {"header at 0", ModulePart(0, {{3, padded}}), "/boot/grub"},
      {"header at 8 behind other modules", ModulePart(8, {{1, "abcdefgh"}, {2, "x"}, {3, padded}}), "/boot/grub"},
      {"no mimg", std::vector<uint8_t>(256, 0), ""},
      {"no prefix module", ModulePart(0, {{1, "abcd"}}), ""},
      {"unaligned header is not looked for", ModulePart(2, {{3, padded}}), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = Kernel(0xEA, 0x1C, 0x82);
    // A marker value: it must survive a refused SetPrefix and become 0 after one that is carried
    // out.
    Common::PutLE32(bytes.data() + 0x10, 0x77);
    std::vector<uint8_t> part = row.part;
    const boost::shared_ptr<BootInformation> info = CreateBootInformation(bytes.data(), bytes.size(), false);
    info->SetDecompressedPart(part.data(), part.size(), false);
    EXPECT_EQ(info->GetPrefix(), row.prefix);
    EXPECT_EQ(info->GetInstallPartition(), 0xFFFFFFFFu);
    const std::vector<uint8_t> before = part;
    info->SetPrefix("(,2)/boot/grub/too/long");
    EXPECT_EQ(part, before) << "a text longer than the module's data changes nothing";
    EXPECT_EQ(Common::GetLE32(bytes.data() + 0x10), 0x77u) << "redundancy kept";
    info->SetPrefix("(,2)/grub");
    // An empty expected prefix means no usable prefix module was found, so there is nowhere to
    // write and the part must stay as it was.
    if (row.prefix.empty()) {
      EXPECT_EQ(part, before);
    } else {
      EXPECT_EQ(info->GetPrefix(), "(,2)/grub");
      EXPECT_EQ(Common::GetLE32(bytes.data() + 0x10), 0u);
    }
  }
}

TEST(Grub2BootInformation, ModuleWalkStopsOnHostileSizes) {
  struct Row {
    const char* name;
    uint32_t firstSize;
    bool found;
  };
  const Row rows[] = {{"size 0", 0, false},         {"size inside its header", 4, false},
                      {"past the end", 4000, false}, {"sound", 12, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> part = ModulePart(0, {{1, "abcd"}, {3, std::string("/g\0\0", 4)}});
    // Overwrites the first module's size, which the walk needs to reach the prefix module. The
    // true value 12 leads from offset 12 to 24; 0 would never advance, 4 would land inside the
    // module's own head, and 4000 leaves the 256-byte part.
    Common::PutLE32(part.data() + 12 + 4, row.firstSize);
    size_t header = 99;
    ASSERT_TRUE(qir::Grub2::FindModuleInfoHeader(part.data(), part.size(), header));
    qir::Grub2::ModuleSpan span{};
    EXPECT_EQ(qir::Grub2::FindModule(part.data(), part.size(), header, 3, span), row.found);
  }
  // A header whose total runs past the part is no header.
  std::vector<uint8_t> part = ModulePart(0, {{3, "abcd"}}, 64);
  // One more than the 64 bytes the part has.
  Common::PutLE32(part.data() + 8, 65);
  size_t header = 0;
  EXPECT_FALSE(qir::Grub2::FindModuleInfoHeader(part.data(), part.size(), header));
  // 11 bytes cannot hold the 12-byte header.
  EXPECT_FALSE(qir::Grub2::FindModuleInfoHeader(part.data(), 11, header));
}

TEST(Grub2DeviceNames, LinuxToGrubAndBack) {
  struct Row {
    const char* linuxName;
    uint32_t flags;
    const char* grub;
  };
  // The same name under different flags shows the bits at work: 4 adds the lvm/ or md/ form, a
  // mapper name fails with 2 but works with 3, and md0 fails with 1 but works with 3. A directory
  // before md127 is accepted, other leading letters are not.
  const Row rows[] = {
      {"mapper/vg-root", 7, "(lvm/vg-root)"}, {"mapper/vg-root", 3, "(vg-root)"}, {"md0", 7, "(md/0)"},
      {"md0", 3, "(md0)"},   {"sda1", 7, ""},  {"xmd0", 7, ""}, {"md", 7, ""},
      {"dm-0", 7, ""},       {"dm-0", 3, ""},        {"mapper/vg-root", 2, ""}, {"md0", 1, ""},
      {"dev/md127", 7, "(md/127)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(qir::Grub2::LinuxToGrubDeviceName(row.linuxName, row.flags), row.grub)
        << row.linuxName << " flags " << row.flags;
  struct Back {
    const char* grub;
    const char* linuxName;
  };
  // Text behind the closing parenthesis is ignored. Without the lvm/ prefix a name counts as LVM
  // only with a single hyphen and no slash, so (my-vg-root), where the split would be ambiguous,
  // gives an empty result.
  const Back backs[] = {
      {"(md/0)", "md0"},
      {"(lvm/vg-root)", "mapper/vg-root"},
      {"(lvm/vg-root)/boot/grub", "mapper/vg-root"},
      {"(vg-root)", "mapper/vg-root"},
      {"(hd0,msdos1)", ""},
      {"(,2)", ""},
      {"(my-vg-root)", ""},
      {"(md/0", ""},
      {"(md/)", ""},
      {"(vgroot)", ""},
      {"(v/g-root)", ""},
      {"()", ""},
  };
  for (const Back& back : backs) EXPECT_EQ(qir::Grub2::GrubToLinuxDeviceName(back.grub), back.linuxName) << back.grub;
  EXPECT_EQ(qir::Grub2::MakeMdDeviceName(127), "(md/127)");
  EXPECT_EQ(qir::Grub2::MakeLvmDeviceName("vg-root"), "(lvm/vg-root)");
  // The caller supplies the comma as part of the second argument.
  EXPECT_EQ(qir::Grub2::FormatDeviceName("hd0", ",1"), "(hd0,1)");
}

// A disk boot sector with `entries` list entries from offset 500 down and
// what lies below them.
std::vector<uint8_t> DiskBoot(uint32_t entries, bool terminator, uint64_t terminatorStart = 0) {
  std::vector<uint8_t> sector(512, 0);
  for (uint32_t i = 0; i < entries; ++i)
    qir::Grub2::WriteBlockListSlot(sector.data(), i, {100 + i, 2, uint16_t(0x820 + i)});
  // Slots are 12 bytes and run downwards, slot i at 500 - 12 * i. Slot 41 starts at offset 8, and
  // a 43rd would start at -4, so a full list gets no terminator.
  if (terminator && entries < 42) qir::Grub2::WriteBlockListSlot(sector.data(), entries, {terminatorStart, 0, 0});
  return sector;
}

TEST(Grub2BlockList, SlotsAvailableForARewrittenList) {
  struct Row {
    const char* name;
    std::vector<uint8_t> sector;
    uint32_t available;
  };
  std::vector<uint8_t> code = DiskBoot(1, true);
  // Boot code reaching down to the third slot.
  std::memset(code.data() + 476, 0x90, 12);
  // Used slots count as available, and so do zeroed ones below. A terminator with start 77 is not
  // zero, which leaves just the three entries. In the last row the code fills 476 to 487, the
  // third slot, leaving two.
  const Row rows[] = {
      {"one entry, empty below", DiskBoot(1, true), 42},
      {"no terminator", DiskBoot(42, false), 42},
      {"terminator with a start", DiskBoot(3, true, 77), 3},
      {"code below", code, 2},
  };
  for (const Row& row : rows) EXPECT_EQ(qir::Grub2::AvailableBlockListSlots(row.sector.data()), row.available) << row.name;
}

TEST(Grub2BlockList, PlacedImageList) {
  // The image's first sector gets an entry of its own, so 60 sectors split into 1 and 59. The
  // second entry loads one sector higher: 512 bytes are 0x20 paragraphs, hence segment 0x820.
  const std::vector<qir::Grub2::BlockListEntry> list = qir::Grub2::BuildBlockList({{1, 60}}, 512);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].start, 1u);
  EXPECT_EQ(list[0].count, 1u);
  EXPECT_EQ(list[0].segment, 0x800u);
  EXPECT_EQ(list[1].start, 2u);
  EXPECT_EQ(list[1].count, 59u);
  EXPECT_EQ(list[1].segment, 0x820u);
  // The first extent is used up by that first sector, so the second extent follows unsplit. A
  // 4096-byte sector is 0x100 paragraphs, giving 0x900.
  const std::vector<qir::Grub2::BlockListEntry> two = qir::Grub2::BuildBlockList({{34, 1}, {100, 3}}, 4096);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].start, 100u);
  EXPECT_EQ(two[1].segment, 0x900u);
}

TEST(Grub2BootSector, RecognisedByJumpSignatureAndMark) {
  struct Row {
    size_t markAt;
    bool grub2;
  };
  // The limits are inclusive. The jump EB 63 lands at 2 + 0x63 = 0x65, the lowest place for the
  // mark. Five bytes from 0x1B9 end at 0x1BD, just before the partition table at 0x1BE.
  const Row rows[] = {{0x065, true}, {0x1B9, true}, {0x1BA, false}, {0x064, false}};
  for (const Row& row : rows) {
    std::vector<uint8_t> sector(512, 0);
    sector[0] = 0xEB;
    sector[1] = 0x63;
    sector[2] = 0x90;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::memcpy(sector.data() + row.markAt, "GRUB ", 5);
    EXPECT_EQ(qir::IsGrub2BootSector(sector.data()), row.grub2) << row.markAt;
    // Breaking the 55 AA signature must be enough to reject a sector that was accepted a moment
    // ago.
    sector[511] = 0;
    EXPECT_FALSE(qir::IsGrub2BootSector(sector.data()));
  }
}

TEST(Grub2Lzma, RoundTripAndXzReadsTheStream) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "grub module " + std::to_string(i * 7919 % 1000) + "\n";
  std::vector<uint8_t> packed(text.size() + 1024, 0);
  // Capacity on the way in, bytes written on the way out.
  size_t produced = packed.size();
  uint8_t props[5];
  size_t propsSize = 5;
  ASSERT_EQ(Lzma::LzmaCompress(packed.data(), &produced, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               props, &propsSize, 5, 0x10000, 3, 0, 2, -1, 1),
            0);
  // The settings passed above must reproduce the fixed property bytes: lc 3, lp 0 and pb 2 encode
  // as (2 * 5 + 0) * 9 + 3 = 0x5D, followed by the dictionary size 0x10000 in little-endian order.
  EXPECT_EQ(std::memcmp(props, qir::Grub2::kLzmaProperties, 5), 0);
  std::vector<uint8_t> back(text.size(), 0);
  size_t outLen = back.size(), inLen = produced;
  ASSERT_EQ(Lzma::LzmaUncompress(back.data(), &outLen, packed.data(), &inLen, props, 5), 0);
  EXPECT_EQ(outLen, text.size());
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  // xz reads the same stream behind the 13-byte header.
  std::string alone(reinterpret_cast<char*>(props), 5);
  // Appends the unpacked size as eight little-endian bytes, which with the five property bytes
  // makes up the header.
  for (int i = 0; i < 8; ++i) alone.push_back(static_cast<char>(uint64_t(text.size()) >> (8 * i)));
  alone.append(reinterpret_cast<char*>(packed.data()), produced);
  const TestSupport::RunResult xz = TestSupport::RunProgram({"xz", "--format=lzma", "-dc"}, alone);
  ASSERT_EQ(xz.status, 0) << xz.err;
  EXPECT_EQ(xz.out, text);
  // A cut stream and a corrupt one.
  outLen = back.size();
  // Both lengths are overwritten by each call, so they are set again before the next one.
  inLen = produced / 2;
  EXPECT_EQ(Lzma::LzmaUncompress(back.data(), &outLen, packed.data(), &inLen, props, 5), Lzma::kInputEof);
  // Ten bytes cannot hold the packed text, so the compressor has to report a full output.
  size_t small = 10;
  propsSize = 5;
  EXPECT_EQ(Lzma::LzmaCompress(packed.data(), &small, reinterpret_cast<const uint8_t*>(text.data()), text.size(), props,
                               &propsSize, 5, 0x10000, 3, 0, 2, -1, 1),
            Lzma::kOutputEof);
}

TEST(Grub2Errors, TokenErrorCarriesTheLibraryResult) {
  const Common::Error error = qir::MakeTokenError(COMMON_LINE_TAG, Common::Msg(4646), 6);
  EXPECT_EQ(error.Code(), 0x390007u);
  EXPECT_EQ(error.GetNumberParam("token1"), 6u);
  // An absent parameter reads as 0, so the number alone does not tell it from one stored as 0.
  EXPECT_EQ(error.GetNumberParam("other"), 0u);
  EXPECT_EQ(std::string(error.GetParamNames()), "token1,$module");
  EXPECT_EQ(error.Text(), Common::Msg(4646));
  const Common::Error copied = qir::MakeTokenError(COMMON_LINE_TAG, u"own text", 1);
  EXPECT_EQ(copied.Text(), u"own text");
}

}  // namespace Grub2PartsTest
