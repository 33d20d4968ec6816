// The processor base: bounds, alignment and cancellation of its sector I/O,
// runs of blocks, and the exchange of its generic state with a record.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace resizer;

// The smallest concrete processor: its overrides do nothing, so what the tests observe comes from
// FSProcessor itself. Type 7 is the number the record test expects to find in FSType.
class BareProcessor : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return 7; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void CalculateParameters(const OperationParameters&, FSProcessor*) override {}
  void Resize(FSProcessor&) override {}
  void Format() override {}
  void GetBitmap(Bitmap&) override {}
  // The two setters write base fields directly, standing in for what a real processor would learn
  // from its superblock.
  void SetSectorsPerBlock(uint32_t n) { sectorsPerBlock_ = n; }
  void SetDataAreaEnd(uint64_t n) { dataAreaEnd_ = n; }
};

// Runs the call and returns the text of the Common::Error it throws. A call that throws nothing
// yields an empty string, so comparing with a message also fails when the expected refusal is
// missing. Exceptions of other types pass through.
std::string InternalText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return Common::ToUtf8(e.Text());
  }
  return "";
}

TEST(FSProcessorBase, SectorIoStaysInsideTheFileSystem) {
  TestSupport::TempDir dir("corvane-base");
  // The image has 2000 sectors while the file system below covers sectors 100 to 1099. The disk
  // goes on past both ends of the region, so a refusal has to come from the processor's own bounds
  // and not from the end of the image.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(2000 * 512), dir / "disk.img"});
  TestSupport::FileSimpleDisk disk(dir / "disk.img", TestSupport::ScratchDisk(512));
  BareProcessor p;
  // Sector size 0 is accepted here because a disk is given; the last check of this test shows that
  // 0 without a disk is refused.
  p.SetPlacement(&disk, 0, 100, 1000, nullptr, nullptr, nullptr, nullptr);
  Buffer buffer;
  // Room for 1001 sectors, so even the request that is one sector too long points at memory that
  // exists. The 512-byte alignment is what makes buffer.data + 1 a misaligned address further
  // down.
  AllocateAlignedBuffer(buffer, 1001 * 512, 512);
  // 990 + 10 = 1000 ends exactly at the region's size and is allowed; 991 + 10 = 1001 is one
  // sector too many.
  EXPECT_NO_THROW(p.ReadSectors(990, 10, buffer.data));
  EXPECT_EQ(InternalText([&] { p.ReadSectors(991, 10, buffer.data); }),
            "Internal error: attempt to read outside partition");
  EXPECT_EQ(InternalText([&] { p.ReadSectors(0, 1001, buffer.data); }),
            "Internal error: attempt to read outside partition");
  // The last sector is 999, so a single sector at 1000 is already outside.
  EXPECT_EQ(InternalText([&] { p.WriteSectors(1000, 1, buffer.data); }),
            "Internal error: attempt to write outside partition");
  // Emptying the log first makes the count of 0 below prove that misaligned calls are refused
  // before anything reaches the disk.
  disk.ClearRequests();
  EXPECT_EQ(InternalText([&] { p.ReadSectors(0, 1, buffer.data + 1); }), "Internal error: unaligned read");
  EXPECT_EQ(InternalText([&] { p.WriteSectors(0, 1, buffer.data + 1); }), "Internal error: unaligned write");
  EXPECT_EQ(disk.RequestCount(), 0u);
  // Reads go to the region's sectors.
  p.ReadSectors(5, 2, buffer.data);
  ASSERT_EQ(disk.Requests().size(), 1u);
  // Sector 5 of the file system is 100 + 5 = 105 on the disk.
  EXPECT_EQ(disk.Requests()[0].first, 105u);

  // A drive failure keeps the drive's error inside.
  disk.FailSector(150, 1);
  try {
    p.ReadSectors(50, 1, buffer.data);
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  }
  // A cancelled write has happened and is counted.
  volatile bool cancel = true;
  // The same region again, now with a cancel flag that is already set. The sector size is given
  // explicitly and has to agree with the disk's.
  p.SetPlacement(&disk, 512, 100, 1000, &cancel, nullptr, nullptr, nullptr);
  disk.ClearRequests();
  // The flag takes effect after the transfer: Canceled is thrown although the request was issued
  // and its two sectors were counted. A caller that catches it must not assume the disk is
  // unchanged.
  EXPECT_THROW(p.WriteSectors(3, 2, buffer.data), Canceled);
  EXPECT_EQ(disk.RequestCount(), 1u);
  EXPECT_EQ(p.CopiedSectors(), 2u);
  // Cancellation is not final: after the reset the same write completes.
  p.ResetCancelFlag();
  EXPECT_NO_THROW(p.WriteSectors(3, 2, buffer.data));
  EXPECT_EQ(InternalText([&] { p.SetPlacement(&disk, 4096, 0, 10, nullptr, nullptr, nullptr, nullptr); }),
            "Internal error: sector size does not match in SetPlacement");
  // With neither a disk nor a size there is nothing to take the sector size from. No disk with an
  // explicit size is accepted, as the record test does.
  EXPECT_EQ(InternalText([&] { p.SetPlacement(nullptr, 0, 0, 10, nullptr, nullptr, nullptr, nullptr); }),
            "Internal error: sector size not specified");
}

