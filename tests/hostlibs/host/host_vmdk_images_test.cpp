// corvane_host --image of VMDK images, qemu-img the oracle: each subformat
// qemu-img makes shows the disks its raw conversion shows; a partition made
// with --commit is in the image qemu-img converts, whose table sfdisk reads
// and whose file system e2fsck finds clean; a run without --commit leaves
// every file as it was and nothing of its own behind; images the mock
// computer cannot serve fail the run naming them; another program's lock
// on the image keeps a writer out, and a reader too when exclusive; and a
// second corvane_host is kept from an extent or a parent the first holds
// through another descriptor, while one run reaching a file twice holds it
// once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_digest.h"
#include "tests/support/held_lock.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 128ull << 20;
const char kTable[] = "label: dos\nstart=2048, size=100000, type=83\n";

// The host run from `folder`, its temporary folders made below `tmp`.
RunResult HostIn(const std::string& tmp, std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"env", "TMPDIR=" + tmp};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* a : {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN}) argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// The disks of view --json without what names an image or its devices
// (the raw run names the file as the image, the mock computer as the file
// it serves) or what is drawn anew on every run.
std::string Disks(const std::string& json) {
  const char* script =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "def clean(x):\n"
      "  if isinstance(x,dict): return {k:clean(v) for k,v in x.items() if k not in ('image','file','node','id')}\n"
      "  if isinstance(x,list): return [clean(v) for v in x]\n"
      "  return x\n"
      "print(json.dumps(clean(d['disks']),sort_keys=True,indent=1))\n";
  const RunResult r = RunProgram({"python3", "-c", script}, json);
  return r.status == 0 ? r.out : "unreadable: " + r.err + json;
}

// The start and size of the first entry sfdisk --dump lists.
::testing::AssertionResult FirstEntry(const RunResult& dump, unsigned long long& start, unsigned long long& size) {
  if (dump.status != 0) return ::testing::AssertionFailure() << dump.err;
  const size_t at = dump.out.find(": start=");
  if (at == std::string::npos ||
      std::sscanf(dump.out.c_str() + at, ": start= %llu, size= %llu", &start, &size) != 2)
    return ::testing::AssertionFailure() << "no entry in " << dump.out;
  return ::testing::AssertionSuccess();
}

