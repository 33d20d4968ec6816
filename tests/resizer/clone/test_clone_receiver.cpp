// The receiver against packets written field by field: hostile lengths,
// indexes, volume headers and chunk bits give a clear error record and
// write nothing outside the target; the direct-write limit and the
// reserved runs follow the volume header; the virtual volume reads the
// reserved data back in the source's places.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_receiver.h"
#include "resizer/clone/clone_records.h"
#include "resizer/clone/image_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace CloneTestSupport;
using resizer::CloneReceiver;

// kImpossible stands for an image that does not fit its target, while kInternal stands for calls
// that come too early or with wrong arguments.
constexpr uint32_t kCorrupt = 0x70020;
constexpr uint32_t kNewer = 0x7001F;
constexpr uint32_t kImpossible = 0x70008;
constexpr uint32_t kInternal = 0x70001;

// Describes one image. With a block size of 1 the block count equals the sector count, and type 0
// is sent as a raw copy, the others as file systems.
std::vector<uint8_t> Header(uint32_t fsType, uint64_t fsSize, uint64_t dataAreaEnd = 0) {
  resizer::PartitionInformation information;
  information.SectorSize = 512;
  information.Size = fsSize;
  information.FSSize = fsSize;
  information.ReportedSize = fsSize;
  information.BlockSize = 1;
  information.BlockCount = fsSize;
  information.FSType = fsType;
  information.DataAreaEnd = dataAreaEnd;
  resizer::VolumeDescription description;
  description.RawCopy = fsType == 0 ? 1 : 0;
  return resizer::EncodeImageHeader({resizer::EncodeImageDescription(information, description)});
}

// The whole packet is filled first and the head then written over its first 16 bytes. sectors must
// be above 0, because EncodeDataPacketHead refuses a packet without data.
std::vector<uint8_t> Data(uint32_t index, uint64_t first, uint32_t sectors, uint8_t fill) {
  std::vector<uint8_t> packet(16 + sectors * 512, fill);
  resizer::EncodeDataPacketHead(packet.data(), index, first, sectors * 512);
  return packet;
}

// A volume header with the given container records and trailing bytes.
std::vector<uint8_t> VolumeHeader(const std::vector<std::pair<uint32_t, uint64_t>>& records,
                                  const std::vector<uint8_t>& tail, uint32_t index = 0) {
  // The records come from the caller, so the header can hold sizes, counts and ids that contradict
  // each other or the tail. They must stay below 256 bytes in all, since the count at offset 16 is
  // one byte.
  resizer::RecordWriter writer;
  for (const auto& r : records) writer.AddNumber(r.first, r.second, 8);
  const std::vector<uint8_t> container = writer.Serialize();
  std::vector<uint8_t> packet(17);
  Common::PutLE32(packet.data() + 4, index);
  Common::PutLE64(packet.data() + 8, ~0ull);
  packet[16] = static_cast<uint8_t>(container.size());
  packet.insert(packet.end(), container.begin(), container.end());
  packet.insert(packet.end(), tail.begin(), tail.end());
  // The length is written last, when the container and the tail have given the packet its final
  // size.
  Common::PutLE32(packet.data(), static_cast<uint32_t>(packet.size()));
  return packet;
}

// Works on a copy, so the packet a case starts from stays as it was for the next one.
std::vector<uint8_t> Relength(std::vector<uint8_t> packet, uint32_t length) {
  Common::PutLE32(packet.data(), length);
  return packet;
}

