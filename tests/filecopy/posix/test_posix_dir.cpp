// The local directory over temporary folders: paths, comparisons, special
// directories, the writing operations and their errors, and the control
// requests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <pwd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

std::string PathOf(i_dir* dir) { return Narrow(dir ? dir->GetPath() : nullptr); }

// Restores an environment variable when the scope ends.
class EnvGuard {
 public:
  // The value is copied because a later setenv may invalidate what getenv returned. `had_` keeps a
  // variable that was unset apart from one that was empty. The name is held as a bare pointer and
  // must outlive the guard, as a literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) value_ = v;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, value_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

}  // namespace

TEST(PosixDir, OpenedPathsAreNormalised) {
  struct Case {
    std::string base;
    std::u16string name;
    std::string path;
  };
  // None of these folders has to exist, since the path is worked out as text. An absolute name
  // replaces the base, ".." at the root stays there, and the result ends in a slash. For
  // "a/./b/../c" the dot is dropped and b is taken back by "..", which leaves "/x/a/c/".
  const std::vector<Case> cases = {
      {"/", u"..", "/"},
      {"/x", u"/etc", "/etc/"},
      {"/x", u"a/./b/../c", "/x/a/c/"},
      {"/x/y", u"../..", "/"},
      {"/home", u".", "/home/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + Narrow(c.name.c_str()));
    posix_dir base(c.base);
    std::unique_ptr<rio_dir> opened(base.OpenDirectory(c.name.c_str()));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(PathOf(opened.get()), c.path);
    EXPECT_FALSE(base.HasError());
  }
  // The root is a single slash; the closing slash is not added a second time.
  posix_dir root("/");
  EXPECT_EQ(PathOf(&root), "/");
}

// Opening does not look at the disk, so a missing folder shows up at the first listing. The error
// is then held by the opened object, not by the base it came from.
TEST(PosixDir, MissingDirectoryFailsWhenListed) {
  TestSupport::TempDir tmp("posix-dir");
  posix_dir base(tmp.Path());
  std::unique_ptr<rio_dir> missing(base.OpenDirectory(u"nothing-here"));
  ASSERT_NE(missing, nullptr) << "a directory object is made for any path";
  EXPECT_EQ(missing->CreateIterator(), nullptr);
  const Common::Error e = missing->TakeError();
  EXPECT_EQ(e.Code(), Common::kErrFileNotFound);
  EXPECT_EQ(e.Text(), u"The specified file does not exist.");
  EXPECT_EQ(PathParam(e), tmp / "nothing-here");
  EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(ENOENT));
}

TEST(PosixDir, CompareLocation) {
  struct Case {
    std::string mine, theirs;
    uint32_t expected;
  };
  // 0 means the same folder, 1 that the argument lies somewhere below this one, 2 anything else.
  // Whole components count: "/ab" begins with "/a" but is not inside it. The answer depends on the
  // direction, so "/a/b" against its parent is 2.
  const std::vector<Case> cases = {
      {"/a", "/a/b", 1}, {"/a", "/ab", 2}, {"/a", "/a", 0}, {"/", "/x", 1}, {"/a/b", "/a", 2}, {"/a", "/b/a", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mine + " against " + c.theirs);
    posix_dir mine(c.mine), theirs(c.theirs);
    EXPECT_EQ(mine.CompareLocation(&theirs), c.expected);
  }
  posix_dir a("/a");
  EXPECT_EQ(a.CompareLocation(&a), 0u);
  EXPECT_EQ(a.CompareLocation(nullptr), 2u);
}

// The call takes the address of the caller's pointer and moves it to the last component, so the
// caller gets the holding folder and the remaining leaf in one step.
TEST(PosixDir, OpenDirectoryPathStopsBeforeTheLastComponent) {
  posix_dir base("/x");
  const char16_t* path = u"a/b/c";
  std::unique_ptr<rio_dir> holder(base.OpenDirectoryPath(&path));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(PathOf(holder.get()), "/x/a/b/");
  EXPECT_EQ(std::u16string(path), u"c");

  const char16_t* leaf = u"c";
  // Kept to compare addresses, not text: with a single component nothing is consumed and the
  // pointer must not move.
  const char16_t* before = leaf;
  std::unique_ptr<rio_dir> self(base.OpenDirectoryPath(&leaf));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(PathOf(self.get()), "/x/");
  EXPECT_EQ(leaf, before);
}

