// Changes the NTFS driver makes to existing files: bytes overwritten in
// place, sizes within the allocation, times; read back by ntfscat, ntfsinfo
// and ntfsls and accepted by ntfsfix. A volume Windows still has to replay
// refuses every change and is left byte for byte; encrypted files are
// refused; power cuts leave old or new bytes and a volume ntfsfix accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_efs.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using NtfsTest::Noise;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

// Builds small images, changes them through the driver and compares what outside tools then show
// with models kept in memory or with a hash taken beforehand. Tests that mount directly close the
// mount before a tool opens the image, so the tools see only what reached the file. RecordOf,
// NtfsfixVerdict and AttributesShown turn tool output into values that can be compared, while
// EditSystemFile and raw record writes prepare states the driver has to refuse. The power cut
// tests hand the same kinds of change to a harness, together with readers that describe an image
// as a set of strings.
std::string MakeImage(const TempDir& dir, const std::string& name) {
  return NtfsTest::MakeSmallTree(dir.Path(), name, false);
}

// Lists the parent folder and picks the leaf: "/dir/inner.bin" lists "/dir/" and looks for
// "inner.bin". Output is split at white space, so names with blanks can't be found. A miss records
// a failure and returns 0.
uint64_t RecordOf(const std::string& image, const std::string& path) {
  std::istringstream in(ToolOutput({"ntfsls", "-i", "-p", path.substr(0, path.rfind('/') + 1), image}));
  const std::string leaf = path.substr(path.rfind('/') + 1);
  uint64_t n;
  std::string name;
  while (in >> n >> name)
    if (name == leaf) return n;
  ADD_FAILURE() << path;
  return 0;
}

// Hides the base of the same name and fixes its second argument, so the tests here mount with the
// image path alone.
struct Mounted : NtfsTest::Mounted {
  explicit Mounted(const std::string& image) : NtfsTest::Mounted(image, 0x81B) {}
};

// An empty string means sound. Otherwise the tool's whole output comes back, so a failed
// comparison with "" prints the reason. Both the exit status and the success text are required,
// and -n keeps ntfsfix from changing the image it judges.
std::string NtfsfixVerdict(const std::string& image) {
  const auto r = RunProgram({"ntfsfix", "-n", image});
  const std::string all = r.out + r.err;
  if (r.status != 0 || all.find("processed successfully") == std::string::npos) return all;
  return "";
}

// Changes the read layer makes to a copy of the system files: the dirty
// flag of $Volume, or the first page of $LogFile.
void EditSystemFile(const std::string& image, bool dirtyVolume) {
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  ntfs::DiskClusterSource volume(&disk, 0, true);
  ntfs::Mft mft(volume);
  if (dirtyVolume) {
    // A copy of the record is edited and then written back whole; the attribute pointer found
    // below points into this copy.
    std::vector<uint8_t> record(*mft.Record(3));
    const uint8_t* a = ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()),
                                                   ntfs::kAttrVolumeInformation, u"", 0);
    ASSERT_NE(a, nullptr);
    // Going through the offset from record.data() gives a writable pointer to the place the const
    // one names.
    uint8_t* flags = record.data() + (a - record.data()) + ntfs::AttrValueOffset(a) + 10;
    // OR keeps the other volume flags as they were.
    Common::PutLE16(flags, Common::GetLE16(flags) | ntfs::kVolumeDirty);
    mft.WriteRecord(3, record);
  } else {
    ntfs::FileRecord log(mft, 2);
    auto data = log.GetAttribute(ntfs::kAttrData, u"");
    ASSERT_TRUE(data && !data->Runs().empty());
    // A page that is neither unused nor a clean restart area.
    std::vector<uint8_t> page(4096, 0x5A);
    // One cluster is written from a 4096-byte page, so the clusters must not be larger than that.
    volume.WriteClusters(data->Runs().begin()->lcn, 1, page.data());
    volume.Flush();
  }
}