// A receiver of one raw image of 64 sectors onto [100, 100 + target) of a
// 400-sector image whose every byte starts as 0xEE.
struct Bench {
  explicit Bench(uint64_t target = 64) : dir("clone-receiver") {
    path = dir.Path() + "/target.img";
    RawImageSupport::Truncate(path, 400 * 512);
    // No data packet built in this file is filled with 0xEE, so any of their sectors that lands in
    // the wrong place shows.
    RawImageSupport::WriteBytes(path, 0, std::vector<uint8_t>(400 * 512, 0xEE));
    disk.reset(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    targetSize = target;
  }
  Common::Error Create(const std::vector<uint8_t>& header) {
    return resizer::CreateCloneReceiver(header.data(), static_cast<uint32_t>(header.size()), receiver);
  }
  // Create must have succeeded before this and before Feed, since both use the receiver it makes.
  Common::Error Attach() {
    resizer::PartitionInformation target;
    target.Drive = disk.get();
    target.Start = 100;
    target.Size = targetSize;
    resizer::OperationParameters parameters;
    parameters.Clear();
    return receiver->SetTarget(0, target, parameters);
  }
  Common::Error Feed(const std::vector<uint8_t>& packet) {
    return receiver->ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
  }
  // Every byte outside the target region is still 0xEE.
  bool OutsideUntouched() const {
    const std::vector<uint8_t> before = RawImageSupport::ReadBytes(path, 0, 100 * 512);
    // Together with the read above this covers all 400 sectors except the target. The subtraction
    // is unsigned, so a target may have at most 300 sectors.
    const std::vector<uint8_t> after =
        RawImageSupport::ReadBytes(path, (100 + targetSize) * 512, (300 - targetSize) * 512);
    for (uint8_t b : before)
      if (b != 0xEE) return false;
    for (uint8_t b : after)
      if (b != 0xEE) return false;
    return true;
  }
  // The target past its first 4 KiB, which a volume header clears and
  // the commit writes last.
  bool InsideUntouched() const {
    // Sector 108 is the target's start at 100 plus the 8 sectors of the first 4 KiB. The target
    // must be larger than those 8 sectors, or the length wraps.
    for (uint8_t b : RawImageSupport::ReadBytes(path, 108 * 512, (targetSize - 8) * 512))
      if (b != 0xEE) return false;
    return true;
  }

  // Members go in reverse order: the receiver first, while the disk it was given still exists,
  // then the disk, and the directory with the image file last.
  TestSupport::TempDir dir;
  std::string path;
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  uint64_t targetSize;
  std::unique_ptr<MulticastImageReceiver> receiver;
};

TEST(CloneReceiverHostile, ImageHeadersThatDoNotDescribeTheirImagesMakeNoReceiver) {
  resizer::RegisterProcessors();
  const std::vector<uint8_t> good = Header(0, 64);
  std::vector<uint8_t> pastEnd = good;
  // The description's own length field now claims the size of the whole packet, 6 bytes more than
  // what follows it.
  Common::PutLE16(pastEnd.data() + 4, static_cast<uint16_t>(good.size()));
  std::vector<uint8_t> emptyDescription = {6, 0, 0, 0, 0, 0};
  std::vector<uint8_t> dangling = good;
  dangling.push_back(1);
  // The total agrees with the packet again, so the refusal must come from the single byte, which
  // is only half of a description length.
  Common::PutLE32(dangling.data(), static_cast<uint32_t>(dangling.size()));
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    uint32_t length;
    uint32_t code;
  } cases[] = {
      {"length field differs", good, static_cast<uint32_t>(good.size()) - 1, kCorrupt},
      {"shorter than a length field", good, 3, kCorrupt},
      {"description past the end", pastEnd, static_cast<uint32_t>(pastEnd.size()), kCorrupt},
      {"empty description", emptyDescription, 6, kCorrupt},
      {"half a description length", dangling, static_cast<uint32_t>(dangling.size()), kCorrupt},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MulticastImageReceiver> receiver;
    const Common::Error error = resizer::CreateCloneReceiver(c.header.data(), c.length, receiver);
    EXPECT_EQ(error.Code(), c.code) << c.name << ": " << TextOf(error);
    EXPECT_EQ(receiver, nullptr) << c.name;
  }
  std::unique_ptr<MulticastImageReceiver> receiver;
  ASSERT_FALSE(resizer::CreateCloneReceiver(good.data(), static_cast<uint32_t>(good.size()), receiver).Failed());
  EXPECT_EQ(receiver->GetImageCount(), 1u);
}

