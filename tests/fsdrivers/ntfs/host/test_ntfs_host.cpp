// The host's ls, cat and cp-out on NTFS partitions end to end over the real
// plug-in: a volume mkntfs made and wimapply filled, placed in a dos table
// by sfdisk, lists and reads as the tree it came from; a missing path and
// a partition without a file system fail naming the path and the reason;
// no command changes a byte of the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <sys/stat.h>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Drives the host program against NTFS partitions in a disk image and checks the outcome with
// tools that share no code with it. The fixture builds a local tree, carries it through wimcapture
// and wimapply into a volume, and places that at 1 MiB of a partitioned image. Tests send commands
// through Host, then cut the partition out again with Volume so that ntfsfix, ntfscat, ntfsinfo
// and others can read it. Image hashes taken before and after show that reads, dry runs and
// refusals change nothing. The baseline hash therefore has to be taken after a test's own
// preparation of the image.
std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

std::string FileText(const std::string& path) { return TestSupport::FileBytes(path); }

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next program is started. An existing file is replaced, and binary mode keeps the descriptors and
// test patterns as they are.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// GoogleTest makes a new fixture object for each test, so each has its own folder, tree and image
// and may change them freely. tree_ is the local source that expected contents are read from;
// image_ is the disk the host works on.
class NtfsHost : public ::testing::Test {
 protected:
  // The tree, a volume of it at 1 MiB of a dos disk; its files' texts.
  void SetUp() override {
    tree_ = dir_ / "tree";
    std::filesystem::create_directories(tree_ + "/docs/deeper");
    std::filesystem::create_directories(tree_ + "/empty");
    Write(tree_ + "/readme.txt", "read me\n");
    std::string big;
    // The lines add up to 428,890 bytes, far more than an MFT record holds, so this file's data
    // lies in clusters while the short text files can stay inside their records.
    for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
    Write(tree_ + "/docs/big.txt", big);
    // The name holds a two-byte UTF-8 character, so listing, lookup and copying all have to
    // convert between UTF-8 and the UTF-16 names of NTFS.
    Write(tree_ + "/docs/deeper/caf\xc3\xa9.txt", "accent\n");
    // A hard link gives one file two names in different folders. Tests later rename or back up one
    // of the names and still expect the other to work.
    ASSERT_EQ(link((tree_ + "/readme.txt").c_str(), (tree_ + "/docs/linked.txt").c_str()), 0);
    const std::string wim = dir_ / "tree.wim";
    ASSERT_EQ(RunProgram({"wimcapture", tree_, wim}).status, 0);
    const std::string volume = dir_ / "volume.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "32M", volume}).status, 0);
    // The 2048 passed with -p is the partition's start sector and has to equal start= in the
    // sfdisk script below, as mkntfs records it in the boot sector.
    ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-L", "HOSTVOL", "-p", "2048", volume}).status, 0);
    ASSERT_EQ(RunProgram({"wimapply", wim, "1", volume}).status, 0);
    image_ = dir_ / "disk.img";
    // 40 MiB hold 1 MiB ahead of the partition, the 32 MiB volume and 7 MiB of free space, from
    // which one test makes a second partition.
    ASSERT_EQ(RunProgram({"truncate", "-s", "40M", image_}).status, 0);
    // In sectors of 512 bytes, start 2048 is 1 MiB and size 65536 is 32 MiB, exactly the size of
    // the volume file.
    const RunResult laid =
        RunProgram({"sfdisk", "-q", "--no-reread", image_}, "label: dos\nstart=2048, size=65536, type=7\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    // Seeking one block of 1 MiB lands on sector 2048. Without notrunc dd would cut the image off
    // at the seek point and again end it with the volume, losing the space behind the partition.
    ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse",
                          "status=none"}).status, 0);
  }

  // Runs one host command on image_. The partition options go in right after the command word,
  // then the program and its own options go in front: {"cat", "/a"} becomes host --lib plugin
  // --image disk cat --disk 0 --partition 1 /a. The first insertion counts on the command word
  // being at index 0, so it has to come first, and args must not be empty.
  RunResult Host(std::vector<std::string> args, int partition = 1) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", std::to_string(partition)});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_});
    return RunProgram(args);
  }

  TestSupport::TempDir dir_{"ntfs-host"};
  std::string tree_, image_;
};

