// The dynamic-disk image generator checked against ldmtool: every scenario
// it writes must read back, through the outside reader, as the groups,
// disks, volumes and partitions the scenario describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using LdmTest::Scenario;

// Takes its argument by value, so the caller's list keeps its order. Duplicates stay in, so two
// sorted lists are equal only when each name occurs equally often in both.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The text ldmtool makes of a disk record's GUID: a revision-4 record's 16
// bytes in stored order.
std::string ReaderDiskGuid(const Scenario& s, const LdmTest::Group& g, size_t disk) {
  const std::string& text = s.disks[disk].guid;
  // Any other revision gives the scenario's text unchanged, which is why only revision-4 records
  // can disagree with the disk's header.
  if (g.diskRevision != 4) return text;
  const std::vector<uint8_t> b = LdmTest::GuidTextWindowsBytes(text);
  // 36 characters of GUID text and the terminating zero.
  char out[37];
  // The bytes come with the first three groups reversed and are printed straight through:
  // 11223344-5566-7788-99aa-bbccddeeff00 comes out as 44332211-6655-8877-99aa-bbccddeeff00. Only a
  // GUID whose first three groups read the same backwards byte by byte, such as
  // 11111111-2222-3333, keeps its text.
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Writes the disk images once for the whole suite and lends them to every test through static
// pointers. The tests must therefore only read the images and the scenario list. Check compares
// one scenario with ldmtool's scan and hands each readable group to CompareGroup; the other tests
// walk the same list and open the images themselves.
class LdmGenerator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ldm-generator");
    // Kept for the life of the suite, because tests hold pointers and references into this vector.
    scenarios_ = new std::vector<Scenario>(LdmTest::AllScenarios());
    loopReason_ = new std::string(LdmTest::LoopUnavailable());
    // Dropped before generation, so one missing facility does not fail the scenarios that can do
    // without it. Tests that look for a dropped scenario find none and skip with loopReason_.
    if (!loopReason_->empty())
      scenarios_->erase(std::remove_if(scenarios_->begin(), scenarios_->end(), LdmTest::NeedsLoopToGenerate),
                        scenarios_->end());
    try {
      LdmTest::GenerateAll(*scenarios_, dir_->Path());
    } catch (const std::exception& e) {
      // The text is stored instead of letting the exception out, so that SetUp can fail each test
      // with the cause.
      failure_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete scenarios_;
    delete dir_;
    delete failure_;
    delete loopReason_;
    // The pointers go back to null because the suite may be set up again in one process, as with
    // repeated runs. failure_ matters most: it is assigned only when generation fails, so a stale
    // value would fail every test of the next round.
    loopReason_ = nullptr;
    scenarios_ = nullptr;
    dir_ = nullptr;
    failure_ = nullptr;
  }
  // The message is streamed only when the assertion fails, so a null failure_ is not dereferenced.
  // A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << *failure_; }

  // Everything ldmtool shows of one group against what the generator wrote.
  static void CompareGroup(const Scenario& s, const LdmTest::Group& g, const LdmTest::LdmtoolView& view) {
    SCOPED_TRACE("group " + g.name);
    LdmTest::ReaderGroup shown;
    // Group throws when a show command fails or prints something other than JSON. Turning that
    // into a failure here lets Check go on to the next group.
    try {
      shown = view.Group(g.guid);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(shown.name, g.name);
    EXPECT_EQ(shown.guid, g.guid);
    std::vector<std::string> volumes, disks;
    for (const LdmTest::ReaderVolume& v : shown.volumes) volumes.push_back(v.name);
    for (const LdmTest::ReaderDisk& d : shown.disks) disks.push_back(d.name);
    std::vector<std::string> wantVolumes, wantDisks;
    for (const LdmTest::Volume& vol : g.volumes) wantVolumes.push_back(vol.name);
    for (size_t di : g.disks) wantDisks.push_back(s.disks[di].name);
    // These two must be fatal: the searches by name further down dereference their result without
    // testing for the end, and equal name lists are what guarantees a hit.
    ASSERT_EQ(Sorted(volumes), Sorted(wantVolumes));
    ASSERT_EQ(Sorted(disks), Sorted(wantDisks));

    // Records keep sizes in 512-byte units, which ldmtool shows as they are.
    const uint64_t factor = s.disks[g.disks[0]].sectorSize / 512;
    // The factor is taken from the group's first disk, so a group needs at least one disk and one
    // sector size throughout. With 4096-byte sectors it is 8, and a volume of 1000 sectors must be
    // shown as 8000.
    for (const LdmTest::Volume& vol : g.volumes) {
      SCOPED_TRACE("volume " + vol.name);
      const LdmTest::ReaderVolume& v = *std::find_if(shown.volumes.begin(), shown.volumes.end(),
                                                     [&](const LdmTest::ReaderVolume& r) { return r.name == vol.name; });
      EXPECT_EQ(v.type, LdmTest::ReaderType(vol.layout));
      EXPECT_EQ(v.guid, vol.guid);
      EXPECT_EQ(v.size, vol.size * factor);
      // A missing chunk-size is read as 0, so a layout for which ldmtool prints none must have a
      // stripeSize of 0 in the scenario.
      EXPECT_EQ(v.chunkSize, vol.stripeSize * factor);
      // Gathered over all plexes, since ldmtool lists a volume's partitions without telling the
      // plexes apart: a mirror of two single-extent plexes gives two names here.
      std::vector<std::string> parts;
      for (const LdmTest::Plex& p : vol.plexes)
        for (const LdmTest::SubDisk& sd : p.subDisks) {
          parts.push_back(sd.name);
          SCOPED_TRACE("partition " + sd.name);
          const auto found = shown.partitions.find(sd.name);
          // Fatal because the iterator is dereferenced next. It leaves the whole function, so the
          // group's remaining volumes and disks are not compared after it.
          ASSERT_NE(found, shown.partitions.end());
          EXPECT_EQ(found->second.start, sd.diskStart * factor);
          EXPECT_EQ(found->second.size, sd.size * factor);
          EXPECT_EQ(found->second.disk, s.disks[sd.disk].name);
        }
      EXPECT_EQ(Sorted(v.partitions), Sorted(parts));
    }

    for (size_t di : g.disks) {
      const LdmTest::Disk& d = s.disks[di];
      SCOPED_TRACE("disk " + d.name);
      // The name lists were found equal above, so this search has a match.
      const LdmTest::ReaderDisk& r = *std::find_if(shown.disks.begin(), shown.disks.end(),
                                                   [&](const LdmTest::ReaderDisk& x) { return x.name == d.name; });
      const std::string guid = ReaderDiskGuid(s, g, di);
      EXPECT_EQ(r.guid, guid);
      // A disk is found by its header's text; where the record's bytes
      // read otherwise, ldmtool sees no device for it.
      const bool found = d.present && guid == d.guid;
      // With a revision-4 record, a disk that is there is still expected as absent unless its GUID
      // reads the same in both byte orders.
      EXPECT_EQ(r.present, found);
      if (!found) continue;
      // di is the disk's index in the scenario, which is what PathOf takes, and not its position
      // within the group.
      EXPECT_EQ(r.device, view.PathOf(di));
      // No factor here: ldmtool shows the disk regions in the disk's own sectors, as the scenario
      // holds them.
      EXPECT_EQ(r.dataStart, d.logicalStart);
      EXPECT_EQ(r.dataSize, d.logicalSize);
      EXPECT_EQ(r.metadataStart, d.dbStart);
      EXPECT_EQ(r.metadataSize, d.dbSize);
    }
  }

  // A skip or fatal failure in here returns from this function only. A caller that loops over
  // scenarios has to ask IsSkipped itself if it wants to stop.
  static void Check(const Scenario& s) {
    SCOPED_TRACE("scenario " + s.name);
    // The view owns the loop devices, so it has to live until the last CompareGroup call has run
    // its show commands.
    const LdmTest::LdmtoolView view(s);
    if (!view.Skip().empty()) GTEST_SKIP() << s.name << " needs 4096-byte loop devices: " << view.Skip();
    LdmTest::ReaderScan scan;
    try {
      // Scan throws only for output that is not JSON when ldmtool exits with 0. A nonzero exit
      // comes back in scan.status with an empty group list and is caught by the assertion below.
      scan = view.Scan();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(scan.status, 0) << scan.err;
    const std::vector<std::string>& listed = scan.groups;
    // Membership is tested, not equality of the lists, because the scan also looks at the
    // machine's other block devices and may report groups that are not ours.
    auto lists = [&](const std::string& guid) { return std::find(listed.begin(), listed.end(), guid) != listed.end(); };
    // For such a scenario the expected result is a successful scan that lists none of its groups
    // and names the missing table of contents on its error output.
    if (s.readerMissesToc) {
      for (const LdmTest::Group& g : s.groups) EXPECT_FALSE(lists(g.guid)) << g.guid;
      EXPECT_NE(scan.err.find("Didn't find TOCBLOCK"), std::string::npos) << scan.err;
      return;
    }
    for (size_t gi = 0; gi < s.groups.size(); ++gi) {
      const LdmTest::Group& g = s.groups[gi];
      EXPECT_TRUE(lists(g.guid)) << g.guid << "\n" << scan.err;
      // A refused group is still listed by the scan, but with a complaint on the error output, so
      // there is nothing to compare and the loop moves on. The scenario's other groups must read
      // normally.
      if (s.refusedGroup == gi) {
        EXPECT_NE(scan.err.find("Members of disk group " + g.guid + " are inconsistent"), std::string::npos)
            << scan.err;
        continue;
      }
      // Searching for this group's GUID alone lets a complaint about a refused neighbour in the
      // same scenario pass.
      EXPECT_EQ(scan.err.find(g.guid), std::string::npos) << scan.err;
      CompareGroup(s, g, view);
    }
  }

  // Points into the shared vector. Null also stands for a scenario that was removed at set-up for
  // want of loop devices.
  static const Scenario* Named(const std::string& name) {
    for (const Scenario& s : *scenarios_)
      if (s.name == name) return &s;
    return nullptr;
  }

  // All null until set-up. Afterwards loopReason_ is set in every case and is empty when loop
  // devices work, while failure_ stays null unless generation failed.
  static TestSupport::TempDir* dir_;
  static std::vector<Scenario>* scenarios_;
  static std::string* failure_;
  static std::string* loopReason_;
};

TestSupport::TempDir* LdmGenerator::dir_ = nullptr;
std::vector<Scenario>* LdmGenerator::scenarios_ = nullptr;
std::string* LdmGenerator::failure_ = nullptr;
std::string* LdmGenerator::loopReason_ = nullptr;

// Every scenario the outside reader is meant to read, 512-byte disks.
TEST_F(LdmGenerator, LdmtoolReadsWhatWasWritten) {
  for (const Scenario& s : *scenarios_) {
    // The first disk decides for the scenario, which must have at least one.
    if (s.readerSkips || s.disks[0].sectorSize != 512) continue;
    Check(s);
  }
}

// The same on 4096-byte sectors, through loop devices.
TEST_F(LdmGenerator, LdmtoolReadsWhatWasWrittenWith4096ByteSectors) {
  for (const char* name : {"mbr4k", "gpt4k", "fresh4k"}) {
    const Scenario* s = Named(name);
    if (s == nullptr) GTEST_SKIP() << name << " needs 4096-byte loop devices: " << *loopReason_;
    Check(*s);
    // Check's skip has only returned from Check, so without this the loop would go on to the next
    // name in a test already marked as skipped.
    if (IsSkipped()) return;
  }
}

// A short read makes the stream bad and is reported, but not fatally: the result still has n
// bytes, with zeros where nothing was read, so callers can index it. Reading exactly up to the end
// of the file is fine.
std::vector<uint8_t> ReadImage(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  EXPECT_TRUE(f.good()) << path << " at " << offset;
  return out;
}

// The two bytes left out are the stored checksum itself. The sum can reach 510 * 255 = 130050,
// which the cast reduces modulo 65536 to 64514. The buffer must hold at least 512 bytes.
uint16_t Checksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i != 0x0A && i != 0x0B) sum += b[i];
  return static_cast<uint16_t>(sum);
}

