// One entry and whole trees copied between two trees in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <pthread.h>

#include "common/thread.h"
#include "filecopy/entry_copy.h"
#include "filecopy/tree_copy.h"
#include "tests/fakes/fake_memory_tree.h"
#include "tests/filecopy/stream_test_support.h"
#include "tests/support/sanitizer.h"

namespace {

using Fakes::PagedDirectory;
using Fakes::PagedMemoryTree;
using Fdisk::Files::CopyDirectoryTree;
using Fdisk::Files::CopyEntryThroughBackupStream;
using StreamTests::RecordingCallback;

// Two trees in memory with a root directory over each. The directories are initialised from the
// trees, so the trees must stay declared first. Tests set up and inspect through from and to,
// while the copy sees the same trees through source and target.
struct Pair {
  std::shared_ptr<PagedMemoryTree> from = std::make_shared<PagedMemoryTree>();
  std::shared_ptr<PagedMemoryTree> to = std::make_shared<PagedMemoryTree>();
  PagedDirectory source{from, u""};
  PagedDirectory target{to, u""};

  // Copies a single entry from root to root, under its own name unless another is given in as.
  // With temporary set, the new data is built under a temporary name first. The caller passes
  // pending in as false and reads it back to learn whether the replacement was put off.
  Common::Error CopyOne(const char16_t* name, bool temporary, bool& pending, backup_callback* callback = nullptr,
                        const char16_t* as = nullptr) {
    the_identifier id(name, nullptr, 0);
    return CopyEntryThroughBackupStream(&source, &id, &target, as ? as : name, temporary, pending, callback, 0, 0);
  }
  Common::Error CopyTree(bool& pending, Fdisk::Files::advanced_copy_callback* callback = nullptr) {
    return CopyDirectoryTree(&source, &target, pending, callback, 0);
  }
};

// Collects the paths that end in ".TMP", so a test can show that a copy left no half-made file
// behind. The length test has to come first: for a path of one character, size() - 4 would wrap
// round to a huge offset and compare would throw.
std::vector<std::u16string> TemporaryNames(const PagedMemoryTree& tree) {
  std::vector<std::u16string> out;
  for (const auto& p : tree.Paths())
    if (p.size() >= 4 && p.compare(p.size() - 4, 4, u".TMP") == 0) out.push_back(p);
  return out;
}

TEST(EntryCopy, GenericProducerCarriesEveryKind) {
  Pair p;
  // 40000 bytes of content, while the file added as empty below covers a copy with no data at all.
  auto file = p.from->AddFile(u"f", std::string(40000, 'q'));
  file->mode = 0640;
  file->uid = 5;
  file->gid = 6;
  file->modification = 1000;
  file->creation = 900;
  p.from->AddFile(u"empty", "");
  auto link = p.from->Add(u"l", EntryKinds::kSymlink);
  link->linkTarget = u"../over/there";
  link->modification = 77;
  auto dev = p.from->Add(u"d", EntryKinds::kBlockDevice);
  dev->major = 8;
  dev->minor = 3;
  // The octal mode carries the block device type, 060000, as well as the permissions, 0660.
  dev->mode = 060660;
  auto fifo = p.from->Add(u"p", EntryKinds::kFifo);
  p.from->AddDirectory(u"dir");
  p.from->Find(u"dir")->mode = 0711;
  // The entries are copied one by one, so the directory is carried here as an entry with its mode,
  // without a tree walk.
  for (const char16_t* name : {u"f", u"empty", u"l", u"d", u"p", u"dir"}) {
    bool pending = false;
    EXPECT_FALSE(p.CopyOne(name, false, pending).Failed()) << std::string(name, name + 3).c_str();
  }
  auto f = p.to->Find(u"f");
  // A missing entry must end the test here, because the checks below dereference it.
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(40000, 'q'), f->Content());
  EXPECT_EQ(0640u, f->mode);
  EXPECT_EQ(5u, f->uid);
  EXPECT_EQ(1000u, f->modification);
  EXPECT_EQ(900u, f->creation);
  ASSERT_TRUE(p.to->Find(u"empty"));
  EXPECT_EQ(0u, p.to->Find(u"empty")->size);
  ASSERT_TRUE(p.to->Find(u"l"));
  EXPECT_EQ(EntryKinds::kSymlink, p.to->Find(u"l")->kind);
  EXPECT_EQ(u"../over/there", p.to->Find(u"l")->linkTarget);
  EXPECT_EQ(77u, p.to->Find(u"l")->modification);
  ASSERT_TRUE(p.to->Find(u"d"));
  EXPECT_EQ(EntryKinds::kBlockDevice, p.to->Find(u"d")->kind);
  EXPECT_EQ(8u, p.to->Find(u"d")->major);
  EXPECT_EQ(3u, p.to->Find(u"d")->minor);
  ASSERT_TRUE(p.to->Find(u"p"));
  EXPECT_EQ(EntryKinds::kFifo, p.to->Find(u"p")->kind);
  ASSERT_TRUE(p.to->IsDirectory(u"dir"));
  EXPECT_EQ(0711u, p.to->Find(u"dir")->mode);
}

