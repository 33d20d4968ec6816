// Changes on journaled volumes: the first change takes a pending journal
// home and marks it empty before its in-use mark, the changes then go to
// their places as on a volume without a journal (the journal takes no
// write of theirs), and a cut anywhere leaves the old or the new volume, or
// one marked in use that mounts read-only and reads without failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "tests/fsdrivers/hfsplus/file_write_support.h"
#include "tests/fsdrivers/hfsplus/four_k_volume.h"
#include "tests/fsdrivers/hfsplus/journaled_volumes.h"
#include "tests/fsdrivers/hfsplus/writable_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using hfsplus::HFSPlusDriver;
using hfsplus_test::CodeOf;
using hfsplus_test::kInconsistent;
using hfsplus_test::kUnmounted;
using Bytes = std::vector<uint8_t>;
using Dir = FileSystemDriver::DirectoryObject;
using Listing = std::map<std::string, int64_t>;

std::u16string U(const std::string& s) { return Common::ToUtf16(s); }

using Mount = hfsplus_test::MountedVolume;

void WriteAll(FileSystemDriver::FileObject& file, const Bytes& bytes, uint64_t at) {
  uint32_t done = 0;
  file.WriteAt(bytes.data(), at, static_cast<uint32_t>(bytes.size()), &done);
  ASSERT_EQ(done, bytes.size());
}