// Every change made through the driver is repeated on an in-memory model, and the models are
// compared with the tools' output after the mount has closed.
TEST(NtfsDriverWrite, OverwritesResizesAndStampsAsTheToolsShow) {
  TempDir dir("ntfs-driver-write");
  const std::string image = MakeImage(dir, "w");
  const uint64_t big = RecordOf(image, "/big.bin"), small = RecordOf(image, "/small.txt");
  const uint64_t inner = RecordOf(image, "/dir/inner.bin");
  // These must equal what the fixture put into the files, since the writes below change only parts
  // of them.
  std::vector<uint8_t> bigModel = Noise(300000, 1), smallModel = {'o', 'l', 'd'};
  std::vector<uint8_t> innerModel = Noise(20000, 2);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ASSERT_FALSE(m.driver->ReadOnly());
    std::unique_ptr<FileSystemDriver::FileObject> f(m.Open(u"/", u"big.bin"));
    // The file starts with 300000 bytes in 74 clusters of 4096, which end at 303104. The fourth
    // write ends at 301990, so it makes the file longer without needing a new cluster.
    struct Write {
      uint64_t offset;
      uint32_t size;
    } writes[] = {
        {512, 1024},       // whole sectors
        {100, 10000},      // unaligned head and tail over clusters
        {8191, 2},         // across one cluster boundary
        {299990, 2000},    // past the end, inside the last cluster
        {0, 1},            // the first byte
    };
    uint32_t seed = 10;
    // The writes overlap, so the model has to take them in the same order. A new seed for each
    // write makes bytes left from an earlier one show up.
    for (const Write& w : writes) {
      const std::vector<uint8_t> bytes = Noise(w.size, seed++);
      uint32_t done = 0;
      f->WriteAt(bytes.data(), w.offset, w.size, &done);
      EXPECT_EQ(done, w.size);
      // The model only grows here: a write inside the file must leave its size alone.
      if (bigModel.size() < w.offset + w.size) bigModel.resize(w.offset + w.size);
      std::copy(bytes.begin(), bytes.end(), bigModel.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
    // Beyond the clusters the file has: new clusters, the gap reads zeros.
    uint32_t done = 7;
    const std::vector<uint8_t> tail = Noise(10, seed++);
    // Offset 303104 is the first byte after the 74 clusters. The 1114 bytes from 301990 up to it
    // were never written, and the model's resize fills them with zeros.
    f->WriteAt(tail.data(), 303104, 10, &done);
    EXPECT_EQ(done, 10u);
    bigModel.resize(303114);
    std::copy(tail.begin(), tail.end(), bigModel.begin() + 303104);
    f->Flush();
    EXPECT_EQ(f->GetSize(), bigModel.size());

    // A resident value grows inside its record.
    std::unique_ptr<FileSystemDriver::FileObject> s(m.Open(u"/", u"small.txt"));
    // "old" with "NEW!" at offset 2 becomes "olNEW!", 6 bytes: one byte replaced and three added.
    s->WriteAt("NEW!", 2, 4, &done);
    smallModel.resize(6);
    std::copy_n("NEW!", 4, smallModel.begin() + 2);
    s->Flush();

    // Shrinking frees clusters; the times come last and stay.
    std::unique_ptr<FileSystemDriver::FileObject> i(m.Open(u"/dir", u"inner.bin"));
    i->SetSize(5000);
    innerModel.resize(5000);
    // Growth takes clusters, and shrinking again gives them back.
    i->SetSize(1 << 20);
    EXPECT_EQ(i->GetSize(), 1u << 20);
    i->SetSize(5000);
    // The arguments are milliseconds since 1970 in the order altered, created, accessed:
    // 1600000000000 is the 2020 date checked below, 1500000000000 the 2017 one and 1700000000000
    // the 2023 one.
    i->SetTimes(1600000000000ull, 1500000000000ull, 1700000000000ull);
    i->Flush();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  {
    // Reading by record number checks the file's data without depending on the name lookup.
    const std::string shown = ToolOutput({"ntfscat", "-i", std::to_string(big), image});
    EXPECT_EQ(shown.size(), bigModel.size());
    size_t at = 0;
    while (at < shown.size() && at < bigModel.size() && uint8_t(shown[at]) == bigModel[at]) ++at;
    // Comparing byte by byte lets a failure name the first differing offset, which a hash could
    // not.
    EXPECT_EQ(at, bigModel.size()) << "first difference";
  }
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", "-i", std::to_string(small), image})), Sha256(smallModel));
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", "-i", std::to_string(inner), image})), Sha256(innerModel));
  // Every copy of the size: the data attribute, $FILE_NAME, the index entry.
  const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(big), image});
  EXPECT_NE(info.find("Data Size:\t\t " + std::to_string(bigModel.size())), std::string::npos) << info;
  const std::string listed = ToolOutput({"ntfsls", "-l", "-p", "/", image});
  // The word boundary keeps the size from matching the tail of a longer number. This checks the
  // copy of the size in the folder's listing, apart from the one in the file's own record.
  EXPECT_TRUE(std::regex_search(listed, std::regex("\\b" + std::to_string(bigModel.size()) + " .* big.bin")))
      << listed;
  const std::string innerInfo = ToolOutput({"ntfsinfo", "-i", std::to_string(inner), image});
  EXPECT_NE(innerInfo.find("Data Size:\t\t 5000"), std::string::npos) << innerInfo;
  // $STANDARD_INFORMATION and $FILE_NAME both carry the times set.
  for (const char* line : {"File Altered Time:\t Sun Sep 13 12:26:40 2020 UTC",
                           "File Creation Time:\t Fri Jul 14 02:40:00 2017 UTC",
                           "Last Accessed Time:\t Tue Nov 14 22:13:20 2023 UTC"}) {
    const size_t first = innerInfo.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << innerInfo;
    // The second search starts behind the first hit, so one copy of the time is not enough. If the
    // first search failed, npos + 1 wraps to 0 and this one fails as well.
    EXPECT_NE(innerInfo.find(line, first + 1), std::string::npos) << line;
  }
}