TEST(EntryCopy, ProducerFailureIsTheResultAndLeavesTheOldEntry) {
  struct Case {
    const char* what;
    bool temporary;
    bool existing;
  };
  for (const Case& c : std::vector<Case>{{"temporary name over an old file", true, true},
                                         {"temporary name, nothing there", true, false},
                                         {"straight, nothing there", false, false}}) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto file = p.from->AddFile(u"f", std::string(100000, 'n'));
    // The read breaks halfway through the 100000 bytes, so the failure comes in the middle of the
    // file and not at its opening.
    file->failReadAt = 50000;
    if (c.existing) p.to->AddFile(u"f", "old contents");
    bool pending = false;
    const Common::Error e = p.CopyOne(u"f", c.temporary, pending);
    // The error that comes back must be the read error itself, whichever way the target was being
    // written.
    EXPECT_EQ(Common::kErrFileRead, e.Code());
    if (c.existing) {
      ASSERT_TRUE(p.to->Find(u"f"));
      EXPECT_EQ("old contents", p.to->Find(u"f")->Content());
    } else {
      EXPECT_EQ(nullptr, p.to->Find(u"f"));
    }
    EXPECT_TRUE(TemporaryNames(*p.to).empty());
  }
}

// Replaces an existing file by way of a temporary name. Normally the old file is moved aside and
// the new one takes its name. If it cannot be moved, the outcome depends on whether the target
// accepts a rename for later: then the copy succeeds with pending set, otherwise it fails and the
// old file stays.
TEST(EntryCopy, TemporaryNameReplacement) {
  struct Case {
    const char* what;
    bool fixed;             // the old name cannot be moved aside
    bool acceptsPending;    // "PDRN"
    uint32_t code;
    bool pending;
    const char* contentAfter;
  };
  const std::vector<Case> cases = {
      {"moved aside and replaced", false, false, 0, false, "new"},
      {"cannot move aside, pending rename accepted", true, true, 0, true, "old"},
      {"cannot move aside, pending rename refused", true, false, Common::kErrNotSupported, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.from->AddFile(u"f", "new");
    p.to->AddFile(u"f", "old");
    if (c.fixed) p.to->fixedNames.insert(u"f");
    p.to->pendingRename = c.acceptsPending;
    bool pending = false;
    const Common::Error e = p.CopyOne(u"f", true, pending);
    EXPECT_EQ(c.code, e.Code());
    EXPECT_EQ(c.pending, pending);
    EXPECT_EQ(c.contentAfter, p.to->Find(u"f")->Content());
    const auto temporary = TemporaryNames(*p.to);
    // With a pending rename the old content is still visible under f, and the new content waits
    // under the one temporary name. The recorded pair runs from the temporary name to f; reversed,
    // it would move the old file over the new one.
    if (c.pending) {
      ASSERT_EQ(1u, temporary.size());
      EXPECT_EQ("new", p.to->Find(temporary[0])->Content());
      ASSERT_EQ(1u, p.to->pendingRenames.size());
      EXPECT_EQ(temporary[0], p.to->pendingRenames[0].first);
      EXPECT_EQ(u"f", p.to->pendingRenames[0].second);
    } else {
      EXPECT_TRUE(temporary.empty());
    }
  }
}

TEST(EntryCopy, TemporaryNamesHaveTheirShape) {
  // Repeated because a single generated name could fit the pattern by chance.
  for (int i = 0; i < 50; ++i) {
    const std::u16string name = Fdisk::Files::MakeTemporaryName();
    // Eight generated characters and the four of ".TMP" make 12. The digits and the letters A to V
    // give 32 possible characters a place.
    ASSERT_EQ(12u, name.size());
    EXPECT_EQ(u".TMP", name.substr(8));
    for (int k = 0; k < 8; ++k)
      EXPECT_TRUE((name[k] >= u'0' && name[k] <= u'9') || (name[k] >= u'A' && name[k] <= u'V'));
  }
}

// ---- trees

TEST(TreeCopy, MergesIntoARootWithProgressThatNeverGoesBack) {
  Pair p;
  p.from->AddFile(u"a", std::string(30000, 'a'));
  p.from->AddFile(u"sub/b", std::string(50000, 'b'));
  p.from->AddFile(u"sub/deeper/c", "c");
  p.from->AddFile(u"sub/empty", "");
  // An older file in the way, which must be replaced, and below it a file the source lacks, which
  // must survive the merge.
  p.to->AddFile(u"sub/b", "older b");
  p.to->AddFile(u"keep", "kept");
  RecordingCallback progress;
  bool pending = false;
  ASSERT_FALSE(p.CopyTree(pending, &progress).Failed());
  EXPECT_FALSE(pending);
  EXPECT_EQ(std::string(30000, 'a'), p.to->Find(u"a")->Content());
  EXPECT_EQ(std::string(50000, 'b'), p.to->Find(u"sub/b")->Content());
  EXPECT_EQ("c", p.to->Find(u"sub/deeper/c")->Content());
  EXPECT_EQ("kept", p.to->Find(u"keep")->Content());
  EXPECT_TRUE(TemporaryNames(*p.to).empty());
  ASSERT_FALSE(progress.progress.empty());
  // Equal neighbours pass is_sorted, so progress may stand still but must not fall.
  EXPECT_TRUE(std::is_sorted(progress.progress.begin(), progress.progress.end()));
  // The last report covers the whole tree: 30000 + 50000 + 1 + 0 bytes.
  EXPECT_EQ(80001u, progress.progress.back());
  EXPECT_EQ(u"/a", progress.files.front());
}

TEST(TreeCopy, SelfModeCopiesTheDirectoryItself) {
  Pair p;
  p.from->AddFile(u"src/x", "x");
  p.from->Find(u"src")->mode = 0700;
  p.to->AddDirectory(u"dst");
  // Neither directory is a root here. The mode of src is expected on dst, and x lands at dst/x
  // rather than at dst/src/x.
  PagedDirectory source(p.from, u"src"), target(p.to, u"dst");
  bool pending = false;
  ASSERT_FALSE(CopyDirectoryTree(&source, &target, pending, nullptr, 0).Failed());
  EXPECT_EQ(0700u, p.to->Find(u"dst")->mode);
  EXPECT_EQ("x", p.to->Find(u"dst/x")->Content());
}

TEST(TreeCopy, CancelBetweenEntries) {
  Pair p;
  for (char c = 'a'; c <= 'e'; ++c) p.from->AddFile(std::u16string(1, c), "z");
  RecordingCallback cancel;
  // The first file completes, and the cancel takes effect on the second of the five.
  cancel.cancelAfterFiles = 2;
  bool pending = false;
  EXPECT_EQ(Common::kErrCanceled, p.CopyTree(pending, &cancel).Code());
  // The second file was canceled inside its copy and left nothing.
  EXPECT_TRUE(p.to->Find(u"a"));
  EXPECT_FALSE(p.to->Find(u"b"));
  EXPECT_FALSE(p.to->Find(u"c"));
  EXPECT_TRUE(TemporaryNames(*p.to).empty());
}

TEST(TreeCopy, HostileNamesEndTheCopyWithNothingCreated) {
  for (const std::u16string& bad : {std::u16string(u".."), std::u16string(u"."), std::u16string(u"a/b"),
                                    std::u16string()}) {
    SCOPED_TRACE(std::string(bad.begin(), bad.end()));
    Pair p;
    p.from->AddDirectory(u"inner");
    // A name the source tree hands out as it stands in its bytes.
    p.from->AddFile(u"inner/evil", "e");
    // The tree keeps the file under inner/evil, but its listing shows the bad name, so the copy
    // meets a name that no ordinary AddFile path would give it.
    p.from->shownNames[u"inner/evil"] = bad;
    p.to->AddFile(u"canary", "sing");
    bool pending = false;
    EXPECT_EQ(Common::kErrFileCreate, p.CopyTree(pending).Code());
    EXPECT_EQ("sing", p.to->Find(u"canary")->Content());
    // Besides the root and canary, only inner may exist, since that directory has a proper name
    // and can be made before its listing is read. A path such as inner/a, from the name a/b, would
    // fail here.
    for (const auto& path : p.to->Paths()) EXPECT_TRUE(path.empty() || path == u"canary" || path == u"inner");
  }
}

TEST(TreeCopy, ListingThatFailsMidwayIsTheResult) {
  Pair p;
  for (char c = 'a'; c <= 'f'; ++c) p.from->AddFile(std::u16string(1, c), "z");
  // The listing breaks after three of the six entries. Its error must reach the caller, or a short
  // listing would pass for a complete one.
  p.from->listFailAfter = 3;
  bool pending = false;
  EXPECT_EQ(Common::kErrFileRead, p.CopyTree(pending).Code());
}

TEST(TreeCopy, HardLinksStayLinksWhereTheTargetHasThem) {
  for (bool targetLinks : {true, false}) {
    SCOPED_TRACE(targetLinks);
    Pair p;
    p.from->AddFile(u"one", "shared");
    p.from->AddDirectory(u"sub");
    // A second name for the same file, in another directory, so the link has to be recognised
    // across the whole walk.
    p.from->AddLink(u"sub/two", u"one");
    p.from->AddFile(u"single", "alone");
    p.to->hardLinks = targetLinks;
    bool pending = false;
    ASSERT_FALSE(p.CopyTree(pending).Failed());
    ASSERT_TRUE(p.to->Find(u"one") && p.to->Find(u"sub/two"));
    EXPECT_EQ("shared", p.to->Find(u"sub/two")->Content());
    // Find returns a pointer to the entry, so equal pointers mean one file with two names. Without
    // link support in the target the pointers must differ, although the contents are the same.
    EXPECT_EQ(targetLinks, p.to->Find(u"one") == p.to->Find(u"sub/two"));
  }
}

// A file in the target blocks the directory d. The copy reports that error but still goes on to
// the next sibling, so z arrives although the result is a failure.
TEST(TreeCopy, DirectoryThatCannotBeCopiedIsNotEntered) {
  Pair p;
  p.from->AddFile(u"d/inside", "i");
  p.from->AddFile(u"z", "after");
  p.to->AddFile(u"d", "a file where the directory would go");
  bool pending = false;
  EXPECT_EQ(Common::kErrFileExists, p.CopyTree(pending).Code());
  EXPECT_EQ("a file where the directory would go", p.to->Find(u"d")->Content());
  EXPECT_FALSE(p.to->Find(u"d/inside"));
  EXPECT_EQ("after", p.to->Find(u"z")->Content());
}

TEST(TreeCopy, FolderNamesForRootLikeEntries) {
  struct Case {
    const char16_t* name;
    const char16_t* display;
    const char16_t* label;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"D:", u"D:", u"Data", u"Data(D)"},
      {u"D:", u"D:", nullptr, u"Drive(D)"},
      {u"/", nullptr, nullptr, u"root"},
      {u"x://y/z", nullptr, nullptr, u"x   y z"},
      {u"share", u"Share on host", nullptr, u"Share on host"},
      {u"CD", u"CD", nullptr, u"CD"},
      {u"E:", u"Backup disk", u"L", u"Backup disk"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, Fdisk::Files::MakeFolderNameForRoot(c.name, c.display, c.label))
        << std::string(c.name, c.name + 2);
  // Mode 0 drops forbidden characters and mode 1 puts a space in their place; in both, spaces at
  // the ends are then trimmed. In mode 1 "::a:b  " becomes "  a b  " and then "a b", while "<|>"
  // becomes three spaces and ends up empty.
  struct Sanitized {
    std::u16string in;
    uint8_t mode;
    std::u16string out;
  };
  for (const Sanitized& s : std::vector<Sanitized>{{u"a*b?c", 0, u"abc"},
                                                   {u"::a:b  ", 1, u"a b"},
                                                   {u"   ", 0, u""},
                                                   {u"<|>", 1, u""},
                                                   {std::u16string(u"x\x01y"), 0, u"xy"}}) {
    // SanitizeFileName edits its argument in place, so it gets a copy of the constant row.
    std::u16string text = s.in;
    Fdisk::Files::SanitizeFileName(text, s.mode);
    EXPECT_EQ(s.out, text);
  }
}

// Many small copies with the producer failing at random points: none hangs,
// the result is the producer's error, an old target is untouched.
TEST(EntryCopy, ManyCopiesWithRandomProducerFailures) {
  // The fixed seed gives the same sequence in each run, so a failing trial number can be
  // reproduced.
  std::mt19937 random(12345);
  const int trials = 1000;
  for (int i = 0; i < trials; ++i) {
    Pair p;
    const size_t size = random() % 70000;
    auto file = p.from->AddFile(u"f", std::string(size, static_cast<char>('a' + i % 26)));
    // An empty file has no byte to fail at, and the remainder by size below would divide by zero.
    const bool fail = random() % 2 == 0 && size > 0;
    // The offset lies between 0 and size - 1, so a chosen failure falls inside the file, possibly
    // on its very first byte.
    if (fail) file->failReadAt = random() % size;
    const bool existing = random() % 2 == 0;
    if (existing) p.to->AddFile(u"f", "previous");
    bool pending = false;
    const Common::Error e = p.CopyOne(u"f", true, pending);
    if (fail) {
      ASSERT_EQ(Common::kErrFileRead, e.Code()) << i;
      if (existing)
        ASSERT_EQ("previous", p.to->Find(u"f")->Content()) << i;
      else
        ASSERT_FALSE(p.to->Find(u"f")) << i;
    } else {
      ASSERT_FALSE(e.Failed()) << i;
      ASSERT_EQ(size, p.to->Find(u"f")->size) << i;
    }
    // Holds for both outcomes: the temporary name is gone after a success as well as after a
    // failure.
    ASSERT_TRUE(TemporaryNames(*p.to).empty()) << i;
  }
}

}  // namespace