// Every entry through the driver's objects: folders -1, files their size;
// `want` names files whose bytes are compared, "name#bad" when they differ.
void ListThroughDriver(HFSPlusDriver& driver, uint64_t id, const std::string& prefix,
                       const std::map<std::string, Bytes>& want, std::set<std::string>& out) {
  std::unique_ptr<Dir> dir(driver.OpenDirectoryObject(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
  for (bool more = it != nullptr; more; more = it->Next()) {
    const std::string path = prefix + Common::ToUtf8(it->GetName());
    if (it->GetKind() >= 128) {
      out.insert(path + "=-1");
      ListThroughDriver(driver, dir->LookupDirectory(it->GetName()), path + "/", want, out);
      continue;
    }
    out.insert(path + "=" + std::to_string(it->GetSize()));
    const auto wanted = want.find(path);
    if (wanted == want.end()) continue;
    std::unique_ptr<FileSystemDriver::FileObject> file(dir->OpenFileAt(it.get()));
    Bytes bytes(file->GetSize());
    uint32_t done = 0;
    if (!bytes.empty()) file->ReadAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
    if (bytes != wanted->second) out.insert(path + "#bad");
  }
}

// The volume as the driver shows it, its journal collected and nothing
// written.
TestSupport::PartitionSet ReadThroughDriver(const std::string& image, const std::map<std::string, Bytes>& want) {
  Mount m(image, false);
  if (!m.driver) return {"the driver does not mount it"};
  TestSupport::PartitionSet set;
  try {
    ListThroughDriver(*m.driver, 0, "", want, set);
  } catch (const Common::Error& e) {
    return {"the driver fails " + std::to_string(e.Code())};
  }
  return set;
}

// The entries as one text: the harness takes each text for one partition.
TestSupport::PartitionSet OneText(const TestSupport::PartitionSet& entries) {
  std::string text;
  for (const std::string& e : entries) text += e + ";";
  return {text};
}

// What a cut leaves, once the test's own replay has laid a pending journal
// over it: the listing of a sound volume with the named files' bytes
// compared, nothing for an unsound one that carries the in-use mark and
// whose records name no free block; a problem text otherwise.
TestSupport::PartitionSet ReadReplayedAfterCut(const std::string& image, const std::map<std::string, Bytes>& want) {
  HfsChecker::VolumeFile volume(image);
  const std::string replay = hfsplus_test::ReplayJournal(volume);
  if (!replay.empty()) return {"replay: " + replay};
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(volume);
  if (!walk.problems.empty()) {
    const std::string freeNamed = hfsplus_test::NamesFreeSpace(walk);
    if (!freeNamed.empty()) return {freeNamed};
    const uint32_t attributes = Common::GetBE32(volume.Read(1024 + 4, 4).data());
    if ((attributes & (kUnmounted | kInconsistent)) == kInconsistent) return {};
    return {"unsound without the in-use mark: " + walk.problems.front()};
  }
  TestSupport::PartitionSet set;
  for (const auto& e : HfsImages::WalkListing(walk)) set.insert(e.first + "=" + std::to_string(e.second));
  for (const auto& w : want) {
    const HfsChecker::Item* item = walk.Find(w.first);
    if (item && hfsplus_test::ForkBytes(volume, walk, *item) != w.second) set.insert(w.first + "#bad");
  }
  return OneText(set);
}

// What the driver makes of a cut: a sound volume is listed; one the
// checker finds unsound (marked in use) mounts read-only and every folder
// lists and every file reads without failing (a half-written change may be
// seen in part); mounting writes nothing either way.
TestSupport::PartitionSet ReadAfterCutThroughDriver(const std::string& image, const std::map<std::string, Bytes>& want) {
  const bool unsound = ReadReplayedAfterCut(image, want).empty();
  TestSupport::PartitionSet set;
  Mount m(image, true);
  if (!m.driver) return {"the driver does not mount it"};
  if (unsound && !m.driver->IsVolumeReadOnly()) return {"an unsound volume mounts writable"};
  try {
    ListThroughDriver(*m.driver, 0, "", want, set);
  } catch (const Common::Error& e) {
    return {"reads fail with " + std::to_string(e.Code())};
  }
  m.Unmount();
  for (const auto& r : m.disk.Requests())
    if (r.op == Fdisk::DiskOp::Write) return {"mounting wrote"};
  if (unsound) return {};
  return OneText(set);
}

// The walk finds the volume sound and its journal is empty; the walk, for
// more checks.
HfsChecker::Walk SoundWithAnEmptyJournal(const std::string& path) {
  HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  const hfsplus_test::JournalHeader h = hfsplus_test::ReadJournalHeader(path);
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.start, h.end) << "the journal is not empty";
  return walk;
}

// The requests other than reads.
std::vector<TestSupport::FileSimpleDisk::Request> WritesAndFlushes(
    const std::vector<TestSupport::FileSimpleDisk::Request>& requests) {
  std::vector<TestSupport::FileSimpleDisk::Request> r;
  for (const auto& q : requests)
    if (q.op != Fdisk::DiskOp::Read) r.push_back(q);
  return r;
}

// The writes and flushes as "2+1 F 840+1 ...", for a failure's message.
std::string Sequence(const std::vector<TestSupport::FileSimpleDisk::Request>& requests) {
  std::string out;
  for (const auto& q : requests) {
    if (q.op == Fdisk::DiskOp::Flush) out += "F ";
    if (q.op == Fdisk::DiskOp::Write) out += std::to_string(q.first) + "+" + std::to_string(q.count) + " ";
  }
  return out;
}

// "" when the writes of a change on a volume with an empty journal kept
// the order of a volume without one: the in-use mark alone and behind a
// flush first, the primary header and then the alternate last, each behind
// a flush, and no write anywhere in the journal.
std::string WriteOrderProblem(const std::vector<TestSupport::FileSimpleDisk::Request>& requests,
                              const hfsplus_test::JournalPlace& place, uint64_t sectors) {
  const std::vector<TestSupport::FileSimpleDisk::Request> r = WritesAndFlushes(requests);
  const uint64_t journalFirst = place.offset / 512, journalEnd = journalFirst + hfsplus_test::kTestJournalBytes / 512;
  for (const auto& q : r)
    if (q.op == Fdisk::DiskOp::Write && q.first < journalEnd && q.first + q.count > journalFirst)
      return "the journal was written: " + Sequence(requests);
  const auto isWrite = [&](size_t i, uint64_t sector) {
    return i < r.size() && r[i].op == Fdisk::DiskOp::Write && r[i].first == sector && r[i].count == 1;
  };
  const auto isFlush = [&](size_t i) { return i < r.size() && r[i].op == Fdisk::DiskOp::Flush; };
  if (r.size() < 6 || !isWrite(0, 2) || !isFlush(1)) return "the in-use mark is not first: " + Sequence(requests);
  const size_t n = r.size();
  if (!isFlush(n - 5) || !isWrite(n - 4, 2) || !isFlush(n - 3) || !isWrite(n - 2, sectors - 2) || !isFlush(n - 1))
    return "the headers are not last: " + Sequence(requests);
  return "";
}

// Each change kind on a journaled volume, one flush: the checker finds it
// sound, 7-Zip lists and extracts what the change left, the journal is
// still empty and untouched, both headers carry the clean mark and the
// writes kept the order of a volume without a journal.
TEST(HfsPlusJournaledWrites, EveryChangeGoesToItsPlaceAndTheJournalStaysEmpty) {
  struct Case {
    const char* name;
    std::function<void(Mount&, std::map<std::string, Bytes>&)> change;
    std::function<void(Listing&, uint32_t block)> expect;
  } cases[] = {
      {"folders made",
       [](Mount& m, std::map<std::string, Bytes>&) {
         m.Open("")->CreateDirectory(u"made");
         std::unique_ptr<Dir> made = m.Open("made");
         for (int i = 0; i < 30; ++i) made->CreateDirectory(U("inner" + std::to_string(i)));
       },
       [](Listing& l, uint32_t) {
         l["made"] = -1;
         for (int i = 0; i < 30; ++i) l["made/inner" + std::to_string(i)] = -1;
       }},
      {"a folder made and removed across flushes",
       [](Mount& m, std::map<std::string, Bytes>&) {
         m.Open("")->CreateDirectory(u"gone");
         m.driver->FlushAll();
         m.Open("")->RemoveDirectory(u"gone");
       },
       [](Listing&, uint32_t) {}},
      {"renames within and across folders",
       [](Mount& m, std::map<std::string, Bytes>&) {
         std::unique_ptr<Dir> root = m.Open(""), many = m.Open("many");
         root->Rename(u"empty", root.get(), u"renamed");
         many->Rename(u"f1001", root.get(), u"from-many");
         root->Rename(u"d1", many.get(), u"d1");
       },
       [](Listing& l, uint32_t) {
         l["renamed"] = l["empty"];
         l.erase("empty");
         l["from-many"] = l["many/f1001"];
         l.erase("many/f1001");
         Listing moved;
         for (auto it = l.begin(); it != l.end();) {
           if (it->first == "d1" || it->first.rfind("d1/", 0) == 0) {
             moved["many/" + it->first] = it->second;
             it = l.erase(it);
           } else {
             ++it;
           }
         }
         l.insert(moved.begin(), moved.end());
       }},
      {"files deleted, a fragmented one among them",
       [](Mount& m, std::map<std::string, Bytes>&) {
         m.Open("")->DeleteFile(U(HfsImages::kFragmentedFile));
         m.Open("many")->DeleteFile(u"f1002");
       },
       [](Listing& l, uint32_t) {
         l.erase(HfsImages::kFragmentedFile);
         l.erase("many/f1002");
       }},
      {"files made and written across block edges",
       [](Mount& m, std::map<std::string, Bytes>& bytes) {
         const uint32_t block = m.driver->BlockSize();
         std::unique_ptr<Dir> root = m.Open("");
         const std::pair<const char*, uint64_t> sizes[] = {
             {"zero", 0}, {"one", 1}, {"under", block - 1u}, {"block", block}, {"mib", (1u << 20) + 1}};
         uint32_t seed = 40;
         for (const auto& s : sizes) {
           std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(U(s.first)));
           bytes[s.first] = HfsImages::Pattern(s.second, seed++);
           if (s.second) WriteAll(*f, bytes[s.first], 0);
         }
       },
       [](Listing& l, uint32_t block) {
         l["zero"] = 0;
         l["one"] = 1;
         l["under"] = block - 1;
         l["block"] = block;
         l["mib"] = (1 << 20) + 1;
       }},
      {"sizes set up and down",
       [](Mount& m, std::map<std::string, Bytes>& bytes) {
         const uint32_t block = m.driver->BlockSize();
         std::unique_ptr<Dir> many = m.Open("many");
         std::unique_ptr<FileSystemDriver::FileObject> f(many->OpenFile(u"f1010"));
         Bytes b = HfsImages::Pattern(10 * 301 + 1, 10);
         b.resize(3 * block + 5, 0);
         f->SetSize(b.size());
         bytes["many/f1010"] = b;
         std::unique_ptr<FileSystemDriver::FileObject> g(m.Open("")->OpenFile(U(HfsImages::kFragmentedFile)));
         g->SetSize(block + 7);
         Bytes frag = HfsImages::Pattern(HfsImages::kFragmentedBytes, 7);
         frag.resize(block + 7);
         bytes[HfsImages::kFragmentedFile] = frag;
       },
       [](Listing& l, uint32_t block) {
         l["many/f1010"] = 3 * block + 5;
         l[HfsImages::kFragmentedFile] = block + 7;
       }},
  };
  TestSupport::TempDir dir("hfsplus-journaled-writes");
  for (const uint32_t block : {2048u, 512u})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
    const std::string path = dir / "volume";
    const hfsplus_test::JournalPlace place = hfsplus_test::MakeJournaled(path, block, 8192);
    ASSERT_NE(place.offset, 0u) << "xorriso made no volume";
    Listing expected = HfsImages::SevenZipListing(path, "COMPACT");
    const hfsplus_test::JournalHeader before = hfsplus_test::ReadJournalHeader(path);
    std::map<std::string, Bytes> contents;
    {
      Mount m(path, true);
      ASSERT_NE(m.driver, nullptr);
      ASSERT_FALSE(m.driver->IsVolumeReadOnly());
      m.disk.ClearRequests();
      ASSERT_EQ(CodeOf([&] { c.change(m, contents); }), 0u);
      m.Unmount();
      EXPECT_EQ(WriteOrderProblem(m.disk.Requests(), place, m.disk.SectorCount()), "");
    }
    c.expect(expected, block);
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
    EXPECT_EQ(walk.fileCount, walk.header.fileCount);
    EXPECT_EQ(walk.folderCount, walk.header.folderCount);
    EXPECT_EQ(walk.freeBlocks, walk.header.freeBlocks);
    EXPECT_EQ(HfsImages::SevenZipListing(path, "COMPACT"), expected);
    const hfsplus_test::JournalHeader after = hfsplus_test::ReadJournalHeader(path);
    EXPECT_TRUE(after.present);
    EXPECT_EQ(after.start, after.end) << "the journal is not empty";
    EXPECT_EQ(after.end, before.end) << "the journal took the change";
    for (const bool alternate : {false, true})
      EXPECT_EQ(hfsplus_test::DiskAttributes(path, alternate) & (kUnmounted | kInconsistent | 0x2000u),
                kUnmounted | 0x2000u)
          << alternate;
    if (!contents.empty()) {
      const std::string out = dir / "out";
      TestSupport::RunProgram({"rm", "-rf", out});
      const TestSupport::RunResult r = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, path});
      ASSERT_EQ(r.status, 0) << r.err;
      for (const auto& e : contents)
        EXPECT_TRUE(HfsChecker::ReadFile(out + "/COMPACT/" + e.first) == e.second) << e.first;
    }
  }
}