// A corvane_host left running while the test goes on; killed by its id at
// the end.
class BackgroundHost {
 public:
  explicit BackgroundHost(const std::string& tmp, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + tmp};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* a : {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN}) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundHost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Started() const noexcept { return pid_ > 0; }
  BackgroundHost(const BackgroundHost&) = delete;
  BackgroundHost& operator=(const BackgroundHost&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits, bounded, until someone other than this process holds `path`.
bool WaitUntilHeld(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!TestSupport::LockedElsewhere(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

class HostVmdkImages : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(tmp_); }

  // A raw image with one dos partition holding ext2.
  std::string RawWithPartition(const std::string& name) {
    const std::string raw = dir_ / name;
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), raw}).status, 0);
    const RunResult made = RunProgram({"sfdisk", "-q", "--no-reread", raw}, std::string(kTable));
    EXPECT_EQ(made.status, 0) << made.err;
    const RunResult fs = RunProgram({"mkfs.ext2", "-q", "-F", "-E", "offset=1048576", raw, "50000k"});
    EXPECT_EQ(fs.status, 0) << fs.err;
    return raw;
  }
  std::string Vmdk(const std::string& raw, const std::string& name, const std::string& options) {
    const std::string vmdk = dir_ / name;
    const RunResult made = RunProgram({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", options, raw, vmdk});
    EXPECT_EQ(made.status, 0) << made.err;
    return vmdk;
  }
  // The sha256 of every file of the test's folder but the scratch one.
  std::vector<std::pair<std::string, std::string>> Digests() {
    std::vector<std::pair<std::string, std::string>> sums;
    for (const auto& name : FolderNames(dir_.Path()))
      if (name != "tmp") sums.emplace_back(name, TestSupport::FileSha256(dir_ / name));
    std::sort(sums.begin(), sums.end());
    return sums;
  }

  // Images that share files: a flat one and a second descriptor of its data
  // file, and children of one sparse parent.
  struct SharedFiles {
    std::string raw, flat, alias, base;
    std::vector<std::string> children;
  };
  SharedFiles MakeSharedFiles(const std::vector<std::string>& childNames) {
    SharedFiles made;
    made.raw = RawWithPartition("source.raw");
    made.flat = Vmdk(made.raw, "flat.vmdk", "subformat=monolithicFlat");
    made.alias = dir_ / "alias.vmdk";
    {
      std::ifstream in(made.flat);
      std::ofstream(made.alias) << in.rdbuf();
    }
    made.base = Vmdk(made.raw, "base.vmdk", "subformat=monolithicSparse");
    for (const std::string& name : childNames) {
      made.children.push_back(dir_ / name);
      const RunResult child =
          RunProgram({"qemu-img", "create", "-q", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk", made.children.back()});
      EXPECT_EQ(child.status, 0) << child.err;
    }
    return made;
  }

  TestSupport::TempDir dir_{"corvane-vmdk-images"};
  const std::string tmp_ = dir_ / "tmp";
};

TEST_F(HostVmdkImages, EachSubformatShowsTheDisksOfItsRawConversionAndLooksWithoutWriting) {
  const std::string raw = RawWithPartition("source.raw");
  const struct {
    const char* name;
    const char* options;
  } kinds[] = {
      {"sparse", "subformat=monolithicSparse,adapter_type=ide"},
      {"flat", "subformat=monolithicFlat,adapter_type=lsilogic"},
      {"split", "subformat=twoGbMaxExtentSparse,adapter_type=buslogic"},
      {"splitflat", "subformat=twoGbMaxExtentFlat"},
      {"zeroedgrain", "subformat=monolithicSparse,zeroed_grain=on"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string vmdk = Vmdk(raw, std::string(kind.name) + ".vmdk", kind.options);
    const std::string converted = dir_ / (std::string(kind.name) + ".converted");
    ASSERT_EQ(RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, converted}).status, 0);
    const auto before = Digests();
    const RunResult ours = HostIn(tmp_, {"--image", vmdk, "view", "--json"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    const RunResult theirs = HostIn(tmp_, {"--image", converted, "view", "--json"});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(Disks(ours.out), Disks(theirs.out));
    EXPECT_NE(Disks(ours.out).find("\"partitions\""), std::string::npos) << ours.out;
    // A dry run of a change writes nothing either.
    const RunResult dry = HostIn(tmp_, {"--image", vmdk, "delete-volume", "--disk", "0", "--partition", "1"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Digests(), before);
    EXPECT_TRUE(FolderNames(tmp_).empty()) << "the run left its private folder or overlays";
  }
}

// Images create-vmdk makes, qemu-img's own kinds and the ESX ones: a table
// written with sectors write --commit is in their data as in a raw file dd
// wrote it to (qemu-img converts the VMDK kinds; an ESX 2 image's data is
// the file without its marker sector), and view shows the same disk.
TEST_F(HostVmdkImages, SectorsWrittenIntoEachKindReadBackAsTheRawFile) {
  const std::string reference = dir_ / "reference.raw";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), reference}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", reference}, std::string(kTable)).status, 0);
  const std::string head = dir_ / "head.bin";
  ASSERT_EQ(RunProgram({"dd", "if=" + reference, "of=" + head, "bs=4096", "count=1", "status=none"}).status, 0);
  const RunResult wanted = HostIn(tmp_, {"--image", reference, "view", "--json"});
  ASSERT_EQ(wanted.status, 0) << wanted.err;
  const struct {
    const char* name;
    const char* flag;  // null: the sparse default
    bool esx2;
  } kinds[] = {{"sparse", nullptr, false}, {"flat", "--flat", false}, {"vmfs", "--vmfs", false}, {"esx2", "--esx2", true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string vmdk = dir_ / (std::string(kind.name) + ".vmdk");
    std::vector<std::string> create = {"create-vmdk", vmdk, "--size", std::to_string(kImageBytes / 512), "--commit"};
    if (kind.flag) create.push_back(kind.flag);
    const RunResult made = HostIn(tmp_, create);
    ASSERT_EQ(made.status, 0) << made.err;
    const RunResult wrote = HostIn(tmp_, {"--image", vmdk, "sectors", "write", "--disk", "0", "--at", "0", "--from",
                                          head, "--commit"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const RunResult shown = HostIn(tmp_, {"--image", vmdk, "view", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(Disks(shown.out), Disks(wanted.out));
    const std::string data = dir_ / (std::string(kind.name) + ".data");
    if (kind.esx2) {
      ASSERT_EQ(RunProgram({"cp", "--sparse=always", vmdk, data}).status, 0);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), data}).status, 0);
    } else {
      const RunResult converted = RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, data});
      ASSERT_EQ(converted.status, 0) << converted.err;
    }
    EXPECT_EQ(RunProgram({"cmp", reference, data}).status, 0) << "the data differs from the raw file";
    EXPECT_TRUE(FolderNames(tmp_).empty());
  }
}

TEST_F(HostVmdkImages, ACommittedPartitionIsInWhatQemuConverts) {
  const std::string blank = dir_ / "blank.raw";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), blank}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", blank}, std::string("label: dos\n")).status, 0);
  const std::string vmdk = Vmdk(blank, "d.vmdk", "subformat=monolithicSparse");
  const RunResult made =
      HostIn(tmp_, {"--image", vmdk, "create-volume", "--disk", "0", "--free", "0", "--fs", "ext2", "--commit"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("committed"), std::string::npos) << made.out;
  EXPECT_TRUE(FolderNames(tmp_).empty()) << "the run left its private folder or overlays";

  const RunResult check = RunProgram({"qemu-img", "check", vmdk});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string converted = dir_ / "d.raw";
  ASSERT_EQ(RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, converted}).status, 0);
  const RunResult dump = RunProgram({"sfdisk", "--dump", converted});
  unsigned long long start = 0, size = 0;
  ASSERT_TRUE(FirstEntry(dump, start, size));
  EXPECT_NE(dump.out.find("type=83"), std::string::npos) << dump.out;
  const std::string part = dir_ / "part.raw";
  ASSERT_EQ(RunProgram({"dd", "if=" + converted, "of=" + part, "bs=512", "skip=" + std::to_string(start),
                        "count=" + std::to_string(size), "status=none"})
                .status,
            0);
  const RunResult fsck = RunProgram({"e2fsck", "-fn", part});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST_F(HostVmdkImages, ImagesTheMockComputerCannotServeFailTheRunNamingThem) {
  const std::string raw = RawWithPartition("source.raw");
  const std::string sparse = Vmdk(raw, "d.vmdk", "subformat=monolithicSparse");
  const std::string stream = Vmdk(raw, "stream.vmdk", "subformat=streamOptimized");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string named, reason;
  } cases[] = {
      {"a stream-optimized image", {"--image", stream, "view"}, stream, "0x3C0000"},
      {"a raw image of 4096-byte sectors beside a VMDK", {"--image", sparse, "--image", raw + ":4096", "view"},
       raw, "512-byte sectors"},
  };
  const auto before = Digests();
  for (const auto& c : cases) {
    const RunResult r = HostIn(tmp_, c.args);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_EQ(Digests(), before);
  EXPECT_TRUE(FolderNames(tmp_).empty());
}

