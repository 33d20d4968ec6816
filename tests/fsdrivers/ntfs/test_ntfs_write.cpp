// The write side of the record layer over mkntfs volumes: records written
// with their update sequence and mirror copy, records allocated, grown into
// and freed through the table's bitmap, each checked by the ntfs-3g tools
// and under power cuts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/file.h"
#include "fsdrivers/ntfs/attribute_object.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

// The $VOLUME_NAME type. The attribute sits in record 3, $Volume, and ntfslabel prints its text,
// so a rewritten value can be judged by a tool as well as by the raw bytes.
constexpr uint32_t kAttrVolumeName = 0x60;

// Creates a 16 MiB image, formats it with mkntfs and answers its path. The label goes into both
// the volume and the file name, so a label CUTS with 512 and 4096 gives CUTS-512-4096.img, and
// volumes with different labels can share a directory. 16 MiB is 4096 clusters of 4 KiB or 32768
// of 512 bytes, which bounds what the tests can hold or fill. A failed step is recorded by EXPECT
// and the path still comes back.
std::string MakeVolume(const TempDir& dir, uint32_t sector, uint32_t cluster, const std::string& label) {
  const std::string image =
      dir / (label + "-" + std::to_string(sector) + "-" + std::to_string(cluster) + ".img");
  // Starting from a new file matters: truncate then extends it with zeros, whereas the quick
  // format (-Q) does not clear the clusters, so bytes of an earlier image would stay in the free
  // space.
  std::filesystem::remove(image);
  { FILE* f = std::fopen(image.c_str(), "w"); if (f) std::fclose(f); }
  EXPECT_EQ(truncate(image.c_str(), 16 << 20), 0);
  const auto r = RunProgram({"mkntfs", "-F", "-Q", "-q", "-L", label, "-s", std::to_string(sector), "-c",
                             std::to_string(cluster), image});
  EXPECT_EQ(r.status, 0) << r.err;
  return image;
}

// An open volume with the objects it rests on. The order of the members is the order of
// dependence: the volume holds a pointer to the disk and the table is built on the volume. Members
// are destroyed in reverse, so the table goes first and the disk last; reordering them would leave
// the table or the volume with a dead object below it.
struct Writable {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  std::unique_ptr<ntfs::DiskClusterSource> volume;
  std::unique_ptr<ntfs::Mft> mft;
};

// Opens an image for change. The third argument of DiskClusterSource is what permits writes;
// without it WriteRecord answers kErrAccessDenied, as the test of refused changes shows. Returning
// the struct by value is sound because the objects live on the heap and keep their addresses when
// the pointers move. Tests mostly let it go out of scope before the tools read the image, and open
// it again to see what reached the disk.
Writable OpenWritable(const std::string& image, uint32_t sector) {
  Writable w;
  w.disk = std::make_unique<TestSupport::FileSimpleDisk>(image, TestSupport::ScratchDisk(sector));
  w.volume = std::make_unique<ntfs::DiskClusterSource>(w.disk.get(), 0, true);
  w.mft = std::make_unique<ntfs::Mft>(*w.volume);
  return w;
}

// "" when ntfsfix finds the volume sound, else what it printed.
std::string NtfsfixProblems(const std::string& image) {
  // With -n ntfsfix reports and writes nothing, so the check does not mend what it is judging.
  // Soundness takes three things together: exit status 0, the words "processed successfully", and
  // no "does not match", which is looked for separately because a mismatch can be printed by a run
  // that still ends well. The full output is the answer so that a comparison with "" shows it on
  // failure.
  const auto r = RunProgram({"ntfsfix", "-n", image});
  const std::string all = r.out + r.err;
  if (r.status != 0 || all.find("processed successfully") == std::string::npos ||
      all.find("does not match") != std::string::npos)
    return all;
  return "";
}

// Record n's bytes as stored at byte `at` of the image.
std::vector<uint8_t> StoredBytes(const std::string& image, uint64_t at, uint32_t size) {
  // These are raw bytes, with the update sequence still in the last two bytes of each 512, unlike
  // what Mft::Record hands out. The range must lie inside the image, since the iterators are not
  // checked against its end.
  const std::vector<uint8_t> all = NtfsTest::ReadWholeFile(image);
  return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at),
                              all.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Overwrites a resident value of the same length in a copy of record n.
std::vector<uint8_t> WithValue(const ntfs::RecordBytes& record, uint32_t type, const std::vector<uint8_t>& value) {
  // The edit is made on a copy because the record's bytes are shared with whoever else holds them;
  // nothing reaches the disk until the caller passes the copy to WriteRecord. Equal lengths are
  // required so that no attribute has to move and no length field changes: "OLDNAME" and "NEWNAME"
  // are both 14 bytes in UTF-16. If the attribute is absent the copy comes back unchanged, after a
  // recorded failure.
  std::vector<uint8_t> copy(*record);
  const uint8_t* header = ntfs::FindAttributeInRecord(copy.data(), static_cast<uint32_t>(copy.size()), type, u"", 0);
  EXPECT_TRUE(header && !ntfs::AttrNonResident(header));
  if (!header) return copy;
  EXPECT_EQ(ntfs::AttrValueLength(header), value.size());
  std::memcpy(copy.data() + (header - copy.data()) + ntfs::AttrValueOffset(header), value.data(), value.size());
  return copy;
}

// Widens each character to a little-endian two-byte unit by adding a zero byte, so "AB" becomes 41
// 00 42 00. It is right for ASCII alone.
std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// Turns a thrown Common::Error into its code so that refusals can be compared in one expression. 0
// stands for "nothing was thrown", which is why tables of cases use code 0 for success. Exceptions
// of other types are not caught and fail the test through gtest.
uint32_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// "" when ntfsresize finds the cluster accounting sound.
std::string ResizeCheck(const std::string& image) {
  // Searching for "rror" matches both "Error" and "error". The output is looked at besides the
  // exit status, so a complaint printed by a run that ends with status 0 still counts. The check
  // tolerates clusters marked in use that no file owns: the power-cut tests leave such clusters
  // behind on purpose and still expect "" here.
  const auto r = RunProgram({"ntfsresize", "--check", "-f", image});
  const std::string all = r.out + r.err;
  if (r.status != 0 || all.find("rror") != std::string::npos) return "ntfsresize --check: " + all;
  return "";
}

// Bit n of $MFT's record bitmap as ntfscat prints it.
bool RecordBitSet(const std::string& image, uint64_t n) {
  // Type 0xB0 of record 0 is the table's $BITMAP. Bits count from the low end of each byte, so
  // record 26 is byte 3, bit 2. A record past the end of the bitmap answers false, the same as a
  // free one.
  const std::string bits = ToolOutput({"ntfscat", "-i", "0", "-a", "0xB0", image});
  return n / 8 < bits.size() && ((static_cast<uint8_t>(bits[n / 8]) >> (n % 8)) & 1);
}

// Sector and cluster size in bytes, in the order MakeVolume takes them.
struct Layout {
  uint32_t sector;
  uint32_t cluster;
};

// Writes a changed record 3 and follows it to four places: the cache, the volume label as a tool
// prints it, the record's place in the table, and its mirror copy. It then undoes the update
// sequence by hand to show that the protected bytes carry what was written.
TEST(NtfsWrite, RecordWriteAppliesUpdateSequenceAndMirrorCopy) {
  // The layouts vary the relation between sector, cluster and record: clusters of one sector,
  // clusters of eight, and sectors much larger than the 512-byte stride of the update sequence.
  // The stride stays 512 in all three, which the loop further down relies on.
  for (const Layout l : {Layout{512, 512}, Layout{512, 4096}, Layout{4096, 4096}}) {
    SCOPED_TRACE(std::to_string(l.sector) + "/" + std::to_string(l.cluster));
    TempDir dir("ntfs-write");
    const std::string image = MakeVolume(dir, l.sector, l.cluster, "OLDNAME");
    std::vector<uint8_t> written;
    ntfs::VolumeGeometry g;
    {
      Writable w = OpenWritable(image, l.sector);
      g = w.volume->Geometry();
      // Record 3 has a mirror copy only if at least records 0 to 3 are mirrored, so the comparison
      // of the two stored copies below rests on this.
      EXPECT_GE(w.mft->MirroredRecords(), 4u);
      written = WithValue(w.mft->Record(3), kAttrVolumeName, Utf16("NEWNAME"));
      w.mft->WriteRecord(3, written);
      // The cache holds the record as written, with the sequence number now on disk.
      const ntfs::RecordBytes cached = w.mft->Record(3);
      // The first 0x38 bytes are left out because the start of the record holds the update
      // sequence number, which the write itself moves on.
      EXPECT_EQ(std::vector<uint8_t>(cached->begin() + 0x38, cached->end()),
                std::vector<uint8_t>(written.begin() + 0x38, written.end()));
      // A record of the wrong size or a broken header is refused untouched.
      EXPECT_EQ(ErrorOf([&] { w.mft->WriteRecord(3, std::vector<uint8_t>(g.recordSize - 8)); }),
                ntfs::kErrInvalidUsage);
      std::vector<uint8_t> broken(written);
      // Offset 0x18 is the record's count of bytes in use. Set to eight more than the record's
      // size, for example 1032 in a 1024-byte record, it claims more than the record can hold. The
      // refusal must come before anything is stored: the checks after this block still find the
      // good record in both places.
      Common::PutLE32(broken.data() + 0x18, g.recordSize + 8);
      EXPECT_EQ(ErrorOf([&] { w.mft->WriteRecord(3, broken); }), Common::kErrFileCorrupted);
    }
    EXPECT_EQ(ToolOutput({"ntfslabel", image}), "NEWNAME\n");
    EXPECT_EQ(NtfsfixProblems(image), "");
    // Record n lies n record sizes past the table's first cluster, so with 1024-byte records this
    // is 3072 bytes in. That works without consulting the runs because record 3 lies at the very
    // start of the table.
    const std::vector<uint8_t> main = StoredBytes(image, g.mftLcn * g.clusterSize + 3 * g.recordSize, g.recordSize);
    const std::vector<uint8_t> mirror =
        StoredBytes(image, g.mftMirrorLcn * g.clusterSize + 3 * g.recordSize, g.recordSize);
    EXPECT_EQ(main, mirror);
    // Each stretch ends in the sequence number, its bytes in the array.
    const uint16_t usa = Common::GetLE16(main.data() + 4);
    const uint16_t sequence = Common::GetLE16(main.data() + usa);
    for (uint32_t i = 1; i <= g.recordSize / 512; ++i) {
      EXPECT_EQ(Common::GetLE16(main.data() + 512 * i - 2), sequence);
      EXPECT_EQ(Common::GetLE16(main.data() + usa + 2 * i), Common::GetLE16(written.data() + 512 * i - 2));
    }
    // Putting the displaced bytes back must give the record as it was handed in. The comparison
    // starts at the first attribute, since the header and the array before it differ by the new
    // sequence number.
    std::vector<uint8_t> restored(main);
    ntfs::RemoveFixups(restored.data(), ntfs::kRecordArrayMinimum, g.recordSize);
    const auto at = static_cast<std::ptrdiff_t>(ntfs::RecordFirstAttribute(written.data()));
    EXPECT_EQ(std::vector<uint8_t>(restored.begin() + at, restored.end()),
              std::vector<uint8_t>(written.begin() + at, written.end()));
  }
}

// Takes two records from a fresh table, which makes it grow, then frees one and takes it again.
// The image is closed between the stages, so each stage reads what the one before it stored, and
// the tools are asked about the bitmap, the record and the cluster accounting in between.
TEST(NtfsWrite, RecordsAllocatedIntoGrownTableAndFreed) {
  TempDir dir("ntfs-write");
  const std::string image = MakeVolume(dir, 512, 4096, "RECORDS");
  uint64_t first = 0, count = 0;
  {
    Writable w = OpenWritable(image, 512);
    count = w.mft->RecordCount();
    // Allocation has two steps used together throughout: NewRecord finds a free slot and claims
    // it, growing the table if need be, and InitNewRecord writes the empty record in use. Between
    // the two the number is taken but the record is not yet formed.
    first = w.mft->NewRecord();
    // The first free slot past the records mkntfs made is the spare kept
    // for the table's own records; the one after it needs the table grown.
    EXPECT_EQ(w.mft->Records().EnsureSpare(), count);
    EXPECT_EQ(first, count + 1);
    EXPECT_GE(w.mft->RecordCount(), count + 2);
    const ntfs::RecordBytes made = w.mft->InitNewRecord(first);
    EXPECT_TRUE(ntfs::RecordFlags(made->data()) & ntfs::kRecordInUse);
    // Forming a record a second time is refused, because the slot is now in use and a second pass
    // would wipe what it holds.
    EXPECT_EQ(ErrorOf([&] { w.mft->InitNewRecord(first); }), Common::kErrFileCorrupted);
    // The next one needs new clusters for the table: whole ones, as free records.
    EXPECT_EQ(w.mft->NewRecord(), first + 1);
    w.mft->InitNewRecord(first + 1);
    // Records are 1 KiB and clusters 4 KiB here, so growth by whole clusters leaves a count
    // divisible by 4. The slots beyond the one asked for are present as free records, hence a
    // count above first + 2.
    EXPECT_EQ(w.mft->RecordCount() * 1024 % 4096, 0u);
    EXPECT_GT(w.mft->RecordCount(), first + 2);
    // System records are never freed.
    EXPECT_EQ(ErrorOf([&] { w.mft->FreeRecord(5); }), ntfs::kErrInvalidUsage);
  }
  EXPECT_EQ(ResizeCheck(image), "");
  EXPECT_TRUE(RecordBitSet(image, first + 1));
  EXPECT_TRUE(RecordBitSet(image, first));
  EXPECT_EQ(NtfsfixProblems(image), "");
  const auto info = RunProgram({"ntfsinfo", "-i", std::to_string(first), image});
  // ntfs-3g loads the record as in use and finds it empty.
  EXPECT_NE(info.err.find("No STANDARD_INFORMATION in base record " + std::to_string(first)), std::string::npos)
      << info.out << info.err;
  // Grown 4 clusters (16 records) ahead of the record asked for.
  EXPECT_NE(ToolOutput({"ntfsinfo", "-i", "0", image}).find("Data size:\t\t " + std::to_string(48 * 1024)),
            std::string::npos);
  {
    // The sequence number is read before the record is freed, because freeing raises it by one.
    // References made to the old file carry the old number and so stop matching. The first use of
    // this slot had number 1, which is why the reuse further down expects 2.
    Writable w = OpenWritable(image, 512);
    const uint16_t sequence = ntfs::RecordSequence(w.mft->Record(first)->data());
    w.mft->FreeRecord(first);
    EXPECT_FALSE(ntfs::RecordFlags(w.mft->Record(first)->data()) & ntfs::kRecordInUse);
    EXPECT_EQ(ntfs::RecordSequence(w.mft->Record(first)->data()), sequence + 1);
  }
  EXPECT_FALSE(RecordBitSet(image, first));
  EXPECT_EQ(NtfsfixProblems(image), "");
  {
    // The slot comes back with the sequence its freeing gave it.
    Writable w = OpenWritable(image, 512);
    EXPECT_EQ(w.mft->NewRecord(), first);
    EXPECT_EQ(ntfs::RecordSequence(w.mft->InitNewRecord(first)->data()), 2u);
  }
  EXPECT_TRUE(RecordBitSet(image, first));
}

// What the tools show of one record and the volume: ntfsfix's verdict,
// whether the record is in use and the stream ntfscat prints.
TestSupport::PartitionSet ShowRecord(const std::string& image, uint64_t n) {
  // The answer is a set of short lines so that the harness can compare the state after a cut with
  // the states before and after the edit. Lines that depend on chance or on unrelated parts of the
  // volume must stay out of it, or sound cuts would look like a third state.
  TestSupport::PartitionSet set;
  const std::string problems = NtfsfixProblems(image);
  set.insert(problems.empty() ? "ntfsfix: sound" : "ntfsfix: " + problems);
  // Two kinds of answer count as "in use": a full dump, and the complaint about an absent
  // $STANDARD_INFORMATION that a record just formed by InitNewRecord gives. Without the second, a
  // newly allocated record would show as free and the before and after states would look alike.
  const auto info = RunProgram({"ntfsinfo", "-i", std::to_string(n), image});
  // A record that is in use but holds nothing yet loads far enough for
  // ntfs-3g to say so.
  const bool inUse = (info.status == 0 && info.out.find("Dumping Inode") != std::string::npos) ||
                     info.err.find("No STANDARD_INFORMATION in base record") != std::string::npos;
  set.insert(std::string("record in use: ") + (inUse ? "yes" : "no"));
  // The form of the unnamed stream as ntfsinfo lists it.
  const size_t data = info.out.find("Dumping attribute $DATA");
  if (data != std::string::npos) {
    // The search starts from the $DATA heading, since other attributes print a "Resident:" line of
    // their own. The set takes a line only if one was found; when no line end follows, the rest of
    // the output is taken.
    const size_t resident = info.out.find("Resident:", data);
    const size_t line = info.out.find('\n', resident);
    if (resident != std::string::npos)
      set.insert("data " + info.out.substr(resident, line == std::string::npos ? line : line - resident));
  }
  const auto cat = RunProgram({"ntfscat", "-i", std::to_string(n), image});
  // A stream is shown by its hash to keep the set small. "none" marks a failed read, which differs
  // from the hash of an empty stream, so losing the file and emptying it are told apart.
  set.insert("stream: " + (cat.status == 0 ? NtfsTest::Sha256(cat.out) : std::string("none")));
  return set;
}

// Every cut leaves record n as the tools showed it before or after; the
// cuts that misread are exactly `windows`.
void ExpectCutsSound(const TestSupport::PowerCutEdit& edit, uint64_t n, const std::string& windows) {
  // The reader captures the record number by value and gets the image path from the harness for
  // each state it looks at. Two things are then checked: the report lists no problems, and the
  // steps at which a misread is allowed are exactly those named in `windows`, with "none" for an
  // edit that allows no misread. The list of writes goes into the failure text, because a step
  // number means little without it.
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfs-3g tools", [n](const std::string& img) { return ShowRecord(img, n); }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  std::string all;
  for (const std::string& p : report.problems) all += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << all;
  EXPECT_EQ(report.Windows(), windows) << report.Writes();
}

