// The fstab rewrite over a restored root's files in a folder, with a
// mapping of partition records the test writes: each way an entry names
// its device, the old system's device meta file, swap partitions handed out
// in order, bind mounts and swap files left alone, the pass number of
// entries that name nothing found, and the change id of a second call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot/restore_linux/fstab_model.h"
#include "boot/restore_linux/fstab_rewrite.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/stub_partition_info.h"

namespace RestoreAnywhere {
namespace {

using RestoreLinuxTest::Stub;

// The mapping and the partition records it leads to. Each record carries its new UUID, while the
// index is keyed by the old system's values, so an entry found by "old-boot-uuid" must come out
// with the UUID of `boot`.
struct Mapped {
  PartitionMappingImpl mapping{nullptr};
  PartitionInfoPtr root = Stub({"sdb3", u"", "1111aaaa-0000-4000-8000-000000000001", kRoleLinuxRoot, u"B"});
  PartitionInfoPtr boot = Stub({"sdb1", u"", "2222bbbb-0000-4000-8000-000000000002", kRoleBoot, u"B"});
  PartitionInfoPtr home = Stub({"sdb4", u"homes", "3333cccc-0000-4000-8000-000000000003", kRoleHome, u"B"});
  // This record and lvRoot have no known role and are left out of the role list below, so an entry
  // can reach them only through the UUID or the location index.
  PartitionInfoPtr data = Stub({"sdb5", u"", "4444dddd-0000-4000-8000-000000000004", kRoleUnknown, u"B"});
  PartitionInfoPtr lvRoot = Stub({"sdb6", u"", "5555eeee-0000-4000-8000-000000000005", kRoleUnknown, u"B"});
  PartitionInfoPtr swap1 = Stub({"sdb7", u"", "6666ffff-0000-4000-8000-000000000006", kRoleSwap, u"B"});
  PartitionInfoPtr swap2 = Stub({"sdb8", u"", "7777aaaa-0000-4000-8000-000000000007", kRoleSwap, u"B"});
  Mapped() {
    // Both swap records go in under one role. They are kept side by side and handed out in this
    // order, so swap1 must come before swap2.
    for (const PartitionInfoPtr& p : {root, boot, home, swap1, swap2}) mapping.SetRolePartition(p->GetRole(), p);
    mapping.IndexUuid("old-boot-uuid", boot);
    mapping.IndexUuid("old-data-uuid", data);
    mapping.IndexLabel("homes", home);
    // The location that "/dev/mapper/vg0-root" stands for: volume group vg0, logical volume root.
    GrubLocation lv;
    lv.kind = kLocationLvm;
    lv.vg = "vg0";
    lv.lv = "root";
    mapping.IndexLocation(lv, lvRoot);
  }
};

class FstabRewrite : public ::testing::Test {
 protected:
  // An empty `meta` writes no meta file, which is the case of an old system that left none; the
  // folder for it is made all the same.
  void Write(const std::string& fstab, const std::string& meta = std::string()) {
    std::filesystem::create_directories(folder_.PathOf("etc/Quorvel"));
    folder_.Write("etc/fstab", fstab);
    if (!meta.empty()) folder_.Write("etc/Quorvel/fstab_devices.meta", meta);
  }
  std::string Fstab() const { return folder_.Read("etc/fstab"); }
  // Entry lines only, without trailing blanks: comments and the change id
  // left out.
  std::vector<std::string> EntryLines() const {
    std::vector<std::string> lines;
    std::string text = Fstab();
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      // A last line without a line end runs to the end of the text; `from` then passes the size
      // and the loop stops.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(from, end - from);
      // The model ends a line it writes with a blank.
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty() && line[0] != '#') lines.push_back(line);
      from = end + 1;
    }
    return lines;
  }
  // u"B" is the same name the stub records carry as their last field.
  Common::Error Run() { return RewriteFstab(folder_.Dir(), mapped_.mapping, u"B"); }

  RestoreLinuxTest::ConfigFolder folder_;
  // gtest builds a new fixture for each test, so swap partitions handed out in one test are
  // available again in the next.
  Mapped mapped_;
};