// A journaled volume whose journal holds, as two pending transactions (the
// second rewriting a run of the first's), the change of another system: a
// folder "theirs" and a file "their-file" of `written` bytes. Each run of
// changed sectors is one journal block. The copy
// at `other` carries that change in place. Empty place when xorriso is
// missing.
hfsplus_test::JournalPlace MakePending(const std::string& path, const std::string& other, const Bytes& written) {
  const hfsplus_test::JournalPlace place = hfsplus_test::MakeJournaled(path, 2048, 2048);
  if (place.offset == 0) return place;
  HfsChecker::WriteFile(other, HfsChecker::ReadFile(path));
  {
    Mount m(other, true);
    std::unique_ptr<Dir> root = m.Open("");
    root->CreateDirectory(u"theirs");
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"their-file"));
    WriteAll(*f, written, 0);
  }
  Bytes bytes = HfsChecker::ReadFile(path);
  const Bytes changed = HfsChecker::ReadFile(other);
  std::vector<HfsChecker::JournalBlock> blocks;
  const uint64_t journalFirst = place.offset / 512, journalLast = journalFirst + hfsplus_test::kTestJournalBytes / 512;
  for (uint64_t s = 0; s < bytes.size() / 512; ++s) {
    if (s >= journalFirst && s < journalLast) continue;
    if (std::memcmp(&bytes[s * 512], &changed[s * 512], 512) == 0) continue;
    HfsChecker::JournalBlock* last = blocks.empty() ? nullptr : &blocks.back();
    if (last && last->sector + last->data.size() / 512 == s && last->data.size() < 32768)
      last->data.insert(last->data.end(), changed.begin() + s * 512, changed.begin() + (s + 1) * 512);
    else
      blocks.push_back({s, Bytes(changed.begin() + s * 512, changed.begin() + (s + 1) * 512)});
  }
  HfsChecker::JournalWriter writer(bytes, bytes.size(), place.infoBlock, place.offset, hfsplus_test::kTestJournalBytes,
                                   512);
  const size_t half = blocks.size() / 2;
  writer.AddTransaction(std::vector<HfsChecker::JournalBlock>(blocks.begin(), blocks.begin() + half + 1), true);
  writer.AddTransaction(std::vector<HfsChecker::JournalBlock>(blocks.begin() + half, blocks.end()), true);
  writer.Finish();
  HfsChecker::WriteFile(path, bytes);
  return place;
}

// The journal a cut change of another system left: what it holds, data and
// metadata, goes home before the driver's own first write, and the driver
// shows it before that already.
TEST(HfsPlusJournaledWrites, APendingJournalGoesHomeBeforeTheFirstChange) {
  TestSupport::TempDir dir("hfsplus-journaled-pending");
  const std::string path = dir / "volume", other = dir / "other";
  const Bytes written = HfsImages::Pattern(5000, 3);
  const hfsplus_test::JournalPlace place = MakePending(path, other, written);
  ASSERT_NE(place.offset, 0u) << "xorriso made no volume";
  const Listing theirs = HfsImages::SevenZipListing(other, "COMPACT");
  const Bytes bytes = HfsChecker::ReadFile(path);
  ASSERT_FALSE(bytes == HfsChecker::ReadFile(other));
  const uint64_t journalFirst = place.offset / 512, journalLast = journalFirst + hfsplus_test::kTestJournalBytes / 512;
  const std::map<std::string, Bytes> want = {{"their-file", written}};
  const TestSupport::PartitionSet shown = ReadThroughDriver(other, want);
  EXPECT_EQ(shown.count("their-file=5000"), 1u);
  EXPECT_EQ(ReadThroughDriver(path, want), shown) << "the pending change is not shown";
  EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes) << "looking wrote";
  {
    Mount m(path, true);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_TRUE(m.driver->HasPendingJournal());
    m.disk.ClearRequests();
    m.Open("")->CreateDirectory(u"ours");
    // The replay's writes, a flush, the empty journal header, a flush, and
    // only then the in-use mark.
    const std::vector<TestSupport::FileSimpleDisk::Request> r = WritesAndFlushes(m.disk.Requests());
    size_t mark = r.size(), empty = r.size();
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i].op != Fdisk::DiskOp::Write) continue;
      if (empty == r.size() && r[i].first == journalFirst) empty = i;
      if (mark == r.size() && r[i].first == 2 && empty != r.size()) mark = i;
    }
    ASSERT_LT(empty, r.size()) << "the journal was never marked empty";
    ASSERT_LT(mark, r.size());
    EXPECT_GT(empty, 1u);
    EXPECT_EQ(r[empty - 1].op, Fdisk::DiskOp::Flush);
    EXPECT_EQ(r[empty + 1].op, Fdisk::DiskOp::Flush);
    EXPECT_EQ(mark, empty + 2) << Sequence(m.disk.Requests());
    // Nothing but the emptied header in the journal, before or after.
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i].op != Fdisk::DiskOp::Write || i == empty) continue;
      EXPECT_TRUE(r[i].first < journalFirst || r[i].first >= journalLast) << r[i].first;
    }
    EXPECT_FALSE(m.driver->HasPendingJournal());
  }
  const HfsChecker::Walk walk = SoundWithAnEmptyJournal(path);
  Listing expected = theirs;
  expected["ours"] = -1;
  EXPECT_EQ(HfsImages::SevenZipListing(path, "COMPACT"), expected);
  const HfsChecker::Item* item = walk.Find("their-file");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(hfsplus_test::ForkBytes(HfsChecker::VolumeFile(path), walk, *item) == written);
}

// A write home that fails: the first change fails, the journal stays
// pending and is still read through, and the next change takes it home.
TEST(HfsPlusJournaledWrites, AFailedWriteHomeKeepsTheJournalPending) {
  TestSupport::TempDir dir("hfsplus-journaled-pending-fail");
  const std::string path = dir / "volume", other = dir / "other";
  const Bytes written = HfsImages::Pattern(5000, 3);
  const hfsplus_test::JournalPlace place = MakePending(path, other, written);
  ASSERT_NE(place.offset, 0u) << "xorriso made no volume";
  const std::map<std::string, Bytes> want = {{"their-file", written}};
  const TestSupport::PartitionSet theirs = ReadThroughDriver(other, want);
  // The last sector the pending change puts home.
  const Bytes bytes = HfsChecker::ReadFile(path), changed = HfsChecker::ReadFile(other);
  const uint64_t journalFirst = place.offset / 512, journalLast = journalFirst + hfsplus_test::kTestJournalBytes / 512;
  uint64_t home = 0;
  for (uint64_t s = 0; s < bytes.size() / 512; ++s)
    if ((s < journalFirst || s >= journalLast) && std::memcmp(&bytes[s * 512], &changed[s * 512], 512) != 0) home = s;
  ASSERT_NE(home, 0u);
  {
    Mount m(path, true);
    ASSERT_NE(m.driver, nullptr);
    m.disk.FailSector(home);
    EXPECT_NE(CodeOf([&] { m.Open("")->CreateDirectory(u"ours"); }), 0u);
    EXPECT_TRUE(m.driver->HasPendingJournal());
    const hfsplus_test::JournalHeader h = hfsplus_test::ReadJournalHeader(path);
    EXPECT_NE(h.start, h.end) << "the journal was marked empty";
    EXPECT_EQ(hfsplus_test::DiskAttributes(path, false) & kInconsistent, 0u) << "the in-use mark went out";
    m.disk.HealSector(home);
    EXPECT_EQ(CodeOf([&] { m.Open("")->CreateDirectory(u"ours"); }), 0u);
  }
  EXPECT_EQ(ReadThroughDriver(path, want).count("ours=-1"), 1u);
  TestSupport::PartitionSet shown = ReadThroughDriver(path, want);
  shown.erase("ours=-1");
  EXPECT_EQ(shown, theirs);
  SoundWithAnEmptyJournal(path);
}