// Five edits of whole records, each cut at every write. Three start from a volume holding a small
// file; the other two start from volumes whose table has to grow, once inside its clusters and
// once into new ones.
TEST(NtfsWritePowerCuts, RecordWriteAndRecordAllocation) {
  TempDir dir("ntfs-write-cuts");
  const std::string image = MakeVolume(dir, 512, 4096, "CUTS");
  const std::string source = dir / "small.txt";
  NtfsTest::WriteWholeFile(source, std::vector<uint8_t>{'o', 'l', 'd', ' ', 't', 'e', 'x', 't'});
  ASSERT_EQ(RunProgram({"ntfscp", image, source, "small.txt"}).status, 0);
  const uint64_t file = NtfsTest::InodeOf(image, "small.txt");
  // A fresh volume's table must grow for its next record: inside its
  // clusters with 8 KiB ones (the spare takes the first free slot).
  const std::string bare = MakeVolume(dir, 512, 8192, "BARE");
  // The record an allocation hands out, found on a copy.
  const auto nextRecord = [&](const std::string& from) {
    // NewRecord claims the slot it answers, so asking the real image would change the outcome of
    // the edit. Asked on a copy, it gives the number that the same call in the edit will give
    // later, since both start from the same bytes.
    const std::string probe = dir / "probe.img";
    std::filesystem::copy_file(from, probe, std::filesystem::copy_options::overwrite_existing);
    Writable w = OpenWritable(probe, 512);
    return w.mft->NewRecord();
  };
  const uint64_t fresh = nextRecord(image);
  const uint64_t grown = nextRecord(bare);
  // With its last allocated slot taken the table needs clusters; the
  // spare kept free for the table's own records does not count.
  const std::string full = dir / "full.img";
  std::filesystem::copy_file(bare, full);
  {
    Writable w = OpenWritable(full, 512);
    // Fills the table to its last slot: n is the record just made, and the loop ends when n + 1
    // equals the count, for example after record 31 in a table of 32. The count is read again on
    // every pass because the table may still grow inside its allocated clusters on the way.
    for (uint64_t n = 0; n + 1 < w.mft->RecordCount();) w.mft->InitNewRecord(n = w.mft->NewRecord());
  }
  const uint64_t spilled = nextRecord(full);

  // One edit with the image it starts from. `shown` is the record the tools are asked about, which
  // for allocations has to be the number the edit will hand out; the probes above supply it. Each
  // case works on its own copy of `image`, so their order is free.
  struct Case {
    std::string name;
    std::string image;
    uint64_t shown;
    std::function<void(ntfs::Mft&)> edit;
    // The step landing record 0 and its mirror copy together (from the
    // flush before it): with one of the two on disk and not the other
    // ntfs-3g will not mount until ntfsfix copies it over.
    std::vector<std::pair<uint64_t, uint64_t>> staleMirror;
  };
  // The two cases with a fourth list, {3, 4} and {2, 3}, are those that change record 0, whose
  // mirror copy has to follow it. The other three leave record 0 alone and so allow no misread at
  // all.
  const std::vector<Case> cases = {
      {"a resident value rewritten", image, file,
       [&](ntfs::Mft& mft) {
         mft.WriteRecord(file, WithValue(mft.Record(file), ntfs::kAttrData,
                                         std::vector<uint8_t>{'n', 'e', 'w', ' ', 't', 'e', 'x', 't'}));
       }},
      {"a record allocated", image, fresh, [&](ntfs::Mft& mft) { mft.InitNewRecord(mft.NewRecord()); }},
      // The record goes out of use before its bit is cleared.
      {"a record freed", image, file, [&](ntfs::Mft& mft) { mft.FreeRecord(file); }},
      {"a record allocated into the grown table", bare, grown,
       [&](ntfs::Mft& mft) { mft.InitNewRecord(mft.NewRecord()); }, {{3, 4}}},
      {"a record allocated into new clusters of the table", full, spilled,
       [&](ntfs::Mft& mft) { mft.InitNewRecord(mft.NewRecord()); }, {{2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / "cut.img";
    std::filesystem::copy_file(c.image, copy, std::filesystem::copy_options::overwrite_existing);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = copy;
    edit.writeCache = true;
    edit.misreadWindows = c.staleMirror;
    // ntfsresize checks the cluster bitmap against every record's runs.
    edit.verify = [](const std::string& img) -> std::string {
      const auto r = RunProgram({"ntfsresize", "--check", "-f", img});
      const std::string all = r.out + r.err;
      if (r.status != 0 || all.find("ERROR") != std::string::npos || all.find("rror") != std::string::npos)
        return "ntfsresize --check: " + all;
      return "";
    };
    // The edit opens the volume afresh on the device the harness supplies, so nothing cached from
    // an earlier run carries over. It answers "" for success and a text otherwise; an error is
    // turned into text here so that it reaches the report with its code.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        ntfs::DiskClusterSource volume(device.get(), 0, true);
        ntfs::Mft mft(volume);
        c.edit(mft);
      } catch (const Common::Error& e) {
        return "error " + std::to_string(e.Code());
      }
      return "";
    };
    // The expected window is named by the second number of the pair, so {3, 4} gives "4". The
    // first pair alone is used, which suits cases with one window.
    ExpectCutsSound(edit, c.shown,
                    c.staleMirror.empty() ? "none" : std::to_string(c.staleMirror.front().second));
  }
}

// Random bytes that are the same on every run: the standard fixes the output of mt19937 for a
// seed, so a test can make its expected bytes a second time from the seed. Such bytes do not
// compress, and the compressed tests use that to force units stored in full.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The parameter is the sector size in bytes; the clusters stay at 4 KiB.
class NtfsAttributePowerCuts : public ::testing::TestWithParam<uint32_t> {};

// Eight changes to one stream's value, covering both forms and the moves from resident to
// non-resident. Each is checked twice: inside the edit through the writer that made it, and
// afterwards through ntfscat on the image.
TEST_P(NtfsAttributePowerCuts, GrowthTruncationAndMove) {
  const uint32_t sector = GetParam();
  TempDir dir("ntfs-attr-cuts");
  const std::string image = MakeVolume(dir, sector, 4096, "ATTRS");
  const std::vector<uint8_t> small{'o', 'l', 'd', ' ', 't', 'e', 'x', 't'};
  // 40000 bytes fill 10 clusters of 4 KiB with 960 bytes to spare, so the file is non-resident,
  // while the 8 bytes of small.txt stay in their record. The cases build on these two sizes.
  const std::vector<uint8_t> big = Noise(40000, 7);
  NtfsTest::WriteWholeFile(dir / "small.txt", small);
  NtfsTest::WriteWholeFile(dir / "big.bin", big);
  ASSERT_EQ(RunProgram({"ntfscp", image, dir / "small.txt", "small.txt"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", image, dir / "big.bin", "big.bin"}).status, 0);
  const uint64_t smallFile = NtfsTest::InodeOf(image, "small.txt");
  const uint64_t bigFile = NtfsTest::InodeOf(image, "big.bin");
  const std::vector<uint8_t> more{'+', 'm', 'o', 'r', 'e'};
  const std::vector<uint8_t> moved = Noise(20000, 8);
  const std::vector<uint8_t> tail = Noise(16384, 9);
  const std::vector<uint8_t> patch = Noise(1000, 10);

  // `expected` is the whole value after the edit and `resident` the form it must end in. The form
  // is checked separately because the bytes alone would read the same from either.
  struct Case {
    std::string name;
    uint64_t file;
    std::function<void(ntfs::AttributeWriter&)> edit;
    std::vector<uint8_t> expected;
    bool resident;
  };
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> patched = big;
  std::copy(patch.begin(), patch.end(), patched.begin() + 100);
  // A write past the end leaves zeros between the old end and it.
  std::vector<uint8_t> gapped = concat(concat(big, std::vector<uint8_t>(5000, 0)), tail);
  const std::vector<Case> cases = {
      {"a resident value grown in place", smallFile, [&](ntfs::AttributeWriter& w) { w.Write(8, more.data(), 5); },
       concat(small, more), true},
      {"a resident value moved out to clusters", smallFile,
       [&](ntfs::AttributeWriter& w) { w.Write(0, moved.data(), static_cast<uint32_t>(moved.size())); }, moved,
       false},
      {"a non-resident value grown", bigFile,
       [&](ntfs::AttributeWriter& w) { w.Write(45000, tail.data(), static_cast<uint32_t>(tail.size())); }, gapped,
       false},
      {"a non-resident value rewritten inside", bigFile,
       [&](ntfs::AttributeWriter& w) { w.Write(100, patch.data(), static_cast<uint32_t>(patch.size())); }, patched,
       false},
      {"a non-resident value truncated", bigFile, [&](ntfs::AttributeWriter& w) { w.SetSize(5000); },
       std::vector<uint8_t>(big.begin(), big.begin() + 5000), false},
      {"a resident value shrunk", smallFile, [&](ntfs::AttributeWriter& w) { w.SetSize(3); },
       std::vector<uint8_t>(small.begin(), small.begin() + 3), true},
      {"a resident value made non-resident", smallFile, [&](ntfs::AttributeWriter& w) { w.MakeNonResident(); },
       small, false},
      {"a non-resident value grown by its size", bigFile, [&](ntfs::AttributeWriter& w) { w.SetSize(60000); },
       concat(big, std::vector<uint8_t>(20000, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / "cut.img";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = copy;
    edit.sectorSize = sector;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        ntfs::DiskClusterSource volume(device.get(), 0, true);
        ntfs::Mft mft(volume);
        // The writer is asked for the form, the size and the bytes after the edit. Reading back
        // through the same object shows that its own picture of the runs kept up with the change;
        // a stale one could still give a sound image on disk.
        ntfs::AttributeWriter writer(mft, mft.Clusters(), c.file, ntfs::kAttrData, u"");
        c.edit(writer);
        if (writer.Resident() != c.resident) return "the value is in the wrong form";
        if (writer.Size() != c.expected.size()) return "the value has the wrong size";
        std::vector<uint8_t> back(c.expected.size());
        if (writer.Value().Read(volume, 0, back.data(), static_cast<uint32_t>(back.size())) != back.size() ||
            back != c.expected)
          return "the value reads back other bytes";
      } catch (const Common::Error& e) {
        return "error " + std::to_string(e.Code());
      }
      return "";
    };
    const uint64_t file = c.file;
    const std::vector<uint8_t> expected = c.expected;
    // The file number and the expected bytes are captured by value, so the check stands on its own
    // whenever the harness calls it. The clusters are accounted as well, because a stream can read
    // correctly while its bitmap is wrong.
    edit.verify = [file, expected](const std::string& img) -> std::string {
      const auto cat = RunProgram({"ntfscat", "-i", std::to_string(file), img});
      if (cat.out != std::string(expected.begin(), expected.end())) return "ntfscat shows other bytes";
      return ResizeCheck(img);
    };
    ExpectCutsSound(edit, file, "none");
    // Every prefix keeps the clusters accounted: at most extra bits.
    EXPECT_EQ(ResizeCheck(copy), "");
  }
}

// 512-byte sectors under 4 KiB clusters, and sectors as big as the clusters.
INSTANTIATE_TEST_SUITE_P(Sectors, NtfsAttributePowerCuts, ::testing::Values(512u, 4096u));

// Each change here must fail without a trace. The hash of the entire image taken before is
// compared at the end, which catches stray writes anywhere on the volume, including a cluster
// taken and given back in a way that altered the bitmap.
TEST(NtfsWrite, RefusedChangesLeaveTheVolumeAlone) {
  TempDir dir("ntfs-write-refused");
  const std::string image = MakeVolume(dir, 512, 4096, "REFUSED");
  NtfsTest::WriteWholeFile(dir / "small.txt", std::vector<uint8_t>{'a', 'b', 'c'});
  ASSERT_EQ(RunProgram({"ntfscp", image, dir / "small.txt", "small.txt"}).status, 0);
  const uint64_t file = NtfsTest::InodeOf(image, "small.txt");
  const std::string before = NtfsTest::Sha256(NtfsTest::ReadWholeFile(image));
  {
    // A source opened for reading refuses every write.
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    // Without the third argument the source is for reading. The bytes handed to WriteRecord are
    // the record's own, so the refusal comes from the mode and not from the content.
    ntfs::DiskClusterSource readOnly(&disk, 0);
    ntfs::Mft mft(readOnly);
    const std::vector<uint8_t> same(*mft.Record(file));
    EXPECT_EQ(ErrorOf([&] { mft.WriteRecord(file, same); }), ntfs::kErrAccessDenied);
  }
  {
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    // The writer is given the bitmap owned by the table, the same object the test counts free
    // clusters on, so what the writer takes and returns shows up in freeBefore.
    ntfs::AttributeWriter writer(*w.mft, clusters, file, ntfs::kAttrData, u"");
    const uint64_t freeBefore = clusters.GetFreeCount();
    // More than the volume holds: the clusters taken go back, nothing lands.
    const std::vector<uint8_t> huge(20u << 20, 0x5A);
    EXPECT_EQ(ErrorOf([&] { writer.Write(0, huge.data(), static_cast<uint32_t>(huge.size())); }),
              Common::kErrDiskFull);
    EXPECT_EQ(clusters.GetFreeCount(), freeBefore);
    EXPECT_TRUE(writer.Resident());
    // A record without the free bytes for a longer attribute keeps its bytes.
    std::vector<uint8_t> record(*w.mft->Record(file));
    const std::vector<uint8_t> kept = record;
    const uint8_t* data = ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()),
                                                      ntfs::kAttrData, u"", 0);
    ASSERT_NE(data, nullptr);
    const uint32_t at = static_cast<uint32_t>(data - record.data());
    // Growing an attribute by 1024 bytes cannot fit in a record of 1024. The second call asks for
    // 12 bytes, which is neither a multiple of 8 nor enough for an attribute header. The codes
    // differ: the first is a lack of room, the second a wrong call.
    EXPECT_EQ(ErrorOf([&] { ntfs::ResizeAttributeInRecord(record, at, ntfs::AttrLength(data) + 1024); }),
              Common::kErrNotSupported);
    EXPECT_EQ(ErrorOf([&] { ntfs::ResizeAttributeInRecord(record, at, 12); }), ntfs::kErrInvalidUsage);
    EXPECT_EQ(record, kept);
    // A stream the file lacks.
    EXPECT_EQ(ErrorOf([&] { ntfs::AttributeWriter(*w.mft, clusters, file, ntfs::kAttrData, u"x"); }),
              Common::kErrFileNotFound);
  }
  EXPECT_EQ(NtfsTest::Sha256(NtfsTest::ReadWholeFile(image)), before);
  EXPECT_EQ(ResizeCheck(image), "");
}

// Drives the storage behind the record bitmap directly. It may lengthen the bitmap inside the
// cluster it already has, here from 8 to 16 bytes, but takes no clusters for itself.
TEST(NtfsWrite, BitmapStorageGrowsInsideItsClusters) {
  TempDir dir("ntfs-write-bitmap");
  const std::string image = MakeVolume(dir, 512, 4096, "BITMAP");
  {
    Writable w = OpenWritable(image, 512);
    ntfs::AttributeBitmapStorage storage(*w.mft, 0, ntfs::kAttrBitmap, u"");
    ASSERT_EQ(storage.Size(), 8u);
    // Written at offset 8, the first byte sets the bit of record 64 and the last that of record
    // 127. The two ends of the new stretch are marked so that a write shifted or cut short would
    // show in bytes 8 and 15 below.
    const uint8_t bytes[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
    storage.WriteAt(8, bytes, sizeof bytes);
    EXPECT_EQ(storage.Size(), 16u);
    // Past the allocated clusters it does not grow; Allocate then reports the disk full.
    storage.WriteAt(4096, bytes, sizeof bytes);
    EXPECT_EQ(storage.Size(), 16u);
    uint8_t back[16];
    storage.ReadAt(0, back, sizeof back);
    EXPECT_EQ(std::memcmp(back + 8, bytes, 8), 0);
  }
  const std::string bits = ToolOutput({"ntfscat", "-i", "0", "-a", "0xB0", image});
  ASSERT_EQ(bits.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(bits[8]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(bits[15]), 0x80);
  EXPECT_EQ(NtfsfixProblems(image), "");
}

// A file holding `bytes`, copied in by ntfscp; its record number.
uint64_t PutFile(const TempDir& dir, const std::string& image, const std::string& name,
                 const std::vector<uint8_t>& bytes) {
  // The same name serves for the host file and for the file on the volume. It ends up in the root
  // directory, where InodeOf finds its number. The image must not be open for writing at the time,
  // since ntfscp changes it behind the cached state.
  NtfsTest::WriteWholeFile(dir / name, bytes);
  EXPECT_EQ(RunProgram({"ntfscp", image, dir / name, name}).status, 0);
  return NtfsTest::InodeOf(image, name);
}

// Without a type ntfscat prints the unnamed $DATA stream; with one it prints that attribute, as
// "0x60" for the volume name. The image has to come last, after the options.
std::string Cat(const std::string& image, uint64_t n, const std::string& type = "") {
  std::vector<std::string> args{"ntfscat", "-i", std::to_string(n)};
  if (!type.empty()) args.insert(args.end(), {"-a", type});
  args.push_back(image);
  return ToolOutput(args);
}

// Sets flag bits on the first piece of a stream in the base record.
void MarkFlags(ntfs::Mft& mft, uint64_t n, uint32_t type, uint16_t flags) {
  // Offset 0x0C of an attribute header holds its flags, and OR keeps the ones already there. The
  // record is changed in a copy and stored by WriteRecord, so cached readers see it too. The
  // ASSERT leaves this helper alone, not the calling test, which carries on after the failure.
  std::vector<uint8_t> record(*mft.Record(n));
  uint8_t* h = const_cast<uint8_t*>(
      ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type, u"", 0));
  ASSERT_NE(h, nullptr);
  Common::PutLE16(h + 0x0C, static_cast<uint16_t>(ntfs::AttrFlags(h) | flags));
  mft.WriteRecord(n, record);
}

// ntfsfix and ntfsresize both find the volume sound.
void ExpectSound(const std::string& image) {
  EXPECT_EQ(NtfsfixProblems(image), "");
  EXPECT_EQ(ResizeCheck(image), "");
}

// Takes `count` clusters one by one and gives every other one back, so
// what is taken next comes in one-cluster runs; the rest stay held.
std::vector<ntfs::Extent> HoldEveryOther(ntfs::Bitmap& clusters, int count) {
  // Taken four at a time in thought: clusters 100 to 103 are claimed, 100 and 102 go back, and 101
  // and 103 are kept, so no two free ones touch. Callers free the kept extents when done, except
  // for two power-cut tests that leave them marked in the image so that the edit under test meets
  // the same scattered space on each run.
  std::vector<ntfs::Extent> held;
  for (int i = 0; i < count; ++i) {
    uint32_t got = 0;
    // One cluster is asked for per call so that each extent has a length of one; a single larger
    // request could come back as one long run and the alternate freeing would not work.
    const std::vector<ntfs::Extent> one = clusters.Allocate(1, &got, false, true);
    EXPECT_EQ(got, 1u);
    if (!one.empty()) held.push_back(one.front());
  }
  std::vector<ntfs::Extent> kept;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i % 2 == 0)
      clusters.Free(held[i].first, 1);
    else
      kept.push_back(held[i]);
  }
  return kept;
}

// Growth in whole units passes a short free stretch by and moves the
// cursor past it; when the last free clusters lie there, a later growth of
// any clusters still takes them instead of answering "disk full".
TEST(NtfsWrite, ClustersLeftBehindTheCursorStillServeALaterGrowth) {
  // The volume uses clusters of 512 bytes so that the counts stay small: a.bin fills eight and has
  // to grow by eight more, b.bin lives in its record and has to move out to three.
  TempDir dir("ntfs-behind-cursor");
  const std::string image = MakeVolume(dir, 512, 512, "BEHIND");
  // a.bin in eight clusters, b.bin resident.
  const std::vector<uint8_t> first = Noise(8 * 512, 51), second = Noise(100, 52);
  const uint64_t a = PutFile(dir, image, "a.bin", first), b = PutFile(dir, image, "b.bin", second);
  std::vector<ntfs::Extent> held;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    uint32_t got = 0;
    // The whole free space is taken first and then opened again in two chosen places, which fixes
    // where the next allocation can go. Since Allocate may answer several extents, the low stretch
    // comes from the start of the first one and the high stretch from the end of the last.
    const uint64_t freeCount = clusters.GetFreeCount();
    const std::vector<ntfs::Extent> taken = clusters.Allocate(static_cast<uint32_t>(freeCount), &got, false, true);
    ASSERT_EQ(got, freeCount);
    // Three clusters free low, eight high; the rest held.
    ASSERT_GE(taken.front().count, 3u);
    ASSERT_GE(taken.back().count, 8u);
    const ntfs::Extent low{taken.front().first, 3}, high{taken.back().first + taken.back().count - 8, 8};
    ASSERT_GT(high.first, low.first + low.count);
    // What lies outside the two stretches is recorded cluster by cluster. That makes the cutting
    // out simple, and the list is handed back with FreeExtents before the volume is closed.
    for (const ntfs::Extent& e : taken)
      for (uint64_t c = e.first; c < e.first + e.count; ++c)
        if (c >= low.first + low.count && (c < high.first || c >= high.first + high.count)) held.push_back({c, 1});
    // Eleven clusters are free now, 3 low and 8 high. The growth of a.bin from 8 to 16 clusters in
    // units of 8 cannot use the 3, so it takes the 8 and the cursor ends behind them. The growth
    // of b.bin to 1536 bytes then needs exactly the 3 behind the cursor, which leaves none free.
    clusters.FreeExtents({low, high});
    ntfs::AttributeWriter whole(*w.mft, clusters, a, ntfs::kAttrData, u"");
    whole.KeepUnitsWhole(8);
    whole.SetSize(16 * 512);
    EXPECT_GE(clusters.Cursor(), high.first + high.count);
    ntfs::AttributeWriter(*w.mft, clusters, b, ntfs::kAttrData, u"").SetSize(3 * 512);
    EXPECT_EQ(clusters.GetFreeCount(), 0u);
    clusters.FreeExtents(held);
  }
  EXPECT_EQ(NtfsfixProblems(image), "");
  EXPECT_EQ(ResizeCheck(image), "");
  // Both growths are by size alone, so the new parts must read as zeros: 4096 of them in a.bin and
  // 1436 in b.bin.
  std::vector<uint8_t> grownA = first, grownB = second;
  grownA.resize(16 * 512, 0);
  grownB.resize(3 * 512, 0);
  EXPECT_EQ(Cat(image, a), std::string(grownA.begin(), grownA.end()));
  EXPECT_EQ(Cat(image, b), std::string(grownB.begin(), grownB.end()));
}

// Follows one Attribute object through its life in a single record: reads at the edges, refusals,
// a growth in place, the move out to clusters and the release. The pointer stays the same
// throughout, although the value changes its form under it.
TEST(NtfsAttributeObjects, ResidentValuesFollowTheirEdgesAndMoveOutBehindTheirObject) {
  TempDir dir("ntfs-objects-res");
  const std::string image = MakeVolume(dir, 512, 4096, "RESIDENT");
  const std::vector<uint8_t> start = Noise(64, 1);
  const uint64_t file = PutFile(dir, image, "r.bin", start);
  const std::vector<uint8_t> out = Noise(20000, 2);
  std::vector<uint8_t> expected;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::FileRecord record(*w.mft, file);
    ntfs::Attribute* a = record.OpenObject(ntfs::kAttrData, u"");
    ASSERT_NE(a, nullptr);
    // Opening the same stream twice gives the same object and counts a second hold on it. Two
    // releases are therefore needed at the end, and OpenObjects falls to 0 only with the second.
    EXPECT_EQ(record.OpenObject(ntfs::kAttrData, u""), a);
    ASSERT_NE(dynamic_cast<ntfs::ResAttribute*>(a), nullptr);
    EXPECT_EQ(record.OpenObject(ntfs::kAttrData, u"none"), nullptr);
    uint8_t buf[16];
    struct ReadCase {
      uint64_t offset;
      uint32_t length;
      uint32_t got;
    };
    // The value is 64 bytes long. A read at 60 for 10 gives 4, one at the very end gives 0 without
    // an error, and 1 << 33 would turn into offset 0 if it were cut to 32 bits, so a result of 0
    // bytes shows that the offset is kept whole.
    for (const ReadCase& c : std::vector<ReadCase>{{60, 10, 4}, {64, 10, 0}, {0, 16, 16}, {1ull << 33, 4, 0}})
      EXPECT_EQ(a->Read(c.offset, c.length, buf), c.got) << c.offset;
    std::map<uint64_t, uint64_t> ranges;
    EXPECT_EQ(a->GetDataRanges(0, 100, ranges), 64u);
    EXPECT_EQ(ranges, (std::map<uint64_t, uint64_t>{{0, 64}}));
    // The map still holds the range from the call before. A start past the end must empty it, not
    // merely add nothing, so callers can use one map again and again.
    EXPECT_EQ(a->GetDataRanges(70, 10, ranges), 0u);
    EXPECT_TRUE(ranges.empty());
    uint64_t sector = 0, count = 0;
    struct Refusal {
      const char* what;
      std::function<void()> call;
      uint32_t code;
    };
    alignas(4096) static uint8_t aligned[4096];
    // Each call is one the object must turn down while its value is resident. Mapping and raw
    // reads have no meaning for a value inside a record. The direct calls fail on their shape: an
    // offset of 3, a length of 100 and a buffer one byte off its alignment are refused with the
    // plain read or write error.
    const std::vector<Refusal> refusals = {
        {"map a resident value", [&] { a->MapOffset(0, &sector, &count); }, Common::kErrNotSupported},
        {"raw bytes of a plain value", [&] { a->ReadRaw(0, 16, buf, 16); }, Common::kErrNotSupported},
        {"direct read off a sector", [&] { a->ReadDirect(3, 512, aligned); }, Common::kErrFileRead},
        {"direct write of part of a sector", [&] { a->WriteDirect(0, 100, aligned); }, Common::kErrFileWrite},
        {"direct write from an unaligned buffer", [&] { a->WriteDirect(0, 512, aligned + 1); },
         Common::kErrFileWrite},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(ErrorOf(r.call), r.code) << r.what;
    EXPECT_EQ(a->GetFirstSector(), 0u);
    // A write past the end grows the value; the gap reads as zeros.
    EXPECT_EQ(a->Write(100, 8, start.data()), 8u);
    EXPECT_EQ(a->GetSize(), 108u);
    expected = start;
    expected.resize(100, 0);
    expected.insert(expected.end(), start.begin(), start.begin() + 8);
    std::vector<uint8_t> back(108);
    EXPECT_EQ(a->Read(0, 108, back.data()), 108u);
    EXPECT_EQ(back, expected);
    // Too big for the record: the object goes on over the clusters.
    EXPECT_EQ(a->Write(0, static_cast<uint32_t>(out.size()), out.data()), out.size());
    EXPECT_FALSE(a->IsResident());
    EXPECT_TRUE(ntfs::AttrNonResident(a->GetHeader().data()));
    // The sectors of the first run, whole clusters of them.
    a->MapOffset(0, &sector, &count);
    EXPECT_EQ(sector, a->GetFirstSector());
    // A cluster is 8 sectors here. Five clusters in one run would give 40, while a split value
    // gives fewer for its first run but still a multiple of 8, so the check holds however the
    // clusters were found.
    EXPECT_TRUE(count % 8 == 0 && count >= 8 && count <= 40) << count;
    EXPECT_GE(a->GetAllocatedSize(), out.size());
    back.assign(out.size(), 0);
    EXPECT_EQ(a->ReadDirect(0, 20480, aligned) + 0u, 20480u > out.size() ? out.size() : 20480u);
    EXPECT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), out.size());
    EXPECT_EQ(back, out);
    record.ReleaseObject(a);
    EXPECT_EQ(record.OpenObjects(), 1u);
    record.ReleaseObject(a);
    EXPECT_EQ(record.OpenObjects(), 0u);
  }
  EXPECT_EQ(Cat(image, file), std::string(out.begin(), out.end()));
  ExpectSound(image);
}