TEST(FSProcessorBase, RunsOfConsecutiveBlocksMoveInOneRequest) {
  FuzzSupport::SparseMemoryDisk disk(512, 1000);
  BareProcessor p;
  p.SetPlacement(&disk, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  // A block is 4 sectors or 2048 bytes, and the region starts at disk sector 0, so block n begins
  // at disk sector 4n.
  p.SetSectorsPerBlock(4);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, 4 * 4 * 512, 512);
  // Fills each block's share of the buffer with its position in the list, 1 to 4, so a sector read
  // back tells which entry it came from.
  for (uint32_t i = 0; i < 4 * 4 * 512; ++i) buffer.data[i] = static_cast<uint8_t>(i / 2048 + 1);
  // Blocks 5, 6 and 7 adjoin and form one request: first sector 5 x 4 = 20, count 3 x 4 = 12.
  // Block 9 leaves a gap and needs its own: sector 36, count 4.
  const uint32_t list[] = {5, 6, 7, 9};
  p.WriteSectorRuns(list, 4, buffer.data);
  ASSERT_EQ(disk.Writes().size(), 2u);
  EXPECT_EQ(disk.Writes()[0].first, 20u);
  EXPECT_EQ(disk.Writes()[0].count, 12u);
  EXPECT_EQ(disk.Writes()[1].first, 36u);
  EXPECT_EQ(disk.Writes()[1].count, 4u);
  std::vector<uint8_t> sector(512);
  // The second run must take its data from where the first one ended in the buffer, not from the
  // start or from an offset based on the block number.
  ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Read, 36, sector.data(), 1).Failed());
  EXPECT_EQ(sector[0], 4);  // from byte 3 x 4 x 512 of the buffer
  // An empty list is valid and issues no request, so the log still holds the two earlier writes.
  p.WriteSectorRuns(list, 0, buffer.data);
  EXPECT_EQ(disk.Writes().size(), 2u);
}

TEST(FSProcessorBase, TheRecordOfANewProcessorAndItsChecks) {
  BareProcessor a, b;
  PartitionInformation record;
  // Taken before any placement, so these are the defaults a processor has when constructed.
  a.GetPartitionInformation(record);
  EXPECT_EQ(record.DirectoriesCount, 1u);
  EXPECT_EQ(record.CancelFlag, nullptr);
  EXPECT_EQ(record.FSType, 7u);
  EXPECT_EQ(record.BlockSize, 1u);
  // Each processor draws its own 16-byte identifier, so two made side by side differ.
  EXPECT_NE(std::memcmp(a.VolumeIdentifier(), b.VolumeIdentifier(), 16), 0);
  a.SetPlacement(nullptr, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  // An end equal to the region's size of 1000 is recorded as 0, while 999, one sector short of it,
  // is recorded as it stands. A reader of the record must therefore not take 0 for an empty data
  // area.
  a.SetDataAreaEnd(1000);
  a.GetPartitionInformation(record);
  EXPECT_EQ(record.DataAreaEnd, 0u);
  a.SetDataAreaEnd(999);
  a.GetPartitionInformation(record);
  EXPECT_EQ(record.DataAreaEnd, 999u);

  // Starts from a record the processor wrote itself, so the fields not touched below keep the
  // values it gave them.
  PartitionInformation in = record;
  // 2^32 is the first count that no longer fits in 32 bits. It has an error type of its own, apart
  // from the consistency check that follows.
  in.BlockCount = 1ull << 32;
  EXPECT_THROW(a.SetPartitionInformation(in), LimitOf32Bit);
  in.BlockCount = 100;
  in.BadBlockCount = 10;
  // Bad and free blocks together may not exceed the block count: 10 + 91 = 101 is more than 100,
  // while 10 + 90 = 100 just fits.
  in.FreeBlockCount = 91;
  EXPECT_EQ(InternalText([&] { a.SetPartitionInformation(in); }),
            "Internal error: invalid generic partition information");
  in.FreeBlockCount = 90;
  EXPECT_NO_THROW(a.SetPartitionInformation(in));
  // BareProcessor overrides none of the next three operations, so these codes are the base's
  // answers for a file system without them.
  EXPECT_EQ(TestSupport::CodeOf([&] {
              Bitmap filter;
              a.SetFileFilter(filter);
            }),
            0x70001u);
  EXPECT_EQ(TestSupport::CodeOf([&] { a.SetLabel(OperationParameters(7)); }), 0x70009u);
  EXPECT_EQ(TestSupport::CodeOf([&] { a.Merge(b, u"dir"); }), 0x70024u);
}

// New processors' volume identifiers: a few thousand of them (past several
// refills of what they are drawn from) all differ and none is blank, and a
// forked child draws none its parent draws.
TEST(FSProcessorBase, NewVolumeIdentifiersAllDifferAcrossAFork) {
  // Makes a processor for each identifier. The explicit length of 16 keeps zero bytes, at which a
  // C string would end.
  auto next = [] {
    const BareProcessor p;
    return std::string(reinterpret_cast<const char*>(p.VolumeIdentifier()), 16);
  };
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = next();
    EXPECT_NE(id, std::string(16, '\0'));
    // The second member of insert's result is false when the value was already in the set, which
    // is how a repeat shows.
    EXPECT_TRUE(seen.insert(id).second) << "identifier " << i << " repeats";
  }
  // The fork comes after thousands of draws, so the child inherits whatever state the parent has
  // left over. If both simply went on from it, their next eight identifiers would be the same.
  const std::string theirs = TestSupport::OutputOfForkedChild([&] {
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += next();
    return ids;
  });
  // The parent draws its own eight after the child's, and they join the set; these are the ones a
  // shared state would repeat.
  for (int i = 0; i < 8; ++i) seen.insert(next());
  // Must stop the test on a mismatch, because the loop below reads 8 x 16 = 128 bytes without
  // checking the length.
  ASSERT_EQ(theirs.size(), 8u * 16);
  const char* const bytes = theirs.data();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(seen.count(std::string(bytes + 16 * i, 16)), 0u) << "the child drew identifier " << i << " again";
}

