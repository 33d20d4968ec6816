// The transmitter's own answers: a raw image whose size is no multiple of
// its snapshot's group size arrives whole and nothing else is touched; an
// image the stream's 32-bit arithmetic cannot describe is refused before a
// byte is sent; an empty list, a second commit and a short output fail as
// they should.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "resizer/backup_image_builder.h"
#include "resizer/clone_transmitter.h"
#include "resizer/snapshot_emulation.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace CloneTestSupport;

// A snapshot over a whole device that asks for groups of `group` sectors.
class GroupedSnapshot : public resizer::SnapshotEmulation {
 public:
  GroupedSnapshot(const Fdisk::WeakObject<Fdisk::SimpleDisk>& volume, uint32_t group)
      : SnapshotEmulation(volume), group_(group) {}
  // The test picks sizes that do not divide the image, which leaves a last group shorter than the
  // rest.
  uint32_t GetPreferredGroupSize() override { return group_; }

 private:
  uint32_t group_;
};

// A snapshot of a set named by `key`.
class KeyedSnapshot : public GroupedSnapshot {
 public:
  KeyedSnapshot(const Fdisk::WeakObject<Fdisk::SimpleDisk>& volume, uintptr_t key)
      : GroupedSnapshot(volume, 1), key_(key) {}
  // Images whose snapshots return the same key are streamed next to each other. The group size
  // stays at 1, so only the key differs between images.
  uintptr_t GetSnapshotSetKey() override { return key_; }

 private:
  uintptr_t key_;
};

class Announced : public BackupImageBuilder::CommitCallback {
 public:
  // Each call is kept as event:tag, so 1:3 is event 1 for the image with tag 3, and the vector's
  // order is the order of the calls.
  void OnImage(int32_t event, uint32_t tag) override { seen.push_back(std::to_string(event) + ":" + std::to_string(tag)); }
  std::vector<std::string> seen;
};

// Zeros, as many sectors as asked; counts what is read.
class HugeDisk : public Fdisk::SimpleDisk {
 public:
  explicit HugeDisk(uint64_t sectors) { SetGeometry(512, sectors - 1, Fdisk::Locus{63, 255, 0}); }
  // Nothing is stored, so a disk of 2^40 sectors costs no memory. Reads are counted in sectors;
  // other operations succeed without effect.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read && buffer != nullptr) {
      reads += count;
      std::memset(buffer, 0, count * 512);
    }
    return Common::Error();
  }
  uint64_t reads = 0;
};

// Keeps every byte; short writes on request.
class Output : public o_file {
 public:
  // The bytes go to a vector owned by the test, because the transmitter takes over the output
  // itself. That vector must outlive the transmitter.
  explicit Output(std::vector<uint8_t>& bytes, bool shortWrites = false) : bytes_(bytes), short_(shortWrites) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    // A short write reports no error; only the count gives it away. Ten bytes asked for means nine
    // taken, while a single byte is still written whole.
    count = short_ && size > 1 ? size - 1 : size;
    bytes_.insert(bytes_.end(), data, data + count);
  }

 private:
  std::vector<uint8_t>& bytes_;
  bool short_;
};

resizer::PartitionInformation RawRecord(Fdisk::SimpleDisk* drive, uint64_t start, uint64_t sectors) {
  return RawImageSupport::Region(drive, start, sectors, 0);
}

