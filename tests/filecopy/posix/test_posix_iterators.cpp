// The local iterators against find(1) over a folder of every kind of
// entry, and the iterators' own edge cases.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

// Every kind of entry the local tree lists.
void FillEveryKind(const std::string& root) {
  WriteAll(root + "/file", "some bytes of a file");
  WriteAll(root + "/empty", "");
  WriteAll(root + "/.dotfile", "hidden");
  // The entries below are made relative to root by full path, and their results are not checked.
  // Device nodes usually need privilege; the comparison with find holds without them, but the
  // count of 12 in a later test includes both.
  mkdir((root + "/dir").c_str(), 0750);
  WriteAll(root + "/dir/inner", "inner");
  symlink("dir", (root + "/dirlink").c_str());
  symlink("nowhere/at/all", (root + "/dangling").c_str());
  mkfifo((root + "/fifo").c_str(), 0600);
  mknod((root + "/chr").c_str(), S_IFCHR | 0644, makedev(1, 3));
  mknod((root + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200));
  // Gives "file" a link count of 2 and puts two names with the same file id in the listing.
  link((root + "/file").c_str(), (root + "/hardlink").c_str());
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = root + "/sock";
  // sun_path is a fixed array. The strict comparison leaves room for the terminating null; with a
  // longer path no socket entry is made.
  if (socketPath.size() < sizeof address.sun_path) {
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The entry that bind made stays in the folder after the socket is closed.
  close(s);
}

// The letters are those of find's %y, so that both sides of the comparison spell a kind alike.
const char* KindLetter(uint32_t kind) {
  switch (kind) {
    case EntryKinds::kRegular: return "f";
    case EntryKinds::kCharDevice: return "c";
    case EntryKinds::kBlockDevice: return "b";
    case EntryKinds::kFifo: return "p";
    case EntryKinds::kSocket: return "s";
    case EntryKinds::kSymlink: return "l";
    case EntryKinds::kDirectory: return "d";
    default: return "?";
  }
}

// Pads the milliseconds to three digits: 5007 becomes "5.007", where a plain %u would give "5.7".
std::string Seconds(uint64_t ms) {
  char text[64];
  snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ms / 1000, ms % 1000);
  return text;
}

// find's %T@ and friends with the fraction cut to milliseconds.
std::string CutFractions(const std::string& line) {
  std::istringstream in(line);
  std::string word, out;
  int index = 0;
  while (in >> word) {
    // With the name already removed, words 6 to 8 are the modification, change and access times.
    // "17.1234567890" has its dot at 2 and is cut from 6 on, leaving "17.123"; it is cut, not
    // rounded, to agree with whole milliseconds.
    if (index >= 6 && index <= 8) {
      const size_t dot = word.find('.');
      if (dot != std::string::npos && word.size() > dot + 4) word.erase(dot + 4);
    }
    // Rejoining with single spaces also drops the trailing blank that an empty %l leaves for
    // entries that are not links.
    out += (out.empty() ? "" : " ") + word;
    ++index;
  }
  return out;
}

}  // namespace

TEST(PosixIterators, AgreeWithFind) {
  TestSupport::TempDir tmp("posix-iter");
  FillEveryKind(tmp.Path());
  // A first walk reads the links, so that their access times settle
  // before either side looks.
  RunProgram({"find", tmp.Path(), "-printf", "%l\n"});
  const RunResult found = RunProgram(
      {"find", tmp.Path(), "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %y %s %b %U %G %m %T@ %C@ %A@ %i %n %l\n"});
  ASSERT_EQ(found.status, 0) << found.err;
  std::map<std::string, std::string> expected;
  std::istringstream lines(found.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Cutting at the first space works because no name in this folder contains one.
    const std::string name = line.substr(0, line.find(' '));
    expected[name] = CutFractions(line.substr(name.size() + 1));
  }

  posix_dir dir(tmp.Path());
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  ASSERT_NE(it, nullptr);
  std::map<std::string, std::string> listed;
  // The iterator stands on its first entry from the start. The loop stops on any error, so the
  // check after it that the error is the end of the listing tells a full walk from a broken one.
  for (; !it->HasError(); it->Next()) {
    const std::string name = Narrow(it->GetName());
    const uint32_t kind = it->GetFileType();
    char numbers[256];
    // The order must follow the -printf format above. %b counts 512-byte blocks, so 4096 allocated
    // bytes become 8, and the mode is reduced to the permission bits that %m prints in octal.
    snprintf(numbers, sizeof numbers, "%s %" PRIu64 " %" PRIu64 " %u %u %o", KindLetter(kind), it->GetSize(),
             it->GetAllocatedSize() / 512, it->GetUid(), it->GetGid(), it->GetMode() & 07777);
    std::string text = numbers;
    text += " " + Seconds(it->GetModificationTime()) + " " + Seconds(it->GetChangeTime()) + " " +
            Seconds(it->GetAccessTime());
    text += " " + std::to_string(it->GetFileId()) + " " + std::to_string(it->GetLinkCount());
    const char16_t* target = it->GetLinkTarget();
    if (target) text += " " + Narrow(target);
    EXPECT_EQ(it->IsHidden(), name[0] == '.') << name;
    EXPECT_EQ(it->GetCreationTime(), 0u);
    // Device numbers are not in find's output here, so lstat supplies them. It does not follow
    // links, and looks at the entry itself.
    if (kind == EntryKinds::kCharDevice || kind == EntryKinds::kBlockDevice) {
      struct stat st;
      ASSERT_EQ(lstat((tmp / name).c_str(), &st), 0);
      EXPECT_EQ(it->GetDeviceMajor(), major(st.st_rdev));
      EXPECT_EQ(it->GetDeviceMinor(), minor(st.st_rdev));
    }
    listed[name] = text;
  }
  EXPECT_EQ(it->TakeError().Code(), Common::kErrFileEnd);
  // Maps sort by name, so the two sides may list the folder in different orders.
  EXPECT_EQ(listed, expected);
}