// Runs once for each sign of an unreplayed volume, so either one alone must make the mount
// read-only.
TEST(NtfsDriverWrite, UnreplayedVolumesRefuseEveryChange) {
  TempDir dir("ntfs-driver-gate");
  for (bool dirtyVolume : {true, false}) {
    SCOPED_TRACE(dirtyVolume ? "dirty $Volume" : "unclean $LogFile");
    const std::string image = MakeImage(dir, dirtyVolume ? "dirty" : "log");
    EditSystemFile(image, dirtyVolume);
    // Taken after the edit, so any later difference comes from the driver.
    const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      EXPECT_TRUE(m.driver->ReadOnly());
      std::unique_ptr<FileSystemDriver::FileObject> f(m.Open(u"/", u"big.bin"));
      // Reading goes on as before.
      std::vector<uint8_t> bytes(1000);
      uint32_t done = 0;
      f->ReadAt(bytes.data(), 0, 1000, &done);
      EXPECT_EQ(done, 1000u);
      EXPECT_EQ(CodeOf([&] { f->WriteAt(bytes.data(), 0, 10, &done); }), 0x4000Cu);
      EXPECT_EQ(CodeOf([&] { f->SetSize(10); }), 0x4000Cu);
      EXPECT_EQ(CodeOf([&] { f->SetTimes(1, 2, 3); }), 0x4000Cu);
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      auto* sub = m.driver->GetDirectoryObject(u"/dir");
      DirectoryUse subUse(sub);
      // The built-in descriptor's shape: revision 1, self-relative, nothing else.
      const uint8_t descriptor[20] = {1, 0, 0x04, 0x80};
      // The calls are stored as lambdas that capture by reference, so they have to run while root,
      // sub and descriptor are still in scope. "rmdir" names a folder that does not exist and
      // still expects 0x4000C, which means the read-only refusal must come before the name lookup.
      // "create" deletes the returned object so that an unexpected success leaks nothing.
      struct Change {
        const char* what;
        std::function<void()> run;
      } changes[] = {
          {"create", [&] { delete root->CreateFile(u"new"); }},
          {"times", [&] { root->SetTimes(u"big.bin", 1, 2, 3); }},
          {"mkdir", [&] { root->CreateDirectory(u"made"); }},
          {"delete", [&] { root->DeleteFile(u"small.txt"); }},
          {"rmdir", [&] { sub->RemoveDirectory(u"absent"); }},
          {"rename in place", [&] { root->Rename(u"small.txt", root, u"other.txt"); }},
          {"rename across", [&] { root->Rename(u"small.txt", sub, u"small.txt"); }},
          {"hard link", [&] { sub->CreateHardLink(u"link.bin", root, u"big.bin"); }},
          {"symlink", [&] { root->CreateSymlink(u"sym", u"big.bin"); }},
          {"short name", [&] { root->SetShortName(u"big.bin", u"BIG~1.BIN"); }},
          {"security", [&] { root->SetSecurity(u"big.bin", descriptor, sizeof descriptor); }},
          {"attributes", [&] { root->SetFileAttributes(u"big.bin", 0x21); }},
      };
      for (const Change& c : changes) EXPECT_EQ(CodeOf(c.run), 0x4000Cu) << c.what;
      // Flushing a read-only mount is no error, as there is nothing to write.
      EXPECT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0u);
    }
    // Compared after the mount has closed, so writes made while unmounting would be caught too.
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  }
}

