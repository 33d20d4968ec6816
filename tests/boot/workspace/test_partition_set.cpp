// The partition set over fake disks whose partitions give stored names,
// labels and UUID texts, FAT images for the etc/issue look: each partition
// indexed once (a disk added twice; the mount counter), the mapper and mpath
// forms, empty UUIDs, an unmountable partition kept off the etc/issue list,
// swap order over two disks, and a partition without an identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/workspace/partition_helper.h"
#include "boot/workspace/partition_set.h"
#include "boot/workspace/zo2_identifiers.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"

namespace {

// Drives the partition set and the partition helper over fake disks and checks what they return
// against partition pointers the tests kept. Rig turns pairs of a PartitionSpec and a Names into
// linked disks and partitions; NamedPartition answers the name, label and UUID getters from its
// Names, while EnginePartition makes up a name from a handle number. The partitions of a test
// share one Counters, whose mounts value shows when a partition is looked into and how often.
// Disks are only queued when added, so the counts depend on which question comes first.
struct Names {
  std::string linux;
  std::u16string label;
  std::string uuid;  // the engine's text
  // False makes get_identifier return null, which leaves the set nothing to recognise the
  // partition by when it meets it a second time.
  bool identifier = true;
};

class NamedPartition : public FakeDetect::Partition {
 public:
  NamedPartition(FakeDetect::PartitionSpec spec, FakeDetect::Counters& counters, Names names)
      : Partition(std::move(spec), counters), names_(std::move(names)) {}
  std::u16string get_text_a() const override { return names_.label; }
  // Widens char by char, which gives the right UTF-16 only for ASCII names such as those used
  // here.
  std::u16string get_text_c() const override { return std::u16string(names_.linux.begin(), names_.linux.end()); }
  std::string get_fs_uuid() const override { return names_.uuid; }
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override {
    return names_.identifier ? Partition::get_identifier() : nullptr;
  }

 private:
  Names names_;
};

struct Rig {
  // The partitions count into this object through the reference they were built with, so it is
  // declared first and destroyed last, and a Rig has to stay where it was built.
  FakeDetect::Counters counters;
  boost::shared_ptr<FakeDetect::Computer> computer{new FakeDetect::Computer()};
  std::vector<boost::shared_ptr<qir::disk_info>> disks;
  // Runs on across disks in the order of creation. After a first disk of four partitions, all[4]
  // is the first partition of the second disk.
  std::vector<boost::shared_ptr<qir::partition_info>> all;