TEST(PosixDir, InterfaceAnswers) {
  posix_dir dir("/tmp");
  EXPECT_TRUE(dir.IsHostFileSystem());
  EXPECT_EQ(dir.GetSeparator(), u'/');
  EXPECT_TRUE(dir.IsSeparator(u'/'));
  EXPECT_FALSE(dir.IsSeparator(u'\\'));
  EXPECT_EQ(dir.GetCapabilities(), 0x83u);
  EXPECT_EQ(dir.GetFileType(), 131u);
  uint64_t total = 0, free = 0, available = 0;
  dir.GetVolumeInfo(total, free, available);
  EXPECT_FALSE(dir.HasError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // A file system may reserve free blocks for root, so the space open to others can be smaller
  // than the free space.
  EXPECT_LE(available, free);
  posix_dir missing("/nonexistent-corvane/x");
  missing.GetVolumeInfo(total, free, available);
  // The three variables still hold the figures of the first call, so a sum of 0 shows that a
  // failed query clears them.
  EXPECT_EQ(total + free + available, 0u);
  EXPECT_EQ(missing.TakeError().Code(), Common::kErrFileNotFound);
}

TEST(PosixDir, SpecialDirectories) {
  // Declared before HOME is first changed. A failed ASSERT leaves the function early, and the
  // destructor still puts the old value back.
  EnvGuard home("HOME");
  posix_dir dir("/");
  struct Case {
    int32_t selector;
    const char* home;  // null: unset
    std::string path;  // empty: fails
    uint32_t code;
  };
  // The path expected when HOME is unset: the home folder in the password database, with a closing
  // slash added to match GetPath. "/root" becomes "/root/", while "/" stays as it is.
  std::string database;
  if (const passwd* pw = getpwuid(getuid())) database = pw->pw_dir;
  if (database.size() > 1 && database.back() != '/') database += '/';
  // Selectors 143 and 149 give fixed folders whatever HOME says; 144 and 145 both follow it. A
  // relative HOME is refused with an open error and does not fall back to the database, which
  // serves only when the variable is unset.
  const std::vector<Case> cases = {
      {143, "/h", "/var/lib/", 0},
      {149, "/h", "/tmp/", 0},
      {144, "/home/someone", "/home/someone/", 0},
      {145, "/home/someone", "/home/someone/", 0},
      {144, "relative/home", "", Common::kErrFileOpen},
      {144, nullptr, database, 0},
      {3, "/h", "", Common::kErrNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selector) + " HOME=" + (c.home ? c.home : "(unset)"));
    if (c.home) setenv("HOME", c.home, 1);
    else unsetenv("HOME");
    std::unique_ptr<rio_dir> special(dir.OpenSpecialDirectory(c.selector));
    if (c.path.empty()) {
      EXPECT_EQ(special, nullptr);
      EXPECT_EQ(dir.TakeError().Code(), c.code);
    } else {
      ASSERT_NE(special, nullptr);
      EXPECT_EQ(PathOf(special.get()), c.path);
    }
  }
}

// The working directory changes between the two calls, yet both must give the same path: the
// answer of the first call in the process stays. Code that runs after a chdir cannot use this to
// learn the new folder.
TEST(PosixDir, OpenCurrentDirectoryKeepsTheFirstAnswer) {
  std::unique_ptr<posix_dir> first(posix_dir::OpenCurrentDirectory());
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  const std::string before = buffer;
  ASSERT_EQ(chdir("/"), 0);
  std::unique_ptr<posix_dir> second(posix_dir::OpenCurrentDirectory());
  // Put back before the comparison, so that later tests run where they started even if it fails.
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(first->NativePath(), second->NativePath());
}