// Checks one tree through four commands: view for the detected file system and label, ls for the
// names, cat for the bytes and cp-out for both. The hash from the start is compared last, so it
// covers all of them.
TEST_F(NtfsHost, ListsReadsAndCopiesOutTheTree) {
  const std::string before = Sha256(image_);
  // Called without Host because view looks at the whole image and is given no disk or partition.
  const RunResult view = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "view",
                                     "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("\"filesystem\": \"FS_NTFS\""), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("\"label\": \"HOSTVOL\""), std::string::npos) << view.out;
  // Folders carry a trailing slash, as ls -R prints them. The same set is used for the copied
  // tree, so the loop over the local copy below adds the slash itself.
  const std::set<std::string> names = {"/readme.txt", "/docs/", "/docs/big.txt", "/docs/linked.txt",
                                       "/docs/deeper/", "/docs/deeper/caf\xc3\xa9.txt", "/empty/"};
  const RunResult ls = Host({"ls", "/", "-R"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::set<std::string> listed;
  // Takes one name per newline, with end set inside the condition; text after the last newline
  // would not be counted.
  for (size_t at = 0, end; (end = ls.out.find('\n', at)) != std::string::npos; at = end + 1)
    listed.insert(ls.out.substr(at, end - at));
  EXPECT_EQ(listed, names) << ls.out;
  const RunResult ll = Host({"ls", "/docs", "-l"});
  ASSERT_EQ(ll.status, 0) << ll.err;
  // The size is looked for as plain digits, 428890, anywhere in the long listing, which leaves the
  // column layout free.
  EXPECT_NE(ll.out.find(std::to_string(FileText(tree_ + "/docs/big.txt").size())), std::string::npos) << ll.out;

  for (const char* path : {"/readme.txt", "/docs/big.txt", "/docs/linked.txt", "/docs/deeper/caf\xc3\xa9.txt"}) {
    SCOPED_TRACE(path);
    const RunResult cat = Host({"cat", path});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // Compared with EXPECT_TRUE and reported by length, so that a failure does not print hundreds
    // of kilobytes of text.
    EXPECT_TRUE(cat.out == FileText(tree_ + path)) << cat.out.size();
  }

  const std::string dest = dir_ / "out";
  const RunResult cp = Host({"cp-out", "/", dest});
  ASSERT_EQ(cp.status, 0) << cp.err;
  std::set<std::string> copied;
  // Paths are rebuilt relative to the destination with a leading slash, which makes the result
  // comparable with the volume paths in names. Being an exact set comparison, it also catches
  // extra entries.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest))
    copied.insert("/" + std::filesystem::relative(e.path(), dest).string() + (e.is_directory() ? "/" : ""));
  EXPECT_EQ(copied, names);
  for (const std::string& n : names)
    if (n.back() != '/') {
      EXPECT_TRUE(FileText(dest + n) == FileText(tree_ + n)) << n;
    }
  EXPECT_EQ(Sha256(image_), before);
}

TEST_F(NtfsHost, MissingPathsAndOtherPartitionsFailNamingThem) {
  // A second, blank partition: no driver takes it.
  const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", "-a", image_}, "start=67584, size=8192, type=83\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  // Taken after the partition table was changed, so that the comparison at the end covers just the
  // two failing commands.
  const std::string before = Sha256(image_);
  const RunResult missing = Host({"cat", "/docs/absent.txt"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("/docs/absent.txt"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  // Partition 2 is all zeros, so the failure comes from mounting and not from looking up a path.
  // The message has to say which partition was meant.
  const RunResult blank = Host({"ls", "/"}, 2);
  EXPECT_NE(blank.status, 0);
  EXPECT_NE(blank.err.find("partition 2"), std::string::npos) << blank.err;
  EXPECT_NE(blank.err.find("Failed to mount the volume using file drivers."), std::string::npos) << blank.err;
  EXPECT_EQ(Sha256(image_), before);
}

}  // namespace

namespace {

// The volume out of the disk image, for the ntfs-3g tools.
std::string Volume(const std::string& image, const std::string& out) {
  // The reverse of the copy that built the disk: skip one block of 1 MiB and take the 32 MiB of
  // the partition. The check is an EXPECT because the ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_EQ(RunProgram({"dd", "if=" + image, "of=" + out, "bs=1M", "skip=1", "count=32", "conv=sparse",
                        "status=none"}).status, 0);
  return out;
}

// A volume whose log holds what was never replayed: every change with
// --commit names the image, the partition and why, exits non-zero and
// writes nothing; looking still works.
TEST_F(NtfsHost, UncleanVolumesRefuseChangesNamingWhy) {
  const std::string volume = Volume(image_, dir_ / "volume-out.img");
  uint64_t logAt = 0;
  {
    // Finds where the log lies by reading the volume with the test's own checker instead of the
    // driver under test. The block closes the checker before the image is changed.
    NtfsCheck::Volume v(volume);
    ASSERT_TRUE(v.Good());
    // MFT record 2 is the log file of an NTFS volume.
    const std::vector<uint8_t> log = v.Record(2);
    // 0x80 is the type of a data attribute and byte 8 its non-resident flag. The first run's
    // cluster number times the cluster size gives the byte offset of the log within the volume.
    for (const uint8_t* a : NtfsCheck::Volume::Attributes(log))
      if (Common::GetLE32(a) == 0x80 && a[8]) logAt = NtfsCheck::Volume::PieceRuns(a).front().lcn * v.ClusterSize();
  }
  // Zero means that no such attribute was found. Going on would overwrite the boot sector instead
  // of the log.
  ASSERT_NE(logAt, 0u);
  {
    // A first restart page that is neither unused nor a clean restart area.
    std::fstream out(image_, std::ios::in | std::ios::out | std::ios::binary);
    // logAt counts from the start of the volume, so the 1 MiB ahead of the partition is added.
    out.seekp(static_cast<std::streamoff>((1u << 20) + logAt));
    out << std::string(4096, '\x5A');
  }
  // The damaged image is the baseline here, which makes the later comparisons show that the log
  // was left as found too.
  const std::string before = Sha256(image_);
  const std::string local = dir_ / "local.txt";
  Write(local, "local\n");
  // One command of each kind that alters entries, all with --commit, so that a refusal cannot be
  // mistaken for a dry run.
  const std::vector<std::vector<std::string>> changes = {
      {"put", local, "/new.txt", "--commit"},
      {"mkdir", "/docs/new", "--commit"},
      {"mv", "/readme.txt", "/docs/moved.txt", "--commit"},
      {"rm", "/docs/big.txt", "--commit"},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0]);
    const RunResult got = Host(run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(image_), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("partition 1"), std::string::npos) << got.err;
    // Each refusal has to name the image, the partition and the reason, since a script that runs
    // over several images sees nothing but this text.
    EXPECT_NE(got.err.find("The file is read-only."), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  // The same volume still mounts for reading, which shows that the refusal concerns writing alone.
  const RunResult cat = Host({"cat", "/readme.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "read me\n");
  EXPECT_EQ(Sha256(image_), before);
}

// Entry changes land only with --commit, as the ntfs-3g tools then show;
// refused ones name the path and write nothing.
TEST_F(NtfsHost, EntryChangesLandWithCommitOnly) {
  const std::string before = Sha256(image_);
  const std::string local = dir_ / "local.txt";
  Write(local, "local\n");
  // Larger than a record: the value goes to clusters as it is written.
  const std::string large = dir_ / "large.bin";
  std::string bytes(300000, '\0');
  // i * 7 by itself repeats every 256 bytes and would make all 4 KiB blocks equal. Adding i / 4096
  // shifts each block by one more, so byte 0 is 0 and byte 4096 is 1; the 74 blocks all differ,
  // and swapped or repeated clusters show up in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  Write(large, bytes);
  // The list is run twice, first as it stands and later with --commit added. The last entry
  // changes just the case of a name within one folder, where the new name matches the old one in a
  // lookup that ignores case.
  const std::vector<std::vector<std::string>> changes = {
      {"put", local, "/new.txt"},
      {"mkdir", "/docs/new"},
      {"mv", "/readme.txt", "/docs/moved.txt"},
      {"rm", "/docs/deeper/caf\xc3\xa9.txt"},
      {"put", large, "/large.bin"},
      {"mv", "/docs/big.txt", "/docs/Big.TXT"},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0]);
    const RunResult dry = Host(run);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    // Compared after each dry run, so a command that writes is named by the trace and not found at
    // the end of the list.
    EXPECT_EQ(Sha256(image_), before);
  }
  // reason is a part of the message, often just the missing component, so the rest of the wording
  // may change without breaking the test.
  struct Refusal {
    std::vector<std::string> run;
    const char* reason;
  } refusals[] = {
      {{"put", local, "/docs", "--commit"}, "/docs: is a directory"},
      {{"mkdir", "/absent/new", "--commit"}, "absent"},
      {{"rm", "/absent.txt", "--commit"}, "absent.txt"},
  };
  for (const Refusal& r : refusals) {
    // The element before --commit is the target path, which tells the cases apart in the failure
    // output.
    SCOPED_TRACE(r.run[0] + " " + r.run[r.run.size() - 2]);
    const RunResult got = Host(r.run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.err.find("partition 1"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  // run is a copy, so adding --commit leaves the list itself as it was. The commands build on one
  // image, each starting from what the one before it committed.
  for (auto run : changes) {
    SCOPED_TRACE(run[0]);
    run.push_back("--commit");
    const RunResult done = Host(run);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }
  const std::string volume = Volume(image_, dir_ / "after.img");
  // With -n ntfsfix writes nothing and just reports. Success alone is not enough: the word
  // "corrected" would mean it had found something to repair, so its absence is checked as well.
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/new.txt"}).out, "local\n");
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/docs/moved.txt"}).out, "read me\n");
  // Reads the 300,000 bytes back through ntfscat, so the test does not depend on the host's own
  // reading for what the host wrote.
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/large.bin"}).out, bytes);
  const std::string listed = RunProgram({"ntfsls", "-R", "-p", "/", volume}).out;
  // The root name was moved away. The file's other name, linked.txt, has to remain, which the last
  // loop checks in the host's own listing.
  EXPECT_EQ(listed.find("readme.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("caf"), std::string::npos) << listed;
  EXPECT_NE(listed.find("new"), std::string::npos) << listed;
  // The host reads what it wrote.
  EXPECT_EQ(Host({"cat", "/new.txt"}).out, "local\n");
  const RunResult ls = Host({"ls", "/docs"});
  // Both spellings are checked: the new one has to be listed and the old one gone, so a rename
  // that added a second name would fail.
  EXPECT_NE(listed.find("Big.TXT"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("big.txt"), std::string::npos) << listed;
  for (const char* name : {"moved.txt", "new", "Big.TXT", "linked.txt"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
}

}  // namespace

namespace {

// A self-relative descriptor made from the format: administrators own it,
// the system is its group, everyone may read and one user may change.
std::string MadeDescriptor() {
  // Builds a binary SID: revision 1, the number of sub-authorities, a six-byte authority with its
  // value in the last byte, then each sub-authority as four little-endian bytes. The length is 8 +
  // 4 * n, so sid(5, {32, 544}) is 16 bytes and reads S-1-5-32-544.
  auto sid = [](uint8_t authority, std::vector<uint32_t> subs) {
    std::string s{1, static_cast<char>(subs.size()), 0, 0, 0, 0, 0, static_cast<char>(authority)};
    for (uint32_t v : subs)
      for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // Writes the lowest bytes of v, lowest first: le(0x8004, 2) gives 04 80.
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // One access-allowed entry: type 0, flags 0, a two-byte size, the four-byte mask and the SID.
  // The size covers the eight bytes ahead of the SID, so a 12-byte SID makes an entry of 20.
  auto ace = [&](uint32_t mask, const std::string& who) {
    // The braces make a string of two zero bytes; a string literal would end at the first zero.
    return std::string{0, 0} + le(static_cast<uint32_t>(8 + who.size()), 2) + le(mask, 4) + who;
  };
  const std::string aces = ace(0x120089, sid(1, {0})) + ace(0x1301BF, sid(5, {21, 11, 22, 33, 1001}));
  // The list header takes 8 bytes: revision 2, a pad byte, the total size, the count of two
  // entries and two more zero bytes. Entries of 20 and 36 bytes make a list of 64. Adding an entry
  // means changing the count, too.
  const std::string acl = std::string{2, 0} + le(static_cast<uint32_t>(8 + aces.size()), 2) + le(2, 2) + le(0, 2) + aces;
  const std::string owner = sid(5, {32, 544}), group = sid(5, {18});
  // Offsets count from the start of the descriptor, whose fixed header is 20 bytes. The 16-byte
  // owner puts the group at 36, and the 12-byte group puts the access list at 48, for 112 bytes in
  // all.
  const uint32_t ownerAt = 20, groupAt = ownerAt + static_cast<uint32_t>(owner.size()),
                 daclAt = groupAt + static_cast<uint32_t>(group.size());
  // Control 0x8004 says that the descriptor is self-relative and has a discretionary list. The
  // zero between the group and list offsets means there is no system list. The parts must follow
  // in the order in which the offsets were computed.
  return std::string{1, 0} + le(0x8004, 2) + le(ownerAt, 4) + le(groupAt, 4) + le(0, 4) + le(daclAt, 4) + owner +
         group + acl;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a byte above 0x7F in a signed char would give a negative
  // index. The byte 0x5A becomes "5a".
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Short names and descriptors land only with --commit, as ntfsinfo, ntfsls
// and ntfssecaudit then show; refusals name the image or the file and
// write nothing.
TEST_F(NtfsHost, ShortNamesAndDescriptorsLandWithCommitOnly) {
  const std::string descriptor = dir_ / "descriptor.bin";
  Write(descriptor, MadeDescriptor());
  const std::string put = dir_ / "put.txt";
  Write(put, "put\n");
  // The file is created by the host itself and committed ahead of the baseline hash, so the test
  // also sets a descriptor on an entry that the driver made.
  ASSERT_EQ(Host({"put", put, "/put.txt", "--commit"}).status, 0);
  const std::string before = Sha256(image_);
  // Covers a file and a directory for each of the two commands, since directories keep their names
  // and descriptors by the same rules but are opened differently by the tools.
  const std::vector<std::vector<std::string>> changes = {
      {"short-name", "/docs/big.txt", "BIGTXT~1.TXT"},
      {"short-name", "/docs/deeper", "DEEPER~1"},
      {"set-security", "/put.txt", "--descriptor-file", descriptor},
      {"set-security", "/docs", "--descriptor-file", descriptor},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0] + " " + run[1]);
    const RunResult dry = Host(run);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(image_), before);
  }
  const std::string bad = dir_ / "bad.bin";
  // Forty bytes are long enough for the 20-byte header, so the refusal has to come from the
  // contents and not from the length.
  Write(bad, std::string(40, '\x07'));
  // names is what the message must point at: the partition when the volume refuses, the local file
  // when the descriptor itself cannot be used.
  struct Refusal {
    std::vector<std::string> run;
    std::string names, reason;
  } refusals[] = {
      {{"short-name", "/absent.txt", "ABSENT~1", "--commit"}, "partition 1", "absent.txt: no such entry"},
      {{"short-name", "/docs/big.txt", "linked.txt", "--commit"}, "partition 1", "Error occurred while renaming the file."},
      {{"short-name", "/docs/big.txt", "BAD:NAME", "--commit"}, "partition 1", "Error occurred while renaming the file."},
      {{"set-security", "/put.txt", "--descriptor-file", bad, "--commit"}, bad, "not a self-relative security descriptor"},
      {{"set-security", "/put.txt", "--descriptor-file", dir_ / "none.bin", "--commit"}, "none.bin", "No such file"},
      {{"get-security", "/absent.txt"}, "partition 1", "absent.txt: no such entry"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.run[0] + " " + r.run[1]);
    const RunResult got = Host(r.run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(r.names), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  for (auto run : changes) {
    SCOPED_TRACE(run[0] + " " + run[1]);
    run.push_back("--commit");
    const RunResult done = Host(run);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "");
  }
  const std::string volume = Volume(image_, dir_ / "after.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  const std::string big = RunProgram({"ntfsinfo", "-F", "/docs/big.txt", volume}).out;
  // A file with a short name carries two name attributes. The long one must move to the Win32
  // namespace once the DOS one exists, so both are looked for.
  EXPECT_NE(big.find("Namespace:\t\t DOS\n\tFilename:\t\t 'BIGTXT~1.TXT'"), std::string::npos) << big;
  EXPECT_NE(big.find("Namespace:\t\t Win32\n\tFilename:\t\t 'big.txt'"), std::string::npos) << big;
  const std::string dos = RunProgram({"ntfsls", "-x", "-p", "/docs", volume}).out;
  EXPECT_NE(dos.find("BIGTXT~1.TXT"), std::string::npos) << dos;
  EXPECT_NE(dos.find("DEEPER~1"), std::string::npos) << dos;
  // Opening by the short name shows that it is in the folder's index, beyond being stored in the
  // file's record.
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/docs/BIGTXT~1.TXT"}).out, FileText(tree_ + "/docs/big.txt"));
  const RunResult audit = RunProgram({"ntfssecaudit", "-a", volume});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  // The new descriptor has an id of its own in the store.
  const std::string info = RunProgram({"ntfsinfo", "-F", "/put.txt", volume}).out;
  // The match keeps iterators into info, so that string has to stay alive and unchanged while id
  // is used.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(info, id, std::regex("Security ID:\\s+(\\d+)"))) << info;
  // NTFS hands out ids from 256 upwards for stored descriptors; smaller values would not refer to
  // one in the store.
  EXPECT_GE(std::stoul(id[1]), 256u) << info;
  for (const char* path : {"/put.txt", "/docs"}) {
    const RunResult got = Host({"get-security", path});
    EXPECT_EQ(got.status, 0) << got.err;
    // The host has to return the 112 bytes unchanged, as 224 hex digits and a newline, for the
    // file and the directory alike.
    EXPECT_EQ(got.out, Hex(MadeDescriptor()) + "\n") << path;
  }
  EXPECT_EQ(Host({"ls", "/docs"}).out.find("BIGTXT~1.TXT"), std::string::npos) << "a short name is no entry of its own";
}

// An empty volume on a disk image of its own.
std::string FreshImage(const TestSupport::TempDir& dir, const std::string& name) {
  // Follows the steps and sizes of SetUp, so Volume can cut this image the same way, but applies
  // no tree. The name goes into both file names, which lets one test hold several images.
  const std::string volume = dir / (name + "-volume.img");
  EXPECT_EQ(RunProgram({"truncate", "-s", "32M", volume}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-p", "2048", volume}).status, 0);
  const std::string image = dir / (name + ".img");
  EXPECT_EQ(RunProgram({"truncate", "-s", "40M", image}).status, 0);
  EXPECT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, "label: dos\nstart=2048, size=65536, type=7\n").status, 0);
  EXPECT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  return image;
}

// The times and attributes of ntfsinfo's $STANDARD_INFORMATION.
std::string Times(const std::string& volume, const std::string& path) {
  const std::string info = RunProgram({"ntfsinfo", "-F", path, volume}).out;
  // $STANDARD_INFORMATION's; the copies in $FILE_NAME lag behind by design.
  const size_t from = info.find("$STANDARD_INFORMATION");
  // The section ends where ntfsinfo starts on the next attribute. When the section is missing an
  // empty text is returned, so a caller comparing two results must also check that one of them is
  // not empty.
  const size_t to = from == std::string::npos ? from : info.find("Dumping attribute", from);
  std::string kept;
  std::istringstream in(from == std::string::npos ? "" : info.substr(from, to - from));
  // Keeps the creation time, the altered time and the attributes. The remaining lines, the access
  // time among them, are left out, because they may differ between a source and its restored copy.
  for (std::string line; std::getline(in, line);)
    if (line.find("File Creation Time") != std::string::npos || line.find("File Altered Time") != std::string::npos ||
        line.find("File attributes") != std::string::npos)
      kept += line + "\n";
  return kept;
}

// Files ntfs-3g made with named streams, a reparse point and set times go
// into archives and come back into a fresh volume whole: ntfscat's bytes of
// every stream, the reparse data, ntfsinfo's times and attributes equal.
TEST_F(NtfsHost, BackupsRestoreIntoAFreshVolumeWhole) {
  // The loose volume file is what gets mounted and changed; image_ keeps the old contents until
  // the volume is copied back into it below.
  std::string volume = Volume(image_, dir_ / "source.img");
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directories(mnt);
  const RunResult mounted = RunProgram({"ntfs-3g", volume, mnt});
  // Mounting needs FUSE, which a build machine may lack. Without it the streams and the reparse
  // point cannot be made, so the whole test is skipped.
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  std::string data(100000, '\0');
  // Every 512 bytes the pattern shifts by one. Without i / 512 it would repeat every 256 bytes,
  // and a misplaced block would go unseen.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 512);
  Write(mnt + "/streams.bin", data);
  Write(mnt + "/point", "");
  // ntfs-3g shows named streams as user.* attributes, so the first two steps add the streams
  // "small" and "other". The touch follows them and the data, since a later write to the file
  // would replace the time it sets.
  const std::vector<std::vector<std::string>> steps = {
      {"setfattr", "-n", "user.small", "-v", "0x736d616c6c", mnt + "/streams.bin"},
      {"setfattr", "-n", "user.other", "-v", "0x" + Hex(std::string(3000, 'o')), mnt + "/streams.bin"},
      {"touch", "-m", "-d", "2017-07-14 02:40:00 UTC", mnt + "/streams.bin"},
      {"setfattr", "-n", "system.ntfs_reparse_data", "-v", "0x1c000080100000000102030405060708090a0b0c0d0e0f10",
       mnt + "/point"},
  };
  // A failed step is remembered instead of asserted on the spot: leaving the test here would keep
  // the volume mounted in a folder that is about to be removed. The first failure is the one kept.
  std::string failed;
  for (const auto& step : steps) {
    const RunResult r = RunProgram(step);
    if (r.status != 0 && failed.empty()) failed = step[0] + " " + step[2] + ": " + r.err;
  }
  RunResult un = RunProgram({"umount", mnt});
  // fusermount is the way for a user without the right to call umount.
  if (un.status != 0) un = RunProgram({"fusermount", "-u", mnt});
  ASSERT_EQ(un.status, 0) << un.err;
  ASSERT_EQ(failed, "");
  // Done after unmounting, when ntfs-3g has written all it held back. From here on the image and
  // the loose volume hold the same bytes.
  ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  // Makes sure that the time really reached the volume. Otherwise the later comparison could
  // succeed on two files that were never given it.
  ASSERT_NE(Times(volume, "/streams.bin").find("Altered Time:\t Fri Jul 14 02:40:00 2017 UTC"), std::string::npos);
  const std::string before = Sha256(image_);
  const std::string fresh = FreshImage(dir_, "fresh");
  struct Entry {
    const char* path;
    // Each inner list is one ntfscat run. An empty list reads the unnamed data, so {{}} is one run
    // without options while {} is none, as for the directory, which is judged by its times and by
    // ntfsfix.
    std::vector<std::vector<std::string>> cats;  // ntfscat arguments before the path
  } entries[] = {
      {"/streams.bin", {{}, {"-a", "0x80", "-n", "small"}, {"-a", "0x80", "-n", "other"}}},
      {"/point", {{"-a", "0xc0"}}},
      {"/docs/linked.txt", {{}}},
      {"/docs/deeper", {}},
  };
  int n = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path);
    // n is raised here and used again for the target, so the first archive is entry0.bak and its
    // target /r1. The refusals further down count on exactly these two names.
    const std::string archive = dir_ / ("entry" + std::to_string(n++) + ".bak");
    const RunResult backup = Host({"backup", e.path, archive});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.out, "");
    const std::string target = std::string("/r") + std::to_string(n);
    // Written out in full because Host is tied to image_, while this one goes to the fresh image.
    const RunResult dry = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", fresh, "restore",
                                      "--disk", "0", "--partition", "1", archive, target});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const std::string freshBefore = Sha256(fresh);
    const RunResult done = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", fresh, "restore",
                                       "--disk", "0", "--partition", "1", archive, target, "--commit"});
    ASSERT_EQ(done.status, 0) << done.err;
    // The opposite of the usual check: with --commit the image has to change, which keeps a
    // command that does nothing from passing as restored.
    EXPECT_NE(Sha256(fresh), freshBefore);
    // Overwrites restored.img on each pass, so the tools below see the state after this entry and
    // all earlier ones.
    const std::string restored = Volume(fresh, dir_ / "restored.img");
    for (const auto& cat : e.cats) {
      std::vector<std::string> from = {"ntfscat", "-f"}, to = {"ntfscat", "-f"};
      from.insert(from.end(), cat.begin(), cat.end());
      to.insert(to.end(), cat.begin(), cat.end());
      from.insert(from.end(), {volume, e.path});
      to.insert(to.end(), {restored, target});
      // The same options are used on both sides, with just the volume and the path differing: the
      // original in the source, /r1 or a later target in the copy.
      const RunResult a = RunProgram(from), b = RunProgram(to);
      EXPECT_EQ(a.status, 0) << a.err;
      EXPECT_EQ(b.status, 0) << b.err;
      EXPECT_TRUE(a.out == b.out) << a.out.size() << " vs " << b.out.size();
    }
    EXPECT_EQ(Times(restored, target), Times(volume, e.path));
    // Two empty texts would also be equal, so this shows that the comparison above had something
    // to compare.
    EXPECT_NE(Times(restored, target), "");
    const RunResult fix = RunProgram({"ntfsfix", "-n", restored});
    EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
    EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  }
  EXPECT_EQ(Sha256(image_), before) << "a backup only reads";

  // Refusals name what they refuse and write nothing.
  const std::string archive = dir_ / "entry0.bak";
  const std::string whole = FileText(archive);
  const std::string cut = dir_ / "cut.bak";
  // One byte short is the smallest possible cut: the headers are intact, and it is the stated
  // length that runs past the end.
  Write(cut, whole.substr(0, whole.size() - 1));
  const std::string garbage = dir_ / "garbage.bak";
  Write(garbage, "not an archive at all");
  const std::string freshBefore = Sha256(fresh);
  struct Refusal {
    std::string image;
    std::vector<std::string> run;
    std::string names, reason;
  } refusals[] = {
      {image_, {"backup", "/absent.txt", dir_ / "new.bak"}, "partition 1", "absent.txt: no such entry"},
      {image_, {"backup", "/readme.txt", archive}, archive, "File exists"},
      {fresh, {"restore", cut, "/cut", "--commit"}, cut, "runs past the archive's end"},
      {fresh, {"restore", garbage, "/garbage", "--commit"}, garbage, "not a backup archive"},
      {fresh, {"restore", archive, "/r1", "--commit"}, "partition 1", "/r1: exists already"},
      {fresh, {"restore", archive, "/absent/r", "--commit"}, "partition 1", "absent"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.run[0] + " " + r.run[1]);
    std::vector<std::string> args = r.run;
    // The same two insertions as in Host, in the same order, with the row's image in place of
    // image_.
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", r.image});
    const RunResult got = RunProgram(args);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(r.names), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
  }
  // The name new.bak was given to the backup of a missing entry, so a file there would mean that
  // the output was created before the source was looked up and was then left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.bak")) << "a failed backup leaves no archive";
  EXPECT_EQ(FileText(archive), whole) << "an archive is never overwritten";
  EXPECT_EQ(Sha256(image_), before);
  EXPECT_EQ(Sha256(fresh), freshBefore);
}

}  // namespace

namespace {

// The file system reads a name without its trailing dots and spaces, so
// "trail." would reach "trail", another file ntfs-3g made beside it (before,
// `cat` printed the other file and `rm --commit` removed it): every
// command refuses a name it cannot reach exactly, naming why, and writes
// nothing; the plain names still work.
TEST_F(NtfsHost, NamesTheTreeReadsAsAnotherEntryAreRefused) {
  const std::string volume = Volume(image_, dir_ / "source.img");
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directories(mnt);
  const RunResult mounted = RunProgram({"ntfs-3g", volume, mnt});
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  // ntfs-3g stores the trailing dot as part of the name, which gives the folder two separate
  // entries, "trail." and "trail", that a lookup dropping the dot cannot tell apart. Their texts
  // differ, so reading the wrong one is noticed.
  Write(mnt + "/trail.", "dotted\n");
  Write(mnt + "/trail", "plain\n");
  std::filesystem::create_directories(mnt + "/dir.");
  // Puts the dotted name in the middle of a path, where it would lead into the other folder and
  // find an entry of the same name there.
  Write(mnt + "/dir./inner", "dotted dir\n");
  std::filesystem::create_directories(mnt + "/dir");
  Write(mnt + "/dir/inner", "plain dir\n");
  RunResult un = RunProgram({"umount", mnt});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", mnt});
  ASSERT_EQ(un.status, 0) << un.err;
  ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  const std::string before = Sha256(image_);
  const std::string local = dir_ / "local.txt";
  Write(local, "local\n");
  const std::string descriptor = dir_ / "descriptor.bin";
  Write(descriptor, MadeDescriptor());
  // Holds commands that read as well as ones that change. Copying out "/" belongs here too,
  // because the tree it walks contains the dotted names. The put and the rm would otherwise act on
  // the plain neighbour.
  const std::vector<std::vector<std::string>> runs = {
      {"cat", "/trail."},
      {"cat", "/dir./inner"},
      {"ls", "/dir."},
      {"cp-out", "/trail.", dir_ / "out-file"},
      {"cp-out", "/", dir_ / "out-tree"},
      {"rm", "/trail.", "--commit"},
      {"rm", "/dir.", "--commit"},
      {"put", local, "/trail.", "--commit"},
      {"mv", "/trail.", "/moved", "--commit"},
      {"short-name", "/trail.", "TRAIL~1", "--commit"},
      {"set-security", "/trail.", "--descriptor-file", descriptor, "--commit"},
      {"get-security", "/trail."},
      {"backup", "/trail.", dir_ / "trail.bak"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0] + " " + run[1]);
    const RunResult got = Host(run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find("partition 1"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("cannot reach it exactly"), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  // A refused copy or backup must not leave an output file that could be taken for a result.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out-file"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "trail.bak"));
  EXPECT_EQ(Host({"cat", "/trail"}).out, "plain\n");
  EXPECT_EQ(Host({"cat", "/dir/inner"}).out, "plain dir\n");
  const std::string after = Volume(image_, dir_ / "after.img");
  // Reads both entries with ntfscat, which reaches the dotted name exactly, to show that each
  // still has its own text.
  EXPECT_EQ(RunProgram({"ntfscat", after, "/trail."}).out, "dotted\n");
  EXPECT_EQ(RunProgram({"ntfscat", after, "/trail"}).out, "plain\n");
}

// The times ntfsinfo shows first for PATH: those of its standard
// information.
std::string StandardTimes(const std::string& volume, const std::string& path) {
  const std::string info = RunProgram({"ntfsinfo", "-F", path, volume}).out;
  // The first match belongs to the standard information, since the file name attributes with their
  // own times come later in the output. Unlike Times, this range also takes in the access time.
  const size_t at = info.find("File Creation Time:");
  const size_t end = info.find("Last Accessed Time:", at);
  // Returns the whole output when either label is missing, so the failing expectation prints what
  // ntfsinfo said.
  if (at == std::string::npos || end == std::string::npos) return info;
  // Runs from the first label up to the newline that ends the access time line, with that newline
  // left out.
  return info.substr(at, info.find('\n', end) - at);
}

// The entry commands the NTFS driver has (hard links, times) land with
// --commit as ntfsinfo and ntfscat read them, ntfsfix finds nothing; those
// it has not (symbolic links, modes, owners, resource forks) answer the
// engine's text and write nothing.
TEST_F(NtfsHost, HardLinksAndTimesLandAndTheRestIsRefused) {
  const std::string before = Sha256(image_);
  // The three times are all different, so a mix-up between the fields cannot pass, and they are
  // given both as calendar text and as a plain number of seconds since 1970.
  const std::vector<std::vector<std::string>> changes = {
      {"ln", "/docs/big.txt", "/big-link.txt"},
      {"touch", "/readme.txt", "--mtime", "2023-11-14T22:13:20Z", "--atime", "1600000000", "--crtime",
       "2001-02-03T04:05:06Z"},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0]);
    const RunResult dry = Host(run);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(image_), before);
  }
  const std::string local = dir_ / "fork.bin";
  Write(local, "fork\n");
  // Four of these carry --commit, so nothing but the refusal itself keeps them from writing; the
  // last one is a read.
  const std::vector<std::vector<std::string>> refused = {
      {"ln", "-s", "readme.txt", "/sym", "--commit"},
      {"chmod", "600", "/readme.txt", "--commit"},
      {"chown", "1:1", "/readme.txt", "--commit"},
      {"put", "--fork", "rsrc", local, "/readme.txt", "--commit"},
      {"cat", "--fork", "rsrc", "/readme.txt"},
  };
  for (const auto& run : refused) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Host(run);
    // The exact status 1 is asked for, which tells a reported refusal from a crash or a program
    // that could not be started.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The prefix ends with the slash that begins the path, so one search checks the image, the
    // partition and that a volume path follows.
    EXPECT_NE(r.err.find(image_ + ": partition 1: /"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The operation is not supported."), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  for (auto run : changes) {
    SCOPED_TRACE(run[0]);
    run.push_back("--commit");
    const RunResult done = Host(run);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(done.out, "");
  }
  const std::string volume = Volume(image_, dir_ / "links.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  // The new name has to give the bytes of the file it was linked to, which is compared with the
  // local original.
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/big-link.txt"}).out, FileText(tree_ + "/docs/big.txt"));
  const std::string times = StandardTimes(volume, "/readme.txt");
  EXPECT_NE(times.find("File Creation Time:\t Sat Feb  3 04:05:06 2001 UTC"), std::string::npos) << times;
  EXPECT_NE(times.find("File Altered Time:\t Tue Nov 14 22:13:20 2023 UTC"), std::string::npos) << times;
  EXPECT_NE(times.find("Last Accessed Time:\t Sun Sep 13 12:26:40 2020 UTC"), std::string::npos) << times;
}

}  // namespace

namespace {

// Clusters the allocated records own by sleuthkit's istat (every non-resident
// attribute's run list, the bad-cluster stream aside), and the set bits of the
// bitmap by ntfscat: {bits not owned, owned but clear}.
std::pair<std::set<uint64_t>, std::set<uint64_t>> BitmapAgainstOwners(const std::string& volume) {
  std::set<uint64_t> bits, owned;
  // MFT record 6 is the volume's cluster bitmap, read here by number.
  const std::string map = RunProgram({"ntfscat", "-i", "6", volume}).out;
  // Bit b of byte i stands for cluster i * 8 + b, lowest bit first: bit 3 of byte 2 is cluster 19.
  for (size_t i = 0; i < map.size(); ++i)
    for (int b = 0; b < 8; ++b)
      if ((static_cast<unsigned char>(map[i]) >> b) & 1) bits.insert(i * 8 + b);
  std::set<uint64_t> records;
  // The first 64 records are tried without being listed, which covers system records that fls may
  // not show. Numbers not in use are dropped by the checks below.
  for (uint64_t n = 0; n < 64; ++n) records.insert(n);
  std::istringstream fls(RunProgram({"fls", "-r", "-p", "-f", "ntfs", volume}).out);
  // fls prints an address as record, attribute type and attribute id, such as 64-128-2; the first
  // number is the record. A set is used because one record appears once for each name and stream.
  const std::regex address("(\\d+)-\\d+-\\d+");
  std::smatch m;
  for (std::string line; std::getline(fls, line);)
    if (std::regex_search(line, m, address)) records.insert(std::stoull(m[1]));
  const std::regex numbers("[0-9 ]+");
  for (uint64_t n : records) {
    const std::string info = RunProgram({"istat", "-f", "ntfs", volume, std::to_string(n)}).out;
    // A free record may still describe the clusters it once had, so counting it would make reused
    // clusters look owned.
    if (info.empty() || info.find("Not Allocated") != std::string::npos) continue;
    // The bad-cluster file describes a stream as large as the volume without owning those
    // clusters. All its runs are left out, or every cluster would count as owned.
    const bool badClusters = info.find("Name: $BadClus") != std::string::npos;
    std::istringstream in(info);
    bool runs = false;
    for (std::string line; std::getline(in, line);) {
      // Each attribute begins with a Type: line, and the cluster numbers that follow belong to it.
      // A resident attribute turns collecting off again, so numbers printed later are not taken
      // for clusters.
      if (line.rfind("Type:", 0) == 0) {
        runs = !badClusters && line.find("Non-Resident") != std::string::npos;
        continue;
      }
      if (!runs || !std::regex_match(line, numbers)) continue;
      std::istringstream each(line);
      for (uint64_t c; each >> c;) owned.insert(c);
    }
  }
  std::pair<std::set<uint64_t>, std::set<uint64_t>> out;
  // Both inputs have to be sorted for this, which the sets guarantee. The first result is space
  // marked used without an owner; the second, owned space marked free, is the one that could lead
  // to data being overwritten.
  std::set_difference(bits.begin(), bits.end(), owned.begin(), owned.end(), std::inserter(out.first, out.first.end()));
  std::set_difference(owned.begin(), owned.end(), bits.begin(), bits.end(),
                      std::inserter(out.second, out.second.end()));
  return out;
}

// Every path below `root` ("/x/" for folders) with the bytes of each file.
std::map<std::string, std::string> LocalTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = "/" + std::filesystem::relative(e.path(), root).string();
    // The trailing slash keeps a folder apart from an empty file, since both have no bytes.
    if (e.is_directory()) tree[rel + "/"] = "";
    else tree[rel] = FileText(e.path().string());
  }
  return tree;
}

// put -R makes a local folder a new folder of the volume, every folder and
// file below it, as ntfsls, ntfscat, ntfsfix and the bitmap then show; a
// dry run writes nothing; what the volume cannot hold refuses the copy
// before any write.
TEST_F(NtfsHost, PutCopiesAFolderTreeWithOneCommit) {
  const std::string src = dir_ / "src";
  for (const char* d : {"/a/b/c", "/empty", "/caf\xc3\xa9", "/many"}) std::filesystem::create_directories(src + d);
  // Sizes around a record, a cluster and the host's 4 MiB write buffer.
  const size_t sizes[] = {0, 1, 700, 4095, 4096, 4097, 300000, (size_t{4} << 20) + 3};
  int n = 0;
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    // Adding n makes the files differ from one another, and 4093 does not divide the block sizes,
    // so the shifts in the pattern do not fall together with cluster borders.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093 + n);
    // Even n goes to /a and odd n to /a/b/c. Size 700 is at n = 2 and so lies in /a, which the
    // link below relies on.
    Write(src + (n % 2 ? "/a/b/c" : "/a") + "/size " + std::to_string(size) + ".bin", bytes);
    ++n;
  }
  // Three hundred names in one folder make its index outgrow a single block, so the index has to
  // be split while the copy runs.
  for (int i = 0; i < 300; ++i) Write(src + "/many/entry " + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  Write(src + "/caf\xc3\xa9/na\xc3\xafve.txt", "accent\n");
  ASSERT_EQ(link((src + "/a/size 700.bin").c_str(), (src + "/a/b/linked.bin").c_str()), 0);
  // Read after the last change to the source, the hard link included, which appears as a path of
  // its own with the same bytes.
  const auto expected = LocalTree(src);

  const std::string local = dir_ / "local.txt";
  Write(local, "local\n");
  const std::string before = Sha256(image_);
  const std::string blank = Volume(image_, dir_ / "before.img");
  // A fresh volume may have set bits that no record accounts for, so this state is kept as the
  // measure for the one after the copy.
  const auto blankBits = BitmapAgainstOwners(blank);
  const RunResult dry = Host({"put", "-R", src, "/put"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
  // The folders are the new one itself, a, a/b, a/b/c, empty, the accented one and many. The files
  // are 8 of the listed sizes, 300 entries, the accented one and the linked one. Adding to the
  // source means changing these numbers.
  EXPECT_NE(dry.out.find("7 folders, 310 files"), std::string::npos) << dry.out;
  EXPECT_EQ(Sha256(image_), before);

  // Sources the volume cannot take whole: each in a folder of its own.
  struct Refusal {
    const char* what;
    // make adds the one entry at fault to a source that is otherwise fine. The assertions inside
    // work because the functions return nothing.
    std::function<void(const std::string&)> make;
    std::vector<std::string> run;  // after SRC; -R and --commit added
    std::string names, reason;
  } refusals[] = {
      {"link", [](const std::string& d) { ASSERT_EQ(symlink("target", (d + "/sub/link").c_str()), 0); }, {"/x"},
       "/sub/link", "a symbolic link; put copies only folders and regular files"},
      {"pipe", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0600), 0); }, {"/x"}, "/pipe",
       "a special file"},
      {"dot", [](const std::string& d) { Write(d + "/sub/trail.", "x"); }, {"/x"}, "/sub/trail.",
       "without its trailing dots and spaces"},
      {"case", [](const std::string& d) { Write(d + "/sub/Name", "1"), Write(d + "/sub/NAME", "2"); }, {"/x"}, "/sub",
       "differ only in case"},
      {"taken", [](const std::string&) {}, {"/docs"}, "partition 1", "/docs: exists already"},
      {"parent", [](const std::string&) {}, {"/absent/x"}, "partition 1", "absent"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // A folder per case, so that the entry at fault in one cannot be the reason for a refusal in
    // another.
    const std::string from = dir_ / (std::string("refused-") + r.what);
    std::filesystem::create_directories(from + "/sub");
    // A regular file that could be copied stands beside the entry at fault. If the copy began
    // before the whole source was checked, it would reach the image and change the hash.
    Write(from + "/sub/plain.txt", "plain\n");
    r.make(from);
    const RunResult got = Host({"put", "-R", from, r.run[0], "--commit"});
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(r.names), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  // Three calls that do not fit their source: a folder without -R, a path that does not exist and
  // a file with -R. In all of them the third element from the end is the source, which the message
  // has to name.
  for (const auto& run : std::vector<std::vector<std::string>>{{"put", src, "/x", "--commit"},
                                                                {"put", "-R", dir_ / "absent", "/x", "--commit"},
                                                                {"put", "-R", local, "/x", "--commit"}}) {
    SCOPED_TRACE(run[run.size() - 3]);
    const RunResult got = Host(run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.err.find(run[run.size() - 3]), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }

  const RunResult done = Host({"put", "-R", src, "/put", "--commit"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "");
  const std::string volume = Volume(image_, dir_ / "after.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  std::set<std::string> listed, wanted;
  std::istringstream ls(RunProgram({"ntfsls", "-R", "-l", "-p", "/put", volume}).out);
  std::string folder;
  // Matches a row of the long listing: size, month, day, time, year and name. The size is the
  // first group and the name the second, which may contain spaces.
  const std::regex row("\\s*(\\d+) \\w{3} [ \\d]\\d \\d\\d:\\d\\d \\d{4} (.+)");
  std::smatch m;
  for (std::string line; std::getline(ls, line);) {
    // ntfsls joins the given path and the folders below without a '/'.
    if (!line.empty() && line.back() == ':') {
      // Drops the four characters of "/put" in front and the colon at the end. "/put:" leaves an
      // empty text for the top folder, while "/puta/b:" leaves "a/b" and gets its slash back on
      // the next line.
      folder = line.substr(4, line.size() - 5);
      if (!folder.empty() && folder[0] != '/') folder = "/" + folder;
    }
    else if (std::regex_match(line, m, row) && m[2] != "." && m[2] != "..")
      listed.insert(folder + "/" + m[2].str() + " " + m[1].str());
  }
  // Each entry becomes its path and its size, as in "/a/size 700.bin 700", with folders at 0,
  // which is the form collected from ntfsls. Comparing the sets finds missing, extra and wrongly
  // sized entries at once.
  for (const auto& [path, bytes] : expected) {
    if (path.back() == '/') {
      wanted.insert(path.substr(0, path.size() - 1) + " 0");
      continue;
    }
    wanted.insert(path + " " + std::to_string(bytes.size()));
    const RunResult cat = RunProgram({"ntfscat", volume, "/put" + path});
    EXPECT_EQ(cat.status, 0) << path << cat.err;
    EXPECT_TRUE(cat.out == bytes) << path << ": " << cat.out.size() << " bytes";
  }
  EXPECT_EQ(listed, wanted);
  // No cluster a record owns is free; the bits nobody owns are those mkntfs left.
  const auto bits = BitmapAgainstOwners(volume);
  // A subset and not equality is asked for: the copy may put to use bits that had no owner before,
  // but must not leave new ones behind.
  EXPECT_TRUE(std::includes(blankBits.first.begin(), blankBits.first.end(), bits.first.begin(), bits.first.end()))
      << bits.first.size() << " set bits nobody owns";
  EXPECT_EQ(bits.second, std::set<uint64_t>());
  EXPECT_EQ(Host({"cat", "/put/many/entry 299.txt"}).out, "299\n");
}

}  // namespace

namespace {

// The descriptor bytes ntfssecaudit -v dumps for `path`, in hex (its dump
// runs on in zeros past the descriptor).
std::string AuditedDescriptorHex(const std::string& volume, const std::string& path) {
  const std::string out = RunProgram({"ntfssecaudit", "-v", volume, path}).out;
  std::string hex;
  std::istringstream in(out);
  // A row of the dump has leading space, a six-digit offset and groups of two to eight hex digits.
  // The first group of the match holds the data without the offset; lines of any other form are
  // skipped.
  const std::regex row(R"(^\s+[0-9a-f]{6}((\s+[0-9a-f]{2,8})+)\s*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    for (char ch : m[1].str())
      if (ch != ' ' && ch != '\t') hex += ch;
  }
  return hex;
}

// "/" names the root for get-security, set-security and backup: the
// descriptor read is the one ntfssecaudit reads, a new one lands as the
// root's (ntfssecaudit finds it and no error, ntfsinfo a new id), and the
// root's backup restores as a directory of the same descriptor and times.
// Restoring into "/" is refused, naming why.
TEST_F(NtfsHost, TheRootIsNamedBySlash) {
  std::string volume = Volume(image_, dir_ / "before.img");
  const RunResult got = Host({"get-security", "/"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The fixed header of a descriptor is 20 bytes, or 40 hex digits, so with the newline an answer
  // has to be longer than 40 characters.
  ASSERT_GT(got.out.size(), 40u);
  const std::string read = got.out.substr(0, got.out.size() - 1);
  const std::string audited = AuditedDescriptorHex(volume, "/");
  // The tool's dump may be longer than the descriptor. It is compared over the descriptor's
  // length, and whatever follows must be zeros.
  ASSERT_GE(audited.size(), read.size()) << audited;
  EXPECT_EQ(audited.substr(0, read.size()), read);
  EXPECT_EQ(audited.find_first_not_of('0', read.size()), std::string::npos) << audited;

  const std::string descriptor = dir_ / "descriptor.bin";
  Write(descriptor, MadeDescriptor());
  const std::string before = Sha256(image_);
  const RunResult dry = Host({"set-security", "/", "--descriptor-file", descriptor});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
  EXPECT_EQ(Sha256(image_), before);
  const RunResult set = Host({"set-security", "/", "--descriptor-file", descriptor, "--commit"});
  ASSERT_EQ(set.status, 0) << set.err;
  volume = Volume(image_, dir_ / "after.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  const RunResult audit = RunProgram({"ntfssecaudit", "-a", volume});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  // mkntfs gives the root a descriptor of its own in the record: the new
  // one replaces it there, byte for byte.
  EXPECT_EQ(RunProgram({"ntfscat", "-a", "0x50", volume, "/"}).out, MadeDescriptor());
  const std::string owners = RunProgram({"ntfssecaudit", volume, "/"}).out;
  // Both names come from MadeDescriptor: sid(5, {32, 544}) is the owner and sid(5, {18}) the
  // group. Finding them shows that the offsets written there lead to the right parts.
  EXPECT_NE(owners.find("Windows owner S-1-5-32-544"), std::string::npos) << owners;
  EXPECT_NE(owners.find("Windows group S-1-5-18"), std::string::npos) << owners;
  EXPECT_EQ(Host({"get-security", "/"}).out, Hex(MadeDescriptor()) + "\n");
  // Everything below the root still reads.
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/readme.txt"}).out, "read me\n");

  const std::string archive = dir_ / "root.bak";
  const RunResult backup = Host({"backup", "/", archive});
  ASSERT_EQ(backup.status, 0) << backup.err;
  // The root's archive goes to a second volume under a name of its own, because a root cannot be
  // replaced by a restore.
  const std::string fresh = FreshImage(dir_, "fresh-root");
  const RunResult restored = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", fresh,
                                         "restore", "--disk", "0", "--partition", "1", archive, "/rootcopy", "--commit"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  const std::string copy = Volume(fresh, dir_ / "copy.img");
  EXPECT_NE(RunProgram({"ntfsinfo", "-F", "/rootcopy", copy}).out.find("DIRECTORY"), std::string::npos);
  const std::string copied = RunProgram({"ntfssecaudit", copy, "/rootcopy"}).out;
  ASSERT_NE(copied.find("Windows attrib"), std::string::npos) << copied;
  // The text is compared from "Windows attrib" on, because what ntfssecaudit prints ahead of it
  // need not be the same for two different paths.
  EXPECT_EQ(copied.substr(copied.find("Windows attrib")), owners.substr(owners.find("Windows attrib")));
  const RunResult copyAudit = RunProgram({"ntfssecaudit", "-a", copy});
  EXPECT_NE(copyAudit.out.find("No errors were found"), std::string::npos) << copyAudit.out << copyAudit.err;
  // Cuts off the attributes line and compares just the creation and altered times, so differing
  // attributes of a root and an ordinary folder do not count.
  EXPECT_EQ(Times(copy, "/rootcopy").substr(0, Times(copy, "/rootcopy").find("File attributes")),
            Times(volume, "/").substr(0, Times(volume, "/").find("File attributes")));
  const RunResult copyFix = RunProgram({"ntfsfix", "-n", copy});
  EXPECT_NE(copyFix.out.find("processed successfully"), std::string::npos) << copyFix.out << copyFix.err;
  EXPECT_EQ(copyFix.out.find("corrected"), std::string::npos) << copyFix.out;

  // A new baseline, since the committed descriptor has changed the image since the first hash.
  const std::string after = Sha256(image_);
  const RunResult into = Host({"restore", archive, "/", "--commit"});
  EXPECT_NE(into.status, 0);
  EXPECT_NE(into.err.find("the root (/) cannot be restored into"), std::string::npos) << into.err;
  EXPECT_EQ(Sha256(image_), after);
}

// ln --junction makes an empty directory a junction: ntfsinfo and ntfscat
// read the mount point, "$R" lists it, ntfs-3g shows a link to the target;
// rm takes it and its "$R" entry away. Refusals name why and write nothing.
TEST_F(NtfsHost, JunctionsLandWithCommitAndGoWithRm) {
  const std::string before = Sha256(image_);
  const RunResult dry = Host({"ln", "--junction", "C:\\docs", "/empty"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
  EXPECT_EQ(Sha256(image_), before);
  struct Refusal {
    // Each row breaks one rule: a directory with entries, a file, a missing path, a target without
    // a drive, and two options that cannot go together. /empty is still free of a junction here,
    // so the last two fail for their target and options alone.
    std::vector<std::string> run;
    std::string reason;
  } refusals[] = {
      {{"ln", "--junction", "C:\\x", "/docs", "--commit"}, "/docs: Error occurred while creating the file."},
      {{"ln", "--junction", "C:\\x", "/readme.txt", "--commit"}, "/readme.txt: is not a directory"},
      {{"ln", "--junction", "C:\\x", "/absent", "--commit"}, "/absent: no such entry"},
      {{"ln", "--junction", "relative\\x", "/empty", "--commit"}, "/empty: Error occurred while creating the file."},
      {{"ln", "--junction", "-s", "C:\\x", "/empty", "--commit"}, "exclude each other"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.run[r.run.size() - 2]);
    const RunResult got = Host(r.run);
    EXPECT_NE(got.status, 0) << got.out;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  const RunResult made = Host({"ln", "--junction", "C:\\docs", "/empty", "--commit"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string volume = Volume(image_, dir_ / "junction.img");
  RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  const std::string info = RunProgram({"ntfsinfo", "-F", "/empty", volume}).out;
  EXPECT_NE(info.find("Reparse point tag:\t 0xa0000003 (mount point)"), std::string::npos) << info;
  std::string point = RunProgram({"ntfscat", "-a", "0xC0", volume, "/empty"}).out;
  std::string text;
  // The names start behind 16 bytes: 8 of the reparse header and 8 of offsets and lengths. They
  // are UTF-16, lower byte first, so taking every second byte gives the ASCII text, with a bar in
  // place of each ending zero.
  for (size_t i = 16; i + 1 < point.size(); i += 2) text += point[i] ? point[i] : '|';
  EXPECT_EQ(text, "\\??\\C:\\docs|C:\\docs|");
  // The volume keeps an index of its reparse points apart from the files themselves. The entry
  // there has to be written along with the attribute, or the two would disagree.
  const std::string reparse = RunProgram({"ntfsinfo", "-v", "-F", "/$Extend/$Reparse", volume}).out;
  EXPECT_NE(reparse.find("Key reparse tag:\t 0xa0000003"), std::string::npos) << reparse;
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directories(mnt);
  const RunResult mounted = RunProgram({"ntfs-3g", "-o", "ro", volume, mnt});
  // Without FUSE just this part is left out and the test goes on, since the removal below needs no
  // mount.
  if (mounted.status == 0) {
    std::error_code ec;
    // The calls that take an error code do not throw, so control reaches the unmounting in any
    // case. The answers are kept and judged after it.
    const bool link = std::filesystem::is_symlink(mnt + "/empty", ec);
    const std::string target = link ? std::filesystem::read_symlink(mnt + "/empty", ec).string() : "";
    RunResult un = RunProgram({"umount", mnt});
    if (un.status != 0) un = RunProgram({"fusermount", "-u", mnt});
    EXPECT_EQ(un.status, 0) << un.err;
    EXPECT_TRUE(link);
    EXPECT_NE(target.find("docs"), std::string::npos) << target;
  }

  // The directory is a junction by now, and a second one is refused instead of replacing the
  // first.
  const RunResult again = Host({"ln", "--junction", "C:\\other", "/empty", "--commit"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("/empty: Error occurred while creating the file."), std::string::npos) << again.err;
  const RunResult removed = Host({"rm", "/empty", "--commit"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  volume = Volume(image_, dir_ / "removed.img");
  fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  // The first search found this text while the junction was there, so its absence shows that rm
  // took the index entry along with the directory.
  EXPECT_EQ(RunProgram({"ntfsinfo", "-v", "-F", "/$Extend/$Reparse", volume}).out.find("Key reparse tag"),
            std::string::npos);
  EXPECT_EQ(RunProgram({"ntfsls", volume}).out.find("empty"), std::string::npos);
  // Reported at the very end, so that a machine without FUSE still runs all other checks and shows
  // that one part was left out.
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
}

}  // namespace