  // The partitions are made first because the disk takes them in its constructor; the link back
  // from partition to disk can only be set once the disk exists.
  void AddDisk(const std::vector<std::pair<FakeDetect::PartitionSpec, Names>>& specs) {
    std::vector<boost::shared_ptr<FakeDetect::Partition>> made;
    for (const auto& s : specs) made.push_back(boost::shared_ptr<FakeDetect::Partition>(new NamedPartition(s.first, counters, s.second)));
    const boost::shared_ptr<FakeDetect::Disk> disk(new FakeDetect::Disk(2, made));
    disk->SetComputer(computer);
    for (const auto& p : made) {
      p->SetDisk(disk);
      all.push_back(p);
    }
    disks.push_back(disk);
  }
};

FakeDetect::PartitionSpec Spec(uint32_t number, uint32_t fsType, const std::string& image = "", bool unmountable = false) {
  FakeDetect::PartitionSpec spec;
  spec.number = number;
  spec.fsType = fsType;
  spec.image = image;
  spec.unmountable = unmountable;
  return spec;
}

TEST(PartitionSet, IndexesEachPartitionOnceUnderItsNames) {
  DetectTest::FatVolume issue({}, false);
  // mcopy needs the directory to be there before it can place etc/issue in it.
  issue.MakeDirectory("etc");
  DetectTest::FatVolume plain({{"readme", "x"}}, false);
  {
    // etc/issue on the first volume.
    TestSupport::TempDir dir("corvane-pset");
    DetectTest::PutFile(dir / "issue", "Debian\n");
    ASSERT_EQ(FatTest::Mtools("mcopy", issue.Image(), {dir / "issue", "::/etc/issue"}).status, 0);
  }
  Rig rig;
  // The six rows of the two disks become rig.all[0] to rig.all[5]. The fourth, rig.all[3], is the
  // one without an identifier.
  rig.AddDisk({{Spec(1, 13, issue.Image()), {"sda1", u"", "4D3C2B1A"}},
               {Spec(2, qir::kFsTypeLinuxSwap), {"sda2", u"", ""}},
               {Spec(3, 13, issue.Image(), true), {"vg-root", u"", ""}},
               {Spec(4, 13, plain.Image()), {"mpatha1", u"other", "11223344", false}}});
  rig.AddDisk({{Spec(1, qir::kFsTypeLinuxSwap), {"sdb1", u"", ""}},
               {Spec(2, 10, plain.Image()), {"mapper", u"boot", "0011223344556677"}}});
  const boost::shared_ptr<qir::PartitionSet> set = qir::CreatePartitionSet();
  set->AddDisk(rig.disks[0]);
  // The repeated disk must neither double an entry in the lists nor mount again a partition that
  // has an identifier.
  set->AddDisk(rig.disks[0]);
  set->AddDisk(rig.disks[1]);
  EXPECT_EQ(rig.counters.mounts, 0u) << "queued disks are not indexed yet";

  // This first question works off the queue. Of the other partitions, the swap ones have no image,
  // plain.Image() holds no etc directory and rig.all[2] refuses to mount, so one entry is left.
  const auto etcList = set->GetEtcIssuePartitions();
  const std::vector<boost::shared_ptr<qir::partition_info>> etc(etcList.begin(), etcList.end());
  // The unmountable partition holds the same image but cannot be opened.
  EXPECT_EQ(etc, (std::vector<boost::shared_ptr<qir::partition_info>>{rig.all[0]}));
  // Entries keep the order in which the disks were added, and rig.all[1] appears once although its
  // disk was queued twice. The mounts then add up as 4 for the first disk, 1 more for rig.all[3]
  // on the second pass and 2 for the second disk.
  const auto swap = set->GetSwapPartitions();
  EXPECT_EQ(std::vector<boost::shared_ptr<qir::partition_info>>(swap.begin(), swap.end()),
            (std::vector<boost::shared_ptr<qir::partition_info>>{rig.all[1], rig.all[4]}));
  // Six partitions, the second pass over the first disk recognising each
  // by its identifier but the one without: it is indexed again.
  EXPECT_EQ(rig.counters.mounts, 7u);

  struct Lookup {
    const char* what;
    boost::shared_ptr<qir::partition_info> found;
    boost::shared_ptr<qir::partition_info> expected;
  };
  // The found column is filled while this table is built, so the lookups are over before the first
  // comparison. Names are matched in their stored form: vg-root answers to mapper/vg-root, mpatha1
  // to mpath/mpatha1. The engine text 4D3C2B1A is matched as 1A2B-3C4D. An empty UUID is a key
  // like another, and rig.all[1] keeps it against the later rig.all[2] and rig.all[4], whereas an
  // empty label finds nothing.
  const std::vector<Lookup> lookups = {
      {"sda1 unchanged", set->FindByLinuxName("sda1"), rig.all[0]},
      {"mapper/vg-root", set->FindByLinuxName("mapper/vg-root"), rig.all[2]},
      {"mpath/mpatha1", set->FindByLinuxName("mpath/mpatha1"), rig.all[3]},
      {"bare mapper unchanged", set->FindByLinuxName("mapper"), rig.all[5]},
      {"unknown name", set->FindByLinuxName("sdz9"), nullptr},
      {"FAT UUID text", set->FindByFileSystemUuid("1A2B-3C4D"), rig.all[0]},
      {"8-byte serial", set->FindByFileSystemUuid("0011223344556677"), rig.all[5]},
      {"empty UUID: the first without one", set->FindByFileSystemUuid(""), rig.all[1]},
      {"label", set->FindByTextA("boot"), rig.all[5]},
      {"label of the partition without identifier", set->FindByLabel("other"), rig.all[3]},
      {"empty label never found", set->FindByTextA(""), nullptr},
      {"identifier", set->FindByIdentifier(*rig.all[4]->get_identifier()), rig.all[4]},
  };
  for (const Lookup& l : lookups) EXPECT_EQ(l.found, l.expected) << l.what;
  // Asking again indexes nothing more.
  EXPECT_EQ(rig.counters.mounts, 7u);
}

// An engine identifier that counts the comparisons made with it.
class CountingEngineIdentifier : public qir::zo2_partition_identifier {
 public:
  CountingEngineIdentifier(uint32_t number, uint64_t& comparisons)
      : zo2_partition_identifier(
            Fdisk::ObjectHandle(Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(number, {})))),
        comparisons_(comparisons) {}
  // Both ways into a comparison are counted, so none goes unnoticed. One comparison may count
  // twice, which does no harm where the expected total is zero.
  bool equals(const Base& other) const override {
    ++comparisons_;
    return zo2_partition_identifier::equals(other);
  }
  bool equals_zo2(const qir::zo2_partition_identifier& other) const override {
    ++comparisons_;
    return zo2_partition_identifier::equals_zo2(other);
  }