// A journal that names what it may not, or one the bitmap does not keep:
// the mount or the first change refuses, and no byte is written.
TEST(HfsPlusJournaledWrites, HostileJournalsAreRefusedBeforeAnyWrite) {
  TestSupport::TempDir dir("hfsplus-journaled-hostile");
  struct Case {
    const char* what;
    bool mounts;  // the refusal comes at the first change
    std::function<void(HfsChecker::JournalWriter&, const hfsplus_test::JournalPlace&, uint64_t sectors)> pending;
    std::function<void(Bytes&, const hfsplus_test::JournalPlace&)> damage;
  } cases[] = {
      {"a block past the volume", false,
       [](HfsChecker::JournalWriter& w, const hfsplus_test::JournalPlace&, uint64_t sectors) {
         w.AddTransaction({{sectors, Bytes(512, 1)}}, true);
       },
       nullptr},
      {"a block onto the journal", false,
       [](HfsChecker::JournalWriter& w, const hfsplus_test::JournalPlace& p, uint64_t) {
         w.AddTransaction({{p.offset / 512 + 40, Bytes(512, 1)}}, true);
       },
       nullptr},
      {"a block list with a wrong checksum", false,
       [](HfsChecker::JournalWriter& w, const hfsplus_test::JournalPlace&, uint64_t) {
         w.AddTransaction({{3, Bytes(512, 1)}}, true);
       },
       [](Bytes& v, const hfsplus_test::JournalPlace& p) { v[p.offset + 512 + 8] ^= 1; }},
      {"the journal's blocks free in the bitmap", true, nullptr,
       [](Bytes& v, const hfsplus_test::JournalPlace& p) {
         const uint32_t blockSize = Common::GetBE32(&v[1024 + 40]);
         const uint64_t allocation = static_cast<uint64_t>(Common::GetBE32(&v[1024 + 112 + 16])) * blockSize;
         const uint64_t b = p.offset / blockSize + 3;
         v[allocation + b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "volume";
    const hfsplus_test::JournalPlace made = hfsplus_test::MakeJournaled(path, 2048, 256);
    ASSERT_NE(made.offset, 0u) << "xorriso made no volume";
    Bytes bytes = HfsChecker::ReadFile(path);
    if (c.pending) {
      HfsChecker::JournalWriter writer(bytes, bytes.size(), made.infoBlock, made.offset,
                                       hfsplus_test::kTestJournalBytes, 512);
      c.pending(writer, made, bytes.size() / 512);
      writer.Finish();
    }
    if (c.damage) c.damage(bytes, made);
    HfsChecker::WriteFile(path, bytes);
    Mount m(path, true);
    EXPECT_EQ(m.driver != nullptr, c.mounts);
    if (m.driver) {
      EXPECT_EQ(CodeOf([&] { m.Open("")->CreateDirectory(u"x"); }), 0x4000Du);
    }
    m.Unmount();
    for (const auto& r : m.disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes);
  }
}

// Cut anywhere in a create and write, or in the delete of a fragmented
// file, on a volume with an empty journal, or in a create and write on one
// whose journal another system left pending (the writes home and the
// emptied header are cut too):
// the volume, read as the test's own replay leaves it, is the old or the
// new one, or unsound but marked in use, never with a record naming a free
// block; the driver then mounts it read-only or not at all, and writes
// nothing.
TEST(HfsPlusJournaledWrites, PowerCutsLeaveTheOldOrTheNewOrAVolumeMarkedInUse) {
  TestSupport::TempDir dir("hfsplus-journaled-cuts");
  const std::string image = dir / "volume", pending = dir / "pending";
  ASSERT_NE(hfsplus_test::MakeJournaled(image, 2048, 1024).offset, 0u) << "xorriso made no volume";
  // The pending transaction rewrites two small files' first blocks: few
  // enough writes home to try every subset of them.
  const Bytes f1001 = HfsImages::Pattern(302, 91), f1002 = HfsImages::Pattern(603, 92);
  const hfsplus_test::JournalPlace pendingPlace =
      hfsplus_test::MakeJournaled(pending, 2048, 1024, [&](HfsChecker::JournalWriter& writer) {
        const HfsChecker::Walk walk = HfsChecker::WalkVolume(pending);
        std::vector<HfsChecker::JournalBlock> blocks;
        for (const auto& f : {std::make_pair("many/f1001", &f1001), std::make_pair("many/f1002", &f1002)}) {
          const HfsChecker::Item* item = walk.Find(f.first);
          ASSERT_NE(item, nullptr);
          Bytes block = *f.second;
          block.resize(2048, 0);
          blocks.push_back({item->dataExtents.at(0).start * 2048 / 512, block});
        }
        writer.AddTransaction(blocks, true);
      });
  ASSERT_NE(pendingPlace.offset, 0u);
  const Bytes cutBytes = HfsImages::Pattern(5 * 2048 + 3, 5);
  const auto createAndWrite = [&](Dir& root) {
    std::unique_ptr<FileSystemDriver::FileObject> f(root.CreateFile(u"cut"));
    WriteAll(*f, cutBytes, 0);
  };
  const auto created = [&](const HfsChecker::Walk& w) {
    const HfsChecker::Item* item = w.Find("cut");
    return item && item->dataSize == cutBytes.size();
  };
  struct Case {
    const char* name;
    std::string image;
    std::function<void(Dir&)> change;
    std::function<bool(const HfsChecker::Walk&)> done;
    std::map<std::string, Bytes> want;
  } cases[] = {
      {"a create and a write", image, createAndWrite, created, {{"cut", cutBytes}}},
      {"a fragmented file deleted", image, [](Dir& root) { root.DeleteFile(U(HfsImages::kFragmentedFile)); },
       [](const HfsChecker::Walk& w) { return w.Find(HfsImages::kFragmentedFile) == nullptr; },
       {}},
      {"a create and a write over a pending journal", pending, createAndWrite,
       created, {{"cut", cutBytes}, {"many/f1001", f1001}, {"many/f1002", f1002}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::PowerCutEdit edit = hfsplus_test::CutChange(
        c.name, c.image, c.change, [&c](const HfsChecker::Walk& walk, const std::string& image) {
          if (!c.done(walk)) return std::string("the change is missing");
          const hfsplus_test::JournalHeader h = hfsplus_test::ReadJournalHeader(image);
          return h.start == h.end ? std::string() : std::string("the journal is not empty");
        });
    const std::map<std::string, Bytes>& want = c.want;
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
        edit, {{"hfsplus", [&](const std::string& i) { return ReadReplayedAfterCut(i, want); }},
               {"the driver", [&](const std::string& i) { return ReadAfterCutThroughDriver(i, want); }}});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    std::cout << "[ note     ] " << c.name << ": " << report.Writes() << "; neither old nor new after "
              << report.Windows() << "\n";
  }
}

// Cuts over catalog changes that reshape its tree, each flushed on its
// own: creates of entries with long names that split leaves and index
// nodes and grow the catalog file, then deletes of a run of neighbours
// that empty and free leaves. Every state the checker calls unsound
// carries the in-use mark, mounts read-only and lists and reads every
// file without failing; the rest are the old or the new volume.
TEST(HfsPlusTreeCuts, SplitsGrowthAndFreesReadWithoutFailing) {
  TestSupport::TempDir dir("hfsplus-tree-cuts");
  const std::string base = dir / "base", image = dir / "volume";
  hfsplus_test::WriteWithRoom(base, 512);
  const auto longName = [](uint32_t i) {
    std::u16string name = Common::ToUtf16("t" + std::to_string(100 + i) + "-");
    name.resize(250, u'x');
    return name;
  };
  // Most of the catalog's free nodes taken first, uncut, so the cut
  // creates grow its file.
  const HfsChecker::Walk untouched = HfsChecker::WalkVolume(base);
  {
    Mount m(base);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
    for (uint32_t i = 0; i < 27; ++i) delete root->CreateFile(longName(i));
  }
  const HfsChecker::Walk prepared = HfsChecker::WalkVolume(base);
  ASSERT_TRUE(prepared.problems.empty()) << prepared.problems.front();
  const Bytes content = HfsImages::Pattern(2048 + 5, 8);
  std::vector<std::function<void(Dir&)>> steps;
  for (uint32_t i = 27; i < 30; ++i) steps.push_back([&, i](Dir& root) { delete root.CreateFile(longName(i)); });
  steps.push_back([&](Dir& root) {
    std::unique_ptr<FileSystemDriver::FileObject> f(root.CreateFile(longName(40)));
    WriteAll(*f, content, 0);
  });
  for (uint32_t i = 2; i < 6; ++i) steps.push_back([&, i](Dir& root) { root.DeleteFile(longName(i)); });
  std::map<std::string, Bytes> want = {{Common::ToUtf8(longName(40)), content}};
  for (const char* kept : {"README.txt", "many/f1001"}) {
    const HfsChecker::Item* item = untouched.Find(kept);
    ASSERT_NE(item, nullptr);
    HfsChecker::VolumeFile volume(base);
    want[kept] = hfsplus_test::ForkBytes(volume, prepared, *prepared.Find(kept));
  }
  // Uncut, the deletes give catalog nodes back.
  {
    HfsChecker::WriteFile(image, HfsChecker::ReadFile(base));
    uint32_t freeAfterCreates = 0;
    for (const bool creates : {true, false}) {
      {
        Mount m(image);
        std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
        for (size_t k = creates ? 0 : 4; k < (creates ? 4 : steps.size()); ++k) steps[k](*root);
      }
      const uint32_t freeNodes = HfsChecker::WalkVolume(image).catalog.freeNodes;
      if (!creates) EXPECT_GT(freeNodes, freeAfterCreates) << "the deletes free no node";
      freeAfterCreates = freeNodes;
    }
  }
  HfsChecker::WriteFile(image, HfsChecker::ReadFile(base));
  TestSupport::PowerCutEdit edit;
  edit.name = "catalog splits, growth and frees";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return hfsplus_test::ChangesOnDevice(device, steps);
  };
  edit.verify = [&](const std::string& after) {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(after);
    if (!walk.problems.empty()) return walk.problems.front();
    for (uint32_t i = 0; i < 30; ++i)
      if ((walk.Find(Common::ToUtf8(longName(i))) != nullptr) != (i < 2 || i >= 6)) return std::string("entries");
    if (walk.catalog.totalNodes <= prepared.catalog.totalNodes) return std::string("the catalog did not grow");
    return std::string();
  };
  // The steps flush one by one, so a sound state may lie between the old
  // and the new volume: it holds every entry the steps leave alone and no
  // other entry than theirs, the files' bytes as written.
  std::set<std::string> made;
  for (uint32_t i = 0; i < 41; ++i) made.insert(Common::ToUtf8(longName(i)));
  const auto entriesOf = [](const std::string& text) {
    std::set<std::string> entries;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = std::min(text.find(';', at), text.size());
      entries.insert(text.substr(at, end - at));
    }
    return entries;
  };
  // What each reader shows of the prepared volume, and of the changed one.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> ends;
  for (const auto& r : {std::make_pair(std::string("hfsplus"), ReadReplayedAfterCut(base, want)),
                        std::make_pair(std::string("the driver"), ReadAfterCutThroughDriver(base, want))}) {
    ASSERT_EQ(r.second.size(), 1u) << r.first;
    std::set<std::string> before = entriesOf(*r.second.begin()), after = before;
    for (uint32_t i = 2; i < 6; ++i) after.erase(Common::ToUtf8(longName(i)) + "=0");
    for (uint32_t i = 27; i < 30; ++i) after.insert(Common::ToUtf8(longName(i)) + "=0");
    after.insert(Common::ToUtf8(longName(40)) + "=" + std::to_string(content.size()));
    ends[r.first] = {before, after};
  }
  const auto between = [&](const std::string& reader, const TestSupport::PartitionSet& seen) -> TestSupport::PartitionSet {
    if (seen.empty()) return {};
    const std::set<std::string> entries = entriesOf(*seen.begin());
    const std::set<std::string>& before = ends[reader].first;
    for (const std::string& e : entries) {
      if (e.find('=') == std::string::npos) return seen;
      if (!before.count(e) && !made.count(e.substr(0, e.rfind('=')))) return {"an entry of neither: " + e};
    }
    for (const std::string& e : before)
      if (!entries.count(e) && !made.count(e.substr(0, e.rfind('=')))) return {"an entry gone: " + e};
    return entries == before || entries == ends[reader].second ? seen : TestSupport::PartitionSet();
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit, {{"hfsplus", [&](const std::string& i) { return between("hfsplus", ReadReplayedAfterCut(i, want)); }},
             {"the driver",
              [&](const std::string& i) { return between("the driver", ReadAfterCutThroughDriver(i, want)); }}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
  std::cout << "[ note     ] " << report.Writes() << "\n";
}

// An info block asking for a fresh journal: a mount that only looks writes
// nothing; the first change lays the empty journal out and clears the
// request before its in-use mark, and the change itself goes to its place.
TEST(HfsPlusJournaledWrites, AJournalAskedForIsMadeAtTheFirstChange) {
  TestSupport::TempDir dir("hfsplus-journaled-init");
  const std::string path = dir / "volume";
  const hfsplus_test::JournalPlace place = hfsplus_test::MakeJournaled(path, 2048, 256);
  ASSERT_NE(place.offset, 0u) << "xorriso made no volume";
  Bytes bytes = HfsChecker::ReadFile(path);
  const uint64_t info = static_cast<uint64_t>(place.infoBlock) * 2048;
  Common::PutBE32(&bytes[info], Common::GetBE32(&bytes[info]) | 4);
  std::memset(&bytes[place.offset], 0xA5, 512);  // no header there yet
  HfsChecker::WriteFile(path, bytes);
  EXPECT_EQ(ReadThroughDriver(path, {}).count("many/f1001=302"), 1u);
  EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes) << "looking wrote";
  {
    Mount m(path, true);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsVolumeReadOnly());
    m.disk.ClearRequests();
    m.Open("")->CreateDirectory(u"made");
    // The journal header, a flush, the info block, a flush, the mark.
    const std::vector<TestSupport::FileSimpleDisk::Request> r = WritesAndFlushes(m.disk.Requests());
    ASSERT_GE(r.size(), 6u) << Sequence(m.disk.Requests());
    EXPECT_EQ(r[0].first, place.offset / 512) << Sequence(m.disk.Requests());
    EXPECT_EQ(r[1].op, Fdisk::DiskOp::Flush);
    EXPECT_EQ(r[2].first, info / 512);
    EXPECT_EQ(r[3].op, Fdisk::DiskOp::Flush);
    EXPECT_EQ(r[4].first, 2u);
    EXPECT_EQ(r[5].op, Fdisk::DiskOp::Flush);
  }
  bytes = HfsChecker::ReadFile(path);
  EXPECT_EQ(Common::GetBE32(&bytes[info]), 1u) << "the request stayed";
  const hfsplus_test::JournalHeader h = hfsplus_test::ReadJournalHeader(path);
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.start, h.end);
  EXPECT_EQ(h.end, 512u) << "the journal took the change";
  EXPECT_EQ(h.headerSize, 512u);
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  EXPECT_NE(walk.Find("made"), nullptr);
}

// Seeded random changes, a flush every few: after each flush the walk finds
// the volume sound, the journal is empty, and the listing and the bytes
// are the model's.
TEST(HfsPlusJournaledWrites, SeededRandomChangesKeepTheVolumeSound) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestSupport::TempDir dir("hfsplus-journaled-random");
    const std::string path = dir / "volume";
    ASSERT_NE(hfsplus_test::MakeJournaled(path, seed == 2 ? 512 : 2048, 4096).offset, 0u) << "xorriso made no volume";
    Listing model = HfsImages::SevenZipListing(path, "COMPACT");
    std::map<std::string, Bytes> bytes;
    uint32_t state = seed * 2654435761u;
    const auto next = [&](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
    };
    Mount m(path, true);
    ASSERT_NE(m.driver, nullptr);
    std::vector<std::string> folders = {""};
    for (int step = 0; step < 60; ++step) {
      const std::string folder = folders[next(static_cast<uint32_t>(folders.size()))];
      const std::string prefix = folder.empty() ? "" : folder + "/";
      const std::string name = "n" + std::to_string(step);
      std::unique_ptr<Dir> dir = m.Open(folder);
      // The files made here, in this folder.
      std::vector<std::string> files;
      for (const auto& b : bytes)
        if (b.first.rfind(prefix, 0) == 0 && b.first.find('/', prefix.size()) == std::string::npos)
          files.push_back(b.first.substr(prefix.size()));
      const uint32_t kind = files.empty() ? next(2) : next(5);
      if (kind == 0) {
        dir->CreateDirectory(U(name));
        model[prefix + name] = -1;
        folders.push_back(prefix + name);
      } else if (kind == 1) {
        std::unique_ptr<FileSystemDriver::FileObject> f(dir->CreateFile(U(name)));
        Bytes b = HfsImages::Pattern(next(3) == 0 ? 0 : next(20000), seed * 100 + step);
        if (!b.empty()) WriteAll(*f, b, 0);
        bytes[prefix + name] = b;
        model[prefix + name] = static_cast<int64_t>(b.size());
      } else {
        const std::string file = files[next(static_cast<uint32_t>(files.size()))];
        if (kind == 2) {
          dir->DeleteFile(U(file));
          bytes.erase(prefix + file);
          model.erase(prefix + file);
        } else if (kind == 3) {
          dir->Rename(U(file), dir.get(), U(name));
          bytes[prefix + name] = bytes[prefix + file];
          bytes.erase(prefix + file);
          model[prefix + name] = model[prefix + file];
          model.erase(prefix + file);
        } else {
          std::unique_ptr<FileSystemDriver::FileObject> f(dir->OpenFile(U(file)));
          Bytes& b = bytes[prefix + file];
          const uint64_t size = next(30000);
          f->SetSize(size);
          b.resize(size, 0);
          model[prefix + file] = static_cast<int64_t>(size);
        }
      }
      dir.reset();
      if (step % 15 != 14) continue;
      ASSERT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0u);
      const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
      ASSERT_TRUE(walk.problems.empty()) << "step " << step << ": " << walk.problems.front();
      const hfsplus_test::JournalHeader h = hfsplus_test::ReadJournalHeader(path);
      EXPECT_EQ(h.start, h.end) << step;
      HfsChecker::VolumeFile volume(path);
      for (const auto& b : bytes) {
        const HfsChecker::Item* item = walk.Find(b.first);
        ASSERT_NE(item, nullptr) << b.first;
        EXPECT_TRUE(hfsplus_test::ForkBytes(volume, walk, *item) == b.second) << b.first;
      }
    }
    m.Unmount();
    EXPECT_EQ(HfsImages::SevenZipListing(path, "COMPACT"), model);
  }
}