TEST(CloneReceiverHostile, BadPacketsAreRefusedAndWriteNothingOutsideTheTarget) {
  resizer::RegisterProcessors();
  const std::vector<uint8_t> header = resizer::EncodeRawVolumeHeader(0, 64);
  const std::vector<uint8_t> one = Data(0, 0, 1, 0x11);
  // In the case where the first sector wraps, 0xFFFFFFFFFFFFFFF0 + 32 comes to 16 in 64 bits. A
  // check of the end alone would find it inside the 64 sectors, so the start has to be checked as
  // well.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> before;  // accepted first
    std::vector<uint8_t> packet;
    uint32_t code;
    bool targetWritten;
  } cases[] = {
      {"16 bytes", {}, std::vector<uint8_t>(one.begin(), one.begin() + 16), kCorrupt, false},
      {"length field larger", {header}, Relength(one, 16 + 1024), kCorrupt, false},
      {"length field smaller", {header}, Relength(one, 17), kCorrupt, false},
      {"unknown image", {header}, Data(1, 0, 1, 0x22), kCorrupt, false},
      {"data before the volume header", {}, one, kCorrupt, false},
      {"second volume header", {header}, header, kCorrupt, false},
      {"container longer than the packet", {}, [&] {
         std::vector<uint8_t> p = header;
         // The size less 16 is one more than the bytes that follow the count byte.
         p[16] = static_cast<uint8_t>(p.size() - 16);
         return p;
       }(), kCorrupt, false},
      {"chunk bits without a count", {}, [&] {
         std::vector<uint8_t> p = header;
         // No record 1 announces chunk bits, so the added byte belongs to nothing. The length
         // field is raised with it, which leaves this as the only contradiction.
         p.push_back(0xFF);
         return Relength(p, static_cast<uint32_t>(p.size()));
       }(), kCorrupt, false},
      {"fewer chunk bytes than bits", {}, VolumeHeader({{1, 17}, {142, 64}, {143, 64}}, {0xFF, 0xFF}), kCorrupt, false},
      {"filter bytes past the end", {}, VolumeHeader({{205, 9}, {142, 64}, {143, 64}}, {1, 2, 3}), kCorrupt, false},
      {"unknown record", {}, VolumeHeader({{77, 1}, {142, 64}, {143, 64}}, {}), kNewer, false},
      {"minimum size past 32 bits", {}, VolumeHeader({{142, 1ull << 32}, {143, 64}}, {}), kNewer, false},
      {"minimum size beyond the target", {}, VolumeHeader({{142, 65}, {143, 64}}, {}), kImpossible, false},
      {"part of a sector", {header}, [&] {
         std::vector<uint8_t> p = one;
         // 100 bytes are no whole sector of 512. Relength keeps the length field true, so the
         // packet gets past the length check.
         p.resize(16 + 100);
         return Relength(p, 16 + 100);
       }(), kCorrupt, false},
      {"beyond the file system", {header}, Data(0, 60, 8, 0x33), kCorrupt, false},
      {"first sector wraps", {header}, Data(0, 0xFFFFFFFFFFFFFFF0ull, 32, 0x44), kCorrupt, false},
      {"first sector at the end", {header}, Data(0, 64, 1, 0x55), kCorrupt, false},
      {"whole volume", {header}, Data(0, 0, 64, 0x66), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_FALSE(bench.Create(Header(0, 64)).Failed());
    // Nothing is taken before every image has its target.
    const Common::Error early = bench.Feed(header);
    EXPECT_EQ(early.Code(), kInternal);
    EXPECT_EQ(TextOf(early), "Internal error: target not set");
    // The volume header refused above must leave no trace: the cases that feed it again would
    // otherwise be refused for a second volume header.
    ASSERT_FALSE(bench.Attach().Failed());
    for (const auto& packet : c.before) ASSERT_FALSE(bench.Feed(packet).Failed());
    const Common::Error error = bench.Feed(c.packet);
    EXPECT_EQ(error.Code(), c.code) << TextOf(error);
    EXPECT_TRUE(bench.OutsideUntouched());
    // A refused packet must leave even the target's own sectors alone from the ninth on. Only the
    // case that sends the whole volume may change them.
    EXPECT_EQ(!bench.InsideUntouched(), c.targetWritten);
  }
}