TEST_F(FstabRewrite, EachFormFindsItsPartitionOrLosesItsPass) {
  // The meta lines turn an old device path into a UUID. /dev/sda2 appears twice and the later line
  // counts, so "/" gets the UUID of `boot`, not of `data`. The lines for /dev/sda9 each break one
  // rule of the format (colon after the device, quoted value, UUID after the colon), so /usr finds
  // nothing although the UUID they name is in the index.
  Write(
      "# old layout\n"
      "/dev/sda2 / ext4 defaults 1 1\n"                              // meta line: its UUID
      "UUID=old-boot-uuid /boot ext2 defaults 1 2\n"                 // by UUID
      "LABEL=homes /home ext4 defaults 1 2\n"                        // by label
      "/dev/disk/by-uuid/old-data-uuid /data ext4 defaults 0 2\n"   // by-uuid path
      "/dev/mapper/vg0-root /srv ext4 defaults 0 2\n"               // LVM location
      "/dev/sda9 /usr ext4 defaults 0 2\n"                          // nothing: pass 0
      "/dev/disk/by-id/ata-DISK-part5 /opt ext4 defaults 0 2\n"     // nothing: pass 0
      "/dev/disk/by-id/ata-DISK-part6 /mnt ext4 defaults 0 0\n"     // nothing, pass already 0
      "/dev/sda3 swap swap defaults 0 0\n"                          // first swap
      "/dev/disk/by-path/pci-0-part7 swap swap sw 0 0\n"            // second swap
      "/dev/disk/by-id/ata-DISK-part8 swap swap sw 0 3\n"           // none left: pass 0
      "proc /proc proc defaults 0 0\n"
      "tmpfs /tmp tmpfs size=1g 0 0\n"
      "host:/export /mnt/nfs nfs defaults 0 0\n"
      "/srv/home /home2 none bind 0 0\n"
      "/dev/sda2 /chroot/root none rw,rbind 0 0\n"
      "/swapfile none swap sw 0 0\n",
      "/dev/sda2: UUID=\"old-data-uuid\" TYPE=\"ext4\"\n"
      "/dev/sda2: LABEL=\"x\" UUID=\"old-boot-uuid\" TYPE=\"ext4\"\n"  // a later line wins
      "/dev/sda9 UUID=\"old-data-uuid\"\n"                              // no ':'
      "/dev/sda9: UUID=old-data-uuid\n"                                 // not quoted
      "/dev/sdz1: UUID=\"\"\n"                                          // empty
      "UUID=\"old-data-uuid\" /dev/sda9:\n");                           // UUID= before ':'
  // Must exist before the call, because the first traced line is checked below.
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = Run();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code();

  // Rows stand in the order of the input, and none is dropped or added. An unknown device keeps
  // its name and loses only its pass number. Swap entries are served by type and not by device:
  // the first two take the two swap partitions, the third finds none left and its pass goes from 3
  // to 0. /dev/sda2 stays in the rbind line although the meta file knows it, since bind mounts are
  // left alone.
  const std::vector<std::string> want = {
      "UUID=2222bbbb-0000-4000-8000-000000000002 / ext4 defaults 1 1",
      "UUID=2222bbbb-0000-4000-8000-000000000002 /boot ext2 defaults 1 2",
      "UUID=3333cccc-0000-4000-8000-000000000003 /home ext4 defaults 1 2",
      "UUID=4444dddd-0000-4000-8000-000000000004 /data ext4 defaults 0 2",
      "UUID=5555eeee-0000-4000-8000-000000000005 /srv ext4 defaults 0 2",
      "/dev/sda9 /usr ext4 defaults 0 0",
      "/dev/disk/by-id/ata-DISK-part5 /opt ext4 defaults 0 0",
      "/dev/disk/by-id/ata-DISK-part6 /mnt ext4 defaults 0 0",
      "UUID=6666ffff-0000-4000-8000-000000000006 swap swap defaults 0 0",
      "UUID=7777aaaa-0000-4000-8000-000000000007 swap swap sw 0 0",
      "/dev/disk/by-id/ata-DISK-part8 swap swap sw 0 0",
      "proc /proc proc defaults 0 0",
      "tmpfs /tmp tmpfs size=1g 0 0",
      "host:/export /mnt/nfs nfs defaults 0 0",
      "/srv/home /home2 none bind 0 0",
      "/dev/sda2 /chroot/root none rw,rbind 0 0",
      "/swapfile none swap sw 0 0",
  };
  const std::vector<std::string> got = EntryLines();
  EXPECT_EQ(got, want);
  // The id of this run marks the file as done; a later call in the same process looks for it.
  EXPECT_NE(Fstab().find(kFstabChangeIdPrefix + FstabRunId()), std::string::npos) << Fstab();
  EXPECT_NE(Fstab().find("# old layout\n"), std::string::npos);

  const std::vector<std::string> lines = trace.Texts(29);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Changing device reference 'LABEL=homes' to 'UUID=3333cccc-0000-4000-8000-000000000003'."),
            lines.end());
  // front() on an empty vector is undefined, so the test has to stop here if nothing was traced.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Processing /etc/fstab entries.");
  std::vector<std::string> warnings;
  for (const auto& e : trace.TracedErrors()) {
    EXPECT_EQ(e.level, 3) << e.text;
    warnings.push_back(e.text);
  }
  // Warnings follow the order of the entries. A pass that was already 0 gets the milder text, as
  // nothing was disabled. proc, tmpfs and the NFS share give none, while the bind source and the
  // swap file are reported as unknown but stay unchanged.
  const std::vector<std::string> wantWarnings = {
      "Disabling device mounting because of unknown device '/dev/sda9'.",
      "Disabling device mounting because of unknown device '/dev/disk/by-id/ata-DISK-part5'.",
      "There is no device '/dev/disk/by-id/ata-DISK-part6' in mapping.",
      "Disabling device mounting because of unknown device '/dev/disk/by-id/ata-DISK-part8'.",
      "Unknown FS_SPEC device: /srv/home",
      "Unknown FS_SPEC device: /swapfile",
  };
  EXPECT_EQ(warnings, wantWarnings);
}