 private:
  uint64_t& comparisons_;
};

// Engine partitions hand out a new identifier record each time, equal by
// handle number only.
class EnginePartition : public FakeDetect::Partition {
 public:
  EnginePartition(FakeDetect::PartitionSpec spec, FakeDetect::Counters& counters, uint32_t handle, uint64_t& comparisons)
      : Partition(std::move(spec), counters), handle_(handle), comparisons_(comparisons) {}
  // A new object on each call means that comparing pointers cannot recognise the partition; only
  // the handle number can.
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override {
    return boost::shared_ptr<qir::partition_identifier>(new CountingEngineIdentifier(handle_, comparisons_));
  }
  std::u16string get_text_c() const override {
    const std::string name = "sdx" + std::to_string(handle_);
    return std::u16string(name.begin(), name.end());
  }

 private:
  uint32_t handle_;
  uint64_t& comparisons_;
};

TEST(PartitionSet, ManyEnginePartitionsIndexedOnceWithoutComparingEachPair) {
  // Large enough for a pairwise scan to stand out: 4000 partitions would need about 8,000,000
  // comparisons.
  constexpr uint32_t kCount = 4000;
  // Declared ahead of the partitions and the set, because the identifiers they hold refer to it
  // until they are destroyed.
  uint64_t comparisons = 0;
  FakeDetect::Counters counters;
  const boost::shared_ptr<FakeDetect::Computer> computer(new FakeDetect::Computer());
  std::vector<boost::shared_ptr<FakeDetect::Partition>> made;
  // Handle n goes to made[n - 1], a relation the lookup loop below depends on.
  for (uint32_t n = 1; n <= kCount; ++n)
    made.push_back(boost::shared_ptr<FakeDetect::Partition>(new EnginePartition(Spec(n, 0), counters, n, comparisons)));
  // One plain (other-kind) partition beside them, on its own disk.
  const boost::shared_ptr<FakeDetect::Partition> other(new NamedPartition(Spec(1, 0), counters, {"sdy1", u"", ""}));
  const boost::shared_ptr<FakeDetect::Disk> disk(new FakeDetect::Disk(2, made));
  const boost::shared_ptr<FakeDetect::Disk> otherDisk(new FakeDetect::Disk(2, {other}));
  disk->SetComputer(computer);
  otherDisk->SetComputer(computer);
  for (const auto& p : made) p->SetDisk(disk);
  other->SetDisk(otherDisk);

  const boost::shared_ptr<qir::PartitionSet> set = qir::CreatePartitionSet();
  set->AddDisk(disk);
  set->AddDisk(otherDisk);
  set->AddDisk(disk);
  // made[17], with handle 18, is now due three times: at once by itself, then twice through the
  // queued disk.
  set->AddPartition(made[17]);
  EXPECT_EQ(counters.mounts, 1u) << "the partition is indexed at once, the disks at the first question";
  // The first question indexes both disks. made[17] was counted before and is not mounted again,
  // so the total is 4000 + 1.
  EXPECT_EQ(set->FindByLinuxName("sdy1"), other);
  EXPECT_EQ(counters.mounts, kCount + 1) << "each partition is indexed once";

  for (uint32_t n = 1; n <= kCount; ++n) {
    const boost::shared_ptr<qir::partition_info>& expected = made[n - 1];
    // The identifier passed in is a fresh record, so a hit shows that the lookup goes by value.
    // ASSERT ends the loop at the first miss instead of reporting thousands.
    ASSERT_EQ(set->FindByIdentifier(*expected->get_identifier()), expected) << n;
    ASSERT_EQ(set->FindByLinuxName("sdx" + std::to_string(n)), expected) << n;
  }
  // Takes the calls made on the probe itself, so that they are not charged to the set; a call on
  // an indexed identifier would still raise comparisons.
  uint64_t unused = 0;
  struct Miss {
    const char* what;
    boost::shared_ptr<qir::partition_identifier> identifier;
    boost::shared_ptr<qir::partition_info> expected;
  };
  // The last row names the base class in the call and so bypasses the override, giving made[0] an
  // identifier of the plain kind. Both made[0] and other have partition number 1, so matching on
  // that number alone would wrongly return other.
  const std::vector<Miss> misses{
      {"an engine number never indexed", boost::shared_ptr<qir::partition_identifier>(
                                             new CountingEngineIdentifier(kCount + 1, unused)), nullptr},
      {"the other kind's own identifier", other->get_identifier(), other},
      {"another kind never equals an engine partition", made[0]->Partition::get_identifier(), nullptr},
  };
  for (const Miss& m : misses) EXPECT_EQ(set->FindByIdentifier(*m.identifier), m.expected) << m.what;
  // A scan of the identifier list would compare about kCount^2 / 2 pairs.
  EXPECT_EQ(comparisons, 0u);
  // Neither the hits nor the misses caused another mount.
  EXPECT_EQ(counters.mounts, kCount + 1);
}