TEST_F(HostVmdkImages, AnotherProgramsLockKeepsAWriterOutAndAReaderOnlyWhenExclusive) {
  const std::string raw = RawWithPartition("source.raw");
  const std::string vmdk = Vmdk(raw, "d.vmdk", "subformat=monolithicSparse");
  const std::vector<std::string> view = {"--image", vmdk, "view"};
  const std::vector<std::string> change = {"--image", vmdk, "set-active", "--disk", "0", "--partition", "1",
                                           "--commit"};
  const auto before = Digests();
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    TestSupport::HeldLock held(vmdk, exclusive);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!TestSupport::LockedElsewhere(vmdk) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(TestSupport::LockedElsewhere(vmdk)) << "flock did not take the lock";
    const RunResult looked = HostIn(tmp_, view, {"CORVANE_DISK_LOCK_SECONDS=0"});
    EXPECT_EQ(looked.status, exclusive ? 1 : 0) << looked.err;
    const RunResult wrote = HostIn(tmp_, change, {"CORVANE_DISK_LOCK_SECONDS=0"});
    EXPECT_EQ(wrote.status, 1) << wrote.out << wrote.err;
    EXPECT_NE(wrote.err.find(vmdk), std::string::npos) << wrote.err;
    EXPECT_NE(wrote.err.find("is in use by another program"), std::string::npos) << wrote.err;
    EXPECT_EQ(Digests(), before);
  }
  // Free again, the same change goes through.
  const RunResult wrote = HostIn(tmp_, change);
  EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_NE(Digests(), before);
  EXPECT_TRUE(FolderNames(tmp_).empty());
}