TEST_F(FstabRewrite, SecondCallOfTheProcessAndFilesThatNeedNoChange) {
  struct Case {
    const char* name;
    const char* fstab;
    // True if the first call has to write the file. Where nothing in it needs a change, the file
    // must stay byte for byte the same, without even a change id.
    bool saved;
  } cases[] = {
      {"mapped", "/dev/sda1 / ext4 defaults 1 1\n", true},
      {"only names and shares", "proc /proc proc defaults 0 0\nhost:/e /n nfs defaults 0 0\nnone /t tmpfs x 0 0\n",
       false},
      {"bind and swap file", "/a /b none bind 0 0\n/swapfile none swap sw 0 0\n", false},
  };
  for (const Case& c : cases) {
    // Replaces the file of the case before, and with it any change id that one received.
    Write(c.fstab);
    ASSERT_FALSE(Run().Failed()) << c.name;
    const std::string first = Fstab();
    EXPECT_EQ(first != c.fstab, c.saved) << c.name << ": " << first;
    EXPECT_EQ(first.find(kFstabChangeIdPrefix) != std::string::npos, c.saved) << c.name;
    // Created after the first call, so it holds the trace of the second call alone.
    RestoreLinuxTest::TraceCapture trace;
    // The change id must stop this call from going through the entries again. The mapping is keyed
    // by old UUIDs, so an entry that already has its new one could no longer be found and would
    // lose its pass number.
    ASSERT_FALSE(Run().Failed()) << c.name;
    EXPECT_EQ(Fstab(), first) << c.name;
    if (c.saved) {
      // An unchanged file alone could also mean that the same text was written again; the trace
      // shows that no reference was changed a second time.
      for (const std::string& line : trace.Texts(29))
        EXPECT_EQ(line.find("Changing device reference"), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST_F(FstabRewrite, FailuresWrapTheirCauseAndWriteNothing) {
  // No etc/fstab at all.
  {
    // The fixture's folder is still empty here, so this block has to run before the first Write.
    RestoreLinuxTest::TraceCapture trace;
    const Common::Error result = Run();
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.Code(), 0x1D032Bu);
    EXPECT_EQ(Common::ToUtf8(result.Text()), "Failed to process /etc/fstab.");
    // The outer code is the same for both failures; only the reason tells a missing file from a
    // malformed one.
    EXPECT_EQ(result.Reason().Code(), 0x1D0323u);
  }
  // An entry whose pass field is no number.
  const std::string bad = "/dev/sda1 / ext4 defaults 1 x\n";
  Write(bad);
  const Common::Error result = Run();
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.Code(), 0x1D032Bu);
  // The same code the model's own test expects for a word in the pass field: the model's error
  // arrives as the reason and does not leave the call as an exception.
  EXPECT_EQ(result.Reason().Code(), 0x1D02BDu);
  // The entry is refused before anything is saved, so not even a change id reaches the file.
  EXPECT_EQ(Fstab(), bad);
}

}  // namespace
}  // namespace RestoreAnywhere
