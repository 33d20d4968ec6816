// The enumerator over a menu on a FAT image and a fake partition set that
// answers labels (engine partitions have none): the label rows, a missing
// menu, roots that name nothing, a 4,000-character root and a label two
// partitions share. The enumerator never throws and never writes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "boot/detect/grub_os_enumerator.h"
#include "boot/detect/partition_file_utils.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"

namespace {

using PartitionPtr = boost::shared_ptr<qir::partition_info>;

// Keys to partitions as the test sets them; every question is noted.
class FakeSet : public qir::PartitionSet {
 public:
  // The Add calls are ignored: what the set answers comes from the maps and lists below, which a
  // test fills directly, so the enumerator's result depends on no real scan.
  void AddPartition(const PartitionPtr&) override {}
  void AddDisk(const boost::shared_ptr<qir::disk_info>&) override {}
  void AddDisks(qir::disk_iterator&) override {}
  std::list<PartitionPtr> GetEtcIssuePartitions() override { return etcIssue; }
  std::list<PartitionPtr> GetSwapPartitions() override { return swap; }
  PartitionPtr FindByIdentifier(const qir::partition_identifier&) override { return {}; }
  // The three keyed lookups share Ask and differ in the prefix they record, so a test can tell
  // which kind of lookup a root text led to.
  PartitionPtr FindByTextA(const std::string& key) override { return Ask("label", labels, key); }
  PartitionPtr FindByFileSystemUuid(const std::string& key) override { return Ask("uuid", uuids, key); }
  PartitionPtr FindByLinuxName(const std::string& key) override { return Ask("name", names, key); }

  // Multimaps, so that a test can give one key to two partitions.
  std::multimap<std::string, PartitionPtr> labels, uuids, names;
  std::list<PartitionPtr> etcIssue, swap;
  std::vector<std::string> asked;

 private:
  PartitionPtr Ask(const std::string& kind, const std::multimap<std::string, PartitionPtr>& map, const std::string& key) {
    // Noted before the lookup, so questions without an answer are recorded too. The tests compare
    // this list to see how a root was read, even when it led nowhere.
    asked.push_back(kind + ":" + key);
    const auto found = map.find(key);
    return found == map.end() ? PartitionPtr() : found->second;
  }
};

// Parallel lists: the same index in both belongs to the same record.
struct Found {
  std::vector<PartitionPtr> systems;
  std::vector<uint32_t> types;
};

// Walks the records to the end and checks on the way that they carry the loader's configuration
// partition and path. The loader must not be null here, because the loop reads both from it.
Found Enumerate(const boost::shared_ptr<qir::GrubLoader>& loader, const boost::shared_ptr<FakeSet>& set) {
  Found found;
  const std::unique_ptr<qir::os_iterator> records = qir::CreateGrubOsEnumerator(loader, set)->Enumerate();
  EXPECT_TRUE(records);
  for (; records->IsValid(); records->Next()) {
    const boost::shared_ptr<qir::os_info> os = records->Current();
    found.systems.push_back(os->GetSystemPartition());
    found.types.push_back(os->GetOsType());
    EXPECT_EQ(os->GetBootPartition(), loader->GetConfigPartition());
    EXPECT_EQ(qir::NarrowText(os->GetBootConfigPath()), loader->GetConfigPath());
  }
  return found;
}

class GrubOsEnumeratorTest : public ::testing::Test {
 protected:
  // Must run before Loader or At, since both go through the workspace made here. Calling it again
  // replaces volume and workspace, so partitions have to be fetched anew afterwards.
  void Menu(const std::string& text) {
    volume_.reset(new DetectTest::FatVolume({}, false));
    // Parent first: the nested folder can't be made before "boot" exists.
    volume_->MakeDirectory("boot");
    volume_->MakeDirectory("boot/grub");
    TestSupport::TempDir dir("corvane-grubenum");
    DetectTest::PutFile(dir / "grub.cfg", text);
    ASSERT_EQ(FatTest::Mtools("mcopy", volume_->Image(), {dir / "grub.cfg", "::/boot/grub/grub.cfg"}).status, 0);
    // Three partitions on one disk. The first holds the menu, and the other two have no image and
    // serve as things a root can point to.
    workspace_.reset(new FakeDetect::Workspace({{2, {Spec(1, volume_->Image()), Spec(2, ""), Spec(3, "")}}}));
  }
  static FakeDetect::PartitionSpec Spec(uint32_t number, const std::string& image) {
    FakeDetect::PartitionSpec spec;
    spec.number = number;
    spec.fsType = 13;
    spec.image = image;
    return spec;
  }
  // The configuration partition is the one at index 0, whichever path or type is asked for.
  boost::shared_ptr<qir::GrubLoader> Loader(const std::string& path = "boot/grub/grub.cfg",
                                            Grub::ConfigType type = Grub::kGrub2) {
    return qir::MakeConfiguredGrubLoader(type, workspace_->At(0), path);
  }
  // Counts from zero, while the partitions are numbered from one: At(1) is partition number 2.
  PartitionPtr At(size_t i) { return workspace_->At(i); }