// A volume of 4 KiB blocks on a device of 4 KiB sectors: the volume header
// shares its sector with the boot blocks and its in-use mark goes out
// alone; the journal's header takes a whole sector and stays empty.
TEST(HfsPlusJournaledWrites, FourKibibyteSectors) {
  constexpr uint32_t kBlock = hfsplus_test::kFourKBlock;
  TestSupport::TempDir dir("hfsplus-journaled-4k");
  const std::string path = dir / "volume";
  hfsplus_test::SaveFourKVolume(path);
  uint32_t infoBlock = 0, journalStart = 0;
  {
    HfsChecker::VolumeEditor editor(path);
    editor.Grow(static_cast<uint32_t>(hfsplus_test::kTestJournalBytes / kBlock) + 512);
    editor.AddFileWithBlocks(2, ".journal_info_block", "jib ", 1, infoBlock);
    editor.AddFileWithBlocks(2, ".journal", "jrnl", hfsplus_test::kTestJournalBytes / kBlock, journalStart);
    editor.Save();
  }
  Bytes bytes = HfsChecker::ReadFile(path);
  HfsChecker::JournalWriter writer(bytes, bytes.size(), infoBlock, uint64_t{journalStart} * kBlock,
                                   hfsplus_test::kTestJournalBytes, 4096);
  writer.Finish();
  std::memcpy(&bytes[bytes.size() - 1024 + 4], &bytes[1024 + 4], 4);
  std::memcpy(&bytes[bytes.size() - 1024 + 12], &bytes[1024 + 12], 4);
  HfsChecker::WriteFile(path, bytes);
  {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
  }
  const hfsplus_test::JournalHeader before = hfsplus_test::ReadJournalHeader(path);
  const Bytes written = HfsImages::Pattern(3 * kBlock + 17, 8);
  {
    TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(4096));
    FileSystemMountHandler* handler = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    auto* driver = dynamic_cast<HFSPlusDriver*>(handler);
    ASSERT_NE(driver, nullptr);
    handler->AddRef();
    EXPECT_FALSE(driver->IsVolumeReadOnly());
    {
      std::unique_ptr<Dir> root(driver->OpenDirectoryObject(0));
      root->CreateDirectory(u"made");
      std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"new"));
      WriteAll(*f, written, 0);
      f.reset();
      root->DeleteFile(u"hello");
    }
    EXPECT_EQ(CodeOf([&] { driver->FlushAll(); }), 0u);
    handler->Release();
    // The in-use mark went out alone, to the sector holding the header.
    const auto& r = disk.Requests();
    const auto first = std::find_if(r.begin(), r.end(), [](const auto& q) { return q.op == Fdisk::DiskOp::Write; });
    ASSERT_NE(first, r.end());
    EXPECT_EQ(first->first, 0u);
    EXPECT_EQ(first->count, 1u);
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  EXPECT_NE(walk.Find("made"), nullptr);
  EXPECT_EQ(walk.Find("hello"), nullptr);
  const HfsChecker::Item* item = walk.Find("new");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(hfsplus_test::ForkBytes(HfsChecker::VolumeFile(path), walk, *item) == written);
  const Listing listing = HfsImages::SevenZipListing(path, "FOURK");
  EXPECT_EQ(listing.count("hello"), 0u);
  EXPECT_EQ(listing.count("made"), 1u);
  ASSERT_EQ(listing.count("new"), 1u);
  EXPECT_EQ(listing.at("new"), static_cast<int64_t>(written.size()));
  const hfsplus_test::JournalHeader j = hfsplus_test::ReadJournalHeader(path);
  EXPECT_EQ(j.headerSize, 4096u);
  EXPECT_EQ(j.start, j.end);
  EXPECT_EQ(j.end, before.end) << "the journal took the change";
  for (const bool alternate : {false, true})
    EXPECT_EQ(hfsplus_test::DiskAttributes(path, alternate) & (kUnmounted | kInconsistent), kUnmounted) << alternate;
}

}  // namespace