namespace {

// The shared producer thread: jobs run one at a time on one thread, each
// seen whole by the caller after Wait; a busy worker refuses another job
// (the copy then starts its own thread) and a worker going away waits for
// its job.
TEST(ProducerWorker, RunsJobsInTurnOnOneThreadAndRefusesWhileBusy) {
  // Body runs on the worker's thread and writes ranOn and runs without a lock, so the test reads
  // them only once the worker is known to have finished the job. hold must be set before the job
  // is handed over.
  struct Job {
    Common::Semaphore release{0};
    bool hold = false;
    pthread_t ranOn{};
    int runs = 0;
    static uint32_t Body(void* self) {
      auto& job = *static_cast<Job*>(self);
      // Keeps the worker occupied until the test posts, which makes the refusal below certain
      // instead of a matter of timing.
      if (job.hold) job.release.Wait();
      job.ranOn = pthread_self();
      ++job.runs;
      return 0;
    }
  };
  Fdisk::Files::ProducerWorker worker;
  // Must return at once; waiting for a job that was never given would hang the test.
  worker.Wait();  // nothing handed over yet
  Job first, second;
  ASSERT_TRUE(worker.Run(&Job::Body, &first));
  worker.Wait();
  ASSERT_TRUE(worker.Run(&Job::Body, &second));
  worker.Wait();
  EXPECT_EQ(1, first.runs);
  EXPECT_EQ(1, second.runs);
  // pthread_t is an opaque type, so the threads are compared with pthread_equal and not with ==.
  EXPECT_TRUE(pthread_equal(first.ranOn, second.ranOn)) << "one thread for both";
  EXPECT_FALSE(pthread_equal(first.ranOn, pthread_self()));

  Job held, refused;
  held.hold = true;
  ASSERT_TRUE(worker.Run(&Job::Body, &held));
  // The held job cannot have finished, as its semaphore has not been posted, so the worker is busy
  // whether or not Body has started.
  EXPECT_FALSE(worker.Run(&Job::Body, &refused));
  held.release.Post();
  worker.Wait();
  EXPECT_EQ(1, held.runs);
  // A refused job is not queued: it has still not run after the worker became free again.
  EXPECT_EQ(0, refused.runs);

  Job last;
  last.hold = true;
  {
    // The inner block destroys the worker while last lives on outside it. There is deliberately no
    // Wait here, so only the destructor can make sure the job is done.
    Fdisk::Files::ProducerWorker going;
    ASSERT_TRUE(going.Run(&Job::Body, &last));
    // The post has to come before the block ends, or the destructor would wait for a job that
    // nothing releases.
    last.release.Post();
  }
  EXPECT_EQ(1, last.runs) << "the worker waits for its job before it goes";
}

}  // namespace