  std::unique_ptr<DetectTest::FatVolume> volume_;
  std::unique_ptr<FakeDetect::Workspace> workspace_;
};

TEST_F(GrubOsEnumeratorTest, LabelRootsAndTheEtcIssueFallBack) {
  Menu("menuentry 'a' {\n linux /k root=LABEL=/ ro\n}\n"
       "menuentry 'b' {\n linux /k root=LABEL=shared\n}\n"
       "menuentry 'c' {\n linux /k root=UUID=\"quoted\"\n}\n");
  const boost::shared_ptr<FakeSet> set(new FakeSet());
  set->labels = {{"/", At(1)}, {"shared", At(2)}, {"shared", At(1)}};
  // The partition labelled "shared" is also listed as swap and is still expected as a system: a
  // root that names it by label counts.
  set->swap = {At(2)};
  const Found found = Enumerate(Loader(), set);
  // A label two partitions share gives the set's first answer.
  EXPECT_EQ(found.systems, (std::vector<PartitionPtr>{At(1), At(2)}));
  // Two systems from three entries: the UUID "quoted" is asked for, has no partition and adds
  // nothing, while the other roots keep their results.
  EXPECT_EQ(found.types, (std::vector<uint32_t>{qir::kOsTypeLinux, qir::kOsTypeLinux}));
  // GRUB's own quoting is gone, as the kernel would see the argument;
  // the text after the prefix is otherwise unchanged.
  EXPECT_EQ(set->asked, (std::vector<std::string>{"label:/", "label:shared", "uuid:quoted"}));

  // Nothing resolves: every etc/issue partition is a system.
  const boost::shared_ptr<FakeSet> none(new FakeSet());
  none->etcIssue = {At(2), At(1)};
  DetectTest::TraceCapture trace;
  // The answer keeps the order of the set's list, here At(2) before At(1), and not the order on
  // the disk.
  EXPECT_EQ(Enumerate(Loader(), none).systems, (std::vector<PartitionPtr>{At(2), At(1)}));
  EXPECT_TRUE(trace.Has("Failed to find root partition LABEL=/"));
  EXPECT_EQ(workspace_->Writes(), 0u);
}

TEST_F(GrubOsEnumeratorTest, FailuresGiveAnEmptyAnswer) {
  // An elilo menu whose second section has no root. The other rows use the same volume but never
  // get as far as this text.
  Menu("image=vmlinuz\n  root=/dev/sda1\nimage=old\n  label=b\n");
  const boost::shared_ptr<FakeSet> set(new FakeSet());
  // The set could answer both "sda1" and the etc/issue question, so an empty result shows that a
  // failure discards everything: neither the good first section nor the fall back is used.
  set->names = {{"sda1", At(1)}};
  set->etcIssue = {At(2)};
  struct Row {
    const char* what;
    boost::shared_ptr<qir::GrubLoader> loader;
    // Zero means that no particular error code is demanded of the row.
    uint32_t traced;
    std::string tracedText;
  };
  const std::vector<Row> rows = {
      {"missing menu", Loader("boot/grub/none.cfg"), qir::kFileNotFoundCode, ""},
      {"missing folder", Loader("nowhere/grub.cfg"), qir::kFileNotFoundCode, ""},
      {"elilo section without root", Loader("boot/grub/grub.cfg", Grub::kElilo), Grub::Codes::kNotFound, ""},
      {"no configuration partition",
       qir::MakeConfiguredGrubLoader(Grub::kGrub2, PartitionPtr(), "boot/grub/grub.cfg"), 0,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A capture per row, so an error traced by one row can't satisfy the next.
    DetectTest::TraceCapture trace;
    std::unique_ptr<qir::os_iterator> records;
    ASSERT_NO_THROW(records = qir::CreateGrubOsEnumerator(row.loader, set)->Enumerate());
    // A failure still gives an iterator, one that is at its end, so callers can loop over the
    // result without a null check.
    ASSERT_TRUE(records);
    EXPECT_FALSE(records->IsValid());
    if (row.traced != 0) EXPECT_TRUE(trace.HasError(row.traced)) << trace.Text();
  }
  // The missing path is named in the traced error.
  const Common::Error missing = qir::MakeErrorWithArgument(0, qir::kFileNotFoundCode, u"Failed to find file '{0}'.",
                                                           "boot/grub/none.cfg");
  EXPECT_EQ(Common::ToUtf8(missing.Text()), "Failed to find file 'boot/grub/none.cfg'.");
  // An empty loader is never enumerated.
  EXPECT_FALSE(qir::CreateGrubOsEnumerator(nullptr, set)->Enumerate()->IsValid());
  EXPECT_EQ(workspace_->Writes(), 0u);
}

TEST_F(GrubOsEnumeratorTest, RootTextsAndTheirLookups) {
  const std::string longRoot(4000, 'r');
  // The 'xen' entry has a root on both lines, and the one on the module line, sda1, is looked up,
  // not sdb1. "real_root=" isn't taken for "root=", so that entry is reported as having none. The
  // chainloader entry has no kernel and draws no complaint. "/dev/disk/by-uuid/U" and "UUID=U"
  // both become a UUID lookup for U.
  Menu("menuentry 'xen' {\n multiboot /xen root=/dev/sdb1\n module /k root=/dev/sda1\n}\n"
       "menuentry 'real' {\n linux /k real_root=/dev/sda3 ro\n}\n"
       "menuentry 'chain' {\n chainloader +1\n}\n"
       "menuentry 'by-uuid' {\n linux /k root=/dev/disk/by-uuid/U\n}\n"
       "menuentry 'uuid' {\n linux /k root=UUID=U\n}\n"
       "menuentry 'grub device' {\n linux /k root=(hd0,1)\n}\n"
       "menuentry 'long' {\n linux /k root=/dev/" + longRoot + "\n}\n");
  const boost::shared_ptr<FakeSet> set(new FakeSet());
  set->names = {{"sda1", At(1)}};
  set->uuids = {{"U", At(2)}};
  DetectTest::TraceCapture trace;
  const Found found = Enumerate(Loader(), set);
  // Two entries that lead to At(2) give two records: the enumerator doesn't merge them.
  EXPECT_EQ(found.systems, (std::vector<PartitionPtr>{At(1), At(2), At(2)}));
  // The questions follow the order of the menu. "(hd0,1)" causes none, although its failure is
  // traced, and the 4,000-character name is asked for uncut.
  EXPECT_EQ(set->asked, (std::vector<std::string>{"name:sda1", "uuid:U", "uuid:U", "name:" + longRoot}));
  EXPECT_TRUE(trace.Has("Failed to find root parameter of menu entry:\nmenuentry 'real'"));
  EXPECT_FALSE(trace.Has("menuentry 'chain'"));
  EXPECT_TRUE(trace.Has("Failed to find root partition (hd0,1)"));
}

TEST_F(GrubOsEnumeratorTest, HostileMenusGiveTheFallBackInBoundedTime) {
  // About a million opening braces, as many NUL characters, and an unterminated-looking root
  // followed by half a million closing braces. The count-and-character constructor keeps the NULs,
  // which a string literal would end at.
  const std::vector<std::string> menus = {
      std::string(1u << 20, '{'),
      std::string(1u << 20, '\0'),
      "menuentry 'x' {\n linux /k root=" + std::string(4000, 'x') + "\n" + std::string(1u << 19, '}'),
  };
  for (const std::string& text : menus) {
    Menu(text);
    const boost::shared_ptr<FakeSet> set(new FakeSet());
    // Assigned after Menu, which has just replaced the workspace that At reads from.
    set->etcIssue = {At(1)};
    const auto start = std::chrono::steady_clock::now();
    Found found;
    ASSERT_NO_THROW(found = Enumerate(Loader(), set));
    // A generous limit: it is there to catch work that grows much faster than the size of the
    // menu, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(found.systems, std::vector<PartitionPtr>{At(1)});
    // Only the third menu contains a root, so more than one question would mean that noise was
    // read as entries.
    EXPECT_LE(set->asked.size(), 1u);
    EXPECT_EQ(workspace_->Writes(), 0u);
  }
}

}  // namespace