namespace {

// The catalog's extents as the walk finds them, overflow records included.
size_t CatalogExtents(const std::string& image) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
  HfsChecker::VolumeFile volume(image);
  return HfsChecker::ForkExtents(volume, walk.header, walk.header.forks[2], 4, 0).size();
}

}  // namespace

// Cuts over catalog growth on a volume whose free space lies in holes of
// eight nodes each (filler files, every other one deleted; a growth takes
// sixteen nodes): the growth that
// takes the catalog past eight extents, and a later one while it has more
// (its overflow record rewritten). Every state is the old or the new
// volume, or carries the in-use mark, mounts read-only and lists and reads
// every file without failing; uncut, the checker and 7-Zip read it whole.
TEST(HfsPlusTreeCuts, CatalogGrowthPastEightExtents) {
  TestSupport::TempDir dir("hfsplus-catalog-extents");
  const std::string base = dir / "base";
  hfsplus_test::WriteWithRoom(base, 2048);
  const HfsChecker::Walk start = HfsChecker::WalkVolume(base);
  ASSERT_TRUE(start.problems.empty()) << start.problems.front();
  const uint32_t nodeBytes = start.catalog.nodeSize;
  ASSERT_LE(CatalogExtents(base), 2u);
  {
    Mount m(base);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
    const Bytes filler(8 * nodeBytes, 'h');
    uint32_t made = 0;
    for (bool room = true; room; ++made) {
      try {
        std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(U("h" + std::to_string(made))));
        uint32_t done = 0;
        f->WriteAt(filler.data(), 0, static_cast<uint32_t>(filler.size()), &done);
        room = done == filler.size();
      } catch (const Common::Error& e) {
        ASSERT_EQ(e.Code(), 0x40004u) << "the filler ends when the volume is full";
        room = false;
      }
    }
    ASSERT_EQ(CodeOf([&] {
                for (uint32_t i = 0; i + 1 < made; i += 2) root->DeleteFile(U("h" + std::to_string(i)));
              }),
              0u);
    root.reset();
    ASSERT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0u);
  }
  const HfsChecker::Walk holed = HfsChecker::WalkVolume(base);
  ASSERT_TRUE(holed.problems.empty()) << holed.problems.front();
  ASSERT_GT(holed.freeBlocks, 0u);
  const auto longName = [](uint32_t i) {
    std::u16string name = Common::ToUtf16("g" + std::to_string(100 + i) + "-");
    name.resize(250, u'y');
    return name;
  };
  // Creates one by one, uncut, until one takes the catalog past eight
  // extents, and then until one grows it again: the volumes before those
  // two creates are the cut runs' starts.
  struct Run {
    std::string image;
    uint32_t create;
  };
  std::vector<Run> runs;
  const std::string work = dir / "work";
  HfsChecker::WriteFile(work, HfsChecker::ReadFile(base));
  for (uint32_t i = 0, extents = CatalogExtents(work), totalNodes = holed.catalog.totalNodes; runs.size() < 2; ++i) {
    ASSERT_LT(i, 400u) << "the catalog never grew past eight extents";
    const Bytes before = HfsChecker::ReadFile(work);
    {
      Mount m(work);
      std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
      ASSERT_EQ(CodeOf([&] { delete root->CreateFile(longName(i)); }), 0u) << "create " << i;
    }
    const HfsChecker::Walk w = HfsChecker::WalkVolume(work);
    ASSERT_TRUE(w.problems.empty()) << w.problems.front();
    const size_t now = CatalogExtents(work);
    if ((runs.empty() && extents <= 8 && now > 8) || (!runs.empty() && w.catalog.totalNodes > totalNodes)) {
      runs.push_back({dir / ("run" + std::to_string(runs.size())), i});
      HfsChecker::WriteFile(runs.back().image, before);
    }
    extents = static_cast<uint32_t>(now);
    totalNodes = w.catalog.totalNodes;
  }
  for (const Run& run : runs) {
    SCOPED_TRACE("create " + std::to_string(run.create));
    const std::string name = Common::ToUtf8(longName(run.create));
    const std::map<std::string, Bytes> want;
    const TestSupport::PowerCutEdit edit = hfsplus_test::CutChange(
        "a catalog growth past eight extents", run.image, [&](Dir& root) { delete root.CreateFile(longName(run.create)); },
        [&](const HfsChecker::Walk& w, const std::string& image) {
          if (!w.Find(name)) return std::string("the entry is missing");
          return CatalogExtents(image) > 8 ? std::string() : std::string("the catalog holds eight extents or fewer");
        });
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
        edit, {{"hfsplus", [&](const std::string& i) { return ReadReplayedAfterCut(i, want); }},
               {"the driver", [&](const std::string& i) { return ReadAfterCutThroughDriver(i, want); }}});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    std::cout << "[ note     ] " << report.Writes() << "; neither old nor new after " << report.Windows() << "\n";
    // Uncut: 7-Zip lists what the checker walks.
    const std::string after = dir / "after";
    HfsChecker::WriteFile(after, HfsChecker::ReadFile(run.image));
    {
      Mount m(after);
      std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
      delete root->CreateFile(longName(run.create));
    }
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(after);
    ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
    EXPECT_GT(CatalogExtents(after), 8u);
    // The first overflow record also grows the extents file (xorriso's
    // holds its header node alone): its own early header write carries the
    // catalog's fork as the disk has it.
    if (&run == &runs.front())
      EXPECT_GT(walk.extents.totalNodes, HfsChecker::WalkVolume(run.image).extents.totalNodes);
    // (7-Zip shows a stored '/' as '_': the entries the test made are compared.)
    const auto ours = [](const std::map<std::string, int64_t>& all) {
      std::map<std::string, int64_t> made;
      for (const auto& e : all)
        if (e.first[0] == 'g' || e.first[0] == 'h') made.insert(e);
      return made;
    };
    const std::map<std::string, int64_t> listed = ours(HfsImages::SevenZipListing(after, walk.label));
    EXPECT_EQ(listed, ours(HfsImages::WalkListing(walk)));
    EXPECT_EQ(listed.count(name), 1u);
  }
}