// A record decoded from its gathered fragments by the format's rules: the
// body runs from 0x18 of the first block on, skipping the 16-byte header of
// every further block.
struct Decoded {
  uint32_t kind = 0, revision = 0, flags = 0;
  uint64_t rid = 0;
  std::string name;
  // Numbers in n and byte strings in t, by field name. An optional field whose flag bit is clear
  // has no entry, so readers use count before at, or let at throw where the field is required.
  std::map<std::string, uint64_t> n;
  std::map<std::string, std::string> t;
  size_t bodyBytes = 0;
};

// Hands out the body of one record byte by byte, as if its fragments were one piece. All the other
// reads go through Byte, which alone steps over block headers and checks the end.
class BodyReader {
 public:
  explicit BodyReader(const std::vector<const uint8_t*>& blocks) {
    // Blocks are joined in the order given, so the caller has to sort them by fragment index
    // first.
    for (const uint8_t* b : blocks) bytes_.insert(bytes_.end(), b, b + 128);
  }
  uint8_t Byte() {
    if (pos_ >= bytes_.size()) throw std::out_of_range("record runs past its fragments");
    const uint8_t b = bytes_[pos_++];
    // Taking the byte at 127 moves the position to 128 and then on to 144, the first body byte of
    // the second block. The first block thus yields 128 - 24 = 104 bytes and each further one 112.
    // After the last block the position lies past the end, and the next call throws.
    if (pos_ % 128 == 0) pos_ += 16;
    ++read_;
    return b;
  }
  // A length byte, then that many bytes with the highest first: 02 01 2C gives 1 * 256 + 44 = 300.
  // A length of 0 gives 0 and takes no further byte.
  uint64_t Var() {
    const uint8_t n = Byte();
    uint64_t v = 0;
    for (uint8_t i = 0; i < n; ++i) v = v * 256 + Byte();
    return v;
  }
  uint64_t Fixed(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 256 + Byte();
    return v;
  }
  // Keeps zero bytes, which padded states and binary GUIDs contain.
  std::string Raw(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(Byte());
    return out;
  }
  std::string Text() { return Raw(Byte()); }
  size_t Read() const { return read_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0x18;
  // Counts body bytes only, leaving out skipped headers, so that it can be held against the length
  // the record declares.
  size_t read_ = 0;
};

// A GUID's 16 bytes as the records hold them, in text order or with the
// first three groups reversed.
std::string GuidBytes(const std::string& text, bool windowsOrder) {
  const std::vector<uint8_t> b = windowsOrder ? LdmTest::GuidTextWindowsBytes(text) : LdmTest::GuidTextBytes(text);
  return std::string(b.begin(), b.end());
}

// Fields have no markers, so they must be read in exactly the stored order: one read left out,
// added or moved shifts everything after it. The blocks must be sorted by fragment index, and a
// record too short for its fields makes the reader throw.
Decoded Decode(const std::vector<const uint8_t*>& blocks) {
  Decoded r;
  const uint8_t* first = blocks[0];
  // One byte holds both: 0x35 is kind 5 in revision 3.
  r.kind = first[0x13] & 0x0F;
  r.revision = first[0x13] >> 4;
  r.flags = first[0x12];
  BodyReader in(blocks);
  r.rid = in.Var();
  r.name = in.Text();
  // Reads only when the bit is set. A clear bit means that the field takes no space at all, not
  // that it is zero.
  auto optional = [&](uint32_t bit, const char* key, auto read) {
    if (r.flags & bit) r.n[key] = read();
  };
  auto var = [&] { return in.Var(); };
  auto fixed4 = [&] { return in.Fixed(4); };
  auto fixed8 = [&] { return in.Fixed(8); };
  switch (r.kind) {
    case 1:
      r.t["type"] = in.Text();
      r.t["aux"] = in.Text();
      // Fourteen bytes without a length in front, unlike the two texts before it and unlike the
      // state of a kind 2 record.
      r.t["state"] = in.Raw(14);
      r.n["code"] = in.Byte();
      r.n["number"] = in.Var();
      r.n["flagsword"] = in.Fixed(4);
      r.n["plexes"] = in.Var();
      r.n["commit"] = in.Fixed(8);
      r.n["commit2"] = in.Fixed(8);
      r.n["size"] = in.Var();
      r.n["spare"] = in.Var();
      // The additions build up: revision 5 has both the four bytes and the GUID, revision 4 only
      // the four bytes.
      if (r.revision >= 4) r.n["parttype"] = in.Fixed(4);
      if (r.revision >= 5) r.t["guid"] = in.Raw(16);
      // The stored order is not that of the bits: 0x10 comes after 0x80, and 0x02 and 0x01 come
      // last.
      optional(0x08, "f08", var);
      optional(0x20, "f20", var);
      optional(0x40, "f40", var);
      optional(0x80, "f80", var);
      optional(0x10, "f10", fixed4);
      if (r.flags & 0x02) r.t["hint"] = in.Text();
      if (r.flags & 0x01) r.t["f01"] = in.Raw(16);
      break;
    case 2:
      r.t["state"] = in.Text();
      r.n["type"] = in.Byte();
      r.n["flagsword"] = in.Fixed(4);
      r.n["subdisks"] = in.Var();
      r.n["commit"] = in.Fixed(8);
      r.n["commit2"] = in.Fixed(8);
      r.n["parent"] = in.Var();
      r.n["spare"] = in.Var();
      // One bit governs two fields, so stripe and columns are present or absent together.
      optional(0x10, "stripe", var);
      optional(0x10, "columns", var);
      optional(0x20, "f20", var);
      if (r.flags & 0x40) r.t["f40"] = in.Raw(16);
      optional(0x80, "f80", var);
      break;
    case 3:
      r.n["flagsword"] = in.Fixed(4);
      r.n["commit"] = in.Fixed(8);
      r.n["diskstart"] = in.Fixed(8);
      r.n["offset"] = in.Fixed(8);
      r.n["size"] = in.Var();
      r.n["parent"] = in.Var();
      r.n["disk"] = in.Var();
      optional(0x08, "column", var);
      optional(0x10, "f10", fixed8);
      optional(0x20, "f20", fixed8);
      optional(0x40, "f40", var);
      optional(0x02, "f02", var);
      // Bit 0x80 also covers two fields here, of different encodings: a variable number and then
      // eight fixed bytes.
      optional(0x80, "f80", var);
      optional(0x80, "f80b", fixed8);
      break;
    case 4:
    case 5:
      // Both kinds begin with the GUID. Revision 4 stores two of them as 16 raw bytes each, other
      // revisions store one as counted text.
      if (r.revision == 4) {
        r.t["guid"] = in.Raw(16);
        r.t["guid2"] = in.Raw(16);
      } else {
        r.t["guid"] = in.Text();
      }
      if (r.kind == 4) {
        r.t["alt"] = in.Text();
        r.n["flagsword"] = in.Fixed(4);
        r.n["commit"] = in.Fixed(8);
      } else {
        r.n["word"] = in.Fixed(4);
        r.n["commit"] = in.Fixed(8);
        optional(0x08, "pair1", var);
        optional(0x08, "pair2", var);
        optional(0x20, "f20", fixed4);
        optional(0x01, "f01", fixed4);
      }
      break;
  }
  // A wrong field order may still produce plausible values. The caller compares this count with
  // the length in the record's header to catch that.
  r.bodyBytes = in.Read();
  return r;
}

// The decoded records of one disk's copy against the group the generator
// wrote: every field in its place, sizes in 512-byte units.
void CompareRecords(const Scenario& s, const LdmTest::Group& g, const std::vector<Decoded>& records,
                    uint64_t commit) {
  // Holds pointers into records, so the vector must not change while this function runs.
  std::map<uint64_t, const Decoded*> byRid;
  for (const Decoded& r : records) {
    EXPECT_TRUE(byRid.emplace(r.rid, &r).second) << "RID " << r.rid << " twice";
    EXPECT_EQ(r.n.at("commit"), commit) << r.name;
  }
  // Returns a reference, which rules out a fatal assertion, so a missing record or one of the
  // wrong kind is thrown. References to a parent or a disk are checked by RID, and this is where a
  // dangling one shows.
  auto find = [&](uint64_t rid, uint32_t kind) -> const Decoded& {
    const auto it = byRid.find(rid);
    if (it == byRid.end() || it->second->kind != kind)
      throw std::runtime_error("no record of kind " + std::to_string(kind) + " with RID " + std::to_string(rid));
    return *it->second;
  };
  const uint64_t factor = s.disks[g.disks[0]].sectorSize / 512;
  size_t groups = 0;
  // The scenario's disks are matched to their records by name. The RIDs collected here are then
  // what the partition records must refer to.
  std::map<std::string, uint64_t> diskRids;
  for (const Decoded& r : records) {
    if (r.kind == 5) {
      ++groups;
      EXPECT_EQ(r.name, g.name);
      EXPECT_EQ(r.revision, g.groupRevision);
      // Binary group GUIDs are in text order, while binary disk GUIDs have their first three
      // groups reversed; hence the different flag for the disks below.
      EXPECT_EQ(r.t.at("guid"), g.groupRevision == 4 ? GuidBytes(g.guid, false) : g.guid);
      // at throws when the pair is absent, so this also demands that flag 0x08 is set on the group
      // record.
      EXPECT_EQ(r.n.at("pair1"), 0xFFFFFFFFu);
      EXPECT_EQ(r.n.at("pair2"), 0xFFFFFFFFu);
    } else if (r.kind == 4) {
      diskRids[r.name] = r.rid;
      EXPECT_EQ(r.revision, g.diskRevision);
    }
  }
  EXPECT_EQ(groups, 1u);
  for (size_t di : g.disks) {
    const LdmTest::Disk& d = s.disks[di];
    // Tested before the lookup because operator[] would quietly add an unknown name with RID 0.
    ASSERT_EQ(diskRids.count(d.name), 1u) << d.name;
    const Decoded& r = find(diskRids[d.name], 4);
    EXPECT_EQ(r.t.at("guid"), g.diskRevision == 4 ? GuidBytes(d.guid, true) : d.guid) << d.name;
  }
  std::set<uint64_t> numbers;
  for (const LdmTest::Volume& vol : g.volumes) {
    SCOPED_TRACE(vol.name);
    const Decoded& v = find(vol.rid, 1);
    const bool raid5 = vol.layout == LdmTest::Layout::kRaid5 || vol.layout == LdmTest::Layout::kRaid5Nt4;
    EXPECT_EQ(v.name, vol.name);
    EXPECT_EQ(v.revision, 5u);
    EXPECT_EQ(v.t.at("type"), raid5 ? "raid5" : "gen");
    // The padding is built separately, since a literal with zero bytes in it would end at the
    // first one when turned into a string.
    EXPECT_EQ(v.t.at("state"), std::string("ACTIVE") + std::string(8, '\0'));
    EXPECT_EQ(v.n.at("code"), raid5 ? 4u : 3u);
    EXPECT_EQ(v.n.at("flagsword"), vol.layout == LdmTest::Layout::kRaid5Nt4 ? 0x900013u : raid5 ? 0x13u : 0x11u);
    EXPECT_EQ(v.n.at("plexes"), vol.plexes.size());
    EXPECT_EQ(v.n.at("size"), vol.size * factor);
    EXPECT_EQ(v.t.at("guid"), GuidBytes(vol.guid, false));
    EXPECT_GE(v.n.at("number"), 5u);
    // Volume numbers must differ within the group; insert reports a repeated one.
    EXPECT_TRUE(numbers.insert(v.n.at("number")).second);
    for (const LdmTest::Plex& plex : vol.plexes) {
      const Decoded& p = find(plex.rid, 2);
      EXPECT_EQ(p.name, plex.name);
      EXPECT_EQ(p.n.at("parent"), vol.rid);
      EXPECT_EQ(p.n.at("subdisks"), plex.subDisks.size());
      const bool striped = vol.layout == LdmTest::Layout::kStripe || raid5;
      // raid5 is asked first because striped is true for it as well.
      EXPECT_EQ(p.n.at("type"), raid5 ? 3u : striped ? 1u : 2u);
      // An absent field counts as 0, so a layout without stripes passes only if its stripeSize and
      // columns are 0 in the scenario.
      EXPECT_EQ(p.n.count("stripe") ? p.n.at("stripe") : 0, vol.stripeSize * factor);
      EXPECT_EQ(p.n.count("columns") ? p.n.at("columns") : 0, vol.columns);
      // Runs in the disk's sectors and restarts for each plex, so every half of a mirror has to
      // fill the volume by itself. Extents of 100 and 50 sectors must lie at 0 and 100 and add up
      // to a volume of 150. The subdisks have to be listed in volume order for this.
      uint64_t concatenated = 0;
      for (const LdmTest::SubDisk& sd : plex.subDisks) {
        const Decoded& r = find(sd.rid, 3);
        EXPECT_EQ(r.name, sd.name);
        EXPECT_EQ(r.n.at("parent"), plex.rid);
        EXPECT_EQ(r.n.at("disk"), diskRids[s.disks[sd.disk].name]);
        EXPECT_EQ(r.n.at("diskstart"), sd.diskStart * factor);
        EXPECT_EQ(r.n.at("offset"), sd.volumeOffset * factor);
        EXPECT_EQ(r.n.at("size"), sd.size * factor);
        EXPECT_EQ(r.n.count("column") ? r.n.at("column") : 0, sd.column);
        // Extents of a concatenated plex follow each other in the volume.
        if (!striped) {
          EXPECT_EQ(sd.volumeOffset, concatenated);
          concatenated += sd.size;
        }
      }
      if (!striped) {
        EXPECT_EQ(concatenated, vol.size);
      }
    }
  }
}

// Each disk's database read back as a reader would, straight from the
// image: header copies, the table of contents its header points at, VMDB,
// log, every VBLK block and the records they gather into.
TEST_F(LdmGenerator, DatabasesReadBackFromTheImages) {
  // Both are filled across all scenarios and judged after the loops, to prove that the split and
  // reordered records really occur in the images and only where they are meant to.
  std::map<std::string, std::set<uint16_t>> fragmentCounts;
  std::set<std::string> outOfOrder;
  for (const Scenario& s : *scenarios_) {
    for (const LdmTest::Disk& d : s.disks) {
      if (!d.present) continue;
      SCOPED_TRACE(s.name + " " + d.name);
      const uint64_t ss = d.sectorSize;
      std::vector<uint64_t> copies = {d.dbStart + d.dbSize - 1};
      // Counted back from the end of the database: with 2048 sectors of 512 bytes it is sector
      // 1856, with 256 sectors of 4096 bytes sector 232.
      copies.push_back(d.dbStart + d.dbSize - (ss == 512 ? 192 : 24));
      // Unlike the other copies, this one is at a fixed sector of the disk and does not depend on
      // where the database starts.
      if (d.table == LdmTest::Table::kMbr) copies.push_back(6);
      const std::vector<uint8_t> head = ReadImage(d.image, copies[0] * ss, 512);
      ASSERT_EQ(std::string(head.begin(), head.begin() + 8), "PRIVHEAD");
      EXPECT_EQ(Common::GetBE16(head.data() + 0x0A), Checksum(head));
      // All copies must equal the first byte for byte, so the field checks that follow are made on
      // that one alone.
      for (uint64_t c : copies) EXPECT_EQ(ReadImage(d.image, c * ss, 512), head) << "copy at " << c;
      EXPECT_EQ(Common::GetBE64(head.data() + 0x12B), d.dbStart);
      EXPECT_EQ(Common::GetBE64(head.data() + 0x133), d.dbSize);
      EXPECT_EQ(Common::GetBE64(head.data() + 0x11B), d.logicalStart);
      EXPECT_EQ(Common::GetBE64(head.data() + 0x123), d.logicalSize);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data() + 0x30)), d.guid);