// The hex values of "File attributes" that ntfsinfo shows for a path: its
// $STANDARD_INFORMATION, its $FILE_NAME, and its entry in the parent's index.
struct ShownAttributes {
  // Hex text as the tool prints it; a field stays empty when its line was not found.
  std::string standard, fileName, entry;
};

ShownAttributes AttributesShown(const std::string& image, const std::string& parent, const std::string& leaf) {
  ShownAttributes shown;
  static const std::regex line("File attributes:[^\\n]*\\((0x[0-9a-fA-F]+)\\)");
  // For the root the parent is dropped, giving "/big.bin" and not "//big.bin".
  const std::string own = ToolOutput({"ntfsinfo", "-F", (parent == "/" ? "" : parent) + "/" + leaf, image});
  std::vector<std::string> values;
  for (std::sregex_iterator i(own.begin(), own.end(), line), end; i != end; ++i) values.push_back((*i)[1]);
  // Relies on the tool's print order: the record's $STANDARD_INFORMATION first, then its
  // $FILE_NAME. With fewer than two matches both fields stay empty.
  if (values.size() >= 2) {
    shown.standard = values[0];
    shown.fileName = values[1];
  }
  const std::string index = ToolOutput({"ntfsinfo", "-v", "-F", parent, image});
  const size_t name = index.find("Filename:\t\t '" + leaf + "'");
  if (name != std::string::npos) {
    // An index entry's attributes are printed before its file name, so the last match ahead of the
    // name belongs to this entry and earlier ones to its neighbours.
    const std::string head = index.substr(0, name);
    std::string last;
    for (std::sregex_iterator i(head.begin(), head.end(), line), end; i != end; ++i) last = (*i)[1];
    shown.entry = last;
  }
  return shown;
}

// Base 16 accepts the "0x" prefix. An empty string makes stoul throw, so callers need a value that
// was found.
uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