namespace {

// The catalog's header record fields the fill watches, read from the disk.
struct CatalogCounts {
  uint32_t totalNodes = 0, freeNodes = 0, mapLink = 0;
};

CatalogCounts ReadCatalogCounts(const std::string& image) {
  HfsChecker::VolumeFile volume(image);
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.Read(1024, 512).data());
  const Bytes head = volume.Read(static_cast<uint64_t>(h.forks[2].extents[0].start) * h.blockSize, 14 + 106);
  return {Common::GetBE32(&head[14 + 22]), Common::GetBE32(&head[14 + 26]), Common::GetBE32(&head[0])};
}

// The device sector where catalog node `node` starts.
uint64_t CatalogNodeSector(const std::string& image, const HfsChecker::Walk& walk, uint32_t node) {
  HfsChecker::VolumeFile volume(image);
  uint64_t at = static_cast<uint64_t>(node) * walk.catalog.nodeSize;
  for (const HfsChecker::Extent& e :
       HfsChecker::ForkExtents(volume, walk.header, walk.header.forks[2], 4, 0)) {
    const uint64_t bytes = static_cast<uint64_t>(e.count) * walk.header.blockSize;
    if (at < bytes) return (static_cast<uint64_t>(e.start) * walk.header.blockSize + at) / 512;
    at -= bytes;
  }
  return ~uint64_t{0};
}

// 7-Zip's listing of a cut state: a sound volume's entries, which must be
// the walk's, without an error; nothing for an unsound one (marked in use)
// when it still lists every entry of `old`, whatever error it reports
// (counted in `flagged`).
TestSupport::PartitionSet SevenZipAfterCut(const std::string& image, const Listing& old, uint32_t& flagged) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
  std::string errors;
  const Listing listed = HfsImages::SevenZipListing(image, "MAPS", &errors);
  if (walk.problems.empty()) {
    if (!errors.empty()) return {errors + " on a sound volume"};
    if (listed != HfsImages::WalkListing(walk)) return {"7-Zip lists other entries than the walk"};
    std::string text;
    for (const auto& e : listed) text += e.first + "=" + std::to_string(e.second) + ";";
    return {text};
  }
  for (const auto& e : old)
    if (listed.count(e.first) == 0) return {"7-Zip misses " + e.first + (errors.empty() ? "" : " (" + errors + ")")};
  flagged += errors.empty() ? 0 : 1;
  return {};
}