TEST(PosixIterators, EdgeCases) {
  TestSupport::TempDir tmp("posix-iter-edges");
  mkdir((tmp / "empty").c_str(), 0755);
  posix_dir empty(tmp / "empty");
  // An empty folder still yields an iterator, one that already stands at the end: the error is set
  // and the name is null.
  std::unique_ptr<i_dir::iterator> none(empty.CreateIterator());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->LastError().Code(), Common::kErrFileEnd);
  EXPECT_EQ(none->GetName(), nullptr);

  WriteAll(tmp / "vanishing", "x");
  mkdir((tmp / "lib").c_str(), 0755);
  mkdir((tmp / "bin").c_str(), 0755);
  symlink("../lib/x", (tmp / "bin/rel").c_str());
  posix_dir bin(tmp / "bin");
  std::unique_ptr<i_dir::iterator> link(bin.GetEntryIterator(u"rel"));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetFileType(), EntryKinds::kSymlink);
  EXPECT_EQ(Narrow(link->GetLinkTarget()), "../lib/x");
  auto* described = dynamic_cast<posix_dir::stat_iterator*>(link.get());
  ASSERT_NE(described, nullptr);
  // The relative target is resolved against the folder holding the link: bin plus ../lib/x gives
  // lib/x. That file does not exist, so the path is worked out without needing the target.
  EXPECT_EQ(described->GetLinkPath(), tmp / "lib/x");
  EXPECT_EQ(link->TakeError().Code(), 0u);
  // An iterator for one named entry has nothing to move on to, and says so with a different error
  // than the end of a listing.
  link->Next();
  EXPECT_EQ(link->TakeError().Code(), Common::kErrNotSupported);

  // Removed between the listing and the question.
  posix_dir top(tmp.Path());
  std::unique_ptr<i_dir::iterator> it(top.CreateIterator());
  ASSERT_NE(it, nullptr);
  while (!it->HasError() && Narrow(it->GetName()) != "vanishing") it->Next();
  ASSERT_FALSE(it->HasError());
  ASSERT_EQ(unlink((tmp / "vanishing").c_str()), 0);
  // Only names have been asked for so far, and the attributes are read when first wanted, so the
  // removal is noticed here. The failure is a mode of all ones plus an error naming the full path.
  EXPECT_EQ(it->GetMode(), 0xFFFFFFFFu);
  const Common::Error gone = it->TakeError();
  EXPECT_EQ(gone.Code(), Common::kErrFileNotFound);
  EXPECT_EQ(PathParam(gone), tmp / "vanishing");

  // The directory itself.
  std::unique_ptr<i_dir::iterator> self(bin.GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Narrow(self->GetName()), "bin");
  EXPECT_EQ(self->GetFileType(), EntryKinds::kDirectory);
  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> rootSelf(root.GetSelfIterator());
  ASSERT_NE(rootSelf, nullptr);
  // The root has no last path component to serve as its name, so it is called "/".
  EXPECT_EQ(Narrow(rootSelf->GetName()), "/");
  // A name that is missing at the outset gives no iterator at all, and the error is on the
  // directory object.
  EXPECT_EQ(root.GetEntryIterator(u"no-such-entry-here"), nullptr);
  EXPECT_EQ(root.TakeError().Code(), Common::kErrFileNotFound);

  // A mode change moves only the change time.
  WriteAll(tmp / "moded", "m");
  std::unique_ptr<i_dir::iterator> before(top.GetEntryIterator(u"moded"));
  ASSERT_NE(before, nullptr);
  const uint64_t changed = before->GetChangeTime();
  // Times are compared in milliseconds and file systems stamp them from a coarse clock; without
  // the 20 ms pause both change times could come out equal.
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  ASSERT_EQ(chmod((tmp / "moded").c_str(), 0600), 0);
  std::unique_ptr<i_dir::iterator> after(top.GetEntryIterator(u"moded"));
  EXPECT_GT(after->GetChangeTime(), changed);
  EXPECT_EQ(after->GetModificationTime(), before->GetModificationTime());
}