// Two images over one file each time: a flat image and a second
// descriptor of the same data file, and two children of one parent. A first
// corvane_host holds its files and waits on a last one flock(1) keeps;
// meanwhile a second one is refused where it would write what the first
// holds, or read what the first writes, naming its own image, and let
// through where both only read.
TEST_F(HostVmdkImages, ASecondHostIsKeptFromTheExtentsAndParentsTheFirstHolds) {
  const SharedFiles files = MakeSharedFiles({"child1.vmdk", "child2.vmdk"});
  const std::string &raw = files.raw, &flat = files.flat, &alias = files.alias, &base = files.base;
  const std::vector<std::string>& children = files.children;
  // The image the first host waits on: a split one whose data file is held.
  const std::string waited = Vmdk(raw, "waited.vmdk", "subformat=twoGbMaxExtentSparse");
  const std::string waitedData = dir_ / "waited-s001.vmdk";
  ASSERT_TRUE(std::filesystem::exists(waitedData));
  const std::string flatData = dir_ / "flat-flat.vmdk";
  const std::vector<std::string> quick = {"CORVANE_DISK_LOCK_SECONDS=0"};
  auto change = [](const std::string& image) {
    return std::vector<std::string>{"--image", image, "set-active", "--disk", "0", "--partition", "1", "--commit"};
  };

  const struct {
    const char* what;
    std::vector<std::string> first;
    std::string heldFile;  // what the first host holds once it waits
    std::vector<std::string> refused, allowed;
    std::string named;
  } cases[] = {
      {"the data file of a flat image being written, through another descriptor",
       {"--image", flat, "--image", waited, "set-active", "--disk", "0", "--partition", "1", "--commit"},
       flatData,
       {"--image", alias, "view"},
       {},
       alias},
      {"the parent of an image being read, written through its own descriptor",
       {"--image", children[0], "--image", waited, "view"},
       base,
       change(base),
       change(children[1]),
       base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Digests();
    TestSupport::HeldLock held(waitedData, true);
    ASSERT_TRUE(WaitUntilHeld(waitedData)) << "flock did not take the lock";
    BackgroundHost first(tmp_, c.first, {"CORVANE_DISK_LOCK_SECONDS=120"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitUntilHeld(c.heldFile)) << "the first host never held " << c.heldFile;
    const RunResult refused = HostIn(tmp_, c.refused, quick);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_NE(refused.err.find("The disk '" + c.named + "' is in use by another program."), std::string::npos)
        << refused.err;
    EXPECT_EQ(Digests(), before);
    if (!c.allowed.empty()) {
      const RunResult allowed = HostIn(tmp_, c.allowed, quick);
      EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    }
  }
  // Nothing holds them any more: the refused run goes through.
  const RunResult wrote = HostIn(tmp_, change(base), quick);
  EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_EQ(RunProgram({"qemu-img", "check", base}).status, 0);
}

// One run reaching a file twice (an image and another's parent, two
// descriptors of one data file, two children's parent) holds it once: with
// no wait allowed it neither refuses itself nor fails, and a change through
// two children of one parent lands.
TEST_F(HostVmdkImages, ARunReachingAFileTwiceHoldsItOnce) {
  const SharedFiles files = MakeSharedFiles({"child.vmdk", "sibling.vmdk"});
  const std::string &flat = files.flat, &alias = files.alias, &base = files.base, &child = files.children[0];
  const std::string& sibling = files.children[1];
  const std::vector<std::string> quick = {"CORVANE_DISK_LOCK_SECONDS=0"};
  const std::vector<std::vector<std::string>> runs = {
      {"--image", base, "--image", child, "view"},
      {"--image", flat, "--image", alias, "view"},
      {"--image", child, "--image", sibling, "set-active", "--disk", "1", "--partition", "1", "--commit"},
  };
  for (const auto& run : runs) {
    const RunResult r = HostIn(tmp_, run, quick);
    EXPECT_EQ(r.status, 0) << run[1] << " " << run[3] << " " << run[4] << ": " << r.out << r.err;
  }
  EXPECT_EQ(RunProgram({"qemu-img", "check", base}).status, 0);
  EXPECT_TRUE(FolderNames(tmp_).empty());
}

// A parent named beside its child, or two descriptors of one data file,
// would change the other image under the engine's view of it (and the two
// collide on their disk signature, which a commit repairs by writing one of
// them): a run that commits refuses it, whichever disk it changes, before
// anything is held or written. The child alone, or with a sibling, still
// commits, the parent left as it was.
TEST_F(HostVmdkImages, AnImageAnotherOneReadsIsNeverWrittenBesideIt) {
  const SharedFiles files = MakeSharedFiles({"child1.vmdk", "child2.vmdk"});
  const std::string &base = files.base, &child = files.children[0], &sibling = files.children[1];
  const std::string &flat = files.flat, &alias = files.alias;
  const std::vector<std::string> quick = {"CORVANE_DISK_LOCK_SECONDS=0"};
  const auto before = Digests();
  const struct {
    std::string first, second, reason;
  } pairs[] = {
      {child, base, base + ": it is the parent of " + child + " in this run"},
      {base, child, base + ": it is the parent of " + child + " in this run"},
      {flat, alias, alias + ": it writes " + std::string(dir_ / "flat-flat.vmdk") + ", which " + flat + " writes too"},
  };
  for (const auto& pair : pairs) {
    for (const char* disk : {"0", "1"}) {
      SCOPED_TRACE(std::string("disk ") + disk + ", " + pair.first + " then " + pair.second);
      const RunResult r = HostIn(tmp_, {"--image", pair.first, "--image", pair.second, "set-active", "--disk", disk,
                                        "--partition", "1", "--commit"},
                                 quick);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_NE(r.err.find(pair.reason), std::string::npos) << r.err;
      EXPECT_EQ(Digests(), before);
    }
    // Looking at both is no change.
    EXPECT_EQ(HostIn(tmp_, {"--image", pair.first, "--image", pair.second, "view"}, quick).status, 0);
    EXPECT_EQ(Digests(), before);
  }

  const RunResult one = HostIn(tmp_, {"--image", child, "set-active", "--disk", "0", "--partition", "1", "--commit"},
                               quick);
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  const RunResult two = HostIn(tmp_, {"--image", child, "--image", sibling, "view"}, quick);
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  const std::string raw = dir_ / "child1.raw";
  ASSERT_EQ(RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", child, raw}).status, 0);
  std::ifstream in(raw, std::ios::binary);
  in.seekg(446);
  EXPECT_EQ(in.get(), 0x80) << "the child's first partition is not active";
  std::filesystem::remove(raw);
  const auto after = Digests();
  EXPECT_EQ(std::find_if(after.begin(), after.end(), [](const auto& d) { return d.first == "base.vmdk"; })->second,
            std::find_if(before.begin(), before.end(), [](const auto& d) { return d.first == "base.vmdk"; })->second);
  EXPECT_EQ(RunProgram({"qemu-img", "check", child}).status, 0);
}

// view names the file each disk of the mock computer is read through, a
// VMDK image or a raw one beside it, as the user named it, in a field of
// its own: the disk's image stays empty, so no raw headers are read from a
// VMDK file. Every image is there, one below the least size of a new image
// too.
TEST_F(HostVmdkImages, ViewNamesTheFileEachServedDiskIsReadThrough) {
  const std::string raw = RawWithPartition("source.raw");
  const std::string sparse = Vmdk(raw, "sparse.vmdk", "subformat=monolithicSparse");
  const std::string split = dir_ / "split.vmdk";
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=twoGbMaxExtentFlat", split, "110M"})
                .status,
            0);
  const std::string blank = dir_ / "blank.raw";
  ASSERT_EQ(RunProgram({"truncate", "-s", "120M", blank}).status, 0);
  // Smaller than a new image may be: its scratch overlay is made all the same.
  const std::string small = dir_ / "small.vmdk";
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "vmdk", small, "32M"}).status, 0);
  const std::vector<std::string> args = {"--image", sparse, "--image", split, "--image", blank, "--image", small, "view"};
  const RunResult text = HostIn(tmp_, args);
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> json = args;
  json.push_back("--json");
  const RunResult shown = HostIn(tmp_, json);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const char* script =
      "import json,sys\n"
      "rows=['%d %s %s' % (d['sectors'], d['image'] or '-', d.get('file')) for d in json.load(sys.stdin)['disks']]\n"
      "print('\\n'.join(sorted(rows)))\n";
  const RunResult files = RunProgram({"python3", "-c", script}, shown.out);
  ASSERT_EQ(files.status, 0) << files.err << shown.out;
  const std::string sectors = std::to_string(kImageBytes / 512);
  // view orders the disks by their kind of table, not as they were named.
  std::vector<std::string> rows = {sectors + " - " + sparse, "225280 - " + split, "245760 - " + blank,
                                   "65536 - " + small};
  std::sort(rows.begin(), rows.end());
  std::string wanted;
  for (const std::string& row : rows) wanted += row + "\n";
  EXPECT_EQ(files.out, wanted);
  for (const std::string& file : {sparse, split, blank, small})
    EXPECT_NE(text.out.find(": " + file + ": "), std::string::npos) << file << "\n" << text.out;
  // The partition is read through the layer: its file system is found, and
  // no device node is made up from the VMDK file.
  EXPECT_NE(text.out.find("  1  -            2048 102047  100000 48.8M 83 Linux native primary ext2"), std::string::npos)
      << text.out;
  EXPECT_TRUE(FolderNames(tmp_).empty());
}