      // The copy of the highest sequence among P, P+1, Q, Q+1.
      const uint64_t p = Common::GetBE64(head.data() + 0x13B), q = Common::GetBE64(head.data() + 0x143);
      std::vector<uint8_t> toc;
      int valid = 0;
      for (uint64_t rel : {p, p + 1, q, q + 1}) {
        const std::vector<uint8_t> b = ReadImage(d.image, (d.dbStart + rel) * ss, 512);
        // A slot without the signature is passed over, not failed. Three of the four slots are
        // expected to hold a table, or two when the scenario damages one.
        if (std::string(b.begin(), b.begin() + 8) != "TOCBLOCK") continue;
        ++valid;
        EXPECT_EQ(Common::GetBE16(b.data() + 0x0A), Checksum(b));
        // Only a higher sequence number replaces the current choice, so of two equal ones the
        // first stays.
        if (toc.empty() || Common::GetBE64(b.data() + 0x0C) > Common::GetBE64(toc.data() + 0x0C)) toc = b;
      }
      ASSERT_FALSE(toc.empty());
      EXPECT_EQ(valid, d.faults.damagedToc ? 2 : 3);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(toc.data() + 0x24)), "config");
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(toc.data() + 0x46)), "log");
      // Each region entry has its name at 0, its start at 10 and its size at 18. The starts are in
      // sectors from the beginning of the database, hence the added dbStart.
      const uint64_t config = d.dbStart + Common::GetBE64(toc.data() + 0x24 + 10);
      const uint64_t configSize = Common::GetBE64(toc.data() + 0x24 + 18);
      const uint64_t log = d.dbStart + Common::GetBE64(toc.data() + 0x46 + 10);
      EXPECT_LE(config + configSize, log);
      EXPECT_LE(log + Common::GetBE64(toc.data() + 0x46 + 18), d.dbStart + d.dbSize);

      const std::vector<uint8_t> vmdb = ReadImage(d.image, config * ss, 512);
      ASSERT_EQ(std::string(vmdb.begin(), vmdb.begin() + 4), "VMDB");
      EXPECT_EQ(Common::GetBE16(vmdb.data() + 0x12), 4);
      EXPECT_EQ(Common::GetBE16(vmdb.data() + 0x14), d.faults.vmdbMinor);
      // The count includes the four 128-byte slots taken up by the 512-byte VMDB header. A count
      // of 5924 means 5920 blocks, which with the header take 512 + 757760 = 758272 bytes, exactly
      // 1481 sectors of 512.
      const uint32_t n = Common::GetBE32(vmdb.data() + 0x04) - 4;
      // The blocks follow the header and end inside the config region.
      EXPECT_LE(512 + 128ull * n, configSize * ss);
      // The blocks start 512 bytes after the VMDB on 4096-byte sectors too. The records below keep
      // pointers into this buffer.
      const std::vector<uint8_t> area = ReadImage(d.image, config * ss + 512, 128ull * n);
      std::map<uint32_t, std::vector<const uint8_t*>> records;
      for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* b = area.data() + 128ull * k;
        ASSERT_EQ(std::string(b, b + 4), "VBLK") << k;
        // Sequence numbers count the header's four slots as well, so the first block is number 4.
        ASSERT_EQ(Common::GetBE32(b + 4), k + 4);
        // A fragment count of 0 marks an unused block. The others are gathered by the group number
        // they carry, in the order they lie on the disk.
        if (Common::GetBE16(b + 14) != 0) records[Common::GetBE32(b + 8)].push_back(b);
      }
      uint32_t kinds[6] = {};
      std::vector<Decoded> decoded;
      for (auto& r : records) {
        // Has to come before the sort: it asks whether the block that lies first on the disk is
        // something other than fragment 0.
        if (Common::GetBE16(r.second[0] + 12) != 0) outOfOrder.insert(s.name);
        // Gathered by fragment index, wherever each block lies.
        std::sort(r.second.begin(), r.second.end(),
                  [](const uint8_t* a, const uint8_t* b) { return Common::GetBE16(a + 12) < Common::GetBE16(b + 12); });
        const uint8_t* first = r.second[0];
        // The count and the indexes together rule out both missing and doubled fragments: with a
        // count of 3 the sorted indexes must be 0, 1, 2.
        EXPECT_EQ(r.second.size(), Common::GetBE16(first + 14));
        for (size_t f = 0; f < r.second.size(); ++f) EXPECT_EQ(Common::GetBE16(r.second[f] + 12), f);
        EXPECT_EQ(Common::GetBE16(first + 0x10), 0);
        ++kinds[first[0x13] & 0x0F];
        fragmentCounts[s.name].insert(static_cast<uint16_t>(r.second.size()));
        try {
          decoded.push_back(Decode(r.second));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "group number " << r.first << ": " << e.what();
          continue;
        }
        EXPECT_EQ(decoded.back().bodyBytes, Common::GetBE32(first + 0x14)) << decoded.back().name;
      }
      // d is a reference into s.disks, so the pointer difference is the disk's index. Its records
      // are compared with the group it belongs to, and their commit number is expected to be the
      // VMDB's less the scenario's shift: with 7 in the VMDB and a shift of 1, the records must
      // say 6.
      for (const LdmTest::Group& g : s.groups)
        if (std::find(g.disks.begin(), g.disks.end(), static_cast<size_t>(&d - s.disks.data())) != g.disks.end())
          CompareRecords(s, g, decoded, Common::GetBE64(vmdb.data() + 0x75) - d.faults.commitIdShift);
      // The VMDB has two rows of four counts, for kinds 1 to 4 in turn; kind 3 is at 0x8D in the
      // first and at 0xA9 in the second. Kind 5 is not among them and is checked by itself.
      for (int kind = 1; kind <= 4; ++kind) {
        EXPECT_EQ(Common::GetBE32(vmdb.data() + 0x85 + 4 * (kind - 1)), kinds[kind]) << kind;
        EXPECT_EQ(Common::GetBE32(vmdb.data() + 0xA1 + 4 * (kind - 1)), kinds[kind]) << kind;
      }
      EXPECT_EQ(kinds[5], 1u);
      EXPECT_EQ(Common::GetBE64(vmdb.data() + 0x75), Common::GetBE64(vmdb.data() + 0x7D));

      // Two log blocks of 512 bytes lie back to back whatever the sector size, numbered 0 and 1
      // and both carrying the VMDB's commit number.
      const std::vector<uint8_t> klog = ReadImage(d.image, log * ss, 1024);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::string(klog.begin() + 512 * i, klog.begin() + 512 * i + 4), "KLOG");
        EXPECT_EQ(Common::GetBE64(klog.data() + 512 * i + 4), Common::GetBE64(vmdb.data() + 0x75));
        EXPECT_EQ(Common::GetBE32(klog.data() + 512 * i + 0x14), static_cast<uint32_t>(i));
      }
    }
  }
  EXPECT_EQ(fragmentCounts["mbr512"], (std::set<uint16_t>{1}));
  EXPECT_EQ(fragmentCounts["fragments"], (std::set<uint16_t>{1, 2, 3}));
  EXPECT_EQ(outOfOrder, (std::set<std::string>{"fragments"}));
  // Comes last so that everything generated has been checked by then; the skip only makes the
  // left-out scenarios visible.
  if (!loopReason_->empty()) GTEST_SKIP() << "4096-byte GPT scenarios left out: " << *loopReason_;
}