TEST(NtfsDriverWrite, DosAttributesReachTheRecordAndTheParentsEntry) {
  TempDir dir("ntfs-driver-attributes");
  const std::string image = MakeImage(dir, "attr");
  // A file and a folder in the root, and a file one level down, so both kinds of record and two
  // parent indexes are covered.
  struct Target {
    const char* parent;
    const char* leaf;
  } targets[] = {{"/", "big.bin"}, {"/", "dir"}, {"/dir", "inner.bin"}};
  for (const Target& t : targets) {
    SCOPED_TRACE(std::string(t.parent) + " " + t.leaf);
    const ShownAttributes was = AttributesShown(image, t.parent, t.leaf);
    ASSERT_FALSE(was.standard.empty() || was.fileName.empty() || was.entry.empty());
    // 0x27 is read-only (1), hidden (2), system (4) and archive (0x20), the four bits a caller may
    // set.
    const uint32_t original = Hex(was.standard) & 0x27;
    // Each value is set on top of the one before, so bits must be cleared as well as set. The last
    // one puts the original bits back.
    const uint32_t wants[] = {6, 7, 0x20, 0, 0x21, original};
    for (const uint32_t want : wants) {
      SCOPED_TRACE(want);
      {
        Mounted m(image);
        Common::MutexGuard lock(m.driver->ObjectMutex());
        // Widens char by char, which is right for ASCII names such as these.
        auto* parent = m.driver->GetDirectoryObject(std::u16string(t.parent, t.parent + std::strlen(t.parent)));
        DirectoryUse use(parent);
        // Bits beside the four asked are not the caller's to set.
        parent->SetFileAttributes(std::u16string(t.leaf, t.leaf + std::strlen(t.leaf)), want | 0x4000);
        m.driver->FlushAll();
      }
      EXPECT_EQ(NtfsfixVerdict(image), "");
      const ShownAttributes now = AttributesShown(image, t.parent, t.leaf);
      // The format's own bits (directory, index, sparse, ...) stay; the
      // plain-file mark goes once any other is set.
      const auto expect = [want](const std::string& before) { return (Hex(before) & ~0xA7u) | want; };
      // The expected value is worked out from the first reading, not the previous round:
      // 0x10000020 with 6 asked gives 0x10000006. The mask 0xA7 also drops the plain-file mark
      // 0x80, so that mark is not expected back even when 0 is asked.
      EXPECT_EQ(Hex(now.standard), expect(was.standard)) << now.standard;
      EXPECT_EQ(Hex(now.fileName), expect(was.fileName)) << now.fileName;
      EXPECT_EQ(Hex(now.entry), expect(was.entry)) << now.entry;
    }
  }
  // Asking for what every copy already holds, or for a name not there,
  // writes nothing beyond what mounting alone writes.
  const uint32_t kept = Hex(AttributesShown(image, "/", "big.bin").standard) & 0x27;
  std::string shas[2];
  // Round 0 only mounts and flushes, which gives the baseline; round 1 adds the two calls that
  // should change nothing. Each uses its own copy, so both start from the same bytes.
  for (int call = 0; call < 2; ++call) {
    const std::string copy = dir.Path() + "/copy" + std::to_string(call) + ".img";
    std::filesystem::copy_file(image, copy);
    {
      Mounted m(copy);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      if (call) {
        // A missing name is reported as an error and must still leave no trace in the image.
        EXPECT_EQ(CodeOf([&] { root->SetFileAttributes(u"absent.bin", 7); }), uint32_t(Common::kErrFileNotFound));
        root->SetFileAttributes(u"big.bin", kept);
      }
      m.driver->FlushAll();
    }
    shas[call] = Sha256(NtfsTest::ReadWholeFile(copy));
  }
  EXPECT_EQ(shas[1], shas[0]);
}

// An "$EFS" value: its length, the two list offsets, then the lists.
std::vector<uint8_t> EfsValue(uint32_t decryption, uint32_t recovery, uint32_t count, uint32_t entryLength,
                              uint32_t keyAt) {
  // Always 160 bytes, zeros where nothing is set. With the list at 72, the entry count sits at 72
  // and the first entry at 76.
  std::vector<uint8_t> v(160, 0);
  Common::PutLE32(v.data(), static_cast<uint32_t>(v.size()));
  Common::PutLE32(v.data() + 64, decryption);
  Common::PutLE32(v.data() + 68, recovery);
  // Offset 0 stands for no list, so nothing more is filled in. Otherwise only the first entry is
  // written, whatever count claims.
  if (decryption) {
    Common::PutLE32(v.data() + decryption, count);
    uint8_t* e = v.data() + decryption + 4;
    Common::PutLE32(e, entryLength);
    Common::PutLE32(e + 4, 16);  // credential header right behind
    Common::PutLE32(e + 8, 8);
    Common::PutLE32(e + 12, keyAt);
  }
  return v;
}