TEST(PartitionHelper, RootDirectoryOpensOnceOrThrowsEveryCall) {
  DetectTest::FatVolume volume({{"a", "b"}}, false);
  Rig rig;
  rig.AddDisk({{Spec(1, 13, volume.Image()), {"sda1", u"", "4D3C2B1A"}},
               {Spec(2, 13, volume.Image(), true), {"sda2", u"", ""}}});
  const std::unique_ptr<qir::PartitionHelper> good = qir::CreatePartitionHelper(rig.all[0]);
  i_dir* first = good->GetRootDirectory();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(good->GetRootDirectory(), first);
  EXPECT_EQ(rig.counters.mounts, 1u);
  // The text comes out converted from 4D3C2B1A, and reading it mounts nothing, which the final
  // count relies on.
  EXPECT_EQ(good->GetFileSystemUuid(), "1A2B-3C4D");
  const std::unique_ptr<qir::PartitionHelper> bad = qir::CreatePartitionHelper(rig.all[1]);
  // A failure is not remembered: the second call tries the mount again and throws again.
  for (int call = 0; call < 2; ++call) {
    try {
      bad->GetRootDirectory();
      ADD_FAILURE() << "no throw";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x600000u);
      EXPECT_NE(Common::ToUtf8(error.Text()).find("Failed to mount volume"), std::string::npos);
    }
  }
  // One mount for the good helper and two failed attempts for the bad one; failed attempts count
  // too.
  EXPECT_EQ(rig.counters.mounts, 3u);
}

TEST(PartitionHelper, UuidTextsOfEachLength) {
  struct Case {
    std::string engine;
    uint32_t fsType;
    std::string linux;
  };
  // In the GUID row 403F2E1D, 6251 and 3847 are reversed byte by byte to 1d2e3f40, 5162 and 4738,
  // and the rest only turns to lower case. The same eight digits are reversed and split for type
  // 14 but kept for type 10, so the file system type decides and not the length alone. Text of no
  // known form gives an empty result.
  const std::vector<Case> cases = {
      // The engine's GUID text puts the first three groups in host order.
      {"403F2E1D-6251-3847-894A-5B6C7D8E9FA0", 6, "1d2e3f40-5162-4738-894a-5b6c7d8e9fa0"},
      {"4D3C2B1A", 14, "1A2B-3C4D"},
      {"4D3C2B1A", 10, "4D3C2B1A"},
      {"0807060504030201", 10, "0807060504030201"},
      {"", 13, ""},
      {"xyz", 13, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qir::LinuxUuidText(c.engine, c.fsType), c.linux) << c.engine;
}

}  // namespace
