// Labels and the dirty mark: ours read by ntfslabel and ntfsinfo, theirs read
// by us (from the boot-sector read on), refusals that leave every byte as it
// was, the log states a label may be written over, and power cuts at every
// write of a relabel, with and without the dirty mark.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace NtfsTestSupport;
using resizer::NTFSProcessor;

// The same size serves every case below: 16 MiB makes 32768 clusters of 512 bytes, but just 256
// clusters of 64 KiB.
constexpr uint64_t kVolumeBytes = 16 * 1024 * 1024;

// With `given` false the request leaves the label alone, whatever text is passed; that is how a
// test asks for the dirty mark by itself.
resizer::OperationParameters LabelParameters(const std::u16string& label, bool given = true, bool dirty = false) {
  resizer::OperationParameters p(NTFSProcessor::kKind);
  p.LabelGiven = given ? 1 : 0;
  p.MarkDirty = dirty ? 1 : 0;
  // Stops at 255 units, not at 32: a 40-unit label goes to SetLabel whole, so the cut to 32 is
  // tested there and not made here. No terminator is written, so a shorter label ends where the
  // constructor left zeros.
  std::copy(label.begin(), label.begin() + std::min<size_t>(label.size(), 255), p.VolumeLabel);
  return p;
}

// Forced: ntfslabel refuses a volume marked dirty otherwise.
std::string ToolLabel(const std::string& image) {
  // The tool's closing newline is stripped so that the text compares equal to a plain label; an
  // empty label comes back as an empty string. Spaces at the end stay.
  std::string out = TestSupport::ToolOutput({"ntfslabel", "-f", image});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Sets the label through a processor of its own.
void Relabel(const std::string& image, uint32_t sectorSize, const resizer::OperationParameters& p) {
  // The processor lives only for this call, so whatever reads the image next starts from the file
  // and not from state kept in memory. SetLabel needs just the boot-sector read before it, not the
  // full read of the control structures.
  Opened o(image, sectorSize, true);
  o.processor.ReadSuperblock();
  o.processor.SetLabel(p);
}

// Takes the long way, through the full read, so a damaged volume throws here instead of giving an
// empty label; OurView turns that exception into text. The label comes back as UTF-8, to compare
// directly with what the tools print.
std::string OurLabel(const std::string& image, uint32_t sectorSize) {
  Opened o(image, sectorSize);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  resizer::PartitionInformation record;
  o.processor.GetPartitionInformation(record);
  return Common::ToUtf8(std::u16string(record.VolumeLabel));
}

struct LabelCase {
  const char* name;
  uint32_t sectorSize;
  uint32_t clusterSize;
  std::u16string label;
  std::u16string stored;  // the first 32 units
};

// 26 letters, 10 digits and 4 capitals make 40 units; the first 32 end at the digit 5.
const std::u16string k40 = u"abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// 34 units, each a whole character in UTF-16, so no cut can split a surrogate pair. The cut at 32
// drops the final 12 and leaves a space at the end, which must survive in both readers' answers.
const std::u16string kWide = u"Grüße λόγος データ 見出し ÆØÅ ĳ ŒŽ ×÷ 12";

// Built at start-up from k40 and kWide, which must therefore stay defined above it in this file.
const LabelCase kLabels[] = {
    {"empty", 512, 4096, u"", u""},
    {"eleven", 512, 512, u"DATA VOLUME", u"DATA VOLUME"},
    {"thirty_two", 512, 65536, k40.substr(0, 32), k40.substr(0, 32)},
    {"forty_cut_to_thirty_two", 4096, 4096, k40, k40.substr(0, 32)},
    {"not_ascii_cut", 512, 1024, kWide, kWide.substr(0, 32)},
    {"not_ascii_short", 4096, 65536, u"Überprüfung", u"Überprüfung"},
};

class NtfsLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(NtfsLabel, NtfslabelShowsOursAndWeReadItBack) {
  const LabelCase& c = GetParam();
  TestSupport::TempDir dir("corvane-ntfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, c.sectorSize, c.clusterSize, "before");
  Relabel(image, c.sectorSize, LabelParameters(c.label));
  EXPECT_EQ(ToolLabel(image), Common::ToUtf8(c.stored));
  EXPECT_EQ(OurLabel(image, c.sectorSize), Common::ToUtf8(c.stored));
  // With -n ntfsfix changes nothing, so it judges the volume as the relabel left it and cannot
  // repair it first.
  const TestSupport::RunResult fix = TestSupport::RunProgram({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out;
  // A relabel that does not ask for the dirty mark must not leave one behind.
  EXPECT_EQ(Number(Info(image), "Volume Flags"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Labels, NtfsLabel, ::testing::ValuesIn(kLabels),
                         [](const ::testing::TestParamInfo<LabelCase>& i) { return std::string(i.param.name); });

TEST(NtfsLabelOfTheTools, ReadsWhatNtfslabelWrote) {
  TestSupport::TempDir dir("corvane-ntfs-label");
  for (const uint32_t sectorSize : {512u, 4096u}) {
    const std::string image =
        MakeImage(dir.Path(), "v" + std::to_string(sectorSize) + ".img", kVolumeBytes, sectorSize, 4096, "first");
    // The labels replace each other on one image: 5 units grow to 12, then to 13, then shrink to
    // none. That covers a name value that gets longer as well as one that becomes empty.
    for (const std::string label : {"Second label", "Ärger über Öl", ""}) {
      // The empty label is still passed as an argument of its own, so ntfslabel sets an empty name
      // instead of printing the current one.
      const TestSupport::RunResult r = TestSupport::RunProgram({"ntfslabel", image, label});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(OurLabel(image, sectorSize), label);
    }
  }
}

TEST(NtfsDirtyMark, NtfsinfoShowsTheFlagAndADirtyVolumeTakesALabel) {
  TestSupport::TempDir dir("corvane-ntfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096, "clean");
  // No label is given here, so the empty text must not replace the old name; the next checks look
  // for the mark and the unchanged label.
  Relabel(image, 512, LabelParameters(u"", false, true));
  EXPECT_EQ(Number(Info(image), "Volume Flags"), 0x0001u);
  EXPECT_EQ(ToolLabel(image), "clean");
  // Not asking for the mark is no request to clear it: the flag set above has to outlast this
  // relabel.
  Relabel(image, 512, LabelParameters(u"dirty now", true, false));
  EXPECT_EQ(ToolLabel(image), "dirty now");
  EXPECT_EQ(Number(Info(image), "Volume Flags"), 0x0001u);
}

// The boot-sector read (what a view asks for) carries the label from
// $Volume, reading records 0 and 3 and writing nothing; the engine's
// readers give it with the cluster size and counts the tools print.
struct BootReadCase {
  const char* name;
  uint32_t sectorSize;
  uint32_t clusterSize;
  const char* label;
};

const BootReadCase kBootReads[] = {
    {"s512_c512", 512, 512, "small clusters"},
    {"s512_c4096_utf8", 512, 4096, "Größe λ"},
    {"s512_c65536_empty", 512, 65536, ""},
    {"s4096_c4096", 4096, 4096, "wide sectors"},
    {"s4096_c65536_32_units", 4096, 65536, "abcdefghijklmnopqrstuvwxyz012345"},
};

class NtfsLabelAtBootRead : public ::testing::TestWithParam<BootReadCase> {};

TEST_P(NtfsLabelAtBootRead, ProcessorAndEngineReadersGiveWhatNtfsinfoShows) {
  const BootReadCase& c = GetParam();
  TestSupport::TempDir dir("corvane-ntfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, c.sectorSize, c.clusterSize, c.label);
  const std::map<std::string, std::string> info = Info(image);
  const std::string before = Sha256(image);
  {
    Opened o(image, c.sectorSize);
    o.processor.ReadSuperblock();
    // Checked before the full read, so the label can only come from what ReadSuperblock fetched.
    EXPECT_EQ(LabelOf(o.processor), c.label);
    resizer::PartitionInformation record;
    o.processor.GetPartitionInformation(record);
    EXPECT_EQ(Common::ToUtf8(std::u16string(record.VolumeLabel)), c.label);
    // Only the boot sector and records 0 and 3 were read.
    EXPECT_EQ(o.Writes(), 0u);
    EXPECT_LE(o.disk.Requests().size(), 3u);
    // The full read still loads the MFT from the start.
    o.processor.ReadControlStructures(0, nullptr);
    EXPECT_EQ(LabelOf(o.processor), c.label);
    EXPECT_EQ(o.processor.MftCluster(), Number(info, "LCN of Data Attribute for FILE_MFT"));
  }
  // The readers below are handed no processor, just a drive, a size and a mask of candidate types,
  // so the processors have to be registered first.
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{c.sectorSize, false, false, true});
  const uint64_t clusters = Number(info, "Volume Size in Clusters");
  // The cluster count limits the counting: $Bitmap is padded past the last cluster, and padding
  // bits counted as used would make the expected free count too small.
  const uint32_t used = BitCount(Cat(image, 6), clusters);
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick read" : "boot-sector read");
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.Size = FileSize(image) / c.sectorSize;
    // Every type is a candidate, so the reader has to settle on NTFS by itself; the FSType check
    // below depends on that.
    record.CandidateTypes = 0xFFFFFFFFu;
    const Common::Error error = quick ? resizer::ReadInformationQuick(record) : resizer::ReadInformation(record);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    EXPECT_EQ(record.FSType, NTFSProcessor::kKind);
    EXPECT_EQ(Common::ToUtf8(std::u16string(record.VolumeLabel)), c.label);
    // BlockSize is in sectors: a 64 KiB cluster is 128 sectors of 512 bytes or 16 of 4096, and the
    // product is the byte size ntfsinfo prints.
    EXPECT_EQ(static_cast<uint64_t>(record.BlockSize) * c.sectorSize, Number(info, "Cluster Size"));
    EXPECT_EQ(record.BlockCount, clusters);
    // Free clusters need $Bitmap: the quick read counts them.
    if (quick) EXPECT_EQ(record.FreeBlockCount, clusters - used);
  }
  EXPECT_EQ(Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsLabelAtBootRead, ::testing::ValuesIn(kBootReads),
                         [](const ::testing::TestParamInfo<BootReadCase>& i) { return std::string(i.param.name); });

// Record 0 or 3 unreadable: the boot-sector read still names the volume
// NTFS, without a label, and leaves the refusal to the full read.
TEST(NtfsLabelAtBootRead, AFaultyRecordGivesNoLabelAndTheFullReadRefuses) {
  struct Case {
    const char* name;
    uint32_t record;
    bool fullReadRefuses;
  };
  const Case cases[] = {{"mft_record_torn", 0, true}, {"volume_record_torn", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("corvane-ntfs-label");
    const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096, "named");
    const Layout l(image);
    // The last two bytes of the record's second block no longer carry its
    // update sequence number.
    const uint64_t at = l.RecordOffset(c.record) + 1022;
    std::vector<uint8_t> tail = ReadBytes(image, at, 2);
    // Flipping all bits of one byte makes the pair differ from the sequence number whatever its
    // value was.
    tail[0] ^= 0xFF;
    WriteBytes(image, at, tail);
    Opened o(image, 512);
    o.processor.ReadSuperblock();
    EXPECT_EQ(LabelOf(o.processor), "");
    // No MFT counts as loaded after the failed label read, so the full read below starts afresh
    // and meets the damage itself.
    EXPECT_EQ(o.processor.MftRecordCount(), 0u);
    EXPECT_EQ(o.Writes(), 0u);
    if (c.fullReadRefuses) EXPECT_THROW(o.processor.ReadControlStructures(0, nullptr), resizer::CorruptFileRecord);
  }
}

// Fills $Volume up to its allocation by growing $VOLUME_INFORMATION's value,
// so that a longer name has no room.
void FillVolumeRecord(const std::string& image) {
  const Layout l(image);
  std::vector<uint8_t> rec = ReadRecord(image, l, 3);
  const uint32_t info = FindAttribute(rec, 0x70);
  // Zero means not found, since offset 0 is the record header and never an attribute.
  ASSERT_NE(info, 0u);
  const uint32_t inUse = Common::GetLE32(&rec[0x18]);
  // Rounded down to 8 bytes to keep the attributes behind aligned. With 1024-byte records and 424
  // bytes in use it grows by 600; fewer than 8 bytes are ever left free.
  const uint32_t grow = (l.recordBytes - inUse) & ~7u;
  const uint32_t length = Common::GetLE32(&rec[info + 4]);
  // The attributes behind and the end marker move up first, because the fill that follows
  // overwrites their old place. The two ranges may overlap, hence memmove.
  std::memmove(&rec[info + length + grow], &rec[info + length], inUse - (info + length));
  std::fill(&rec[info + length], &rec[info + length + grow], 0);
  // Three lengths grow by the same amount: the attribute's, its resident value's and the record's
  // bytes in use. If one lagged behind, the record would be inconsistent and could be refused for
  // that instead of for lack of room.
  Common::PutLE32(&rec[info + 4], length + grow);
  Common::PutLE32(&rec[info + 0x10], Common::GetLE32(&rec[info + 0x10]) + grow);
  Common::PutLE32(&rec[0x18], inUse + grow);
  WriteRecord(image, l, 3, rec);
}

struct LogCase {
  const char* name;
  std::function<void(const std::string&)> edit;
  // False means that SetLabel must throw and write nothing. True together with dirtyOnly means
  // that the mark is set while the old label stays.
  bool relabelled;
  // Only the dirty mark is asked for.
  bool dirtyOnly = false;
};

const std::vector<LogCase>& LogCases() {
  // Either no client (0xFFFF) or the clean flag (0x0002) is enough for a relabel; client 0 without
  // the flag is not, even for the dirty mark alone. A torn page is refused although both of its
  // values are good. A full volume record stops only a request that brings a name.
  static const std::vector<LogCase> cases = {
      {"never_used", [](const std::string&) {}, true},
      {"no_client", [](const std::string& i) { WriteRestartPage(i, 0xFFFF, 0); }, true},
      {"clean_flag", [](const std::string& i) { WriteRestartPage(i, 0, 0x0002); }, true},
      {"client_in_use", [](const std::string& i) { WriteRestartPage(i, 0, 0); }, false},
      {"torn_restart_page", [](const std::string& i) { WriteRestartPage(i, 0xFFFF, 0x0002, true); }, false},
      {"not_a_restart_page",
       [](const std::string& i) {
         const Layout l(i);
         // Record 2 is $LogFile and 128 its data attribute, so this wipes the signature at the
         // start of the log's first page.
         WriteBytes(i, static_cast<uint64_t>(Clusters(i, 2, 128).front()) * l.clusterBytes, std::vector<uint8_t>(16, 0));
       },
       false},
      {"no_room_in_volume_record", FillVolumeRecord, false},
      {"dirty_mark_over_a_client_in_use", [](const std::string& i) { WriteRestartPage(i, 0, 0); }, false, true},
      {"dirty_mark_with_no_room_for_a_name", FillVolumeRecord, true, true},
  };
  return cases;
}

class NtfsLabelOverLog : public ::testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

TEST_P(NtfsLabelOverLog, RelabelsOnlyWhatIsSafe) {
  const LogCase& c = LogCases()[std::get<0>(GetParam())];
  const uint32_t sectorSize = std::get<1>(GetParam());
  TestSupport::TempDir dir("corvane-ntfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, sectorSize, 4096, "old");
  c.edit(image);
  const std::string before = Sha256(image);
  Opened o(image, sectorSize, true);
  o.processor.ReadSuperblock();
  // The name grows from 3 to 22 units, 38 bytes more, which cannot fit into the less than 8 bytes
  // FillVolumeRecord leaves. The mark is always asked for too, so a refusal must hold back both
  // changes.
  const resizer::OperationParameters p = LabelParameters(u"a new and longer label", !c.dirtyOnly, true);
  if (c.relabelled) {
    o.processor.SetLabel(p);
    EXPECT_EQ(ToolLabel(image), c.dirtyOnly ? "old" : "a new and longer label");
    EXPECT_EQ(Number(Info(image), "Volume Flags"), 0x0001u);
    return;
  }
  // Caught by hand because the code and the text are checked as well as the type.
  try {
    o.processor.SetLabel(p);
    ADD_FAILURE() << "relabelled";
  } catch (const resizer::UnableToSetVolumeLabel& e) {
    EXPECT_EQ(e.Code(), 0x70009u);
    EXPECT_EQ(TextOf(e), "Unable to set volume label");
  }
  EXPECT_EQ(o.Writes(), 0u);
  EXPECT_EQ(Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(LogStates, NtfsLabelOverLog,
                         ::testing::Combine(::testing::Range<size_t>(0, LogCases().size()),
                                            ::testing::Values(512u, 4096u)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, uint32_t>>& i) {
                           // Gives names such as clean_flag_s512; the sector size keeps the two
                           // runs of a case apart.
                           return std::string(LogCases()[std::get<0>(i.param)].name) + "_s" +
                                  std::to_string(std::get<1>(i.param));
                         });

// The dirty bit of $VOLUME_INFORMATION as the record holds it.
std::string DirtyBit(const std::string& image) {
  const Layout l(image);
  const std::vector<uint8_t> rec = ReadRecord(image, l, 3);
  const uint32_t info = FindAttribute(rec, 0x70);
  // A value at +0x14 exists only in a resident attribute, so a missing or non-resident one gets a
  // text that equals neither state.
  if (info == 0 || rec[info + 8] != 0) return "no volume information";
  const uint32_t value = info + Common::GetLE16(&rec[info + 0x14]);
  // The flags follow 8 reserved bytes and the two version bytes; bit 0 is the dirty mark.
  return (rec[value + 10] & 1) != 0 ? "dirty" : "clean";
}

// What ntfsfix -n makes of a volume, with ntfslabel's answer when it
// accepts it; the label and the dirty bit apart, so that each is seen old
// or new on its own.
TestSupport::PartitionSet NtfsfixView(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  const std::string all = r.out + r.err;
  // A mirror difference gets a fixed text, which keeps the expected misreading apart from other
  // refusals; those carry the tool's whole output.
  if (r.status != 0 || all.find("processed successfully") == std::string::npos)
    return {all.find("does not match") != std::string::npos ? "$MFTMirr differs from $MFT" : "refused: " + all};
  return {"accepted label=" + ToolLabel(image), DirtyBit(image)};
}

TestSupport::PartitionSet OurView(const std::string& image) {
  try {
    // The 512 matches the image the power-cut test makes. A refusal becomes an entry of the view,
    // so a cut that leaves the volume unreadable is compared like any other outcome.
    return {"label=" + OurLabel(image, 512), DirtyBit(image)};
  } catch (const Common::Error& e) {
    return {"refused: " + TextOf(e)};
  }
}

struct PowerCase {
  const char* name;
  bool dirty;
  uint64_t writes;
  // Cuts between record 3 and its mirror copy.
  std::vector<std::pair<uint64_t, uint64_t>> mirrorWindows;
  const char* windows;
};

class NtfsLabelPowerCuts : public ::testing::TestWithParam<PowerCase> {};

TEST_P(NtfsLabelPowerCuts, OldOrNewLabelAndMarkAtEveryCut) {
  const PowerCase& c = GetParam();
  TestSupport::TempDir dir("corvane-ntfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096, "old label");
  TestSupport::PowerCutEdit edit;
  edit.name = std::string("NTFS relabel, ") + c.name;
  edit.image = image;
  // Works on the device it is handed, not on the image path, so that the writes pass through the
  // harness. An empty string means success, otherwise it is the error's text.
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    NTFSProcessor p;
    p.SetPlacement(device.get(), 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      p.ReadSuperblock();
      p.SetLabel(LabelParameters(u"the new label", true, c.dirty));
    } catch (const Common::Error& e) {
      return TextOf(e);
    }
    return "";
  };
  // Record 3 lands before its mirror copy: between them ntfsfix reports
  // the difference while our reader already sees the new record.
  edit.misreadWindows = c.mirrorWindows;
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {{"ours", OurView}, {"ntfsfix -n", NtfsfixView}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // The count is exact because the windows are tied to write positions: one write more or less
  // would shift them.
  EXPECT_EQ(report.writes, c.writes);
  EXPECT_EQ(report.Windows(), c.windows);
  std::cout << edit.name << ": writes";
  for (const std::string& w : report.sectors) std::cout << " " << w;
  std::cout << "; misread cuts " << report.Windows() << "\n";
}

// Each change is a pair of writes, record 3 and then its mirror copy. The label alone takes writes
// 0 and 1, so only the cut after one write is misread. With the mark there are two pairs, 0 and 1,
// then 2 and 3, and the cuts after one and after three writes are misread; after two writes both
// copies agree again.
const PowerCase kPowerCases[] = {
    {"label", false, 2, {{0, 1}}, "1"},
    {"label_and_dirty_mark", true, 4, {{0, 1}, {2, 3}}, "1, 3"},
};

INSTANTIATE_TEST_SUITE_P(Relabels, NtfsLabelPowerCuts, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase>& i) { return std::string(i.param.name); });

}  // namespace