// The partition side as sfdisk reads it back: the tables the generator
// asked sfdisk and sgdisk for, 4096-byte GPT disks through a loop device.
TEST_F(LdmGenerator, PartitionTablesReadBackWithSfdisk) {
  // Kept across all scenarios: no two MBR disks may share a signature, even in different
  // scenarios.
  std::set<std::string> signatures;
  for (const Scenario& s : *scenarios_) {
    for (const LdmTest::Disk& d : s.disks) {
      if (!d.present) continue;
      SCOPED_TRACE(s.name + " " + d.name);
      // Declared outside the branch so that the loop device stays attached until sfdisk has read
      // it.
      std::unique_ptr<LdmTest::LoopDevice> loop;
      std::string device = d.image;
      if (d.table == LdmTest::Table::kGpt && d.sectorSize != 512) {
        loop = std::make_unique<LdmTest::LoopDevice>(d.image, d.sectorSize, true);
        // A failure and not a skip, because scenarios that cannot be generated without loop
        // devices were already removed at set-up.
        ASSERT_TRUE(loop->Valid()) << loop->Reason();
        device = loop->Device();
      }
      const TestSupport::RunResult r = TestSupport::RunProgram({LdmTest::detail::Sbin("sfdisk"), "--json", device});
      ASSERT_EQ(r.status, 0) << r.err;
      boost::property_tree::ptree tree;
      std::istringstream in(r.out);
      boost::property_tree::read_json(in, tree);
      const auto& table = tree.get_child("partitiontable");
      EXPECT_EQ(table.get("label", ""), d.table == LdmTest::Table::kMbr ? "dos" : "gpt");
      // Compared unsorted, so the order of the entries counts as well as their start, size and
      // type.
      std::vector<std::string> got, want;
      for (const auto& p : table.get_child("partitions"))
        got.push_back(p.second.get("start", "") + " " + p.second.get("size", "") + " " + p.second.get("type", ""));
      for (const LdmTest::TableEntry& e : d.entries)
        want.push_back(std::to_string(e.start) + " " + std::to_string(e.size) + " " + e.type);
      EXPECT_EQ(got, want);
      if (d.table == LdmTest::Table::kMbr) {
        EXPECT_EQ(table.get("id", ""), d.signature);
        EXPECT_TRUE(signatures.insert(d.signature).second) << d.signature;
      }
    }
  }
}