// copy-disk from a raw image onto a new VMDK of each kind create-vmdk
// makes, qemu-img the oracle of what landed: its raw conversion verifies
// with sfdisk and holds the table entry and the partition's sectors the
// same copy onto a raw image of that size gives (the engine copies the
// ext2 through its own processor, which may round the entry's end and
// rewrite the file system's tables, so the source's bytes are not the
// measure), and e2fsck finds the copy clean. Without --exact the target
// keeps a disk identifier of its own, so the table sector is not compared;
// the source is never written.
TEST_F(HostVmdkImages, ADiskCopiedOntoAVmdkIsTheSourcesInWhatQemuConverts) {
  const std::string raw = RawWithPartition("source.raw");
  const std::string sourceSum = TestSupport::FileSha256(raw);
  const std::string sourceDump = RunProgram({"sfdisk", "--dump", raw}).out;
  // The same copy onto a raw image, through the device table.
  const std::string wanted = dir_ / "wanted.raw";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), wanted}).status, 0);
  const RunResult reference =
      HostIn(tmp_, {"--image", raw, "--image", wanted, "copy-disk", "--disk", "0", "--to-disk", "1", "--commit"});
  ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
  const std::string wantedDump = RunProgram({"sfdisk", "--dump", wanted}).out;
  const size_t wantedAt = wantedDump.find(": start=");
  ASSERT_NE(wantedAt, std::string::npos) << wantedDump;
  const std::string wantedEntry = wantedDump.substr(wantedAt, wantedDump.find('\n', wantedAt) - wantedAt);
  for (const char* flag : {"", "--flat", "--split"}) {
    SCOPED_TRACE(*flag ? flag : "sparse");
    const std::string name = std::string("target") + (*flag ? flag + 1 : "") + ".vmdk";
    const std::string target = dir_ / name;
    std::vector<std::string> create = {"create-vmdk", target, "--size", std::to_string(kImageBytes / 512), "--commit"};
    if (*flag) create.push_back(flag);
    const RunResult made = HostIn(tmp_, create);
    ASSERT_EQ(made.status, 0) << made.err;
    // Which disk is which, by the file view names.
    const std::vector<std::string> images = {"--image", raw, "--image", target};
    std::vector<std::string> view = images;
    view.insert(view.end(), {"view", "--json"});
    const RunResult shown = HostIn(tmp_, view);
    ASSERT_EQ(shown.status, 0) << shown.err;
    const RunResult order = RunProgram(
        {"python3", "-c", "import json,sys\nprint(' '.join(d.get('file','') for d in json.load(sys.stdin)['disks']))"},
        shown.out);
    ASSERT_EQ(order.status, 0) << order.err;
    const bool sourceFirst = order.out == raw + " " + target + "\n";
    ASSERT_TRUE(sourceFirst || order.out == target + " " + raw + "\n") << order.out;
    std::vector<std::string> copy = images;
    copy.insert(copy.end(), {"copy-disk", "--disk", sourceFirst ? "0" : "1", "--to-disk", sourceFirst ? "1" : "0",
                             "--commit"});
    const RunResult copied = HostIn(tmp_, copy);
    ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
    EXPECT_EQ(TestSupport::FileSha256(raw), sourceSum) << "the source is never written";
    EXPECT_TRUE(FolderNames(tmp_).empty());

    const RunResult check = RunProgram({"qemu-img", "check", target});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const std::string converted = dir_ / (name + ".raw");
    ASSERT_EQ(RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", target, converted}).status, 0);
    const RunResult verified = RunProgram({"sfdisk", "--verify", converted});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const RunResult dump = RunProgram({"sfdisk", "--dump", converted});
    unsigned long long start = 0, size = 0;
    ASSERT_TRUE(FirstEntry(dump, start, size));
    EXPECT_NE(dump.out.find(wantedEntry + "\n"), std::string::npos) << dump.out << wantedDump;
    const std::string label = "label-id: ";
    EXPECT_NE(dump.out.substr(dump.out.find(label), 22), sourceDump.substr(sourceDump.find(label), 22))
        << "a copy without --exact keeps a disk identifier of its own";
    const std::string part = dir_ / "part.raw", original = dir_ / "original.raw";
    for (const auto& cut : {std::make_pair(converted, part), std::make_pair(wanted, original)})
      ASSERT_EQ(RunProgram({"dd", "if=" + cut.first, "of=" + cut.second, "bs=512", "skip=" + std::to_string(start),
                            "count=" + std::to_string(size), "status=none"})
                    .status,
                0);
    // Byte for byte but the superblocks' mount, write and check times (the
    // 1 KiB blocks' groups are 8 MiB apart), which each copy stamps anew.
    const RunResult compared = RunProgram({"cmp", "-l", part, original});
    EXPECT_LE(compared.status, 1) << compared.err;
    const char* script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "  i=int(line.split()[0])-1; at=(i-1024)%(8<<20)\n"
        "  if i<1024 or not (44<=at<52 or 64<=at<68): sys.exit('differs at byte %d' % i)\n";
    const RunResult same = RunProgram({"python3", "-c", script}, compared.out);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    const RunResult fsck = RunProgram({"e2fsck", "-fn", part});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    std::remove(converted.c_str());
  }
}

}  // namespace