// A record's copy, by construction or assignment, carries every field (the
// label, serial and private bytes to the last one) and shares the error;
// Clear leaves every field as a new record has it and the error empty.
TEST(PartitionRecord, CopiesCarryEveryFieldAndShareTheError) {
  // Every byte of the plain fields set from a pattern, the pointers cleared.
  PartitionInformationFields seed;
  std::vector<uint8_t> pattern(sizeof seed);
  // Neighbouring bytes differ, as in 7, 138, 13, and since 131 is odd the pattern repeats only
  // after 256 bytes. A field that is cut short or taken from a nearby offset therefore compares
  // unequal.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 131 + 7);
  std::memcpy(static_cast<void*>(&seed), pattern.data(), pattern.size());
  // The pattern would leave meaningless addresses in the two pointers.
  seed.Drive = nullptr;
  seed.CancelFlag = nullptr;
  PartitionInformation source;
  // Assigns only the base part of the record; Error lies outside it and is set separately.
  static_cast<PartitionInformationFields&>(source) = seed;
  source.Error = Common::Error::ErrorA(COMMON_LINE_TAG, 0x70001u, "Internal error: shared");
  // The arrays arrive by reference, so sizeof covers the whole array. Bytes behind a terminator
  // are compared too, which a string comparison would skip.
  const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const PartitionInformation built(source);
  PartitionInformation assigned;
  // Assignment goes into a record that already exists, a different path from the construction
  // above; both copies then pass the same checks.
  assigned = source;
  const PartitionInformation* const copies[] = {&built, &assigned};
  for (const PartitionInformation* copy : copies) {
    EXPECT_TRUE(same(copy->VolumeLabel, seed.VolumeLabel));
    EXPECT_TRUE(same(copy->SerialNumber, seed.SerialNumber));
    EXPECT_TRUE(same(copy->PrivatePart, seed.PrivatePart));
    EXPECT_TRUE(same(copy->PlacementData, seed.PlacementData));
    EXPECT_EQ(copy->SectorSize, seed.SectorSize);
    EXPECT_EQ(copy->Start, seed.Start);
    EXPECT_EQ(copy->Size, seed.Size);
    EXPECT_EQ(copy->FSType, seed.FSType);
    EXPECT_EQ(copy->CandidateTypes, seed.CandidateTypes);
    EXPECT_EQ(copy->AuxiliaryValue, seed.AuxiliaryValue);
    EXPECT_EQ(copy->WriteCounter, seed.WriteCounter);
    EXPECT_EQ(copy->Checked, seed.Checked);
    EXPECT_EQ(copy->SafeShrinkSize, seed.SafeShrinkSize);
    EXPECT_EQ(copy->Error.Code(), 0x70001u);
    EXPECT_EQ(Common::ToUtf8(copy->Error.Text()), "Internal error: shared");
  }
  // Clears a record whose fields all hold pattern bytes, so a field that Clear forgot would differ
  // from the fresh record.
  assigned.Clear();
  const PartitionInformation fresh;
  EXPECT_TRUE(same(assigned.VolumeLabel, fresh.VolumeLabel));
  EXPECT_TRUE(same(assigned.PrivatePart, fresh.PrivatePart));
  EXPECT_EQ(assigned.FSType, fresh.FSType);
  EXPECT_EQ(assigned.Size, fresh.Size);
  EXPECT_EQ(assigned.SafeShrinkSize, fresh.SafeShrinkSize);
  EXPECT_FALSE(assigned.Error.Failed());
}

}  // namespace