TEST(PosixDir, LinksAreNeverFollowedByChanges) {
  TestSupport::TempDir tmp("posix-links");
  WriteAll(tmp / "target", "kept");
  // Set explicitly so that the mode compared below does not depend on the umask.
  ASSERT_EQ(chmod((tmp / "target").c_str(), 0640), 0);
  ASSERT_EQ(symlink("target", (tmp / "link").c_str()), 0);
  posix_dir dir(tmp.Path());

  dir.SetPermissions(u"link", 0777);
  // Taking the error also clears it. The HasError check after SetOwner relies on that, since two
  // refused calls come before it.
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  struct stat st;
  ASSERT_EQ(stat((tmp / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  struct stat before;
  ASSERT_EQ(lstat((tmp / "link").c_str(), &before), 0);
  // Times are in milliseconds: 1000000 is second 1000, the value the target's time is compared
  // with below.
  SetTimesRequest times = {ControlCode('S', 'T', 'M', 'E'), 0, u"link", 1000000, 0, 2000000};
  dir.Control(&times);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  struct stat after;
  ASSERT_EQ(lstat((tmp / "link").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(stat((tmp / "target").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1000);

  // The link itself changes owner, never its target.
  dir.SetOwner(u"link", 1234, 5678);
  ASSERT_FALSE(dir.HasError()) << Narrow(dir.LastError().Text().c_str());
  ASSERT_EQ(lstat((tmp / "link").c_str(), &after), 0);
  // Giving an entry to another user takes privilege on Linux, so this part expects to run as root.
  // The target must still belong to the user running the test.
  EXPECT_EQ(after.st_uid, 1234u);
  ASSERT_EQ(stat((tmp / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());

  // Opening for writing through a link planted at the name fails and
  // leaves the target as it was.
  const std::vector<std::pair<const char*, std::function<file_object*()>>> opens = {
      {"CreateFile", [&] { return dir.CreateFile(u"link", false, nullptr); }},
      {"OpenFileForWrite", [&] { return dir.OpenFileForWrite(u"link", false); }},
      {"OpenFileReadWrite", [&] { return dir.OpenFileReadWrite(u"link", true); }},
  };
  for (const auto& open : opens) {
    SCOPED_TRACE(open.first);
    std::unique_ptr<file_object> file(open.second());
    EXPECT_EQ(file, nullptr);
    // A refused creation and a refused opening carry different codes, although the same link stops
    // both.
    EXPECT_EQ(dir.TakeError().Code(), std::string(open.first) == "CreateFile" ? Common::kErrFileCreate
                                                                               : Common::kErrFileOpen);
    // CreateFile empties an existing file, so a followed link would show here as lost content even
    // though no data was written.
    EXPECT_EQ(ReadAll(tmp / "target"), "kept");
  }

  // 1500 ms is split into 1 s and 500000000 ns for the modification time; the last field, 2500 ms,
  // sets the access time and lands in second 2.
  SetTimesRequest fileTimes = {ControlCode('S', 'T', 'M', 'E'), 0, u"target", 1500, 0, 2500};
  dir.Control(&fileTimes);
  EXPECT_FALSE(dir.HasError());
  ASSERT_EQ(stat((tmp / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 2);
}

TEST(PosixDir, CreateNodeKinds) {
  TestSupport::TempDir tmp("posix-nodes");
  posix_dir dir(tmp.Path());
  struct Case {
    uint32_t kind;
    mode_t type;  // 0: refused
  };
  // Kinds 0 to 4 each give one file type. 5 and 128 lie outside that range and must be refused
  // without leaving anything under the name.
  const std::vector<Case> cases = {
      {0, S_IFREG}, {1, S_IFCHR}, {2, S_IFBLK}, {3, S_IFIFO}, {4, S_IFSOCK}, {5, 0}, {128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string name = "node" + std::to_string(c.kind);
    dir.CreateNode(Wide(name).c_str(), c.kind, 0640, 7, 9);
    struct stat st;
    if (c.type == 0) {
      EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileCreate);
      EXPECT_FALSE(Exists(tmp / name));
      continue;
    }
    ASSERT_FALSE(dir.HasError()) << Narrow(dir.LastError().Text().c_str());
    ASSERT_EQ(lstat((tmp / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // The last two arguments of CreateNode are the major and minor numbers, and they are compared
    // just for the two device kinds.
    if (c.type == S_IFCHR || c.type == S_IFBLK) EXPECT_EQ(st.st_rdev, makedev(7, 9));
  }
}

TEST(PosixDir, WritingOperationsAndTheirErrors) {
  TestSupport::TempDir tmp("posix-writes");
  posix_dir dir(tmp.Path());
  WriteAll(tmp / "file", "0123456789");

  std::unique_ptr<rio_file> created(dir.CreateFile(u"file", false, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetSize(), 0u) << "an existing file is truncated";
  created.reset();

  // A missing parent folder is reported as "not found", not as a general failure to create.
  std::unique_ptr<rio_file> missing(dir.CreateFile(u"no/such/file", false, nullptr));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileNotFound);

  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t code;
    std::string path;
  };
  // Each call expects "file" to be there still and "gone" to be absent. Where the cause has a code
  // of its own, such as a name already taken, that is used; otherwise the code of the operation
  // is, as for a folder below a regular file. A rename involves two paths, so its entry leaves the
  // single path empty.
  const std::vector<Case> cases = {
      {"mkdir twice", [&] { dir.CreateDirectory(u"file", nullptr); }, Common::kErrFileExists, tmp / "file"},
      {"unlink missing", [&] { dir.DeleteFile(u"gone"); }, Common::kErrFileNotFound, tmp / "gone"},
      {"rmdir of a file", [&] { dir.RemoveDirectory(u"file"); }, Common::kErrFileDelete, tmp / "file"},
      {"below a file", [&] { dir.CreateDirectory(u"file/sub", nullptr); }, Common::kErrFileCreate, tmp / "file/sub"},
      {"rename missing", [&] { dir.Rename(u"gone", u"other"); }, Common::kErrFileNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    const Common::Error e = dir.TakeError();
    EXPECT_EQ(e.Code(), c.code) << Narrow(e.Text().c_str());
    if (!c.path.empty()) EXPECT_EQ(PathParam(e), c.path);
  }
  // Repeated because the loop took the error away; this time both names are checked, the old one
  // as path1 and the new one as path2.
  dir.Rename(u"gone", u"other");
  const Common::Error renamed = dir.TakeError();
  ASSERT_NE(renamed.GetStringParam("path1"), nullptr);
  EXPECT_EQ(std::string(renamed.GetStringParam("path1")), tmp / "gone");
  EXPECT_EQ(std::string(renamed.GetStringParam("path2")), tmp / "other");

  // The second word becomes the mode of the new folder.
  uint32_t attr[2] = {0, 0700};
  dir.CreateDirectory(u"sub", attr);
  EXPECT_FALSE(dir.HasError());
  struct stat st;
  ASSERT_EQ(stat((tmp / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u & ~0u);
  // The new name comes first and the existing file second, the reverse of Rename's order.
  dir.CreateHardLink(u"sub/hard", u"file");
  EXPECT_FALSE(dir.HasError());
  ASSERT_EQ(stat((tmp / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  dir.CreateSymlink(u"sym", u"../somewhere", 0, 0);
  // readlink adds no NUL. The zeroed array and the size passed as one less guarantee a terminator.
  char target[64] = {};
  ASSERT_GT(readlink((tmp / "sym").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "../somewhere");
  // Removal is not recursive: the hard link inside makes this fail, and the folder must survive
  // for the steps that follow.
  dir.RemoveDirectory(u"sub");
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileDelete);
  std::unique_ptr<rio_dir> sub(dir.OpenDirectory(u"sub"));
  sub->DeleteFile(u"hard");
  // "." stands for the folder that the object itself names. A plain rmdir of "." is refused by the
  // system, so the name has to be resolved to the folder's path first.
  sub->RemoveDirectory(u".");
  EXPECT_FALSE(sub->HasError());
  EXPECT_FALSE(Exists(tmp / "sub"));
}

// Renames and links between names of one folder share its descriptor;
// between folders each side is resolved on its own, folders whose paths
// are as long as each other too. `find` tells where everything went.
TEST(PosixDir, RenamesAndLinksWithinAndAcrossFolders) {
  TestSupport::TempDir tmp("posix-renames");
  for (const char* folder : {"ab", "cd", "ab/deep"}) ASSERT_EQ(mkdir((tmp / folder).c_str(), 0755), 0);
  // Each file contains the path it was made under, so after the moves its content still tells
  // where it came from.
  for (const char* file : {"top", "ab/one", "ab/two", "cd/three", "ab/deep/four"}) WriteAll(tmp / file, file);
  posix_dir dir(tmp.Path());
  struct Case {
    const char* from;
    const char* to;
    bool link;
    uint32_t code;
  };
  // The order matters, since later cases use names made by earlier ones: "ab/uno" comes from the
  // second rename, is linked in the sixth case and blocks the last. The three failing cases must
  // leave the tree unchanged, which the final listing confirms. "ef" is as long as "ab" but does
  // not exist.
  const std::vector<Case> cases = {
      {"top", "top2", false, 0},
      {"ab/one", "ab/uno", false, 0},
      {"ab/two", "cd/two", false, 0},
      {"cd/three", "ab/deep/three", false, 0},
      {"ab/deep/four", "four", false, 0},
      {"ab/uno", "ab/one-again", true, 0},
      {"cd/two", "ab/two-again", true, 0},
      {"ab/missing", "ab/other", false, Common::kErrFileNotFound},
      {"top2", "ef/top", false, Common::kErrFileNotFound},
      {"top2", "ab/uno", true, Common::kErrFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    if (c.link)
      dir.CreateHardLink(Wide(c.to).c_str(), Wide(c.from).c_str());
    else
      dir.Rename(Wide(c.from).c_str(), Wide(c.to).c_str());
    const Common::Error e = dir.TakeError();
    EXPECT_EQ(e.Failed() ? e.Code() : 0u, c.code) << Narrow(e.Text().c_str());
  }
  // Prints path, link count and content for each regular file. "ab/uno 2 ab/one" reads as a file
  // now at ab/uno, with two names, first made as ab/one.
  const RunResult listed = RunProgram({"sh", "-c", "cd '" + tmp.Path() + "' && find . -type f -printf '%P %n ' -exec cat {} \\; -exec echo \\; | sort"});
  EXPECT_EQ(listed.out,
            "ab/deep/three 1 cd/three\n"
            "ab/one-again 2 ab/one\n"
            "ab/two-again 2 ab/two\n"
            "ab/uno 2 ab/one\n"
            "cd/two 2 ab/two\n"
            "four 1 ab/deep/four\n"
            "top2 1 top\n");
}

TEST(PosixDir, SystemPathReportsTheNearestExistingAncestor) {
  TestSupport::TempDir tmp("posix-gsyp");
  struct stat st;
  ASSERT_EQ(stat(tmp.Path().c_str(), &st), 0);
  posix_dir deep(tmp / "missing/also-missing");
  SystemPathRequest request = {ControlCode('G', 'S', 'Y', 'P'), {0, 0}, nullptr, 0, 0};
  deep.Control(&request);
  ASSERT_FALSE(deep.HasError()) << Narrow(deep.LastError().Text().c_str());
  // The path comes back as asked for, missing parts included; only the device numbers below are
  // those of the existing ancestor, here the temporary folder.
  EXPECT_EQ(Narrow(request.path), tmp / "missing/also-missing/");
  EXPECT_EQ(request.major, major(st.st_dev));
  EXPECT_EQ(request.minor, minor(st.st_dev));

  // The first word of a request selects the operation. An unknown one must end in an error, not
  // pass silently.
  uint32_t unknown[4] = {ControlCode('Z', 'Z', 'Z', 'Z'), 0, 0, 0};
  deep.Control(unknown);
  EXPECT_EQ(deep.TakeError().Code(), Common::kErrNotSupported);
}

TEST(PosixDir, CompareNamesIsBytewise) {
  // The second string holds the bytes that are compared. `same` has a different first string but
  // equal bytes, so it must come out equal to `a`. "a" (97) sorts after "A" (65): neither case
  // folding nor the locale plays a part.
  posix_identifier a(u"a", "a"), b(u"b", "b"), upper(u"A", "A"), same(u"x", "a");
  posix_dir dir("/");
  EXPECT_LT(dir.CompareNames(&a, &b), 0);
  EXPECT_GT(dir.CompareNames(&a, &upper), 0);
  EXPECT_EQ(dir.CompareNames(&a, &same), 0);
}