TEST(CloneReceiverTargets, SetTargetChecksItsArguments) {
  resizer::RegisterProcessors();
  struct Case {
    const char* name;
    uint32_t index;
    bool drive;
    uint32_t sectorSize;
    uint64_t size;
    uint32_t code;
    // The texts are compared letter by letter, so a change to one of them in the receiver needs
    // the same change here. Where this is null only the code counts.
    const char* text;
  } cases[] = {
      {"index out of range", 1, true, 0, 64, kInternal, "Internal error: invalid image index #3"},
      {"no drive", 0, false, 0, 64, kInternal, "Internal error: no drive specified"},
      {"sector size differs from the drive's", 0, true, 4096, 64, kInternal, "Internal error: secor size mismatch"},
      {"smaller than the file system", 0, true, 0, 63, kImpossible, nullptr},
      {"exactly the file system", 0, true, 512, 64, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_FALSE(bench.Create(Header(0, 64)).Failed());
    resizer::PartitionInformation target;
    target.Drive = c.drive ? bench.disk.get() : nullptr;
    target.SectorSize = c.sectorSize;
    target.Start = 100;
    target.Size = c.size;
    resizer::OperationParameters parameters;
    parameters.Clear();
    const Common::Error error = bench.receiver->SetTarget(c.index, target, parameters);
    EXPECT_EQ(error.Code(), c.code) << TextOf(error);
    if (c.text != nullptr) {
      EXPECT_EQ(TextOf(error), c.text);
    }
    if (c.code == 0) {
      EXPECT_EQ(target.SectorSize, 512u);
    }
  }
}

// An ext2-like image of 1000 sectors whose used data reach past a smaller
// target: the direct-write limit R as the volume header sets it.
TEST(CloneReceiverReserve, TheDirectWriteLimitFollowsTheVolumeHeader) {
  resizer::RegisterProcessors();
  // A target of 1000 holds the file system, and the limit is 1000. One of 700 ends past the last
  // used chunk at 599, and the limit is the target's size. Otherwise, without a usable map, M - U
  // = 100 sectors are kept at the target's end: 600 gives 500, and 500 gives 400.
  struct Case {
    const char* name;
    uint64_t target;
    std::vector<std::pair<uint32_t, uint64_t>> records;  // G 141, E 18, B 1, M 142, U 143
    // Bits count from the lowest of the first byte: 0x0D sets 0, 2 and 3, 0x05 sets 0 and 2. With
    // k = 2 the third set bit decides. 0x0D has one at index 3, so the limit is 899 - 400 - 49 =
    // 450 and 200 sectors are reserved. 0x05 has none, so the limit falls back to 650 - 100 = 550.
    std::vector<uint8_t> bits;
    // Source sectors below this limit are written at their own place in the target, those from it
    // on go to the reserve. A refused header leaves it at 0.
    uint64_t limit;
    uint32_t code = 0;
  } cases[] = {
      {"target holds the whole file system", 1000, {{141, 100}, {18, 999}, {142, 500}, {143, 400}}, {}, 1000},
      {"target beyond the last used chunk", 700, {{141, 100}, {18, 599}, {142, 500}, {143, 400}}, {}, 700},
      {"no chunk map: the displaced groups at the end", 600, {{141, 100}, {18, 899}, {142, 500}, {143, 400}}, {}, 500},
      {"target equal to the minimum", 500, {{141, 100}, {18, 899}, {142, 500}, {143, 400}}, {}, 400},
      // k = (899 - 650) / 100 = 2, r = 49; the set bits are 0, 2, 3: the
      // third (index 3) gives R = 899 - 4 * 100 - 49.
      {"chunk map", 650, {{141, 100}, {18, 899}, {1, 4}, {142, 500}, {143, 400}}, {0x0D}, 450},
      // Only two set bits for k = 2: as without a map.
      {"chunk map without a fitting bit", 650, {{141, 100}, {18, 899}, {1, 3}, {142, 500}, {143, 400}}, {0x05}, 550},
      // No transmitter sends chunk bits without a chunk size.
      {"chunk map without chunks", 650, {{18, 899}, {1, 4}, {142, 500}, {143, 400}}, {0x0D}, 0, kCorrupt},
      {"target below the minimum", 450, {{141, 100}, {18, 899}, {142, 500}, {143, 400}}, {}, 0, kImpossible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("clone-reserve");
    const std::string path = dir.Path() + "/t.img";
    RawImageSupport::Truncate(path, 2000 * 512);
    TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(512));
    const std::vector<uint8_t> header = Header(6, 1000, 400);
    CloneReceiver receiver(header.data(), static_cast<uint32_t>(header.size()));
    resizer::PartitionInformation target;
    target.Drive = &disk;
    target.Start = 10;
    target.Size = c.target;
    resizer::OperationParameters parameters;
    parameters.Clear();
    ASSERT_FALSE(receiver.SetTarget(0, target, parameters).Failed());
    const std::vector<uint8_t> packet = VolumeHeader(c.records, c.bits);
    const Common::Error error = receiver.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    EXPECT_EQ(error.Code(), c.code) << TextOf(error);
    EXPECT_EQ(receiver.Entry(0).directLimit, c.limit);
    // Nothing is taken as received from a refused header.
    EXPECT_EQ(receiver.Entry(0).headerReceived, c.code == 0 ? 1 : 0);
  }
}

TEST(CloneReceiverReserve, ReservedRunsGrowAndTheVirtualVolumeReadsThemInPlace) {
  resizer::RegisterProcessors();
  TestSupport::TempDir dir("clone-runs");
  const std::string path = dir.Path() + "/t.img";
  RawImageSupport::Truncate(path, 2000 * 512);
  TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(512));
  const std::vector<uint8_t> header = Header(6, 1000, 400);
  CloneReceiver receiver(header.data(), static_cast<uint32_t>(header.size()));
  resizer::PartitionInformation target;
  target.Drive = &disk;
  target.Start = 10;
  // This equals the minimum size in the header below, so the limit is 500 - (500 - 400) = 400, and
  // positions 400 to 499 form a reserve of 100 sectors.
  target.Size = 500;
  resizer::OperationParameters parameters;
  parameters.Clear();
  ASSERT_FALSE(receiver.SetTarget(0, target, parameters).Failed());
  const std::vector<std::vector<uint8_t>> packets = {
      VolumeHeader({{141, 100}, {18, 899}, {142, 500}, {143, 400}}, {}),  // R = 400
      Data(0, 390, 20, 0xA1),  // straddles R: 390-399 in place, 400-409 reserved
      Data(0, 410, 40, 0xA2),  // continues the run
      Data(0, 600, 10, 0xA3),  // a run of its own
  };
  for (const auto& p : packets) ASSERT_FALSE(receiver.ReceivePacket(p.data(), static_cast<uint32_t>(p.size())).Failed());
  const CloneReceiver::ImageEntry& entry = receiver.Entry(0);
  // Sector 410 follows the first reserved piece in the source and in the reserve, so the two
  // pieces make one run of 10 + 40 sectors. Sector 600 comes next in the reserve, at 450, but not
  // in the source, and so starts a second run.
  ASSERT_EQ(entry.runs.size(), 2u);
  EXPECT_EQ(entry.runs[0].sourceSector, 400u);
  EXPECT_EQ(entry.runs[0].position, 400u);
  EXPECT_EQ(entry.runs[0].count, 50u);
  EXPECT_EQ(entry.runs[1].sourceSector, 600u);
  EXPECT_EQ(entry.runs[1].position, 450u);
  EXPECT_EQ(entry.reservedPosition, 460u);
  // Past the reserve: refused, nothing written.
  const std::vector<uint8_t> overflow = Data(0, 700, 41, 0xA4);
  EXPECT_EQ(TextOf(receiver.ReceivePacket(overflow.data(), static_cast<uint32_t>(overflow.size()))),
            "Internal error: reserved area overflowed");
  // The packet is refused as a whole: not even its first 40 sectors, which would have fitted, are
  // written.
  EXPECT_EQ(RawImageSupport::ReadBytes(path, (10 + 460) * 512, 41 * 512), std::vector<uint8_t>(41 * 512, 0));

  CloneReceiver::Volume volume(entry);
  // The volume has the 1000 sectors of the source file system, although the target has only 500.
  EXPECT_EQ(volume.GetMaxAbsSector(), 999u);
  // The first read starts in sectors that were never sent, crosses the limit at 400 inside the
  // 0xA1 data, and ends in the second packet's data. The second spans 450 to 599, which lie
  // between the two runs and read as zeros. The third runs out of the last run at 610.
  struct Read {
    uint64_t first;
    uint64_t count;
    std::vector<std::pair<uint64_t, uint8_t>> runs;  // count, byte
  } reads[] = {
      {385, 30, {{5, 0}, {20, 0xA1}, {5, 0xA2}}},
      {440, 170, {{10, 0xA2}, {150, 0}, {10, 0xA3}}},
      {605, 100, {{5, 0xA3}, {95, 0}}},
  };
  for (const Read& r : reads) {
    // The 0x5A fill shows that the read itself puts the zeros into the gaps and does not just
    // leave them out.
    std::vector<uint8_t> got(r.count * 512, 0x5A);
    ASSERT_FALSE(volume.IoOp(Fdisk::DiskOp::Read, r.first, got.data(), r.count).Failed());
    std::vector<uint8_t> want;
    for (const auto& part : r.runs) want.insert(want.end(), part.first * 512, part.second);
    EXPECT_EQ(got, want) << r.first;
  }
  // Sector 500 lies past the limit and in no run, so it has no place on the target and the write
  // is refused. Sector 605 is 5 into the run that starts at 600, so it lands at position 450 + 5 =
  // 455, which is sector 465 of the image with the target's start at 10.
  std::vector<uint8_t> block(512, 1);
  EXPECT_EQ(TextOf(volume.IoOp(Fdisk::DiskOp::Write, 500, block.data(), 1)),
            "Internal error: attempt to write outside volume");
  EXPECT_FALSE(volume.IoOp(Fdisk::DiskOp::Write, 605, block.data(), 1).Failed());
  EXPECT_EQ(RawImageSupport::ReadBytes(path, (10 + 455) * 512, 512), block);
}

}  // namespace