std::string PaddedName(char lead, uint32_t i) {
  std::string name = lead + std::to_string(10000 + i) + "-";
  name.resize(100, 'x');
  return name;
}

}  // namespace

namespace {

// From the volume at `work`, creates one by one (one mount each, the
// volume kept before each) until one takes the catalog's first map node,
// and cuts that create.
void CutFirstMapNode(const TestSupport::TempDir& dir, const std::string& work, uint32_t next, uint32_t mapLimit,
                     bool room) {
  const std::string start = dir / "start";
  for (;; ++next) {
    ASSERT_LT(next, 4000u) << "the catalog never took a map node";
    HfsChecker::WriteFile(start, HfsChecker::ReadFile(work));
    {
      Mount m(work);
      std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
      ASSERT_EQ(CodeOf([&] { delete root->CreateFile(U(PaddedName('f', next))); }), 0u) << next;
    }
    if (ReadCatalogCounts(work).mapLink != 0) break;
  }
  const HfsChecker::Walk before = HfsChecker::WalkVolume(start);
  ASSERT_TRUE(before.problems.empty()) << before.problems.front();
  ASSERT_TRUE(before.mapNodes.at("catalog").empty());
  const Listing old = HfsImages::WalkListing(before);
  const std::string name = PaddedName('f', next);

  // The uncut run tells where the new map node and the catalog's header
  // node lie.
  uint64_t mapSector = ~uint64_t{0}, headerSector = ~uint64_t{0};
  TestSupport::PowerCutEdit edit = hfsplus_test::CutChange(
      "a create taking the catalog's first map node", start,
      [&](Dir& root) { delete root.CreateFile(U(name)); },
      [&](const HfsChecker::Walk& w, const std::string& image) {
        if (!w.Find(name)) return std::string("the entry is missing");
        const std::vector<uint32_t>& maps = w.mapNodes.at("catalog");
        if (maps.size() != 1) return "the catalog has " + std::to_string(maps.size()) + " map nodes";
        if (w.catalog.totalNodes <= mapLimit) return std::string("the catalog did not grow past its header map");
        if ((w.header.forks[2].totalBlocks > before.header.forks[2].totalBlocks) == room)
          return std::string(room ? "the catalog file grew" : "the catalog file did not grow");
        mapSector = CatalogNodeSector(image, w, maps[0]);
        headerSector = CatalogNodeSector(image, w, 0);
        return std::string();
      });
  // Every state from the segment that first writes the map node to the one
  // that writes the catalog header after it; a seeded quarter of the
  // other cuts.
  size_t mapWrite = 0, headerWrite = 0;
  edit.pick = [&](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    const auto covers = [](const TestSupport::PowerCutDisk::Write& w, uint64_t sector) {
      return w.first <= sector && sector < w.first + w.count;
    };
    mapWrite = writes.size();
    for (size_t i = 0; i < writes.size() && mapWrite == writes.size(); ++i)
      if (covers(writes[i], mapSector)) mapWrite = i;
    headerWrite = mapWrite;
    while (headerWrite < writes.size() && !covers(writes[headerWrite], headerSector)) ++headerWrite;
    size_t from = 0, to = writes.size();
    for (size_t b : barriers) {
      if (b <= mapWrite) from = b;
      if (b > headerWrite && to == writes.size()) to = b;
    }
    std::mt19937 random(20261230);
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kSkip);
    for (size_t k = 0; k < writes.size(); ++k) {
      if (k >= from && k < to) picks[k] = TestSupport::CutPick::kCutAndSubsets;
      else if (k == to || random() % 4 == 0) picks[k] = TestSupport::CutPick::kCut;
    }
    return picks;
  };
  const std::map<std::string, Bytes> want;
  uint32_t flagged = 0;
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit, {{"hfsplus", [&](const std::string& i) { return ReadReplayedAfterCut(i, want); }},
             {"the driver", [&](const std::string& i) { return ReadAfterCutThroughDriver(i, want); }},
             {"7-Zip", [&](const std::string& i) { return SevenZipAfterCut(i, old, flagged); }}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  ASSERT_LT(mapWrite, report.writes) << "the map node was never written";
  ASSERT_LT(headerWrite, report.writes) << "the catalog header was not written after the map node";
  std::cout << "[ note     ] " << report.Writes() << "; map node at write " << mapWrite + 1 << ", header at "
            << headerWrite + 1 << "; neither old nor new after " << report.Windows() << "; 7-Zip reported errors on "
            << flagged << " reads of unsound states\n";
}

}  // namespace

// Cuts over the create whose catalog write-back takes the catalog's first
// map node. xorriso's 512-byte blocks give 1 KiB catalog nodes, whose
// header map covers 6,144 nodes: a folder of 6,400 files comes close, and
// creates through the driver bring the catalog to the last create before
// the map runs out. Every state of that write-back is tried and the
// others sampled: no structure names a free block or node, and the volume
// is the old or the new one, or marked in use, mounting read-only with
// every folder listing and every file reading; 7-Zip lists each state.
// The catalog file grows in the write-back that takes the map node, or
// already holds nodes past the map's reach (a file longer than its
// nodes), so that no early volume-header write falls between the new map
// node and the tree header: a test each.
class HfsPlusMapNodeCuts : public ::testing::TestWithParam<bool> {};

TEST_P(HfsPlusMapNodeCuts, CatalogTakingItsFirstMapNode) {
  TestSupport::TempDir dir("hfsplus-map-node");
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree});
  for (uint32_t i = 0; i < 6400; ++i) HfsChecker::WriteFile(tree + "/" + PaddedName('e', i), {});
  const std::string work = dir / "work";
  ASSERT_TRUE(HfsImages::MakeVolume(dir, tree, 512, "MAPS", work));
  {
    // xorriso sets the software lock: cleared, in both headers.
    Bytes bytes = HfsChecker::ReadFile(work);
    for (const size_t at : {size_t(1024), bytes.size() - 1024})
      Common::PutBE32(&bytes[at + 4], Common::GetBE32(&bytes[at + 4]) & ~0x8000u);
    HfsChecker::WriteFile(work, bytes);
  }
  {
    HfsChecker::VolumeEditor editor(work);
    editor.FreeUnowned();
    editor.Grow(16384);
    editor.Save();
  }
  const HfsChecker::Walk made = HfsChecker::WalkVolume(work);
  ASSERT_TRUE(made.problems.empty()) << made.problems.front();
  ASSERT_EQ(made.catalog.nodeSize, 1024u);
  const uint32_t mapLimit = (made.catalog.nodeSize - 256u) * 8u;
  ASSERT_LT(made.catalog.totalNodes, mapLimit - 64);
  ASSERT_TRUE(made.mapNodes.at("catalog").empty());

  // Creates in one mount until the catalog is near the limit.
  uint32_t next = 0;
  {
    Mount m(work);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Dir> root(m.driver->OpenDirectoryObject(0));
    for (CatalogCounts c; c.totalNodes + 48 < mapLimit; c = ReadCatalogCounts(work)) {
      ASSERT_LT(next, 3000u) << "the catalog does not grow";
      for (uint32_t n = 0; n < 32; ++n, ++next)
        ASSERT_EQ(CodeOf([&] { delete root->CreateFile(U(PaddedName('f', next))); }), 0u);
      ASSERT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0u);
      ASSERT_EQ(ReadCatalogCounts(work).mapLink, 0u);
    }
  }
  const bool room = GetParam();
  if (room) {
    HfsChecker::VolumeEditor editor(work);
    editor.GrowCatalogFile(mapLimit + 64);
    editor.Save();
  }
  CutFirstMapNode(dir, work, next, mapLimit, room);
}

INSTANTIATE_TEST_SUITE_P(CatalogFile, HfsPlusMapNodeCuts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HasRoomPastItsMap" : "Grows";
                         });