// A resident value in a nearly full record, grown far on a volume whose
// free clusters come one by one: its non-resident form, with a run per
// cluster, cannot go into the record. The value stays as it was, the
// clusters taken for it go back, and the caller hears of a full volume.
// A resident value leaving its record by a write: the clusters hold the
// value and zeros after its end, over one run or many, whether the record
// held bytes before or none (the write's own buffer is the value then; the
// bytes past what it writes must not reach the disk).
TEST(NtfsAttributeObjects, ValuesMovingOutFillTheirClustersAndZeroTheirTail) {
  // Moves a resident value out under nine combinations of old size, new size and scattered space.
  // The stream is compared through ntfscat, and then the image itself is read to see the slack
  // behind the value, which no tool prints.
  TempDir dir("ntfs-objects-move-out");
  constexpr uint32_t kCluster = 4096;
  struct Case {
    size_t start;  // resident bytes before the write
    uint32_t size;
    bool fragmented;
  };
  // The sizes sit around cluster edges, 4095, 4096 and 4097, where an error by one would add or
  // lose a cluster or leave a tail uncleared. Starts of 0 and 40 separate a record that had no
  // bytes from one whose old bytes are replaced.
  const std::vector<Case> cases = {
      {0, 1500, false},          {0, kCluster - 1, false},     {0, kCluster, false},
      {0, kCluster + 1, true},   {0, 5 * kCluster + 7, true},  {0, 8 * kCluster, true},
      {0, 3 * kCluster, false},  {40, 2 * kCluster + 9, true}, {40, 6 * kCluster, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " then " + std::to_string(c.size) +
                 (c.fragmented ? ", in pieces" : ""));
    const std::string image = MakeVolume(dir, 512, kCluster, "MOVEOUT" + std::to_string(n));
    const std::vector<uint8_t> start = Noise(c.start, 7);
    const uint64_t file = PutFile(dir, image, "m" + std::to_string(n++) + ".bin", start);
    // The write's buffer runs on past its count with bytes that are not zero.
    std::vector<uint8_t> buffer = Noise(c.size, 11);
    buffer.resize(c.size + kCluster, 0xAB);
    std::vector<uint8_t> expected(start);
    expected.resize(std::max<size_t>(c.start, c.size));
    std::copy(buffer.begin(), buffer.begin() + c.size, expected.begin());
    std::vector<ntfs::DataRun> runs;
    {
      Writable w = OpenWritable(image, 512);
      std::vector<ntfs::Extent> held;
      if (c.fragmented) held = HoldEveryOther(w.mft->Clusters(), 40);
      ntfs::AttributeWriter writer(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
      ASSERT_TRUE(writer.Resident());
      ASSERT_EQ(writer.Write(0, buffer.data(), c.size), c.size);
      ASSERT_FALSE(writer.Resident());
      // The runs are copied out before the volume is closed, since the check below reads the image
      // file and needs to know where the value lies.
      runs = writer.Value().Runs().Runs();
      w.mft->Clusters().FreeExtents(held);
    }
    if (c.fragmented) EXPECT_GT(runs.size(), 1u);
    const std::string cat = Cat(image, file);
    EXPECT_TRUE(cat == std::string(expected.begin(), expected.end())) << "ntfscat shows other bytes";
    // Every stored byte past the value's end is zero.
    const std::vector<uint8_t> disk = NtfsTest::ReadWholeFile(image);
    // `from` counts bytes of the value across the runs, while run.lcn and i give the place in the
    // image. At the end it must equal the size rounded up to whole clusters, so 5 * 4096 + 7 gives
    // 24576. That shows the runs hold no cluster too many and that no stretch was left out.
    uint64_t from = 0;
    for (const ntfs::DataRun& run : runs) {
      for (uint64_t i = 0; i < uint64_t{run.length} * kCluster; ++i, ++from)
        if (from >= expected.size()) {
          ASSERT_EQ(disk[run.lcn * kCluster + i], 0) << "byte " << from << " of the stored value";
        }
    }
    EXPECT_EQ(from, (expected.size() + kCluster - 1) / kCluster * kCluster);
    ExpectSound(image);
    std::filesystem::remove(image);
  }
}

// Two growths that would need a long run list. With 512-byte clusters a byte at 1000000 makes the
// value 1954 clusters long, and 4096 bytes at 200000 make it 399. In scattered space that is about
// one run per cluster, more than a 1024-byte record can describe.
TEST(NtfsAttributeObjects, AValueWhoseNonResidentFormCannotFitStaysResident) {
  struct Case {
    uint64_t offset;
    uint32_t length;
  };
  const std::vector<uint8_t> bytes = Noise(4096, 32);
  for (const Case& c : std::vector<Case>{{1000000, 1}, {200000, 4096}}) {
    SCOPED_TRACE(c.offset);
    TempDir dir("ntfs-objects-full");
    const std::string image = MakeVolume(dir, 512, 512, "NOROOM");
    const std::vector<uint8_t> start = Noise(600, 31);
    const uint64_t file = PutFile(dir, image, "f.bin", start);
    {
      Writable w = OpenWritable(image, 512);
      ntfs::Bitmap& clusters = w.mft->Clusters();
      // 6000 clusters taken and every other one returned leave 3000 free in single pieces, which
      // is enough for either growth. The failure is thus about the record and not about the number
      // of free clusters, though the caller gets kErrDiskFull.
      const std::vector<ntfs::Extent> held = HoldEveryOther(clusters, 6000);
      {
        ntfs::FileRecord record(*w.mft, file);
        ntfs::Attribute* a = record.OpenObject(ntfs::kAttrData, u"");
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->IsResident());
        // After the refusal the same object must still serve the old value, so its form, its size
        // and its 600 bytes are checked before anything is closed.
        EXPECT_EQ(ErrorOf([&] { a->Write(c.offset, c.length, bytes.data()); }), Common::kErrDiskFull);
        EXPECT_TRUE(a->IsResident());
        EXPECT_EQ(a->GetSize(), start.size());
        std::vector<uint8_t> back(start.size());
        EXPECT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
        EXPECT_TRUE(back == start);
        record.ReleaseObject(a);
      }
      // The held clusters go back first, because the ownership check below compares the bitmap
      // with the files and these belong to none.
      clusters.FreeExtents(held);
    }
    const std::string stored = Cat(image, file);
    EXPECT_TRUE(stored == std::string(start.begin(), start.end())) << "ntfscat gives " << stored.size() << " bytes";
    EXPECT_EQ(NtfsfixProblems(image), "");
    // Record 6 is $Bitmap, whose content is compared with the clusters the files really use. This
    // is stricter than ntfsresize about clusters that are marked but not owned. The front element
    // in the message is read only when the list is not empty, as gtest evaluates the message on
    // failure alone.
    const std::vector<std::string> ownership =
        NtfsCheck::ClusterOwnership(image, ToolOutput({"ntfscat", "-f", "-i", "6", image}));
    EXPECT_TRUE(ownership.empty()) << ownership.size() << " disagreements, first: " << ownership.front();
  }
}

// Entries of an attribute-definition table in the stored form.
std::vector<uint8_t> Definitions(const std::vector<ntfs::AttrDefinition>& defs) {
  // Lays out entries as $AttrDef stores them: the name in UTF-16 from offset 0, the type at 0x80,
  // the flags at 0x8C and the two size limits at 0x90 and 0x98. The fields between stay zero. A
  // name must be shorter than 64 units, because the type starts right after 128 bytes.
  std::vector<uint8_t> bytes(ntfs::kAttrDefEntrySize * (defs.size() + 1), 0);
  for (size_t i = 0; i < defs.size(); ++i) {
    uint8_t* e = bytes.data() + i * ntfs::kAttrDefEntrySize;
    for (size_t c = 0; c < defs[i].name.size(); ++c) Common::PutLE16(e + 2 * c, defs[i].name[c]);
    Common::PutLE32(e + 0x80, defs[i].type);
    Common::PutLE32(e + 0x8C, defs[i].flags);
    Common::PutLE64(e + 0x90, defs[i].minimumSize);
    Common::PutLE64(e + 0x98, defs[i].maximumSize);
  }
  // The additional entry allotted above carries the end type 0xFFFFFFFF, which tells the reader
  // where the table stops.
  Common::PutLE32(bytes.data() + defs.size() * ntfs::kAttrDefEntrySize + 0x80, 0xFFFFFFFFu);
  return bytes;
}

// Tests sizes against a definition table, first the one mkntfs wrote and then small tables made up
// for the purpose. The limits take effect through the table passed to the object; a size set
// through AttributeWriter does not meet them.
TEST(NtfsAttributeObjects, DefinitionLimitsBoundResidentSizes) {
  TempDir dir("ntfs-objects-defs");
  const std::string image = MakeVolume(dir, 512, 4096, "LIMITS");
  const uint64_t file = PutFile(dir, image, "d.bin", Noise(40, 3));
  {
    Writable w = OpenWritable(image, 512);
    // The volume's own table, as mkntfs wrote it: the name at most 256 bytes, at least 2.
    ntfs::FileRecord defsRecord(*w.mft, 4);
    ntfs::AttrDefTable real;
    real.Load(defsRecord, *w.volume);
    ntfs::FileRecord volumeRecord(*w.mft, 3);
    ntfs::Attribute* name = volumeRecord.OpenObject(0x60, u"", &real);
    ASSERT_NE(name, nullptr);
    // A size outside the limits is moved to the nearest limit and answered, not refused: 1000
    // gives the maximum and 0 gives the minimum. The minimum is 2, which is why ntfscat finds two
    // bytes of volume name at the end of the test.
    EXPECT_EQ(name->SetSize(1000, true), real.Find(0x60)->maximumSize);
    EXPECT_EQ(name->SetSize(0, true), real.Find(0x60)->minimumSize);
    EXPECT_TRUE(name->IsResident());
    volumeRecord.ReleaseObject(name);

    // `size` has two readings: for a change that succeeds it is the answer, for one that fails it
    // is the size the value must still have.
    struct Case {
      const char* what;
      ntfs::AttrDefinition data;
      bool present;
      std::function<uint64_t(ntfs::Attribute&)> change;
      uint64_t size;
      uint32_t code;
    };
    // With a maximum of 100, a write of 30 bytes at 90 stores 10 and answers 10, and the null
    // buffer stands for zeros. With a minimum of 24, shrinking to 4 stops at 24. Flag 0x40 demands
    // a resident value, so 20000 bytes fail as a full disk and the 40 bytes stay.
    const std::vector<Case> cases = {
        {"growth stops at the maximum", {u"$DATA", 0x80, 0, 0, 0, 0, 100}, true,
         [](ntfs::Attribute& a) { return a.SetSize(500, true); }, 100, 0},
        {"a write past the maximum writes up to it", {u"$DATA", 0x80, 0, 0, 0, 0, 100}, true,
         [](ntfs::Attribute& a) { return uint64_t{a.Write(90, 30, nullptr)}; }, 10, 0},
        {"shrinking keeps the minimum", {u"$DATA", 0x80, 0, 0, 0, 24, 1000}, true,
         [](ntfs::Attribute& a) { return a.SetSize(4, true); }, 24, 0},
        {"a must-be-resident value that no longer fits", {u"$DATA", 0x80, 0, 0, 0x40, 0, ~0ull}, true,
         [](ntfs::Attribute& a) { return a.SetSize(20000, true); }, 40, Common::kErrDiskFull},
        {"a type the table lacks", {u"$X", 0x90, 0, 0, 0, 0, ~0ull}, false,
         [](ntfs::Attribute& a) { return a.SetSize(50, true); }, 40, Common::kErrNotSupported},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ntfs::AttrDefTable table;
      const std::vector<uint8_t> bytes = Definitions({c.data});
      table.LoadFromBytes(bytes.data(), bytes.size());
      // Each case starts from 40 bytes. The reset goes through AttributeWriter, which is not given
      // the table, so the limits of the case cannot get in its way.
      ntfs::AttributeWriter(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"").SetSize(40);
      // The context carries the table by pointer, so the table has to outlive the object; it is
      // declared before it for that reason. Other tests pass nullptr there and work without
      // limits.
      std::unique_ptr<ntfs::Attribute> a =
          ntfs::Attribute::Create({*w.mft, w.mft->Clusters(), &table}, file, ntfs::kAttrData, u"");
      ASSERT_NE(a, nullptr);
      uint64_t answer = 0;
      EXPECT_EQ(ErrorOf([&] { answer = c.change(*a); }), c.code);
      if (c.code == 0) {
        EXPECT_EQ(answer, c.size);
      } else {
        EXPECT_EQ(a->GetSize(), c.size);
        EXPECT_TRUE(a->IsResident());
      }
    }
  }
  EXPECT_EQ(Cat(image, 3, "0x60").size(), 2u);
  ExpectSound(image);
}