// Checks the parser on built values first, then a file that carries one of them.
TEST(NtfsDriverWrite, EncryptedFilesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
    uint32_t code;
  };
  // 100 still covers the list offset at 72, so the stated length disagreeing with the real 160 is
  // what is wrong here.
  std::vector<uint8_t> wrongLength = EfsValue(72, 0, 0, 0, 0);
  Common::PutLE32(wrongLength.data(), 100);
  // 0x40014 is the refusal of a well-formed value and 0x4000D the answer to a malformed one, so no
  // case returns normally. An entry at 76 with length 400 would end at 476, and 50 entries of 40
  // need 2000 bytes, both beyond 160; a recovery list at 160 starts exactly at the end.
  const std::vector<Case> cases = {
      {"decryption list only", EfsValue(72, 0, 1, 40, 32), 0x40014},
      {"empty list", EfsValue(72, 0, 0, 0, 0), 0x40014},
      {"no list", EfsValue(0, 0, 0, 0, 0), 0x4000D},
      {"recovery list at the end", EfsValue(72, 160, 0, 0, 0), 0x4000D},
      {"entry past the value", EfsValue(72, 0, 1, 400, 32), 0x4000D},
      {"key past the value", EfsValue(72, 0, 1, 40, 0x7FFFFFF0), 0x4000D},
      {"entries past the value", EfsValue(72, 0, 50, 40, 32), 0x4000D},
      {"length not the size", wrongLength, 0x4000D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf([&] { ntfs::CheckEfsValue(c.value.data(), static_cast<uint32_t>(c.value.size())); }), c.code);
  }
  // A small fixture whose file gains an "$EFS" stream: its data is never
  // handed out, nor changed.
  TempDir dir("ntfs-driver-efs");
  const std::string image = MakeImage(dir, "efs");
  const std::string value = dir / "efs.bin";
  NtfsTest::WriteWholeFile(value, cases[0].value);
  // Only the stream is added and the file's data stays plain, so the refusal must come from the
  // "$EFS" stream itself.
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0x100", "-N", "$EFS", image, value, "/big.bin"}).status, 0);
  const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    std::unique_ptr<FileSystemDriver::FileObject> f(m.Open(u"/", u"big.bin"));
    // Opening the file and asking for its size still work; the refusal starts with the data.
    EXPECT_EQ(f->GetSize(), 300000u);
    std::vector<uint8_t> bytes(100);
    uint32_t done = 0;
    EXPECT_EQ(CodeOf([&] { f->ReadAt(bytes.data(), 0, 100, &done); }), 0x40014u);
    // The buffer's byte count must stay 0, so a caller can't take it for a partial read.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(CodeOf([&] { f->WriteAt(bytes.data(), 0, 100, &done); }), 0x40014u);
  }
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
}

// "IBSI" reads every stream but the unnamed data through, in pieces, and
// writes nothing; a damaged named stream stops it with its error; other
// codes are the base's.
TEST(NtfsDriverWrite, TheMetadataReadThroughReadsEveryOtherStream) {
  TempDir dir("ntfs-driver-ibsi");
  const std::string image = MakeImage(dir, "ibsi");
  const std::string value = dir / "meta.bin";
  // 250000 bytes can't fit inside a file record, so the stream has runs on disk, which the damage
  // further down needs.
  NtfsTest::WriteWholeFile(value, Noise(250000, 7));
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "meta", image, value, "/big.bin"}).status, 0);
  // The code goes in the first word of the block handed to Control; the other seven are zero.
  uint32_t ibsi[8] = {ControlCode('I', 'B', 'S', 'I')};
  uint32_t other[8] = {ControlCode('Z', 'Z', 'Z', 'Z')};
  const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    std::unique_ptr<FileSystemDriver::FileObject> f(m.Open(u"/", u"big.bin"));
    EXPECT_EQ(CodeOf([&] { f->Control(ibsi); }), 0u);
    EXPECT_EQ(CodeOf([&] { f->Control(other); }), 0x4000Eu);
  }
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  {
    // The named stream's first run sent past the volume.
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    ntfs::DiskClusterSource volume(&disk, 0, true);
    ntfs::Mft mft(volume);
    const uint64_t n = RecordOf(image, "/big.bin");
    std::vector<uint8_t> record(*mft.Record(n));
    const uint8_t* a = ntfs::FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()),
                                                   ntfs::kAttrData, u"meta", 0);
    ASSERT_NE(a, nullptr);
    // For an attribute stored in clusters, the 16-bit field at 0x20 gives the offset of its run
    // list from the attribute's start.
    uint8_t* pairs = record.data() + (a - record.data()) + Common::GetLE16(a + 0x20);
    const uint8_t run[] = {0x41, 0x31, 0x00, 0x00, 0x00, 0x70, 0x00};
    // Overwrites the start of the run list in place, so the record's length and the attribute's
    // other fields stay as they were.
    std::copy(run, run + sizeof run, pairs);
    mft.WriteRecord(n, record);
  }
  // A new hash, as the image was changed on purpose; the failed read-through must leave this state
  // alone.
  const std::string damaged = Sha256(NtfsTest::ReadWholeFile(image));
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    std::unique_ptr<FileSystemDriver::FileObject> f(m.Open(u"/", u"big.bin"));
    EXPECT_EQ(CodeOf([&] { f->Control(ibsi); }), 0x4000Du);
  }
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), damaged);
}