// 1001 sectors in groups of 8 are 125 groups and one sector over, 7 sectors never fill a group,
// and 4099 leave three behind a group of 4096. The 1000-sector row divides evenly as the control.
TEST(CloneTransmitterRaw, ALastPartialGroupArrivesWhole) {
  // Every test here repeats this call, so none depends on another having run first, and calling it
  // again in the same process has to stay harmless.
  resizer::RegisterProcessors();
  struct Case {
    uint64_t sectors;
    uint32_t group;
  } cases[] = {{1001, 8}, {1000, 8}, {7, 8}, {9, 8}, {1, 1}, {4099, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors in groups of " + std::to_string(c.group));
    TestSupport::TempDir dir("clone-raw");
    const std::string from = dir.Path() + "/from.img";
    const std::string to = dir.Path() + "/to.img";
    RawImageSupport::Truncate(from, c.sectors * 512);
    RawImageSupport::WriteBytes(from, 0, RawImageSupport::Pattern(c.sectors * 512, 3));
    // The target region lies inside a larger image marked all over.
    const uint64_t start = 17;
    // The 40 extra sectors leave 17 marked ones before the region and 23 behind it, so a write
    // that strays to either side changes a marker.
    RawImageSupport::Truncate(to, (c.sectors + 40) * 512);
    RawImageSupport::WriteBytes(to, 0, std::vector<uint8_t>((c.sectors + 40) * 512, 0xC3));
    const std::string before = Sha256(from);

    Fdisk::WiseObject<Fdisk::SimpleDisk> source(new TestSupport::FileSimpleDisk(from, 512, false));
    // The sink holds a plain pointer to this disk, so it is declared ahead of the sink and the
    // transmitter and is destroyed after them.
    TestSupport::FileSimpleDisk target(to, TestSupport::ScratchDisk(512));
    std::unique_ptr<ReceivingSink> sink(new ReceivingSink({Target{&target, start, c.sectors, 0}}));
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::move(sink), transmitter).Failed());
    resizer::VolumeDescription description;
    // The snapshot gets only a weak reference to the source, which therefore has to stay in scope
    // until Commit has read it.
    transmitter->AddSnapshotImage(
        1, std::unique_ptr<Fdisk::SnapshotVolume>(new GroupedSnapshot(Fdisk::WeakObject<Fdisk::SimpleDisk>(source), c.group)),
        RawRecord(source.get(), 0, c.sectors), description, false);
    const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
    ASSERT_FALSE(committed.Failed()) << TextOf(committed) << " / " << TextOf(committed.Reason());
    // Destroying the transmitter also destroys the sink it owns, so the files are compared only
    // after both are done with them.
    transmitter.reset();

    EXPECT_EQ(Sha256(from), before);
    // Cloning must carry the contents over exactly, while the hash above shows that the source
    // itself was left as it was.
    EXPECT_EQ(RawImageSupport::ReadBytes(to, start * 512, c.sectors * 512), RawImageSupport::ReadBytes(from, 0, c.sectors * 512));
    EXPECT_EQ(RawImageSupport::ReadBytes(to, 0, start * 512), std::vector<uint8_t>(start * 512, 0xC3));
    EXPECT_EQ(RawImageSupport::ReadBytes(to, (start + c.sectors) * 512, (40 - start) * 512),
              std::vector<uint8_t>((40 - start) * 512, 0xC3));
  }
}

TEST(CloneTransmitterLimits, ImagesOfTwoToTheThirtyTwoSectorsAreRefusedBeforeSending) {
  resizer::RegisterProcessors();
  struct Case {
    const char* name;
    uint64_t small;  // 0: none
    // Cut to 32 bits, 2^32 would become 0 and 2^32 + 5 would become 5, a plausible tiny image, so
    // a check made after narrowing would miss them.
    uint64_t huge;
  } cases[] = {
      {"exactly 2^32 sectors", 0, 1ull << 32},
      {"2^32 + 5 sectors", 0, (1ull << 32) + 5},
      {"2^40 sectors", 0, 1ull << 40},
      {"behind a small image", 64, 1ull << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The huge region starts at sector 1024, behind the small one, and the disk is made large
    // enough to hold it. Its bounds therefore cannot be the cause of the refusal.
    HugeDisk disk(c.huge + 1024);
    std::vector<uint8_t> sent;
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Output(sent)), transmitter).Failed());
    resizer::VolumeDescription description;
    // The small image is valid and comes first. Nothing may be sent for it either, so all images
    // have to be checked before the first one starts.
    if (c.small != 0) transmitter->AddImage(1, RawRecord(&disk, 0, c.small), description, false);
    transmitter->AddImage(2, RawRecord(&disk, 1024, c.huge), description, false);
    const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
    EXPECT_EQ(committed.Code(), 0x70026u) << TextOf(committed);
    // The transmitter goes first, so that anything its output might receive during teardown is
    // counted as well.
    transmitter.reset();
    EXPECT_TRUE(sent.empty()) << sent.size() << " bytes sent";
    EXPECT_EQ(disk.reads, 0u);
  }
}

TEST(CloneTransmitterAnswers, EmptyListsSecondCommitsAndShortOutputsFail) {
  resizer::RegisterProcessors();
  HugeDisk disk(4096);
  resizer::VolumeDescription description;
  {
    std::vector<uint8_t> sent;
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Output(sent)), transmitter).Failed());
    // Adding no image is not an error until Commit, which returns the failure instead of throwing
    // it.
    const Common::Error empty = transmitter->Commit(nullptr, nullptr, nullptr);
    EXPECT_EQ(TextOf(empty), "Internal error: empty list of partitions for cloning");
    EXPECT_TRUE(sent.empty());
  }
  {
    std::vector<uint8_t> sent;
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Output(sent)), transmitter).Failed());
    transmitter->AddImage(7, RawRecord(&disk, 0, 100), description, false);
    ASSERT_FALSE(transmitter->Commit(nullptr, nullptr, nullptr).Failed());
    // Header, volume header, then 100 sectors in one packet.
    EXPECT_EQ(disk.reads, 100u);
    const size_t length = sent.size();
    // The payload alone is 51200 bytes; the headers make the stream longer.
    EXPECT_GT(length, 100u * 512);
    // A transmitter serves one Commit. The second is refused before any output, which the
    // unchanged length confirms.
    EXPECT_EQ(TextOf(transmitter->Commit(nullptr, nullptr, nullptr)), "Internal error: queue already initialized");
    EXPECT_EQ(sent.size(), length);
  }
  {
    std::vector<uint8_t> sent;
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(
        resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Output(sent, true)), transmitter).Failed());
    transmitter->AddImage(7, RawRecord(&disk, 0, 100), description, false);
    const Common::Error full = transmitter->Commit(nullptr, nullptr, nullptr);
    // An output that takes fewer bytes than offered is reported with the disk-full code, although
    // the write itself raised no error.
    EXPECT_EQ(full.Code(), 0x70015u) << TextOf(full);
  }
  {
    // A set cancel flag stops the first piece.
    std::vector<uint8_t> sent;
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Output(sent)), transmitter).Failed());
    transmitter->AddImage(7, RawRecord(&disk, 0, 100), description, false);
    // The flag is passed by address and is already set when Commit starts, so the result does not
    // depend on timing.
    const volatile bool cancel = true;
    EXPECT_EQ(transmitter->Commit(&cancel, nullptr, nullptr).Code(), 0x70022u);
  }
}