// One file carries the compressed flag and the other the encrypted flag, set on values stored
// plainly. The objects made from them must refuse what they cannot do, each operation with its own
// code, and must not change the clusters in doing so.
TEST(NtfsAttributeObjects, StoredFormsAreRefusedUntilTruncatedAndNeverDecrypted) {
  TempDir dir("ntfs-objects-forms");
  const std::string image = MakeVolume(dir, 512, 4096, "FORMS");
  const std::vector<uint8_t> content = Noise(10000, 4);
  const uint64_t packed = PutFile(dir, image, "s.bin", content);
  const uint64_t secret = PutFile(dir, image, "e.bin", Noise(700, 5));
  const std::vector<uint8_t> text{'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!'};
  {
    Writable w = OpenWritable(image, 512);
    // Compressed in name only (no compression unit): stored plainly.
    MarkFlags(*w.mft, packed, ntfs::kAttrData, 0x0001);
    MarkFlags(*w.mft, secret, ntfs::kAttrData, ntfs::kAttrFlagEncrypted);
    const ntfs::AttributeContext context{*w.mft, w.mft->Clusters(), nullptr};
    std::unique_ptr<ntfs::Attribute> s = ntfs::Attribute::Create(context, packed, ntfs::kAttrData, u"");
    ASSERT_NE(dynamic_cast<ntfs::CompressedAttribute*>(s.get()), nullptr);
    std::map<uint64_t, uint64_t> ranges;
    // The two results measure different things. The value takes 3 clusters, 12288 bytes, and from
    // offset 100 there are 12188 left, which is the answer. The map stops at the size of the
    // value, 10000, and so holds 9900 bytes from 100.
    EXPECT_EQ(s->GetDataRanges(100, 20000, ranges), 12188u);
    EXPECT_EQ(ranges, (std::map<uint64_t, uint64_t>{{100, 9900}}));
    std::vector<uint8_t> back(content.size());
    EXPECT_EQ(s->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
    EXPECT_EQ(back, content);
    uint64_t sector = 0, count = 0;
    EXPECT_EQ(ErrorOf([&] { s->MapOffset(0, &sector, &count); }), Common::kErrNotSupported);
    EXPECT_EQ(ErrorOf([&] { s->Write(0, 10, text.data()); }), Common::kErrFileWrite);
    EXPECT_EQ(ErrorOf([&] { s->SetSize(10, true); }), Common::kErrReadOnly);
    const uint64_t freeBefore = w.mft->Clusters().GetFreeCount();
    // Emptying is the way out of the stored form: the three clusters are freed, the flag goes, and
    // the write refused a moment ago succeeds on the same object.
    EXPECT_EQ(s->SetSize(0, true), 0u);
    EXPECT_EQ(w.mft->Clusters().GetFreeCount(), freeBefore + 3);
    EXPECT_EQ(s->Write(0, 10, text.data()), 10u);
    // That MapOffset answers at all shows the value to be plain and non-resident, as it refuses
    // both other forms. Ten bytes reach into one sector, so the count is 1, not the 8 of the
    // cluster.
    s->MapOffset(0, &sector, &count);
    EXPECT_EQ(count, 1u);

    std::unique_ptr<ntfs::Attribute> e = ntfs::Attribute::Create(context, secret, ntfs::kAttrData, u"");
    ASSERT_NE(dynamic_cast<ntfs::EncryptedAttribute*>(e.get()), nullptr);
    alignas(512) static uint8_t raw[1024];
    // The order of the checks can be seen here: an aligned direct read is denied because of the
    // encryption, while a length of 100 fails as a bad read before the encryption matters.
    EXPECT_EQ(ErrorOf([&] { e->Read(0, 100, raw); }), ntfs::kErrAccessDenied);
    EXPECT_EQ(ErrorOf([&] { e->ReadDirect(0, 512, raw); }), ntfs::kErrAccessDenied);
    EXPECT_EQ(ErrorOf([&] { e->ReadDirect(0, 100, raw); }), Common::kErrFileRead);
    // Raw reads work in whole sectors, so 1000 bytes become 1024. A buffer of 1000 is too small
    // for that and is refused; one of 1024 is filled and answered as 1024, beyond the 700 bytes of
    // the value but inside its cluster.
    EXPECT_EQ(ErrorOf([&] { e->ReadRaw(0, 1000, raw, 1000); }), ntfs::kErrInvalidUsage);
    EXPECT_EQ(e->ReadRaw(0, 1000, raw, 1024), 1024u);
    EXPECT_EQ(ErrorOf([&] { e->Write(0, 10, text.data()); }), Common::kErrNotSupported);
    EXPECT_EQ(ErrorOf([&] { e->MapOffset(0, &sector, &count); }), Common::kErrNotSupported);
    // Sizes change as for any non-resident value, the stored bytes kept.
    const std::vector<uint8_t> stored(raw, raw + 700);
    const uint64_t freeSecret = w.mft->Clusters().GetFreeCount();
    // 20000 bytes take five clusters and the value had one, so four are taken, and going down to
    // 600 bytes gives the four back. The size can change without the key because no stored byte
    // has to be read or altered for it.
    EXPECT_EQ(e->SetSize(20000, true), 20000u);
    EXPECT_EQ(e->GetSize(), 20000u);
    EXPECT_EQ(e->GetAllocatedSize(), 5u * 4096);
    EXPECT_EQ(w.mft->Clusters().GetFreeCount(), freeSecret - 4);
    EXPECT_EQ(ErrorOf([&] { e->Write(0, 10, text.data()); }), Common::kErrNotSupported);
    EXPECT_EQ(e->SetSize(600, true), 600u);
    EXPECT_EQ(w.mft->Clusters().GetFreeCount(), freeSecret);
    // The buffer is cleared so that the comparison cannot pass on bytes left from the first raw
    // read.
    std::memset(raw, 0, sizeof raw);
    EXPECT_EQ(e->ReadRaw(0, 1000, raw, 1024), 1024u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 600, raw));
    // The flag taken off again so the tools can judge the volume.
    std::vector<uint8_t> record(*w.mft->Record(secret));
    uint8_t* h = const_cast<uint8_t*>(
        ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), ntfs::kAttrData, u"", 0));
    Common::PutLE16(h + 0x0C, 0);
    w.mft->WriteRecord(secret, record);
  }
  EXPECT_EQ(Cat(image, packed), std::string(text.begin(), text.end()));
  const std::vector<uint8_t> secretBytes = Noise(700, 5);
  EXPECT_EQ(Cat(image, secret), std::string(secretBytes.begin(), secretBytes.begin() + 600));
  ExpectSound(image);
}

// Reads one plain value at offsets, lengths and buffer addresses that do and do not match the
// sector size, and compares each with the same range of the content. The volume is open but
// nothing is changed.
TEST(NtfsAttributeObjects, SplitReadsMatchTheValueAtEveryAlignment) {
  TempDir dir("ntfs-objects-split");
  const std::string image = MakeVolume(dir, 512, 4096, "SPLIT");
  const std::vector<uint8_t> content = Noise(50000, 6);
  const uint64_t file = PutFile(dir, image, "p.bin", content);
  Writable w = OpenWritable(image, 512);
  std::unique_ptr<ntfs::Attribute> a =
      ntfs::Attribute::Create({*w.mft, w.mft->Clusters(), nullptr}, file, ntfs::kAttrData, u"");
  ASSERT_NE(a, nullptr);
  alignas(4096) static uint8_t buffer[60000 + 4096];
  struct Case {
    uint64_t position;
    uint32_t count;
    uint32_t bufferShift;
  };
  // The cases include a read inside the first sector, one starting a byte before a sector edge,
  // one that ends exactly at the end (12345 + 37655 = 50000), one crossing it (49990 for 100 gives
  // 10) and one starting on it, which gives 0. Shifts of 1 and 3 spoil the alignment of the
  // buffer.
  const std::vector<Case> cases = {{0, 50000, 0},   {1, 100, 0},       {511, 8000, 0},   {700, 30000, 1},
                                   {4096, 9000, 0}, {49990, 100, 0},   {50000, 10, 0},   {12345, 37655, 3},
                                   {512, 512, 0},   {100, 4096 * 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // The filling lets the byte right after the result be checked: it must still be 0xEE, even
    // where the read works through whole sectors to serve a part of one.
    std::memset(buffer, 0xEE, sizeof buffer);
    const uint32_t got = ntfs::ReadAttributeSplit(*a, buffer + c.bufferShift, c.position, c.count, 512, 4096);
    const uint64_t want = c.position >= content.size() ? 0 : std::min<uint64_t>(c.count, content.size() - c.position);
    ASSERT_EQ(got, want);
    // The position is clamped to the size so that the pointer stays inside the content, or just
    // past it, when nothing is read.
    EXPECT_EQ(std::memcmp(buffer + c.bufferShift, content.data() + std::min<uint64_t>(c.position, content.size()), got), 0);
    EXPECT_EQ(buffer[c.bufferShift + got], 0xEE);
  }
}

// RecordCache hands out one FileRecord per number and counts the holds on it. The test goes
// through the counting, the check of references, the creation of ordinary and table records, and
// deletion, and then has the tools confirm which slots are in use.
TEST(NtfsRecordCache, RecordObjectsByReferenceCreationAndDeferredDeletion) {
  TempDir dir("ntfs-record-cache");
  const std::string image = MakeVolume(dir, 512, 4096, "CACHE");
  const uint64_t file = PutFile(dir, image, "c.bin", Noise(30, 7));
  uint64_t made = 0, forTable = 0, spare = 0;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::RecordCache cache(*w.mft);
    ntfs::FileRecord& a = cache.Get(file);
    EXPECT_EQ(&cache.Get(file), &a);
    EXPECT_EQ(cache.Held(), 1u);
    // A file reference joins the record number in the low 48 bits with the sequence number in the
    // upper 16. Flipping bit 48 thus leaves the number right and the sequence wrong, which is how
    // a reference to a deleted file looks after its slot was used again.
    const uint64_t reference = a.GetFileReference();
    EXPECT_EQ(ntfs::RecordNumberOf(reference), file);
    // A stale sequence number names a file that is gone.
    EXPECT_EQ(ErrorOf([&] { cache.OpenByReference(reference ^ (1ull << 48)); }), Common::kErrFileCorrupted);
    EXPECT_EQ(&cache.OpenByReference(reference), &a);
    // Three releases answer the three holds taken: two by Get and one by OpenByReference. The
    // failed open took none, or Held would not come down to 0.
    cache.Release(a);
    cache.Release(a);
    cache.Release(a);
    EXPECT_EQ(cache.Held(), 0u);

    // A new record never takes the spare kept for the table itself.
    uint64_t ref = 0;
    ntfs::FileRecord& fresh = cache.CreateRecord(&ref);
    made = ntfs::RecordNumberOf(ref);
    spare = w.mft->Records().EnsureSpare();
    EXPECT_NE(made, spare);
    EXPECT_EQ(fresh.GetFileReference(), ref);
    uint64_t tableRef = 0;
    // The second argument asks for a record for the table itself, and that is what the spare is
    // for. Taking it uses it up, so HasSpare turns false until EnsureSpare or a later allocation
    // sets another aside.
    w.mft->CreateRecord(&tableRef, true);
    forTable = ntfs::RecordNumberOf(tableRef);
    EXPECT_EQ(forTable, spare);
    EXPECT_FALSE(w.mft->Records().HasSpare());
    // Deleted while held: it goes at the last release.
    cache.DeleteRecord(made);
    EXPECT_TRUE(ntfs::RecordFlags(w.mft->Record(made)->data()) & ntfs::kRecordInUse);
    cache.Release(fresh);
    EXPECT_FALSE(ntfs::RecordFlags(w.mft->Record(made)->data()) & ntfs::kRecordInUse);
    // System records stay whatever is asked.
    cache.DeleteRecord(11);
    EXPECT_TRUE(ntfs::RecordFlags(w.mft->Record(11)->data()) & ntfs::kRecordInUse);
    // A bit set for a record that cannot be made is cleared again.
    const uint64_t beyond = w.mft->RecordCount() + 40;
    w.mft->Records().SetBit(beyond);
    EXPECT_EQ(ErrorOf([&] { w.mft->InitNewRecord(beyond); }), ntfs::kErrInvalidUsage);
    // A record in use keeps its bit and its file.
    EXPECT_EQ(ErrorOf([&] { w.mft->InitNewRecord(file); }), Common::kErrFileCorrupted);
    // ntfscat reads the image file while the volume is still open here, so the cleared bit must
    // have reached the file already and not merely the cache.
    EXPECT_FALSE(RecordBitSet(image, beyond));
  }
  EXPECT_FALSE(RecordBitSet(image, made));
  EXPECT_TRUE(RecordBitSet(image, forTable));
  EXPECT_TRUE(RecordBitSet(image, file));
  EXPECT_EQ(Cat(image, file).size(), 30u);
  ExpectSound(image);
}

// How many $DATA pieces ntfsinfo dumped.
size_t DataDumps(const std::string& info) {
  // Counts the headings by searching on from one past each hit. ntfsinfo prints one for every
  // piece of the stream, and also one for each named stream, so the count equals the number of
  // pieces only for files without named streams.
  size_t dumped = 0;
  for (size_t at = info.find("Dumping attribute $DATA"); at != std::string::npos;
       at = info.find("Dumping attribute $DATA", at + 1))
    ++dumped;
  return dumped;
}

// Grows a file in scattered space until its runs no longer fit its base record, grows it once
// more, and cuts it down in two steps. After each stage the pieces named in the attribute list,
// the bitmap bits of their records and the bytes must agree.
TEST(NtfsWrite, GrowthPastTheRecordGoesIntoListedExtensionPieces) {
  TempDir dir("ntfs-write-spill");
  const std::string image = MakeVolume(dir, 512, 4096, "SPILL");
  std::vector<uint8_t> expected = Noise(40000, 11);
  const uint64_t file = PutFile(dir, image, "grown.bin", expected);
  const std::vector<uint8_t> first = Noise(300 * 4096, 12);
  const std::vector<uint8_t> second = Noise(40 * 4096 + 100, 13);
  std::vector<uint64_t> pieces;
  std::vector<size_t> counts;
  uint64_t lastBefore = 0;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    // Every other cluster of a stretch held, so the growth comes in
    // one-cluster runs, far more than a record holds.
    const std::vector<ntfs::Extent> held = HoldEveryOther(clusters, 800);
    ntfs::AttributeWriter writer(*w.mft, clusters, file, ntfs::kAttrData, u"");
    for (const std::vector<uint8_t>* more : {&first, &second}) {
      // The write starts at the size before the insert below, which is the current end of the
      // file. Moving the insert up would leave a gap of zeros as long as the new data.
      writer.Write(expected.size(), more->data(), static_cast<uint32_t>(more->size()));
      expected.insert(expected.end(), more->begin(), more->end());
      // A new FileRecord is built from the table so that the list is taken from the stored records
      // and not from the writer's own state.
      ntfs::FileRecord record(*w.mft, file);
      ASSERT_TRUE(record.HasAttributeList());
      std::unique_ptr<ntfs::AttributeValue> value = record.GetAttribute(ntfs::kAttrData, u"");
      ASSERT_NE(value, nullptr);
      std::vector<uint8_t> back(expected.size());
      ASSERT_EQ(value->Read(*w.volume, 0, back.data(), static_cast<uint32_t>(back.size())), back.size());
      EXPECT_TRUE(back == expected);
      // On the second pass `pieces` still holds the records of the first, so its last entry is
      // kept before it is cleared. It names the record that the second growth should leave behind.
      if (!pieces.empty()) lastBefore = pieces.back();
      pieces.clear();
      const ntfs::AttributeList& list = record.List();
      for (auto p = list.First(); !p.end; p = list.Next(p))
        if (list.At(p).Type() == ntfs::kAttrData) pieces.push_back(ntfs::RecordNumberOf(list.At(p).FileReference()));
      counts.push_back(pieces.size());
    }
    // The base piece, then listed pieces, each in a record of its own: the
    // first growth needs at least one (300 runs); the second (40 runs)
    // goes into the last piece, which had room, rewritten in a new record.
    ASSERT_GE(counts[0], 2u);
    EXPECT_EQ(counts[1], counts[0]);
    EXPECT_NE(pieces.back(), lastBefore);
    EXPECT_EQ(pieces[0], file);
    // A set drops duplicates, so equal sizes mean that no two pieces share a record.
    EXPECT_EQ(std::set<uint64_t>(pieces.begin(), pieces.end()).size(), pieces.size());
    clusters.FreeExtents(held);
  }
  EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
  const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(file), image});
  EXPECT_NE(info.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos) << info;
  const size_t dumped = DataDumps(info);
  // ntfs-3g walks every piece through the list.
  EXPECT_EQ(dumped, pieces.size()) << info;
  for (uint64_t n : std::vector<uint64_t>(pieces.begin() + 1, pieces.end())) EXPECT_TRUE(RecordBitSet(image, n));
  // The record the last piece left is free again.
  EXPECT_FALSE(RecordBitSet(image, lastBefore));
  ExpectSound(image);
  // A truncation into the first listed piece keeps that piece and drops
  // the later ones with their records; one to 100 bytes drops them all.
  uint64_t kept = 0;
  // 500000 bytes are 123 clusters, which lie partly in the base piece and partly in a listed one,
  // while 100 bytes need a single cluster. The second cut starts from the result of the first.
  for (uint64_t size : {uint64_t{500000}, uint64_t{100}}) {
    SCOPED_TRACE(size);
    {
      Writable w = OpenWritable(image, 512);
      ntfs::AttributeWriter writer(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
      writer.SetSize(size);
      EXPECT_EQ(writer.Size(), size);
      kept = writer.Value().AllocatedSize();
    }
    // `expected` shrinks along with the file, so the next round compares against the shorter
    // content.
    expected.resize(size);
    EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
    ExpectSound(image);
  }
  EXPECT_LT(kept, 400u * 4096);
  for (uint64_t n : std::vector<uint64_t>(pieces.begin() + 1, pieces.end())) EXPECT_FALSE(RecordBitSet(image, n));
}

// The stream's pieces as the list names them: lowest VCN -> record.
std::map<uint64_t, uint64_t> DataPieces(ntfs::Mft& mft, uint64_t file) {
  // Entries are keyed by their lowest VCN, so the map runs in the order of the value: begin() is
  // the piece that starts at 0 and rbegin() the last one. {0: 64, 130: 66} would mean that record
  // 66 maps the stream from cluster 130 on. Named streams of the file are skipped, as they have
  // pieces of their own.
  std::map<uint64_t, uint64_t> pieces;
  ntfs::FileRecord record(mft, file);
  const ntfs::AttributeList& list = record.List();
  for (auto p = list.First(); !p.end; p = list.Next(p))
    if (list.At(p).Type() == ntfs::kAttrData && list.At(p).NameLength() == 0)
      pieces[list.At(p).LowestVcn()] = ntfs::RecordNumberOf(list.At(p).FileReference());
  return pieces;
}

// An edit of a file's unnamed stream through the attribute writer, cut at
// every write: afterwards ntfscat shows `expected` and ntfsresize finds
// the clusters accounted.
void WriterEdit(TestSupport::PowerCutEdit& edit, uint64_t file, const std::vector<uint8_t>& expected,
                std::function<std::string(ntfs::Mft&, ntfs::AttributeWriter&)> change) {
  // Fills in the three parts the harness needs and leaves name and image to the caller. The run
  // opens the volume afresh on the device it is given, so the same edit can be cut many times and
  // later be applied for good by calling edit.run on a plain disk.
  edit.writeCache = true;
  edit.run = [file, change](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    try {
      ntfs::DiskClusterSource volume(device.get(), 0, true);
      ntfs::Mft mft(volume);
      ntfs::AttributeWriter writer(mft, mft.Clusters(), file, ntfs::kAttrData, u"");
      return change(mft, writer);
    } catch (const Common::Error& e) {
      return "error " + std::to_string(e.Code());
    }
  };
  // `expected` is held by reference, unlike `file` and `change`. The caller's vector must
  // therefore outlive the edit, and whatever it holds when the check runs is what counts, so it
  // has to be brought up to date before the cuts start.
  edit.verify = [file, &expected](const std::string& img) -> std::string {
    if (Cat(img, file) != std::string(expected.begin(), expected.end())) return "ntfscat shows other bytes";
    return ResizeCheck(img);
  };
}