// The blocks of a new database for both sector sizes, which the engine's
// own geometry is held against: every number where the layout puts it.
TEST(LdmGeneratorBytes, NewDatabaseImages) {
  // All in sectors from the start of a 1 MiB database, 2048 or 256 of them. The last header is
  // thus at 2047 or 255. With 512-byte sectors config ends at 17 + 1481 = 1498, just where the log
  // begins, and the log ends at 1722, below the middle header.
  const struct {
    uint32_t sectorSize;
    uint64_t lastHeader, middleHeader, p, q, config, configSize, log, logSize;
  } rows[] = {
      {512, 2047, 1856, 2, 2045, 17, 1481, 1498, 224},
      {4096, 255, 232, 0, 254, 2, 186, 188, 28},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sectorSize);
    LdmTest::HeaderValues v{"11111111-2222-3333-4444-555555555555", "host", "66666666-7777-8888-9999-aaaaaaaaaaaa",
                            "Dg0", r.sectorSize, false, 34, 1000, 5000, (1u << 20) / r.sectorSize, 0x01D9000000000000ull};
    const auto ph = LdmTest::PrivateHeaderImage(v);
    EXPECT_EQ(std::string(ph.begin(), ph.begin() + 8), "PRIVHEAD");
    EXPECT_EQ(Common::GetBE16(ph.data() + 0x0C), 2);
    EXPECT_EQ(Common::GetBE16(ph.data() + 0x0E), 11);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x10), v.timestamp);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x18), 1u);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x20), r.lastHeader);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x28), r.middleHeader);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ph.data() + 0x30)), v.diskGuid);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ph.data() + 0xF0)), "Dg0");
    EXPECT_EQ(Common::GetBE32(ph.data() + 0x10F), r.sectorSize);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x11B), 34u);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x123), 1000u);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x12B), 5000u);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x133), v.dbSize);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x13B), r.p);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x143), r.q);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x153), r.configSize);
    EXPECT_EQ(Common::GetBE64(ph.data() + 0x15B), r.logSize);
    // Checksum, signature and group bytes wait for the first store.
    EXPECT_EQ(Common::GetBE16(ph.data() + 0x0A), 0);
    EXPECT_TRUE(std::all_of(ph.begin() + 0x163, ph.end(), [](uint8_t b) { return b == 0; }));

    const auto toc = LdmTest::TocImage(LdmTest::GeometryFor(r.sectorSize));
    EXPECT_EQ(Common::GetBE64(toc.data() + 0x0C), 1u);
    EXPECT_EQ(Common::GetBE64(toc.data() + 0x24 + 10), r.config);
    EXPECT_EQ(Common::GetBE64(toc.data() + 0x24 + 18), r.configSize);
    EXPECT_EQ(Common::GetBE64(toc.data() + 0x46 + 10), r.log);
    EXPECT_EQ(Common::GetBE64(toc.data() + 0x46 + 18), r.logSize);
    // The VMDB and its blocks fit the config region.
    EXPECT_LE(512 + 128ull * (LdmTest::kVmdbBlockCount - 4), r.configSize * r.sectorSize);
    EXPECT_LE(r.config + r.configSize, r.log);

    const auto vmdb = LdmTest::VmdbImage("Dg0", v.groupGuid, v.timestamp);
    EXPECT_EQ(Common::GetBE32(vmdb.data() + 0x04), 5924u);
    EXPECT_EQ(Common::GetBE16(vmdb.data() + 0x10), 1);
    EXPECT_EQ(Common::GetBE16(vmdb.data() + 0x14), 10);
    EXPECT_EQ(Common::GetBE64(vmdb.data() + 0x75), 0u);
    EXPECT_EQ(Common::GetBE64(vmdb.data() + 0xBD), v.timestamp);
    EXPECT_TRUE(std::all_of(vmdb.begin() + 512, vmdb.end(), [](uint8_t b) { return b == 0; }));
  }
}