namespace {

// What a self-description tells, access time left out (a link's read may
// move it).
std::string SelfText(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  // Failures become text as well, so two objects that cannot be described still compare equal when
  // their error codes match.
  if (!self) return "<none: " + std::to_string(dir.TakeError().Code()) + ">";
  if (self->HasError()) return "<error>";
  char numbers[256];
  snprintf(numbers, sizeof numbers, "%u %" PRIu64 " %" PRIu64 " %u %u %o %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %d",
           self->GetFileType(), self->GetSize(), self->GetAllocatedSize(), self->GetUid(), self->GetGid(),
           self->GetMode(), self->GetModificationTime(), self->GetChangeTime(), self->GetFileId(),
           self->GetLinkCount(), self->IsHidden() ? 1 : 0);
  // Null strings are written as "-", which keeps the fields in place.
  const char16_t* target = self->GetLinkTarget();
  const char16_t* path = dir.GetPath();
  return Narrow(self->GetName()) + " " + numbers + " " + (target ? Narrow(target) : "-") + " " +
         (path ? Narrow(path) : "-");
}

}  // namespace

// A directory object opened from a listed entry describes itself from the
// listing; it must tell what one opened by the path tells, whether or not
// the listing had read the entry's attributes, and look afresh after that.
TEST(PosixIterators, OpenedFromAnEntryDescribesItselfAsByPath) {
  TestSupport::TempDir tmp("posix-iter-seed");
  FillEveryKind(tmp.Path());
  // These bytes are not valid UTF-8, so the path for the second object is built from the native
  // name and not from a converted one.
  WriteAll(tmp / "n\xe9\xff\x80", "not UTF-8");
  for (const bool attributesRead : {false, true}) {
    SCOPED_TRACE(attributesRead ? "attributes read first" : "name only");
    posix_dir dir(tmp.Path());
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    ASSERT_NE(it, nullptr);
    size_t seen = 0;
    for (; !it->HasError(); it->Next(), ++seen) {
      const std::string native = static_cast<posix_dir::stat_iterator*>(it.get())->GetNativeName();
      // Asking for the size makes the iterator read the attributes, so the second pass hands over
      // a full description and the first little more than a name.
      if (attributesRead) (void)it->GetSize();
      // Done for every kind of entry, not just folders: making the object succeeds for files,
      // links and devices too.
      std::unique_ptr<rio_dir> child(dir.OpenDirectoryAt(it.get()));
      ASSERT_NE(child, nullptr) << native;
      posix_dir byPath(tmp / native);
      EXPECT_EQ(SelfText(*child), SelfText(byPath)) << native;
    }
    // Eleven entries from FillEveryKind and the one with the odd name; this also proves that the
    // loop ran.
    EXPECT_EQ(seen, 12u);
  }

  // The listing's description serves once: the next one sees a change.
  posix_dir dir(tmp.Path());
  std::unique_ptr<i_dir::iterator> it(dir.GetEntryIterator(u"file"));
  ASSERT_NE(it, nullptr);
  std::unique_ptr<i_dir::iterator> listing(dir.CreateIterator());
  for (; !listing->HasError(); listing->Next())
    if (std::string(static_cast<posix_dir::stat_iterator*>(listing.get())->GetNativeName()) == "file") break;
  ASSERT_FALSE(listing->HasError());
  (void)listing->GetMode();
  // The mode was read just before, so the child starts out with the listing's description from
  // before the chmod.
  std::unique_ptr<rio_dir> child(dir.OpenDirectoryAt(listing.get()));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(chmod((tmp / "file").c_str(), 0600), 0);
  // The order matters: the first call uses up the listing's description and still tells 0644, the
  // second asks the system and sees 0600.
  std::unique_ptr<i_dir::iterator> first(child->GetSelfIterator());
  std::unique_ptr<i_dir::iterator> second(child->GetSelfIterator());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->GetMode() & 07777, 0644u);
  EXPECT_EQ(second->GetMode() & 07777, 0600u);

  // An entry gone before its directory object is made fails as by path.
  WriteAll(tmp / "gone", "x");
  std::unique_ptr<i_dir::iterator> again(dir.CreateIterator());
  for (; !again->HasError(); again->Next())
    if (std::string(static_cast<posix_dir::stat_iterator*>(again.get())->GetNativeName()) == "gone") break;
  ASSERT_FALSE(again->HasError());
  ASSERT_EQ(unlink((tmp / "gone").c_str()), 0);
  std::unique_ptr<rio_dir> vanished(dir.OpenDirectoryAt(again.get()));
  // The object is made even though the entry is gone; the failure comes out only when it is asked
  // to describe itself.
  ASSERT_NE(vanished, nullptr);
  posix_dir byPath(tmp / "gone");
  EXPECT_EQ(SelfText(*vanished), SelfText(byPath));
  // Without this, two equal but successful descriptions would satisfy the comparison above.
  EXPECT_EQ(SelfText(byPath).compare(0, 6, "<none:"), 0);
}