// Three edits in a row on one file, each cut at every write: the growth that first makes a list, a
// growth of the listed piece, and a truncation that removes it. Between them the edit is applied
// uncut, so the next one starts from its result.
TEST(NtfsWritePowerCuts, GrowthIntoExtensionRecords) {
  TempDir dir("ntfs-spill-cuts");
  const std::string image = MakeVolume(dir, 512, 4096, "SPILLCUT");
  std::vector<uint8_t> expected = Noise(40000, 21);
  const uint64_t file = PutFile(dir, image, "grown.bin", expected);
  {
    // Every other cluster of a stretch held by no file, and the file grown
    // one run at a time until its record is all but full.
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    // The extents kept by this call are not returned. They stay marked in the image, so each of
    // the later runs finds free clusters in single pieces and adds a run for each cluster.
    HoldEveryOther(clusters, 600);
    ntfs::AttributeWriter writer(*w.mft, clusters, file, ntfs::kAttrData, u"");
    // The loop appends one cluster at a time until fewer than 16 bytes of the record are free. The
    // record is fetched again on each pass because a write replaces it. The next edit adds six
    // clusters in separate runs, and those cannot fit any more.
    for (;;) {
      const ntfs::RecordBytes record = w.mft->Record(file);
      if (ntfs::RecordBytesAllocated(record->data()) - ntfs::RecordBytesInUse(record->data()) < 16) break;
      const std::vector<uint8_t> zeros(4096, 0);
      writer.Write(writer.Size(), zeros.data(), 4096);
    }
    expected.resize(static_cast<size_t>(writer.Size()), 0);
  }
  ASSERT_EQ(ResizeCheck(image), "");
  const std::vector<uint8_t> more = Noise(6 * 4096, 22);
  const uint64_t at = expected.size();
  expected.insert(expected.end(), more.begin(), more.end());
  TestSupport::PowerCutEdit edit;
  edit.name = "growth into extension records";
  edit.image = image;
  // The edit checks its own premise: if the growth still fitted the record, the test would pass
  // without having cut what it is about, so the absence of a list is reported as a failure.
  WriterEdit(edit, file, expected, [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
    writer.Write(at, more.data(), static_cast<uint32_t>(more.size()));
    return ntfs::FileRecord(mft, file).HasAttributeList() ? "" : "no list was made";
  });
  ExpectCutsSound(edit, file, "none");

  // The growth for good; then more runs, which the listed piece takes in
  // a new record of its own; then a truncation that drops the piece.
  {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(disk), "");
  }
  const std::vector<uint8_t> further = Noise(4 * 4096, 23);
  const uint64_t at2 = expected.size();
  expected.insert(expected.end(), further.begin(), further.end());
  uint64_t listedBefore = 0;
  {
    Writable w = OpenWritable(image, 512);
    // The record of the last piece is noted before the edit, to be compared inside it and to be
    // checked as free afterwards.
    listedBefore = DataPieces(*w.mft, file).rbegin()->second;
  }
  edit.name = "growth into the last listed piece";
  // The growth must keep two pieces and change the record of the second. Writing the longer piece
  // to another record leaves the old one readable until the list names the new one, so a cut in
  // between finds a complete stream either way.
  WriterEdit(edit, file, expected, [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
    writer.Write(at2, further.data(), static_cast<uint32_t>(further.size()));
    const std::map<uint64_t, uint64_t> pieces = DataPieces(mft, file);
    if (pieces.size() != 2) return "the piece count changed";
    return pieces.rbegin()->second != listedBefore ? "" : "the piece was rewritten where it was";
  });
  ExpectCutsSound(edit, file, "none");
  {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(disk), "");
  }
  EXPECT_FALSE(RecordBitSet(image, listedBefore));
  // 40000 is the size the file had at first, whose runs the base record holds alone. The vector is
  // shortened before WriterEdit is set up, so both the edit and its check use the new size.
  expected.resize(40000);
  edit.name = "a truncation dropping the listed piece";
  WriterEdit(edit, file, expected, [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
    writer.SetSize(expected.size());
    ntfs::FileRecord record(mft, file);
    const ntfs::AttributeList& list = record.List();
    // Entries with a lowest VCN of 0 are the base piece and may stay; a listed piece further on
    // would name clusters past the new end.
    for (auto p = list.First(); !p.end; p = list.Next(p))
      if (list.At(p).Type() == ntfs::kAttrData && list.At(p).LowestVcn() != 0) return "a piece is still listed";
    return "";
  });
  ExpectCutsSound(edit, file, "none");
}

// The hooks are two callbacks of the volume: a probe before the first change and a prepare step
// with each write. The test counts their calls with a probe that fails once and with one that
// succeeds at once.
TEST(NtfsWrite, ChangeHooksProbeOnceAndPrepareAfterEachWrite) {
  TempDir dir("ntfs-write-hooks");
  const std::string image = MakeVolume(dir, 512, 4096, "HOOKS");
  const uint64_t file = PutFile(dir, image, "h.txt", Noise(20, 31));
  const std::string before = NtfsTest::Sha256(NtfsTest::ReadWholeFile(image));
  struct Case {
    const char* what;
    int refusals;  // probes that fail before one succeeds
  };
  // The refusing case has to come first: it compares the image with the hash taken before any
  // change, and the second half of each round writes to the file.
  for (const Case& c : std::vector<Case>{{"a probe the disk refuses", 1}, {"a probe that succeeds", 0}}) {
    SCOPED_TRACE(c.what);
    Writable w = OpenWritable(image, 512);
    // A copy of c.refusals is counted down by the hook. Starting at 1, the first probe throws and
    // the second passes; starting at 0, the first one passes.
    int probes = 0, prepares = 0, refusals = c.refusals;
    w.volume->SetChangeHooks(
        [&] {
          ++probes;
          if (refusals-- > 0) throw Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite);
        },
        [&] { ++prepares; });
    const std::vector<uint8_t> same(*w.mft->Record(file));
    if (c.refusals > 0) {
      try {
        // The caller sees kErrReadOnly, as the volume could not be made ready for change, and
        // finds the disk's own error through Reason. Checking both keeps the cause from being lost
        // on the way up.
        w.mft->WriteRecord(file, same);
        ADD_FAILURE() << "the write went through";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), Common::kErrReadOnly);
        EXPECT_EQ(e.Reason().Code(), Common::kErrFileWrite);
      }
      EXPECT_EQ(prepares, 0);
      EXPECT_EQ(NtfsTest::Sha256(NtfsTest::ReadWholeFile(image)), before);
    }
    // The next change probes again, once, and prepares after every write.
    ntfs::AttributeWriter writer(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
    const std::vector<uint8_t> big = Noise(9000, 32);
    writer.Write(0, big.data(), static_cast<uint32_t>(big.size()));
    // A failed probe must not count as done, so the total is the failures plus one success: 2 in
    // the first case and 1 in the second, however many writes the move to 9000 bytes takes.
    EXPECT_EQ(probes, c.refusals + 1);
    EXPECT_GE(prepares, 2);
  }
  EXPECT_EQ(NtfsfixProblems(image), "");
}

// A sparse file as ntfs-3g makes one: the flag on the stream and in the
// file's attributes.
void MakeSparse(ntfs::Mft& mft, uint64_t file) {
  // MarkFlags stores the record, and the second change then starts from a fresh copy of it. With
  // one copy taken before both, the second write would put the stream's flag back to what it was.
  MarkFlags(mft, file, ntfs::kAttrData, ntfs::kAttrFlagSparse);
  std::vector<uint8_t> record(*mft.Record(file));
  uint8_t* si = const_cast<uint8_t*>(ntfs::FindAttributeInRecord(
      record.data(), static_cast<uint32_t>(record.size()), ntfs::kAttrStandardInformation, u"", 0));
  ASSERT_NE(si, nullptr);
  // The file's attribute bits are a 32-bit field at 0x20 of the $STANDARD_INFORMATION value, and
  // 0x200 is the bit for a sparse file. It is added to the bits that are there.
  uint8_t* attributes = si + ntfs::AttrValueOffset(si) + 0x20;
  Common::PutLE32(attributes, Common::GetLE32(attributes) | 0x200);
  mft.WriteRecord(file, record);
}

// A row of changes to one sparse file, each building on the one before. After each, the clusters
// taken are counted along with the bytes, because a writer that filled the holes with zeros would
// read back correctly and yet use up the volume.
TEST(NtfsWrite, SparseValuesKeepTheirHolesAndSplitThemForWrites) {
  TempDir dir("ntfs-write-sparse");
  const std::string image = MakeVolume(dir, 512, 4096, "SPARSE");
  std::vector<uint8_t> expected = Noise(40000, 41);
  const uint64_t file = PutFile(dir, image, "s.bin", expected);
  const std::vector<uint8_t> middle = Noise(5000, 42);
  const std::vector<uint8_t> head = Noise(300, 43);
  uint64_t freeStart = 0;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    MakeSparse(*w.mft, file);
    ntfs::AttributeWriter writer(*w.mft, clusters, file, ntfs::kAttrData, u"");
    freeStart = clusters.GetFreeCount();
    // `clustersTaken` is the total since freeStart and not the share of one step. The ten clusters
    // the file had before are not in it, so the final truncation, which drops the three new ones,
    // comes back to 0.
    struct Step {
      const char* what;
      std::function<void()> change;
      int64_t clustersTaken;  // since the start
    };
    // The write of 5000 bytes at 600000 touches clusters 146 and 147, hence 2. The one at 2 MiB +
    // 10 adds a single cluster, hence 3, with a hole between the old end at 1 MiB and it. Cutting
    // to 300000 bytes ends before cluster 146.
    const std::vector<Step> steps = {
        {"a growth by a hole", [&] { writer.SetSize(1u << 20); expected.resize(1u << 20, 0); }, 0},
        {"a write inside the hole takes the two clusters it touches",
         [&] {
           writer.Write(600000, middle.data(), static_cast<uint32_t>(middle.size()));
           std::copy(middle.begin(), middle.end(), expected.begin() + 600000);
         },
         2},
        {"a write over stored bytes takes none",
         [&] {
           writer.Write(100, head.data(), static_cast<uint32_t>(head.size()));
           std::copy(head.begin(), head.end(), expected.begin() + 100);
         },
         2},
        {"a write past the end grows a hole before its cluster",
         [&] {
           writer.Write((2u << 20) + 10, head.data(), static_cast<uint32_t>(head.size()));
           expected.resize((2u << 20) + 10, 0);
           expected.insert(expected.end(), head.begin(), head.end());
         },
         3},
        {"a truncation frees the clusters past it",
         [&] {
           writer.SetSize(300000);
           expected.resize(300000);
         },
         0},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      // The counts are made signed before the subtraction, so that a step freeing more than was
      // taken would show as a negative number.
      EXPECT_EQ(static_cast<int64_t>(freeStart) - static_cast<int64_t>(clusters.GetFreeCount()), step.clustersTaken);
      ASSERT_EQ(writer.Size(), expected.size());
      std::vector<uint8_t> back(expected.size());
      ASSERT_EQ(writer.Value().Read(*w.volume, 0, back.data(), static_cast<uint32_t>(back.size())), back.size());
      EXPECT_TRUE(back == expected);
      if (step.clustersTaken == 3) {
        // The holes are what the object reports as no data.
        std::unique_ptr<ntfs::Attribute> a =
            ntfs::Attribute::Create({*w.mft, clusters, nullptr}, file, ntfs::kAttrData, u"");
        std::map<uint64_t, uint64_t> ranges;
        a->GetDataRanges(0, expected.size(), ranges);
        // The ranges follow from the steps: ten clusters from the start, two from 146 * 4096 =
        // 598016, and from 2 MiB the 310 bytes up to the end of the value. The last is cut at the
        // size, while the others run to whole clusters.
        EXPECT_EQ(ranges, (std::map<uint64_t, uint64_t>{{0, 40960}, {598016, 8192}, {2u << 20, 310}}));
      }
    }
  }
  EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
  const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(file), image});
  EXPECT_NE(info.find("SPARSE"), std::string::npos) << info;
  ExpectSound(image);
}

// The records holding the table's listed pieces.
std::vector<uint64_t> TablePieces(ntfs::Mft& mft) {
  // The piece at VCN 0 is the one in record 0 itself and is left out, so an unlisted table or one
  // with a single piece gives an empty answer.
  std::vector<uint64_t> records;
  for (const auto& p : DataPieces(mft, 0))
    if (p.first != 0) records.push_back(p.second);
  return records;
}

// The table maps its own records, so pieces of its stream can lie only in records that can be read
// without them. The test grows it in scattered space until record 0 overflows, checks where the
// pieces went, goes on growing it in small steps, and cuts one more growth at every write.
TEST(NtfsWrite, TheTableGrowsPastItsRecordIntoItsReservedRecords) {
  TempDir dir("ntfs-write-table-list");
  const std::string image = MakeVolume(dir, 512, 4096, "TABLE");
  uint64_t records = 0, lastMade = 0;
  std::vector<uint64_t> pieces;
  {
    Writable w = OpenWritable(image, 512);
    ntfs::Bitmap& clusters = w.mft->Clusters();
    const std::vector<ntfs::Extent> held = HoldEveryOther(clusters, 700);
    w.mft->Records().EnsureSpare();
    // 300 one-cluster runs more than record 0 holds: its pieces go into
    // records 16-23, which its first run maps.
    w.mft->GrowTo(w.mft->RecordCount() + 4 * 300);
    ntfs::FileRecord table(*w.mft, 0);
    ASSERT_TRUE(table.HasAttributeList());
    EXPECT_TRUE(table.List().Find(ntfs::kAttrData, u"", 0, false).end == false);
    pieces = TablePieces(*w.mft);
    ASSERT_FALSE(pieces.empty());
    for (uint64_t n : pieces) {
      EXPECT_GE(n, 16u);
      EXPECT_LT(n, 24u);
    }
    EXPECT_TRUE(w.mft->Records().HasSpare());
    // With its list the table still grows, inside its clusters and past them.
    w.mft->GrowTo(w.mft->RecordCount() + 3);
    w.mft->GrowTo(w.mft->RecordCount() + 8);
    records = w.mft->RecordCount();
    const uint64_t n = w.mft->NewRecord();
    w.mft->InitNewRecord(n);
    pieces = TablePieces(*w.mft);
    // Growth one record at a time, the way files are made, over a hundred
    // one-cluster runs: the last piece takes them until full.
    for (const uint64_t until = w.mft->RecordCount() + 100 * 4; w.mft->RecordCount() < until;) {
      lastMade = w.mft->NewRecord();
      w.mft->InitNewRecord(lastMade);
    }
    EXPECT_LE(TablePieces(*w.mft).size(), pieces.size() + 2);
    // The table's slots all taken: the next record grows it.
    while (lastMade + 1 < w.mft->RecordCount()) {
      lastMade = w.mft->NewRecord();
      w.mft->InitNewRecord(lastMade);
    }
    pieces = TablePieces(*w.mft);
    records = w.mft->RecordCount();
    clusters.FreeExtents(held);
  }
  {
    // A fresh open finds the table through its list.
    Writable w = OpenWritable(image, 512);
    EXPECT_GE(w.mft->RecordCount(), records);
    for (uint64_t n : pieces) {
      // An extension record names its base record, and 0 in that field means that the record has
      // none. Record 0 as a base is told apart by its sequence number in the upper bits, so the
      // reference is not 0 although its record number is.
      const uint64_t base = ntfs::RecordBaseReference(w.mft->Record(n)->data());
      EXPECT_TRUE(base != 0 && ntfs::RecordNumberOf(base) == 0) << n;
    }
    EXPECT_NO_THROW(w.mft->Record(lastMade));
  }
  const std::string info = ToolOutput({"ntfsinfo", "-i", "0", image});
  EXPECT_NE(info.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos) << info;
  for (uint64_t n : pieces) EXPECT_TRUE(RecordBitSet(image, n));
  // ntfs-3g reaches the table's last record through its pieces.
  const auto last = RunProgram({"ntfsinfo", "-i", std::to_string(lastMade), image});
  EXPECT_EQ(last.err.find("MFT is corrupt"), std::string::npos) << last.err;
  EXPECT_NE(last.err.find("No STANDARD_INFORMATION in base record"), std::string::npos) << last.out << last.err;
  ExpectSound(image);

  // Cut at every write, records taken until the table grows once more:
  // the record made last stays where the tools find it.
  TestSupport::PowerCutEdit edit;
  edit.name = "the listed table growing";
  edit.image = image;
  edit.writeCache = true;
  // Records are made until the count rises, eight at the most. The function captures nothing, so
  // it can run on the trial copy below and on the harness's device alike, and a table that did not
  // grow is reported as a failure.
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    try {
      ntfs::DiskClusterSource volume(device.get(), 0, true);
      ntfs::Mft mft(volume);
      const uint64_t count = mft.RecordCount();
      for (int i = 0; i < 8 && mft.RecordCount() == count; ++i) mft.InitNewRecord(mft.NewRecord());
      return mft.RecordCount() > count ? "" : "the table did not grow";
    } catch (const Common::Error& e) {
      return "error " + std::to_string(e.Code());
    }
  };
  edit.verify = [](const std::string& img) -> std::string {
    const std::string problems = NtfsfixProblems(img);
    return problems.empty() ? ResizeCheck(img) : problems;
  };
  // The tools watch a record the growth makes, found on a copy.
  const std::string trial = dir / "trial.img";
  // The growth is tried on a copy to learn which record it makes. The count is read before the
  // run, and the first record in use from there on is the one to watch, since the numbers up to it
  // existed already.
  std::filesystem::copy_file(image, trial, std::filesystem::copy_options::overwrite_existing);
  uint64_t watched = 0;
  {
    uint64_t before = 0;
    {
      Writable w = OpenWritable(trial, 512);
      before = w.mft->RecordCount();
    }
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(trial, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(disk), "");
    Writable w = OpenWritable(trial, 512);
    for (uint64_t n = before; n < w.mft->RecordCount() && watched == 0; ++n)
      if (ntfs::RecordFlags(w.mft->Record(n)->data()) & ntfs::kRecordInUse) watched = n;
  }
  ASSERT_NE(watched, 0u);
  // Record 0 lands before its mirror copy: a cut between leaves the mirror
  // one change behind, which ntfsfix mends; nothing else may show.
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfs-3g tools", [watched](const std::string& img) {
         // A verdict of ntfsfix is replaced by "sound" only if record 0 of the mirror is the one
         // it corrects and record 1 is not named. Other complaints stay in the set and make the
         // state count as a misread.
         TestSupport::PartitionSet set = ShowRecord(img, watched);
         for (const std::string& e : set) {
           if (e.rfind("ntfsfix: ", 0) != 0 || e == "ntfsfix: sound") continue;
           const bool mirrorOnly = e.find("Correcting differences in $MFTMirr record 0") != std::string::npos &&
                                   e.find("$MFTMirr record 1") == std::string::npos;
           if (mirrorOnly) {
             set.erase(e);
             set.insert("ntfsfix: sound");
           }
           // The loop must end once the set was changed, as erasing the element invalidates the
           // iterator the loop stands on. There is a single line with this prefix, so nothing is
           // passed over.
           break;
         }
         return set;
       }}};
  // The harness is called directly because ExpectCutsSound brings its own reader, without the
  // allowance for the mirror made above. The checks of the report are the same as there.
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  std::string all;
  for (const std::string& p : report.problems) all += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << all;
  EXPECT_EQ(report.Windows(), "none") << report.Writes();
}