TEST(CloneTransmitterOrder, SnapshotSetsStayTogetherAndEveryPacketNamesItsImage) {
  resizer::RegisterProcessors();
  TestSupport::TempDir dir("clone-order");
  struct Image {
    uint32_t tag;
    uintptr_t key;
    uint64_t sectors;
    uint64_t targetStart;
  };
  // Images 1 and 3 share a key with image 2 between them, so keeping sets together must change the
  // order to 1, 3, 2. The target ranges, sectors 10 to 49, 60 to 109 and 120 to 179, do not
  // overlap.
  const std::vector<Image> images = {{1, 0xA, 40, 10}, {2, 0xB, 50, 60}, {3, 0xA, 60, 120}};
  const std::string to = dir.Path() + "/to.img";
  RawImageSupport::Truncate(to, 200 * 512);
  TestSupport::FileSimpleDisk target(to, TestSupport::ScratchDisk(512));
  std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> sources;
  std::vector<Target> targets;
  for (const Image& image : images) {
    const std::string from = dir.Path() + "/from" + std::to_string(image.tag);
    RawImageSupport::Truncate(from, image.sectors * 512);
    // The tag seeds the pattern, so an image that landed on another's target would not match.
    RawImageSupport::WriteBytes(from, 0, RawImageSupport::Pattern(image.sectors * 512, image.tag));
    // This vector keeps the source disks alive; the snapshots take their weak references in the
    // later loop, once it has stopped growing.
    sources.emplace_back(new TestSupport::FileSimpleDisk(from, 512, false));
    targets.push_back(Target{&target, image.targetStart, image.sectors, 0});
  }
  std::unique_ptr<ReceivingSink> sink(new ReceivingSink(targets));
  // Ownership moves to the transmitter below, so this pointer is good only until the transmitter
  // is reset.
  const ReceivingSink* seen = sink.get();
  std::unique_ptr<resizer::CloneTransmitter> transmitter;
  ASSERT_FALSE(resizer::CloneTransmitter::Create(std::move(sink), transmitter).Failed());
  resizer::VolumeDescription description;
  for (size_t i = 0; i < images.size(); ++i)
    transmitter->AddSnapshotImage(
        images[i].tag,
        std::unique_ptr<Fdisk::SnapshotVolume>(
            new KeyedSnapshot(Fdisk::WeakObject<Fdisk::SimpleDisk>(sources[i]), images[i].key)),
        RawRecord(sources[i].get(), 0, images[i].sectors), description, false);

  Announced announced;
  // Announcing gives the streaming order without sending a packet, and it does not use up the
  // list: Commit still follows with the same images.
  transmitter->AnnounceImages(&announced);
  EXPECT_EQ(announced.seen, (std::vector<std::string>{"1:1", "1:3", "1:2"}));
  EXPECT_EQ(seen->Packets(), 0u);

  // A fresh recorder keeps the calls made during Commit apart from those of the announcement.
  Announced streamed;
  const Common::Error committed = transmitter->Commit(nullptr, &streamed, nullptr);
  ASSERT_FALSE(committed.Failed()) << TextOf(committed) << " / " << TextOf(committed.Reason());
  EXPECT_EQ(streamed.seen, (std::vector<std::string>{"1:1", "1:3", "1:2"}));
  transmitter.reset();
  // The header lists the images as added: each lands on its own target.
  for (const Image& image : images)
    EXPECT_EQ(RawImageSupport::ReadBytes(to, image.targetStart * 512, image.sectors * 512),
              RawImageSupport::Pattern(image.sectors * 512, image.tag))
        << image.tag;
}

}  // namespace