// The first bytes of a few records as the format lays them out: numbers in
// their shortest widths, and the fragment count and data length at the
// first-block boundary.
TEST(LdmGeneratorBytes, NumbersAndFragments) {
  // The widths in use are 0, 1 to 4 and 8 bytes: 2^32 would fit in five but is expected in eight.
  // Zero is a length byte alone.
  const struct {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } numbers[] = {
      {0, {0x00}},
      {300, {0x02, 0x01, 0x2C}},
      {0xFFFFFFFFull, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1ull << 32, {0x08, 0, 0, 0, 1, 0, 0, 0, 0}},
      {0x123456, {0x03, 0x12, 0x34, 0x56}},
  };
  for (const auto& n : numbers) {
    LdmTest::BodyWriter w;
    w.Var(n.value);
    EXPECT_EQ(w.Body(), n.bytes) << n.value;
  }
  // A body that exactly fills its blocks gets one more: 103 bytes fit in one block, but 104, all
  // the room the first has, take two. In the same way 215 take two and 216 = 104 + 112 take three.
  const struct {
    size_t body;
    size_t fragments;
  } sizes[] = {{10, 1}, {103, 1}, {104, 2}, {105, 2}, {215, 2}, {216, 3}, {300, 3}};
  for (const auto& c : sizes) {
    std::vector<uint8_t> body(c.body);
    // Neighbouring bytes differ, so a lost, repeated or shifted byte at a block boundary shows in
    // the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i + 1);
    const auto blocks = LdmTest::Fragments(0x08, 3, 5, body);
    ASSERT_EQ(blocks.size(), c.fragments) << c.body;
    EXPECT_EQ(Common::GetBE32(blocks[0].data() + 0x14), c.body);
    EXPECT_EQ(blocks[0][0x13], 0x35);
    // The body runs on from 0x18 of the first block and 0x10 of the others.
    std::vector<uint8_t> back(blocks[0].begin() + 0x18, blocks[0].end());
    for (size_t k = 1; k < blocks.size(); ++k) back.insert(back.end(), blocks[k].begin() + 0x10, blocks[k].end());
    // Cuts off the unused tail of the last block. For a body of 104 bytes the second block
    // contributes nothing, and all 112 of its bytes go.
    back.resize(c.body);
    EXPECT_EQ(back, body) << c.body;
  }
}

}  // namespace