// Takes the reserved records away first, so the pieces of the table have to find other places, and
// then checks each place for the rule that makes the table readable from record 0 on.
TEST(NtfsWrite, TheTablesPiecesLieWhereThePiecesBeforeThemMap) {
  TempDir dir("ntfs-write-table-below");
  const std::string image = MakeVolume(dir, 512, 4096, "TABLEBELOW");
  std::map<uint64_t, uint64_t> pieces;
  uint64_t last = 0;
  {
    Writable w = OpenWritable(image, 512);
    // Free records low in the table, and records 16-23 taken, so the
    // pieces go among the former.
    w.mft->GrowTo(w.mft->RecordCount() + 40);
    // The bit is set by hand and then the record formed, which is what NewRecord and InitNewRecord
    // do for a slot of their own choice. The free records added just before are the ones left to
    // the pieces.
    for (uint64_t n = 16; n < 24; ++n) {
      w.mft->Records().SetBit(n);
      w.mft->InitNewRecord(n);
    }
    ntfs::Bitmap& clusters = w.mft->Clusters();
    const std::vector<ntfs::Extent> held = HoldEveryOther(clusters, 1400);
    w.mft->GrowTo(w.mft->RecordCount() + 4 * 600);
    last = w.mft->NewRecord();
    w.mft->InitNewRecord(last);
    pieces = DataPieces(*w.mft, 0);
    clusters.FreeExtents(held);
  }
  ASSERT_GE(pieces.size(), 3u);
  for (const auto& p : pieces) {
    if (p.first == 0) continue;
    SCOPED_TRACE(p.second);
    EXPECT_GE(p.second, 24u);
    // The record lies in clusters the pieces before it map.
    EXPECT_LT(p.second * 1024 / 4096, p.first);
    EXPECT_TRUE(RecordBitSet(image, p.second));
  }
  const auto info = RunProgram({"ntfsinfo", "-i", std::to_string(last), image});
  EXPECT_NE(info.err.find("No STANDARD_INFORMATION in base record"), std::string::npos) << info.out << info.err;
  ExpectSound(image);
}

// Replaces a new record by one laid out by InitFileRecord and lets ntfs-3g load it. Its complaint
// about the absent $STANDARD_INFORMATION is the wanted result: it got past the header and the
// update sequence and found a record without attributes.
TEST(NtfsWrite, FormattedEmptyRecordsReadAsEmptyRecordsToTheTools) {
  // The formatter puts the update sequence at 0x2A, where a 3.1 header
  // keeps its record number; the tools take such a record all the same.
  TempDir dir("ntfs-write-format");
  const std::string image = MakeVolume(dir, 512, 4096, "FORMAT");
  uint64_t n = 0;
  {
    Writable w = OpenWritable(image, 512);
    n = w.mft->NewRecord();
    std::vector<uint8_t> record(*w.mft->InitNewRecord(n));
    const uint16_t sequence = ntfs::RecordSequence(record.data());
    // The buffer is cleared of what InitNewRecord put there, and the sequence number at 0x10 is
    // the one thing carried over, so that the slot keeps the number its earlier uses gave it.
    std::fill(record.begin(), record.end(), 0);
    Common::PutLE16(record.data() + 0x10, sequence);
    ntfs::InitFileRecord(record.data(), static_cast<uint32_t>(record.size()));
    w.mft->WriteRecord(n, record);
  }
  const auto info = RunProgram({"ntfsinfo", "-i", std::to_string(n), image});
  EXPECT_NE(info.err.find("No STANDARD_INFORMATION in base record " + std::to_string(n)), std::string::npos)
      << info.out << info.err;
  {
    Writable w = OpenWritable(image, 512);
    // Bytes 4 and 5 hold the offset of the update sequence array, so 0x2A there after a fresh open
    // shows that the stored record kept the formatter's layout.
    EXPECT_EQ(Common::GetLE16(w.mft->Record(n)->data() + 4), 0x2Au);
  }
  ExpectSound(image);
}

// The file is made 1 MiB long by a hole, and the write of 6000 bytes at 300000 falls into clusters
// 73 and 74 of it. A cut may leave the hole whole or the new bytes complete, so no half-filled
// cluster may show.
TEST(NtfsWritePowerCuts, WritesIntoHolesOfSparseValues) {
  TempDir dir("ntfs-sparse-cuts");
  const std::string image = MakeVolume(dir, 512, 4096, "SPARSECUT");
  std::vector<uint8_t> expected = Noise(10000, 51);
  const uint64_t file = PutFile(dir, image, "s.bin", expected);
  {
    Writable w = OpenWritable(image, 512);
    MakeSparse(*w.mft, file);
    ntfs::AttributeWriter(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"").SetSize(1u << 20);
  }
  expected.resize(1u << 20, 0);
  ASSERT_EQ(ResizeCheck(image), "");
  const std::vector<uint8_t> more = Noise(6000, 52);
  std::copy(more.begin(), more.end(), expected.begin() + 300000);
  TestSupport::PowerCutEdit edit;
  edit.name = "a write into a hole";
  edit.image = image;
  WriterEdit(edit, file, expected, [&](ntfs::Mft&, ntfs::AttributeWriter& writer) -> std::string {
    writer.Write(300000, more.data(), static_cast<uint32_t>(more.size()));
    return "";
  });
  ExpectCutsSound(edit, file, "none");
}

// Empties file n's unnamed stream and gives it the stored form of an empty
// compressed value, built from the format: flag 1, units of 2^4 clusters,
// the compressed-size field before the runs.
void MakeCompressed(ntfs::Mft& mft, uint64_t n) {
  ntfs::TruncateStoredForm(mft, mft.Clusters(), n, ntfs::kAttrData, u"");
  std::vector<uint8_t> record(*mft.Record(n));
  const uint8_t* h =
      ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), ntfs::kAttrData, u"", 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ntfs::AttrNameLength(h), 0);
  const uint32_t offset = static_cast<uint32_t>(h - record.data());
  // The new header is built apart. The first 0x40 bytes are taken over; a compressed attribute has
  // eight bytes more, so the name and the runs now start at 0x48 and the length becomes 0x50. The
  // runs are eight zero bytes, an empty list. The exponent 4 at 0x22 gives units of 16 clusters:
  // 64 KiB with 4 KiB clusters, 8 KiB with 512-byte ones.
  std::vector<uint8_t> c(0x50, 0);
  std::memcpy(c.data(), h, 0x40);
  Common::PutLE32(c.data() + 0x04, 0x50);
  Common::PutLE16(c.data() + 0x0A, 0x48);
  Common::PutLE16(c.data() + 0x0C, 0x0001);
  Common::PutLE16(c.data() + 0x20, 0x48);
  c[0x22] = 4;
  // The attribute is resized first, which moves those behind it; copying 0x50 bytes before that
  // could run over the next attribute.
  ntfs::ResizeAttributeInRecord(record, offset, 0x50);
  std::memcpy(record.data() + offset, c.data(), c.size());
  mft.WriteRecord(n, record);
}

// Data clusters of each unit of 16 clusters, read off the runs.
std::vector<uint64_t> StoredPerUnit(const ntfs::AttributeValue& value) {
  // Holes are skipped, so the counts tell how a unit is stored: 0 for a hole, 16 for one kept as
  // it is, and a number between for a compressed one, for example 3 clusters of data followed by a
  // hole of 13. Rounding up gives a last, partly mapped unit an entry too.
  std::vector<uint64_t> units((value.NextVcn() + 15) / 16, 0);
  for (const ntfs::DataRun& run : value.Runs())
    if (!run.Sparse())
      for (uint64_t v = run.vcn; v < run.End(); ++v) ++units[v / 16];
  return units;
}

// Text of five words in random order, the same for the same seed. It compresses well below a full
// unit, while different seeds give different text, so units mixed up with each other would be
// noticed. The last word is cut to reach the exact length.
std::vector<uint8_t> Repeating(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  const std::string words[] = {"north ", "south ", "east\n", "west ", "centre "};
  std::string s;
  while (s.size() < n) s += words[random() % 5];
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Byte ranges holding data in `stored`, one flag per unit of `unit` bytes,
// cut at `size`.
std::map<uint64_t, uint64_t> StoredRanges(const std::vector<bool>& stored, uint64_t unit, uint64_t size) {
  // Neighbouring units are joined into one range, as the object reports them. With flags 1, 1, 0,
  // 1, units of 4096 and a size of 14000 the result is {0: 8192, 12288: 1712}. Units wholly past
  // the size are dropped and the last one is cut.
  std::map<uint64_t, uint64_t> ranges;
  for (size_t k = 0; k < stored.size(); ++k) {
    if (!stored[k] || k * unit >= size) continue;
    const uint64_t from = k * unit, to = std::min(size, (k + 1) * unit);
    if (!ranges.empty() && ranges.rbegin()->first + ranges.rbegin()->second == from)
      ranges.rbegin()->second += to - from;
    else
      ranges[from] = to - from;
  }
  return ranges;
}

// Spreads a sparse and a compressed value over several records, then changes the middle and the
// end of it. The test keeps a model beside the file: `expected` for the bytes and `stored` for the
// units that hold data. Each check compares the object with both.
TEST(NtfsWrite, SparseAndCompressedValuesSpreadOverListedPieces) {
  struct Case {
    const char* what;
    uint32_t cluster;
    bool compressed;
  };
  for (const Case& c : {Case{"sparse", 4096, false}, Case{"compressed", 512, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir(std::string("ntfs-write-pieces-") + c.what);
    const std::string image = MakeVolume(dir, 512, c.cluster, "PIECES");
    std::vector<uint8_t> expected = Noise(5000, 61);
    const uint64_t file = PutFile(dir, image, "f.bin", expected);
    // What the data ranges must be: a flag per hole-or-data unit.
    const uint64_t unit = c.compressed ? 16u * c.cluster : c.cluster;
    std::vector<bool> stored;
    std::set<uint64_t> everListed;
    std::map<uint64_t, uint64_t> pieces;
    {
      Writable w = OpenWritable(image, 512);
      ntfs::Bitmap& clusters = w.mft->Clusters();
      const uint64_t freeStart = clusters.GetFreeCount();
      const ntfs::AttributeContext context{*w.mft, clusters, nullptr};
      if (c.compressed) {
        MakeCompressed(*w.mft, file);
        expected.clear();
      } else {
        MakeSparse(*w.mft, file);
      }
      std::unique_ptr<ntfs::Attribute> a = ntfs::Attribute::Create(context, file, ntfs::kAttrData, u"");
      ASSERT_NE(dynamic_cast<ntfs::CompressedAttribute*>(a.get()), nullptr);
      // Does a write on the object and repeats it on the model, zeros in a gap included. The flags
      // are set after the bytes are in place, because whether a compressed unit becomes a hole
      // depends on all its bytes and not just on those written now.
      const auto write = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(a->Write(at, static_cast<uint32_t>(bytes.size()), bytes.data()), bytes.size());
        if (expected.size() < at + bytes.size()) expected.resize(at + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        stored.resize((expected.size() + unit - 1) / unit, false);
        for (uint64_t k = at / unit; k * unit < at + bytes.size(); ++k) {
          bool zeros = true;
          for (uint64_t b = k * unit; b < std::min<uint64_t>((k + 1) * unit, expected.size()) && zeros; ++b)
            zeros = expected[b] == 0;
          // A compressed unit of zeros becomes a hole; a sparse cluster
          // written stays stored.
          stored[k] = c.compressed ? !zeros : true;
        }
      };
      const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(a->GetSize(), expected.size());
        std::vector<uint8_t> back(expected.size());
        ASSERT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
        EXPECT_TRUE(back == expected);
        std::map<uint64_t, uint64_t> ranges;
        a->GetDataRanges(0, expected.size(), ranges);
        EXPECT_EQ(ranges, StoredRanges(stored, unit, expected.size()));
        // The records seen at each check are gathered in everListed, since later changes may move
        // or drop pieces. The end of the test needs all of them to see that none was left marked
        // in use.
        pieces = DataPieces(*w.mft, file);
        for (const auto& p : pieces) everListed.insert(p.second);
      };
      if (!c.compressed) {
        stored.assign((expected.size() + unit - 1) / unit, true);
        a->SetSize(8u << 20, true);
        expected.resize(8u << 20, 0);
        stored.resize((8u << 20) / unit, false);
      }
      // Units written every other one, each a run and a hole more, well
      // past what one record maps.
      const uint64_t spread = c.compressed ? 600 : 700;
      for (uint64_t k = 0; k < spread; ++k) {
        const std::vector<uint8_t> bytes = c.compressed ? Repeating(300, static_cast<uint32_t>(k)) : Noise(10, 70);
        write((2 * k + 1) * unit + 7, bytes);
      }
      check("spread over pieces");
      ASSERT_GE(pieces.size(), 3u);
      EXPECT_EQ(pieces.begin()->second, file);
      const uint64_t middle = std::next(pieces.begin())->first;
      const uint64_t lastPiece = pieces.rbegin()->first;
      const uint64_t clusterBytes = c.cluster;
      // A hole of a middle piece filled, stored bytes rewritten, a unit of
      // the first listed piece made zeros, growth past the end.
      const uint64_t perUnit = unit / clusterBytes;
      // Adding 2 and clearing the lowest bit gives an even unit past the first one of the piece:
      // 100 and 101 both lead to 102. Even units were not written in the spreading, so this one is
      // a hole inside that piece.
      write(((middle / perUnit + 2) & ~uint64_t{1}) * unit + 3, Noise(100, 71));
      write(((lastPiece / perUnit + 2) & ~uint64_t{1}) * unit + 7, Noise(40, 72));
      write(expected.size() + 3 * unit, c.compressed ? Repeating(2 * unit, 73) : Noise(2 * unit, 73));
      check("holes filled and growth");
      {
        // The tools read the value over its pieces as it stands.
        SCOPED_TRACE("in pieces");
        EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
        const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(file), image});
        const size_t dumped = DataDumps(info);
        EXPECT_EQ(dumped, pieces.size()) << info;
        ExpectSound(image);
      }
      if (c.compressed) {
        // The unit after the one in which the first listed piece starts is overwritten with zeros.
        // A compressed value then gives up its clusters there, which the flags in `stored` expect.
        const uint64_t first = (middle / 16 + 1) * unit;
        write(first, std::vector<uint8_t>(unit, 0));
        check("a unit made a hole");
        ASSERT_GE(DataPieces(*w.mft, file).size(), 3u);
        // Emptied into a plain value, every piece but the first goes.
        EXPECT_EQ(a->SetSize(0, true), 0u);
        expected.clear();
        stored.clear();
        EXPECT_EQ(a->Write(0, 10, Noise(10, 74).data()), 10u);
        expected = Noise(10, 74);
        // freeStart was taken while the file held its first 5000 bytes in 10 clusters of 512.
        // Emptying gives those back too, and the ten new bytes take one, so the count ends 9 above
        // the start.
        EXPECT_EQ(clusters.GetFreeCount(), freeStart + (5000 + c.cluster - 1) / c.cluster - 1);
      } else {
        // A truncation into the first listed piece drops the later ones.
        const uint64_t cut = (middle + 3) * clusterBytes + 100;
        EXPECT_EQ(a->SetSize(cut, true), cut);
        expected.resize(cut);
        stored.resize((cut + unit - 1) / unit);
        check("truncated");
        EXPECT_LE(DataPieces(*w.mft, file).size(), 2u);
        uint64_t held = 0;
        for (bool b : stored) held += b ? 1 : 0;
        // The two clusters of the first 5000 bytes were already taken when freeStart was read, but
        // `held` counts them again; the 2 makes up for that.
        EXPECT_EQ(clusters.GetFreeCount(), freeStart - held + 2);
      }
      pieces = DataPieces(*w.mft, file);
    }
    EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
    const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(file), image});
    const size_t dumped = DataDumps(info);
    // A value that is back in its base record alone may have no list entries, yet ntfsinfo still
    // dumps its one attribute, hence at least 1.
    EXPECT_EQ(dumped, std::max<size_t>(pieces.size(), 1)) << info;
    // Records of pieces that went are free again; those listed are in use.
    for (uint64_t n : everListed) {
      bool listed = false;
      for (const auto& p : pieces) listed = listed || p.second == n;
      if (n != file) {
        EXPECT_EQ(RecordBitSet(image, n), listed) << n;
      }
    }
    ExpectSound(image);
  }
}

// Makes file n's stream sparse and `expected.size()` bytes long, then
// writes a byte into every other cluster from cluster 3 on, each a run and
// a hole more, until `done`; answers where the next byte would go.
uint64_t SpreadOverHoles(ntfs::Mft& mft, uint64_t n, std::vector<uint8_t>& expected,
                         const std::function<bool()>& done) {
  // The vector must come in at its final length, as the file is made that long and the new bytes
  // are set into it. The writes go to clusters 3, 5, 7 and so on, with the byte taken from the
  // offset: 12288 >> 13 is 1 and 20480 >> 13 is 2. `done` is asked before each write, so the
  // condition is met by the state the function leaves behind.
  MakeSparse(mft, n);
  ntfs::AttributeWriter writer(mft, mft.Clusters(), n, ntfs::kAttrData, u"");
  writer.SetSize(expected.size());
  uint64_t next = 3 * 4096;
  for (; !done() && next < expected.size(); next += 8192) {
    const uint8_t one = static_cast<uint8_t>(next >> 13);
    writer.Write(next, &one, 1);
    expected[next] = one;
  }
  return next;
}

// Four edits in a row on a sparse value that starts with a full base record: the write that
// creates the list, a long spread, a write into a hole of a listed piece and a truncation. Each
// starts from the applied result of the one before.
TEST(NtfsWritePowerCuts, SparseValuesInPieces) {
  TempDir dir("ntfs-pieces-cuts");
  const std::string image = MakeVolume(dir, 512, 4096, "PIECECUT");
  std::vector<uint8_t> expected = Noise(5000, 81);
  const uint64_t file = PutFile(dir, image, "s.bin", expected);
  expected.resize(4u << 20, 0);
  uint64_t next = 0;
  {
    // A byte into every other cluster until the record is all but full.
    Writable w = OpenWritable(image, 512);
    next = SpreadOverHoles(*w.mft, file, expected, [&] {
      const ntfs::RecordBytes record = w.mft->Record(file);
      return ntfs::RecordBytesAllocated(record->data()) == ntfs::RecordBytesInUse(record->data());
    });
    // The starting state must still be without a list, since making one is what the first edit is
    // there to cut.
    ASSERT_FALSE(ntfs::FileRecord(*w.mft, file).HasAttributeList());
    // What the next write takes comes in one-cluster runs.
    HoldEveryOther(w.mft->Clusters(), 40);
  }
  TestSupport::PowerCutEdit edit;
  edit.image = image;
  // Applies whichever edit is set up at the time, since edit.run is read when this is called. It
  // uses a plain disk, without cuts.
  const auto apply = [&] {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(disk), "");
  };
  // `model` changes the expected bytes and `change` the file, and both have to describe the same
  // edit. `change` answers with a text if the edit did not bring about the situation the step is
  // for.
  struct Step {
    const char* name;
    std::function<void()> model;
    std::function<std::string(ntfs::Mft&, ntfs::AttributeWriter&)> change;
  };
  const std::vector<uint8_t> more = Noise(3 * 4096, 82);
  // Inside one hole cluster: stored clusters are rewritten where they lie.
  const std::vector<uint8_t> patch = Noise(3000, 83);
  // The offsets continue the pattern of every other cluster. The first write covers three clusters
  // from listAt, `from` leaves one cluster free after it, and `hole` is the 41st written place
  // from there. The cluster after a written one is a hole, so hole + 4196 lies 100 bytes into one,
  // and 3000 bytes end inside it.
  const uint64_t listAt = next;
  const uint64_t from = next + more.size() + 4096;
  const uint64_t hole = from + 8192 * 40;
  const std::vector<Step> steps = {
      {"the write that makes the list",
       [&] { std::copy(more.begin(), more.end(), expected.begin() + static_cast<std::ptrdiff_t>(listAt)); },
       [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
         writer.Write(listAt, more.data(), static_cast<uint32_t>(more.size()));
         return ntfs::FileRecord(mft, file).HasAttributeList() ? "" : "no list was made";
       }},
      {"many runs more, over new pieces",
       [&] {
         for (uint64_t at = from; at < hole + 8192 * 300; at += 8192) expected[at] = static_cast<uint8_t>(at >> 13);
       },
       [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
         for (uint64_t at = from; at < hole + 8192 * 300; at += 8192) {
           const uint8_t one = static_cast<uint8_t>(at >> 13);
           writer.Write(at, &one, 1);
         }
         return DataPieces(mft, file).size() >= 3 ? "" : "fewer pieces than expected";
       }},
      {"a hole of a listed piece filled",
       [&] { std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(hole + 4196)); },
       [&](ntfs::Mft&, ntfs::AttributeWriter& writer) -> std::string {
         writer.Write(hole + 4196, patch.data(), static_cast<uint32_t>(patch.size()));
         return "";
       }},
      {"a truncation dropping listed pieces", [&] { expected.resize(from + 8192 * 10); },
       [&](ntfs::Mft& mft, ntfs::AttributeWriter& writer) -> std::string {
         const size_t before = DataPieces(mft, file).size();
         writer.SetSize(from + 8192 * 10);
         const std::map<uint64_t, uint64_t> left = DataPieces(mft, file);
         if (left.size() >= before) return "no piece was dropped";
         return left.rbegin()->first * 4096 < from + 8192 * 10 ? "" : "a piece past the end is still listed";
       }},
  };
  // The model is brought up to date before the edit is set up, because the check holds the
  // expected bytes by reference and reads them during the cuts.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.model();
    edit.name = step.name;
    WriterEdit(edit, file, expected, step.change);
    // Long edits are applied uncut; those of one piece are cut everywhere.
    if (std::string(step.name).find("many") == 0) {
      apply();
      EXPECT_EQ(ResizeCheck(image), "");
      continue;
    }
    ExpectCutsSound(edit, file, "none");
    apply();
    EXPECT_EQ(ResizeCheck(image), "");
  }
  EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
  ExpectSound(image);
}