// What a cut may leave: the file's bytes old or new, and a volume ntfsfix
// accepts.
TestSupport::PartitionSet Show(const std::string& image, uint64_t record) {
  // Soundness and content go in as separate strings, so each can be old or new by itself. An
  // unreadable file shows as "bytes: none" instead of the hash of partial output.
  TestSupport::PartitionSet set;
  const std::string verdict = NtfsfixVerdict(image);
  set.insert(verdict.empty() ? "ntfsfix: sound" : "ntfsfix: " + verdict);
  const auto cat = RunProgram({"ntfscat", "-i", std::to_string(record), image});
  set.insert("bytes: " + (cat.status == 0 ? Sha256(cat.out) : "none"));
  return set;
}

TEST(NtfsDriverWritePowerCuts, OverwriteAndFlush) {
  TempDir dir("ntfs-driver-cuts");
  const std::string image = MakeImage(dir, "cuts");
  const uint64_t big = RecordOf(image, "/big.bin");
  TestSupport::PowerCutEdit edit;
  edit.name = "overwrite one cluster";
  edit.image = image;
  edit.writeCache = true;
  edit.verify = [](const std::string& img) { return NtfsfixVerdict(img); };
  // Returns an empty string on success and a text otherwise. Driver errors are caught and turned
  // into text, so they don't escape into the harness.
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    try {
      auto* driver = new ntfs::NTFSDriver(device.get(), 0, (16u << 20) / 512, 0x81C, nullptr, nullptr, 0);
      // Made before the mutex guard, so it is destroyed after the guard has let go of the driver's
      // mutex.
      NtfsTest::HeldDriver<ntfs::NTFSDriver> held(driver);
      std::string answer;
      {
        Common::MutexGuard lock(driver->ObjectMutex());
        auto* root = driver->GetDirectoryObject(u"/");
        DirectoryUse use(root);
        std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"big.bin"));
        const std::vector<uint8_t> bytes = Noise(4096, 99);
        uint32_t done = 0;
        // Bytes 8192 to 12287 are one whole cluster in the middle of the file, so the size does
        // not change and a cut concerns the data alone.
        f->WriteAt(bytes.data(), 8192, 4096, &done);
        f->Flush();
        if (done != 4096) answer = "short write";
      }
      return answer;
    } catch (const Common::Error& e) {
      return "error " + std::to_string(e.Code());
    }
  };
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfs-3g tools", [big](const std::string& img) { return Show(img, big); }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 2u);
}

TEST(NtfsDriverWritePowerCuts, DosAttributes) {
  TempDir dir("ntfs-driver-attr-cuts");
  const std::string image = MakeImage(dir, "attrcuts");
  const TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
      "set hidden, system and read-only", image, [](ntfs::NTFSDriver*, FileSystemDriver::DirectoryObject* root) {
        // The folder gets read-only, hidden and system (7), the file hidden and system (6), so a
        // cut can also fall between the two names.
        root->SetFileAttributes(u"dir", 7);
        root->SetFileAttributes(u"big.bin", 6);
      });
  // Each copy of each name's attributes, old or new on its own.
  const auto read = [](const std::string& img) {
    // Each copy gets its own string. They are stored in different places, and joined into one
    // string a mix of old and new would look like a third state.
    TestSupport::PartitionSet set;
    const std::string verdict = NtfsfixVerdict(img);
    set.insert(verdict.empty() ? "ntfsfix: sound" : "ntfsfix: " + verdict);
    for (const char* leaf : {"dir", "big.bin"}) {
      const ShownAttributes a = AttributesShown(img, "/", leaf);
      set.insert(std::string(leaf) + " standard " + a.standard);
      set.insert(std::string(leaf) + " name " + a.fileName);
      set.insert(std::string(leaf) + " entry " + a.entry);
    }
    return set;
  };
  const std::vector<TestSupport::PowerCutReader> readers = {{"ntfsinfo", read}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 2u);
}

}  // namespace