// Cuts a rewrite of one compressed unit whose runs lie in an extension record, and then the
// emptying of the entire value with its list in place.
TEST(NtfsCompressedWrite, PowerCutsOverAUnitOfAListedPiece) {
  TempDir dir("ntfs-compressed-pieces-cuts");
  const std::string image = MakeVolume(dir, 512, 512, "PACKPIECE");
  const uint64_t file = PutFile(dir, image, "c.bin", Noise(3000, 91));
  constexpr uint32_t kUnit = 16 * 512;
  std::vector<uint8_t> expected;
  uint64_t middle = 0;
  {
    // Text in every other unit: a compressed run and a hole each, over
    // several listed pieces.
    Writable w = OpenWritable(image, 512);
    MakeCompressed(*w.mft, file);
    ntfs::AttributeWriter writer(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
    // Units 1, 3, 5 and so on receive 300 bytes of text each. `expected` is first filled with
    // zeros up to the offset and then given the text, so it ends where the file ends, 300 bytes
    // into the last unit written.
    for (uint32_t k = 0; k < 500; ++k) {
      const std::vector<uint8_t> text = Repeating(300, k);
      const uint64_t at = (2 * k + 1) * uint64_t{kUnit};
      writer.Write(at, text.data(), static_cast<uint32_t>(text.size()));
      expected.resize(at, 0);
      expected.insert(expected.end(), text.begin(), text.end());
    }
    const std::map<uint64_t, uint64_t> pieces = DataPieces(*w.mft, file);
    ASSERT_GE(pieces.size(), 3u);
    middle = std::next(pieces.begin())->first;
  }
  // A patch inside one unit of the first listed piece.
  const uint64_t at = (middle / 16 + 1) * kUnit + 50;
  const std::vector<uint8_t> patch = Noise(200, 92);
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  TestSupport::PowerCutEdit edit;
  edit.name = "a unit of a listed piece rebuilt";
  edit.image = image;
  WriterEdit(edit, file, expected, [&](ntfs::Mft&, ntfs::AttributeWriter& writer) -> std::string {
    writer.Write(at, patch.data(), static_cast<uint32_t>(patch.size()));
    return "";
  });
  ExpectCutsSound(edit, file, "none");
  {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(disk), "");
  }
  // Emptied into a plain value: the listed pieces go with their records.
  expected.clear();
  edit.name = "emptied under its list";
  // The edit leaves the given writer alone and calls TruncateStoredForm on the same file. The
  // expected bytes were cleared just above, so the check wants an empty stream.
  WriterEdit(edit, file, expected, [&](ntfs::Mft& mft, ntfs::AttributeWriter&) -> std::string {
    ntfs::TruncateStoredForm(mft, mft.Clusters(), file, ntfs::kAttrData, u"");
    return DataPieces(mft, file).size() == 1 ? "" : "pieces are still listed";
  });
  ExpectCutsSound(edit, file, "none");
}

// A resident $DATA named `name` (one unit) holding `size` bytes of `fill`.
std::vector<uint8_t> NamedResident(char16_t name, uint32_t size, uint8_t fill) {
  // The attribute is a 0x18-byte header, the one-unit name at 0x18 and the value at 0x20, with the
  // length rounded up to 8: five bytes of value give 40. The instance number stays 0 until
  // PlaceInRecord sets it.
  std::vector<uint8_t> a((0x20 + size + 7) & ~size_t{7}, 0);
  Common::PutLE32(a.data() + 0x00, ntfs::kAttrData);
  Common::PutLE32(a.data() + 0x04, static_cast<uint32_t>(a.size()));
  a[0x09] = 1;
  Common::PutLE16(a.data() + 0x0A, 0x18);
  Common::PutLE32(a.data() + 0x10, size);
  Common::PutLE16(a.data() + 0x14, 0x20);
  Common::PutLE16(a.data() + 0x18, static_cast<uint16_t>(name));
  std::fill(a.begin() + 0x20, a.begin() + 0x20 + size, fill);
  return a;
}

// Puts attribute `a`, named `unit`, into extension record `holder` of file n, beside the
// piece there, and names it in the list; with `fromBase` it is the base
// record's stream of that name, which leaves the base record. A record
// holding more than one piece, as other writers leave them.
void PlaceInRecord(ntfs::Mft& mft, uint64_t n, uint64_t holder, char16_t unit, std::vector<uint8_t> a,
                   bool fromBase) {
  std::vector<uint8_t> base(*mft.Record(n));
  const std::u16string name(1, unit);
  const uint8_t* found =
      ntfs::FindAttributeInRecord(base.data(), static_cast<uint32_t>(base.size()), ntfs::kAttrData, name, 0);
  // The name must be in the base record when the stream is to be moved and absent when a new one
  // is added. In the first case the bytes handed in are replaced by those found there, so the
  // caller can pass an empty vector.
  ASSERT_EQ(found != nullptr, fromBase);
  uint16_t oldInstance = 0;
  if (fromBase) {
    a.assign(found, found + ntfs::AttrLength(found));
    oldInstance = ntfs::AttrInstance(found);
  }
  std::vector<uint8_t> r(*mft.Record(holder));
  // Offset 0x28 holds the number for the next attribute of the record. The attribute takes it and
  // the field is raised, which keeps the numbers in the record distinct; the list entry made below
  // refers to the attribute by it.
  const uint16_t instance = Common::GetLE16(r.data() + 0x28);
  Common::PutLE16(r.data() + 0x28, static_cast<uint16_t>(instance + 1));
  Common::PutLE16(a.data() + 0x0E, instance);
  // After the unnamed piece, before the end marker.
  const uint32_t inUse = ntfs::RecordBytesInUse(r.data());
  // The end marker with its padding takes the last 8 bytes in use. It is moved up by the size of
  // the attribute, and the attribute goes in its place. An attribute is longer than 8 bytes, so
  // the two ranges of the copy do not overlap.
  const uint32_t at = inUse - 8;
  ASSERT_LE(inUse + a.size(), r.size());
  std::copy(r.begin() + at, r.begin() + inUse, r.begin() + at + static_cast<std::ptrdiff_t>(a.size()));
  std::copy(a.begin(), a.end(), r.begin() + at);
  Common::PutLE32(r.data() + 0x18, static_cast<uint32_t>(inUse + a.size()));
  mft.WriteRecord(holder, r);
  ntfs::AttributeList list;
  {
    ntfs::FileRecord file(mft, n);
    list = file.List();
  }
  const uint64_t baseReference = n | uint64_t{ntfs::RecordSequence(base.data())} << 48;
  // The old entry is looked up by the base record's reference and by the instance number the
  // stream had there, so the entry of another stream cannot be hit. The new entry then names the
  // holder.
  if (fromBase) list.Erase(list.Find(ntfs::kAttrData, name, 0, true, baseReference, oldInstance));
  list.Add(ntfs::AttributeList::MakeEntry(r.data() + at, holder | uint64_t{ntfs::RecordSequence(r.data())} << 48));
  std::vector<uint8_t> bytes(list.GetSize());
  list.Serialize(bytes.data(), mft.Upcase());
  if (fromBase) {
    // What follows the attribute is moved down over it, the freed bytes at the end are cleared and
    // the count in use is lowered. This happens before the list is resized, which may need the
    // room.
    const uint32_t from = static_cast<uint32_t>(found - base.data());
    const uint32_t baseInUse = ntfs::RecordBytesInUse(base.data());
    std::copy(base.begin() + from + static_cast<std::ptrdiff_t>(a.size()), base.begin() + baseInUse,
              base.begin() + from);
    std::fill(base.begin() + baseInUse - static_cast<std::ptrdiff_t>(a.size()), base.begin() + baseInUse, 0);
    Common::PutLE32(base.data() + 0x18, static_cast<uint32_t>(baseInUse - a.size()));
  }
  const uint8_t* listed = ntfs::FindAttributeInRecord(base.data(), static_cast<uint32_t>(base.size()),
                                                      ntfs::kAttrAttributeList, u"", 0);
  ASSERT_TRUE(listed && !ntfs::AttrNonResident(listed));
  const uint32_t offset = static_cast<uint32_t>(listed - base.data());
  // The list grows or shrinks with its entries. Its header takes 0x18 bytes and the sum is rounded
  // up to 8, so 100 bytes of entries make an attribute of 128. The exact length goes into the
  // value length at 0x10.
  ntfs::ResizeAttributeInRecord(base, offset, static_cast<uint32_t>((0x18 + bytes.size() + 7) & ~size_t{7}));
  Common::PutLE32(base.data() + offset + 0x10, static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), base.begin() + offset + 0x18);
  mft.WriteRecord(n, base);
}

// Builds a file whose middle piece shares its record with two named streams, and then changes it.
// Such a piece cannot be moved to a new record or dropped with its record, as that would take the
// other streams along, so the writer has to rewrite it in place or refuse.
TEST(NtfsWrite, APieceInARecordHoldingMoreIsRewrittenWhereItLies) {
  TempDir dir("ntfs-write-shared-piece");
  const std::string image = MakeVolume(dir, 512, 4096, "SHARED");
  std::vector<uint8_t> expected = Noise(5000, 95);
  const uint64_t file = PutFile(dir, image, "s.bin", expected);
  const std::vector<uint8_t> named = {'s', 'h', 'a', 'r', 'e', 'd', '!', '\n'};
  NtfsTest::WriteWholeFile(dir / "x.bin", named);
  ASSERT_EQ(RunProgram({"ntfscp", "-N", "x", image, dir / "x.bin", "s.bin"}).status, 0);
  expected.resize(4u << 20, 0);
  uint64_t holder = 0, lowest = 0, pieceEnd = 0;
  uint32_t ySize = 0;
  {
    Writable w = OpenWritable(image, 512);
    SpreadOverHoles(*w.mft, file, expected, [&] { return DataPieces(*w.mft, file).size() >= 3; });
    // The listed piece with most room around it (not the last), joined by
    // the named stream and a filler that leaves 16 bytes.
    const std::map<uint64_t, uint64_t> pieces = DataPieces(*w.mft, file);
    uint32_t room = 0;
    // The base piece is passed over by starting at the second, and the last one by stopping before
    // it, so each candidate has a successor whose lowest VCN tells where it ends.
    for (auto p = std::next(pieces.begin()); std::next(p) != pieces.end(); ++p) {
      const ntfs::RecordBytes r = w.mft->Record(p->second);
      const uint32_t free = ntfs::RecordBytesAllocated(r->data()) - ntfs::RecordBytesInUse(r->data());
      if (free <= room) continue;
      room = free;
      lowest = p->first;
      holder = p->second;
      pieceEnd = std::next(p)->first;
    }
    ASSERT_GT(room, 0x28u + 0x28u + 16u);
    PlaceInRecord(*w.mft, file, holder, u'x', {}, true);
    const ntfs::RecordBytes shared = w.mft->Record(holder);
    // The filler takes a header of 0x20 and ySize bytes, which together are the free bytes less
    // 16. The free bytes come in multiples of 8, so the rounding adds nothing and exactly 16
    // remain: enough for the few bytes of one run more, not for many.
    ySize = ntfs::RecordBytesAllocated(shared->data()) - ntfs::RecordBytesInUse(shared->data()) - 16 - 0x20;
    PlaceInRecord(*w.mft, file, holder, u'y', NamedResident(u'y', ySize, 'Y'), false);
    const ntfs::RecordBytes r = w.mft->Record(holder);
    ASSERT_EQ(ntfs::RecordBytesAllocated(r->data()) - ntfs::RecordBytesInUse(r->data()), 16u);
  }
  ASSERT_EQ(Cat(image, file), std::string(expected.begin(), expected.end()));
  ASSERT_EQ(ToolOutput({"ntfscat", "-i", std::to_string(file), "-a", "0x80", "-n", "x", image}),
            std::string(named.begin(), named.end()));
  ExpectSound(image);
  // A hole of the shared piece filled: the piece stays in its record.
  const uint64_t hole = ((lowest + 2) & ~uint64_t{1}) * 4096 + 10;
  ASSERT_LT(hole / 4096, pieceEnd);
  const std::vector<uint8_t> patch = Noise(300, 96);
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(hole));
  {
    Writable w = OpenWritable(image, 512);
    ntfs::AttributeWriter writer(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
    ASSERT_EQ(writer.Write(hole, patch.data(), static_cast<uint32_t>(patch.size())), patch.size());
    EXPECT_EQ(DataPieces(*w.mft, file).at(lowest), holder);
    // Dropping the shared piece would take the other streams with it.
    const std::string before = NtfsTest::Sha256(NtfsTest::ReadWholeFile(image));
    // A cut to one cluster would remove the shared piece. The refusal has to come before the first
    // write, which the equal hashes show, although other pieces could have been dropped without
    // trouble.
    EXPECT_EQ(ErrorOf([&] { writer.SetSize(4096); }), Common::kErrNotSupported);
    EXPECT_EQ(NtfsTest::Sha256(NtfsTest::ReadWholeFile(image)), before);
    // Every other hole of the piece filled by clusters apart from each
    // other: more runs than the record has room for. Refused, the
    // clusters given back.
    ntfs::Bitmap& clusters = w.mft->Clusters();
    const std::vector<ntfs::Extent> held = HoldEveryOther(clusters, 200);
    // The range starts two clusters after the hole just filled and covers at most 80, kept inside
    // the piece. Half of them are holes, so at least 8 new clusters are needed, and each comes as
    // a run of its own that splits the one around it.
    const uint64_t start = (hole / 4096 + 2) * 4096;
    const uint64_t span = std::min<uint64_t>(pieceEnd * 4096 - start, 80 * 4096);
    ASSERT_GE(span, 16u * 4096);
    const uint64_t free = clusters.GetFreeCount();
    const std::vector<uint8_t> wide = Noise(static_cast<size_t>(span), 97);
    EXPECT_EQ(ErrorOf([&] { writer.Write(start, wide.data(), static_cast<uint32_t>(wide.size())); }),
              Common::kErrNotSupported);
    EXPECT_EQ(clusters.GetFreeCount(), free);
    EXPECT_EQ(DataPieces(*w.mft, file).at(lowest), holder);
    clusters.FreeExtents(held);
  }
  // The refused write also covered clusters that hold data. The file still matches `expected`,
  // which was not changed for it, so those clusters were not overwritten before the lack of room
  // was found.
  EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
  EXPECT_EQ(ToolOutput({"ntfscat", "-i", std::to_string(file), "-a", "0x80", "-n", "x", image}),
            std::string(named.begin(), named.end()));
  EXPECT_EQ(ToolOutput({"ntfscat", "-i", std::to_string(file), "-a", "0x80", "-n", "y", image}),
            std::string(ySize, 'Y'));
  EXPECT_TRUE(RecordBitSet(image, holder));
  ExpectSound(image);
}

// Writes a value of five units with different content, looks at how each is stored, and then
// rewrites some of them. The free count is followed throughout, because a rewritten unit goes to
// new clusters and has to give its old ones back.
TEST(NtfsCompressedWrite, WritesRebuildTheUnitsTheyTouch) {
  TempDir dir("ntfs-compressed-write");
  const std::string image = MakeVolume(dir, 512, 4096, "PACKED");
  const uint64_t file = PutFile(dir, image, "c.bin", Noise(10000, 21));
  constexpr uint32_t kUnit = 65536;
  // Units: text, zeros, noise, text, then a short noisy tail.
  std::vector<uint8_t> content = Repeating(kUnit, 22);
  content.resize(2 * kUnit, 0);
  const std::vector<uint8_t> noise = Noise(kUnit, 23);
  content.insert(content.end(), noise.begin(), noise.end());
  const std::vector<uint8_t> text = Repeating(kUnit, 24);
  content.insert(content.end(), text.begin(), text.end());
  const std::vector<uint8_t> tail = Noise(1000, 25);
  content.insert(content.end(), tail.begin(), tail.end());
  {
    Writable w = OpenWritable(image, 512);
    MakeCompressed(*w.mft, file);
    const ntfs::AttributeContext context{*w.mft, w.mft->Clusters(), nullptr};
    std::unique_ptr<ntfs::Attribute> a = ntfs::Attribute::Create(context, file, ntfs::kAttrData, u"");
    ASSERT_NE(dynamic_cast<ntfs::CompressedAttribute*>(a.get()), nullptr);
    const uint64_t freeBefore = w.mft->Clusters().GetFreeCount();
    // Writes that start and end inside units, one crossing several.
    const std::vector<std::pair<uint32_t, uint32_t>> writes = {{0, 70000}, {70000, 130000}, {200000, 63144}};
    for (const auto& piece : writes)
      EXPECT_EQ(a->Write(piece.first, piece.second, content.data() + piece.first), piece.second);
    std::vector<uint8_t> back(content.size());
    ASSERT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
    EXPECT_EQ(back, content);
    std::map<uint64_t, uint64_t> ranges;
    a->GetDataRanges(0, content.size(), ranges);
    // The second unit is all zeros and becomes a hole. The data is thus the first unit and
    // everything from 131072 to the end, 132072 bytes.
    EXPECT_EQ(ranges, (std::map<uint64_t, uint64_t>{{0, kUnit}, {2 * kUnit, content.size() - 2 * kUnit}}));
    std::vector<uint64_t> stored;
    {
      ntfs::AttributeWriter look(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
      stored = StoredPerUnit(look.Value());
      EXPECT_EQ(look.Value().AllocatedSize(), 5u * kUnit);
      EXPECT_EQ(look.Value().InitializedSize(), content.size());
    }
    ASSERT_EQ(stored.size(), 5u);
    // Text takes fewer than 16 clusters, zeros none, and noise all 16 because compressing it saves
    // nothing. The tail of 1000 bytes fits one cluster and takes just that, although the allocated
    // size counts the full unit.
    EXPECT_GT(stored[0], 0u);
    EXPECT_LT(stored[0], 16u);
    EXPECT_EQ(stored[1], 0u);
    EXPECT_EQ(stored[2], 16u);
    EXPECT_LT(stored[3], 16u);
    EXPECT_EQ(stored[4], 1u);
    uint64_t held = 0;
    for (uint64_t n : stored) held += n;
    // Rewritten units gave their old clusters back.
    EXPECT_EQ(w.mft->Clusters().GetFreeCount(), freeBefore - held);
    // The noisy unit zeroed becomes a hole; a patch keeps the text unit
    // compressed; a null buffer writes zeros.
    const std::vector<uint8_t> zeros(kUnit, 0);
    EXPECT_EQ(a->Write(2 * kUnit, kUnit, zeros.data()), kUnit);
    std::copy(zeros.begin(), zeros.end(), content.begin() + 2 * kUnit);
    const std::vector<uint8_t> patch = Noise(300, 26);
    EXPECT_EQ(a->Write(3 * kUnit + 100, 300, patch.data()), 300u);
    std::copy(patch.begin(), patch.end(), content.begin() + 3 * kUnit + 100);
    EXPECT_EQ(a->Write(10, 20, nullptr), 20u);
    std::fill(content.begin() + 10, content.begin() + 30, 0);
    // The noisy unit turned into a hole returns its 16 clusters. The patch and the twenty zeros
    // rebuild their units in as many clusters as before, so nothing else changes in the count.
    EXPECT_EQ(w.mft->Clusters().GetFreeCount(), freeBefore - held + 16 - 0);
    {
      ntfs::AttributeWriter look(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
      const std::vector<uint64_t> now = StoredPerUnit(look.Value());
      EXPECT_EQ(now[2], 0u);
      EXPECT_LT(now[3], 16u);
    }
    // Growing only through writes: a size change still needs emptying first.
    EXPECT_EQ(ErrorOf([&] { a->SetSize(10, true); }), Common::kErrReadOnly);
  }
  EXPECT_TRUE(Cat(image, file) == std::string(content.begin(), content.end()));
  ExpectSound(image);
}

// Each of three writes to a compressed value is cut on a fresh copy of the same image. The edit
// compares the bytes through the writer, the check does so through ntfscat.
TEST(NtfsCompressedWrite, PowerCutsLeaveEachUnitOldOrNew) {
  TempDir dir("ntfs-compressed-cuts");
  const std::string image = MakeVolume(dir, 512, 4096, "PACKCUT");
  const uint64_t file = PutFile(dir, image, "c.bin", Noise(10000, 31));
  constexpr uint32_t kUnit = 65536;
  std::vector<uint8_t> base = Repeating(2 * kUnit + 5000, 32);
  {
    Writable w = OpenWritable(image, 512);
    MakeCompressed(*w.mft, file);
    ntfs::AttributeWriter(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"")
        .Write(0, base.data(), static_cast<uint32_t>(base.size()));
  }
  ASSERT_TRUE(Cat(image, file) == std::string(base.begin(), base.end()));
  const std::vector<uint8_t> patch = Noise(3000, 33);
  const std::vector<uint8_t> grown = Repeating(kUnit, 34);
  struct Case {
    std::string name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  // The patch puts 1000 bytes into the first unit and 2000 into the second. The zeros replace
  // exactly the second. The growth starts at the old end, 5000 bytes into the third unit, and runs
  // on into a fourth, so it both rebuilds a unit and adds one.
  const std::vector<Case> cases = {
      {"a patch across two units", kUnit - 1000, patch},
      {"a unit made a hole", kUnit, std::vector<uint8_t>(kUnit, 0)},
      {"growth by a unit past the end", 2 * kUnit + 5000, grown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected = base;
    if (expected.size() < c.offset + c.bytes.size()) expected.resize(c.offset + c.bytes.size(), 0);
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    const std::string copy = dir / "cut.img";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = copy;
    edit.sectorSize = 512;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        ntfs::DiskClusterSource volume(device.get(), 0, true);
        ntfs::Mft mft(volume);
        ntfs::AttributeWriter writer(mft, mft.Clusters(), file, ntfs::kAttrData, u"");
        writer.Write(c.offset, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        std::vector<uint8_t> back(expected.size());
        if (writer.Value().Read(volume, 0, back.data(), static_cast<uint32_t>(back.size())) != back.size() ||
            back != expected)
          return "the value reads back other bytes";
      } catch (const Common::Error& e) {
        return "error " + std::to_string(e.Code());
      }
      return "";
    };
    edit.verify = [file, expected](const std::string& img) -> std::string {
      const auto cat = RunProgram({"ntfscat", "-i", std::to_string(file), img});
      if (cat.out != std::string(expected.begin(), expected.end())) return "ntfscat shows other bytes";
      return ResizeCheck(img);
    };
    ExpectCutsSound(edit, file, "none");
    EXPECT_EQ(ResizeCheck(copy), "");
  }
}

// On a volume with a handful of free clusters, a growth takes what there is and answers how far it
// came. An error comes only when nothing could be stored. The cases go through sizes, writes, null
// buffers, holes, compressed units and a value leaving its record.
TEST(NtfsAttributeObjects, GrowthShortOfClustersStopsAtTheSizeReached) {
  TempDir dir("ntfs-short-growth");
  const std::string image = MakeVolume(dir, 512, 4096, "NEARFULL");
  const std::vector<uint8_t> content = Noise(10000, 41);
  const uint64_t file = PutFile(dir, image, "p.bin", content);
  const std::vector<uint8_t> small = Noise(100, 43);
  const uint64_t tiny = PutFile(dir, image, "t.bin", small);
  uint64_t room = 0;
  {
    Writable w = OpenWritable(image, 512);
    room = w.mft->Clusters().GetFreeCount();
  }
  // A filler file leaves a few clusters free.
  ASSERT_GT(room, 20u);
  // Eight clusters are left out of the filler, but the copy may need some for the volume's own
  // files. The number that is really free is read afterwards and used in the sums, with bounds to
  // keep the cases meaningful.
  PutFile(dir, image, "fill.bin", std::vector<uint8_t>((room - 8) * 4096, 0x5A));
  uint64_t spare = 0;
  {
    Writable w = OpenWritable(image, 512);
    spare = w.mft->Clusters().GetFreeCount();
  }
  ASSERT_GE(spare, 2u);
  ASSERT_LE(spare, 8u);
  // The file has 3 clusters, so this is the largest size it can reach. With 8 free it is 11 * 4096
  // = 45056 bytes, and a write from 10000 can store 35056 of its bytes.
  const uint64_t reach = (3 + spare) * 4096;
  const std::vector<uint8_t> more = Noise((spare + 10) * 4096, 42);
  // `answer` is what the change returns, a size for SetSize and a byte count for Write, and 0 when
  // it throws. A `target` of 0 means the first file. A `freeAfter` of 0 is not a count but stands
  // for the usual outcome, worked out in the loop.
  struct Case {
    std::string what;
    std::function<uint64_t(ntfs::Attribute&)> change;
    uint64_t answer;
    uint32_t code;
    std::vector<uint8_t> expected;
    uint64_t target = 0;
    // The stream's form set before the change.
    std::function<void(ntfs::Mft&, uint64_t)> prepare = {};
    uint64_t freeAfter = 0;
  };
  std::vector<uint8_t> grown = content;
  grown.resize(reach, 0);
  std::vector<uint8_t> written = content;
  written.insert(written.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(reach - content.size()));
  std::vector<uint8_t> zeroed = content;
  zeroed.resize(reach, 0);
  // Sparse: holes from cluster 3 on; the write into them gets what is free.
  const uint64_t sparseSize = reach + 40 * 4096;
  const auto sparse = [sparseSize](ntfs::Mft& mft, uint64_t n) {
    MakeSparse(mft, n);
    ntfs::AttributeWriter(mft, mft.Clusters(), n, ntfs::kAttrData, u"").SetSize(sparseSize);
  };
  std::vector<uint8_t> holesFilled = content;
  holesFilled.resize(3 * 4096, 0);
  // The write starts at cluster 3, where the holes begin, and ends when the free clusters are used
  // up. The rest of the sparse size stays a hole, so the value keeps its length and only the
  // answer is shorter.
  holesFilled.insert(holesFilled.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(reach - 3 * 4096));
  holesFilled.resize(sparseSize, 0);
  // Compressed: units of one letter take a cluster each, a noisy one 16.
  const auto compressed = [](ntfs::Mft& mft, uint64_t n) { MakeCompressed(mft, n); };
  // Units of a single letter compress to one cluster each, and the noisy third one needs 16, more
  // than the 11 that can be free at most. The write therefore stops after two units, and the
  // fourth is not tried although it would fit.
  std::vector<uint8_t> units(2 * 65536, 'A');
  const std::vector<uint8_t> noisy = Noise(65536, 44);
  units.insert(units.end(), noisy.begin(), noisy.end());
  units.resize(4 * 65536, 'B');
  const std::vector<uint8_t> twoUnits(units.begin(), units.begin() + 2 * 65536);
  // Resident: the value leaves its record into what is free.
  std::vector<uint8_t> movedOut = small;
  // The 100 bytes from the record and the new ones together fill the free clusters exactly, so the
  // write stores spare * 4096 - 100 of what was asked.
  movedOut.insert(movedOut.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(spare * 4096 - 100));
  // For the compressed cases the file's own 3 clusters are free again once it is emptied. Two
  // stored units leave spare + 3 - 2, and the refused noisy unit leaves spare + 3, so nothing
  // taken for it was kept.
  const std::vector<Case> cases = {
      {"a size past the free clusters", [&](ntfs::Attribute& a) { return a.SetSize(reach + 10 * 4096, true); },
       reach, 0, grown},
      {"a write past the free clusters",
       [&](ntfs::Attribute& a) { return a.Write(10000, static_cast<uint32_t>(more.size()), more.data()); },
       reach - 10000, 0, written},
      {"zeros past the free clusters",
       [&](ntfs::Attribute& a) { return a.Write(10000, static_cast<uint32_t>(more.size()), nullptr); },
       reach - 10000, 0, zeroed},
      {"a write starting beyond what the volume can give",
       [&](ntfs::Attribute& a) { return a.Write(reach + 4096, 100, more.data()); }, 0, Common::kErrDiskFull, content},
      {"a write into holes past the free clusters",
       [&](ntfs::Attribute& a) { return a.Write(3 * 4096, static_cast<uint32_t>(more.size()), more.data()); },
       reach - 3 * 4096, 0, holesFilled, file, sparse},
      {"compressed units up to the one no clusters are left for",
       [&](ntfs::Attribute& a) { return a.Write(0, static_cast<uint32_t>(units.size()), units.data()); }, 2 * 65536,
       0, twoUnits, file, compressed, spare + 3 - 2},
      {"a compressed unit no clusters are left for",
       [&](ntfs::Attribute& a) { return a.Write(0, 65536, noisy.data()); }, 0, Common::kErrDiskFull, {}, file,
       compressed, spare + 3},
      {"a resident value moving out past the free clusters",
       [&](ntfs::Attribute& a) { return a.Write(100, static_cast<uint32_t>(more.size()), more.data()); },
       spare * 4096 - 100, 0, movedOut, tiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir / "short.img";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    const uint64_t target = c.target ? c.target : file;
    {
      Writable w = OpenWritable(copy, 512);
      if (c.prepare) c.prepare(*w.mft, target);
      std::unique_ptr<ntfs::Attribute> a =
          ntfs::Attribute::Create({*w.mft, w.mft->Clusters(), nullptr}, target, ntfs::kAttrData, u"");
      ASSERT_NE(a, nullptr);
      uint64_t answer = 0;
      EXPECT_EQ(ErrorOf([&] { answer = c.change(*a); }), c.code);
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(a->GetSize(), c.expected.size());
      // A set freeAfter wins. Without it a refused change must leave the clusters as they were,
      // and one that was cut short must have used the last of them.
      EXPECT_EQ(w.mft->Clusters().GetFreeCount(), c.freeAfter ? c.freeAfter : c.code ? spare : 0u);
    }
    EXPECT_TRUE(Cat(copy, target) == std::string(c.expected.begin(), c.expected.end()));
    ExpectSound(copy);
    // The plain non-resident cases end here. Those with a prepared form or another target go on to
    // the power cuts, from a new copy in the same prepared state.
    if (!c.prepare && !c.target) continue;
    // The stopped writes of the other forms, cut at every write: the
    // stream shows as before or as the bytes that fit.
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    if (c.prepare) {
      Writable w = OpenWritable(copy, 512);
      c.prepare(*w.mft, target);
    }
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = copy;
    edit.writeCache = true;
    edit.run = [&c, target](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        ntfs::DiskClusterSource volume(device.get(), 0, true);
        ntfs::Mft mft(volume);
        std::unique_ptr<ntfs::Attribute> a =
            ntfs::Attribute::Create({mft, mft.Clusters(), nullptr}, target, ntfs::kAttrData, u"");
        // A short answer is the right one here, so the edit compares it with the expected count
        // instead of the count asked for. In the same way an expected error code counts as
        // success.
        return a && c.change(*a) == c.answer ? "" : "another answer";
      } catch (const Common::Error& e) {
        return c.code == e.Code() ? "" : "error " + std::to_string(e.Code());
      }
    };
    edit.verify = [&c, target](const std::string& img) -> std::string {
      if (Cat(img, target) != std::string(c.expected.begin(), c.expected.end())) return "ntfscat shows other bytes";
      return ResizeCheck(img);
    };
    if (!c.code) ExpectCutsSound(edit, target, "none");
  }
}

// A file ntfs-3g compressed takes our writes, and its tools read them.
TEST(NtfsCompressedWrite, FilesCompressedByNtfs3gTakeWrites) {
  // Lets ntfs-3g itself produce the compressed file, so our writer meets units, runs and headers
  // made by another implementation and not by MakeCompressed. It needs a FUSE mount and is skipped
  // where there is none.
  TempDir dir("ntfs-compressed-3g");
  const std::string image = MakeVolume(dir, 512, 4096, "PACK3G");
  const std::string at = dir / "mnt";
  std::filesystem::create_directories(at);
  const auto mount = RunProgram({"ntfs-3g", "-o", "compression", image, at});
  if (mount.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mount.err;
  constexpr uint32_t kUnit = 65536;
  std::vector<uint8_t> content = Repeating(3 * kUnit + 7000, 51);
  const std::vector<uint8_t> noise = Noise(kUnit, 52);
  std::copy(noise.begin(), noise.end(), content.begin() + kUnit);
  std::filesystem::create_directories(at + "/c");
  // 0x800 is the attribute for compression. Set on the directory, it is passed on to files created
  // in it, so it has to be in place before f.bin is written. The result is judged only after the
  // unmount, so that a failure does not leave the image mounted.
  const auto mark = RunProgram({"setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000800", at + "/c"});
  NtfsTest::WriteWholeFile(at + "/c/f.bin", content);
  // The unmount must succeed before the image is opened below: until then ntfs-3g may hold changes
  // that are not in the file, and two writers would work on one volume.
  auto un = RunProgram({"umount", at});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
  ASSERT_EQ(un.status, 0) << un.err;
  ASSERT_EQ(mark.status, 0) << mark.err;
  uint64_t file = 0;
  {
    std::istringstream listed(ToolOutput({"ntfsls", "-f", "-i", "-p", "/c", image}));
    uint64_t n = 0;
    std::string leaf;
    // The listing gives a number and a name per line. The file is looked for there because it lies
    // in a directory and not in the root.
    while (listed >> n >> leaf)
      if (leaf == "f.bin") file = n;
  }
  ASSERT_NE(file, 0u);
  {
    Writable w = OpenWritable(image, 512);
    const ntfs::AttributeContext context{*w.mft, w.mft->Clusters(), nullptr};
    std::unique_ptr<ntfs::Attribute> a = ntfs::Attribute::Create(context, file, ntfs::kAttrData, u"");
    ASSERT_NE(dynamic_cast<ntfs::CompressedAttribute*>(a.get()), nullptr);
    {
      ntfs::AttributeWriter look(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"");
      const std::vector<uint64_t> stored = StoredPerUnit(look.Value());
      ASSERT_GE(stored.size(), 4u);
      EXPECT_LT(stored[0], 16u);
    }
    struct Step {
      uint64_t offset;
      std::vector<uint8_t> bytes;
    };
    // The offsets are fixed while `content` still has its first length of 203608. The first step
    // crosses from unit 0 into unit 1 with 50 and 150 bytes, the second makes unit 2 a hole, and
    // the third starts 3 bytes past the end, so three zeros must appear between.
    const std::vector<Step> steps = {{kUnit - 50, Noise(200, 53)},
                                     {2 * kUnit, std::vector<uint8_t>(kUnit, 0)},
                                     {content.size() + 3, Repeating(kUnit, 54)}};
    for (const Step& s : steps) {
      EXPECT_EQ(a->Write(s.offset, static_cast<uint32_t>(s.bytes.size()), s.bytes.data()), s.bytes.size());
      if (content.size() < s.offset + s.bytes.size()) content.resize(s.offset + s.bytes.size(), 0);
      std::copy(s.bytes.begin(), s.bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(s.offset));
    }
  }
  EXPECT_TRUE(Cat(image, file) == std::string(content.begin(), content.end()));
  ExpectSound(image);
}

// Bytes past the initialized size read as zeros, whatever the units hold;
// a write must not make them count.
TEST(NtfsCompressedWrite, UnitsPastTheInitializedSizeStayZeros) {
  TempDir dir("ntfs-compressed-init");
  const std::string image = MakeVolume(dir, 512, 4096, "PACKINIT");
  const uint64_t file = PutFile(dir, image, "c.bin", Noise(10000, 61));
  constexpr uint32_t kUnit = 65536;
  const std::vector<uint8_t> text = Repeating(3 * kUnit, 62);
  std::vector<uint8_t> expected(3 * kUnit, 0);
  {
    Writable w = OpenWritable(image, 512);
    MakeCompressed(*w.mft, file);
    ntfs::AttributeWriter(*w.mft, w.mft->Clusters(), file, ntfs::kAttrData, u"")
        .Write(0, text.data(), static_cast<uint32_t>(text.size()));
    // Only the first unit counts as written.
    std::vector<uint8_t> record(*w.mft->Record(file));
    uint8_t* h = const_cast<uint8_t*>(
        ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), ntfs::kAttrData, u"", 0));
    ASSERT_NE(h, nullptr);
    // Offset 0x38 is the initialized size of a non-resident attribute. It is lowered to one unit
    // while the clusters of the other two still hold the text, which is what lets the test tell
    // zeros by rule from zeros on the disk.
    Common::PutLE64(h + 0x38, kUnit);
    w.mft->WriteRecord(file, record);
    std::copy(text.begin(), text.begin() + kUnit, expected.begin());
    std::unique_ptr<ntfs::Attribute> a =
        ntfs::Attribute::Create({*w.mft, w.mft->Clusters(), nullptr}, file, ntfs::kAttrData, u"");
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> first = Noise(10, 63), third = Noise(10, 64);
    // A write inside the initialized part must leave the border where it is: the second and third
    // units still read as zeros afterwards.
    EXPECT_EQ(a->Write(5, 10, first.data()), 10u);
    std::copy(first.begin(), first.end(), expected.begin() + 5);
    std::vector<uint8_t> back(expected.size());
    ASSERT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
    EXPECT_EQ(back, expected);
    // This write lies in the third unit, past the border. The unit has to be rebuilt from zeros
    // and the ten bytes, not from the text in its clusters, and the second unit has to go on
    // reading as zeros once the border moves beyond it.
    EXPECT_EQ(a->Write(2 * kUnit + 100, 10, third.data()), 10u);
    std::copy(third.begin(), third.end(), expected.begin() + 2 * kUnit + 100);
    ASSERT_EQ(a->Read(0, static_cast<uint32_t>(back.size()), back.data()), back.size());
    EXPECT_EQ(back, expected);
  }
  EXPECT_TRUE(Cat(image, file) == std::string(expected.begin(), expected.end()));
  ExpectSound(image);
}

}  // namespace

