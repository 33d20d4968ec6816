// The local tree's own "BKUP" and "RSTR": the chunks an entry gives, the
// entry built back from them with its attributes, and whole copies
// between two local folders checked with stat and getfattr.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "filecopy/backup_stream.h"
#include "filecopy/entry_copy.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/filecopy/stream_test_support.h"

using namespace PosixTest;
using StreamTests::Bytes;
using StreamTests::Chunk;
using StreamTests::ListReader;

namespace {

// Keeps every chunk a producer writes.
class RecordingWriter : public file_backup_writer {
 public:
  file_backup_stream* CreateStream(uint8_t kind) override {
    chunks.push_back({kind, {}});
    return new Stream(chunks.back().bytes);
  }
  std::vector<uint8_t> Kinds() const {
    std::vector<uint8_t> out;
    for (const Chunk& c : chunks) out.push_back(c.kind);
    return out;
  }
  const Chunk* Find(uint8_t kind) const {
    for (const Chunk& c : chunks)
      if (c.kind == kind) return &c;
    return nullptr;
  }
  std::vector<Chunk> chunks;

 private:
  class Stream : public file_backup_stream {
   public:
    explicit Stream(Bytes& into) : into_(into) {}
    void Write(raw_data*& data) override {
      into_.insert(into_.end(), data->buffer + data->offset, data->buffer + data->offset + data->length);
    }

   private:
    Bytes& into_;
  };
};

std::string XAttrOf(const std::string& path, const char* name) {
  char buffer[256];
  const ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

// What a copy must keep of an entry, as lstat tells it (no inode, no
// ctime, no access time). A directory's times are the tree copy's to set,
// after its contents.
std::string Described(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<none>";
  std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  if (!S_ISDIR(st.st_mode))
    out += " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec / 1000000);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    out += " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    out += " -> " + std::string(target, n < 0 ? 0 : static_cast<size_t>(n));
  }
  return out;
}

// Every attribute of the entry itself, without the line naming it.
std::string Attributes(const std::string& path) {
  const RunResult r = RunProgram({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", path});
  const size_t at = r.out.find('\n');
  return at == std::string::npos ? r.out : r.out.substr(at + 1);
}

std::string MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
  return rc == 0 ? std::string() : strerror(errno);
}

Common::Error Backup(posix_dir& dir, const std::string& leaf, RecordingWriter& writer, uint32_t flags = 0) {
  std::unique_ptr<i_dir::iterator> at(dir.GetEntryIterator(Wide(leaf).c_str()));
  if (!at) return dir.TakeError();
  std::unique_ptr<file_identifier> id(at->GetIdentifier());
  BackupControlRequest request{ControlCode('B', 'K', 'U', 'P'), 0, {&writer, nullptr, flags}, id.get()};
  dir.Control(&request);
  return dir.TakeError();
}

Common::Error Restore(posix_dir& dir, const std::string& leaf, std::vector<Chunk> chunks) {
  ListReader reader(std::move(chunks));
  const std::u16string name = Wide(leaf);
  RestoreControlRequest request{ControlCode('R', 'S', 'T', 'R'), 0, {&reader, nullptr, 0}, name.c_str()};
  dir.Control(&request);
  return dir.TakeError();
}

Bytes XAttrRecord(const std::string& name, const std::string& value) {
  Bytes r(10);
  Common::PutLE16(r.data(), static_cast<uint16_t>(name.size() + 1));
  Common::PutLE64(r.data() + 2, value.size());
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(0);
  r.insert(r.end(), value.begin(), value.end());
  return r;
}

class PosixEntryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    from_ = tmp_ / "from";
    to_ = tmp_ / "to";
    ASSERT_EQ(mkdir(from_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(to_.c_str(), 0755), 0);
    if (lsetxattr(from_.c_str(), "user.probe", "p", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes in " << from_ << ": " << strerror(errno);
    removexattr(from_.c_str(), "user.probe");
  }
  std::string From(const std::string& leaf) const { return from_ + "/" + leaf; }
  void MakeInSource(const std::string& script) {
    const RunResult made = RunProgram({"sh", "-c", "set -e; cd '" + from_ + "'; " + script});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string To(const std::string& leaf) const { return to_ + "/" + leaf; }

  TestSupport::TempDir tmp_{"posix-entry-copy"};
  std::string from_, to_;
};

// Each kind of entry, made with its attributes, copied through both
// requests; stat and getfattr of the copy equal the source's.
TEST_F(PosixEntryCopy, EveryKindKeepsWhatStatAndGetfattrShow) {
  struct Case {
    const char* leaf;
    const char* make;  // shell, in the source folder
    std::vector<uint8_t> kinds;
  };
  const std::vector<Case> cases = {
      {"file", "printf hello > file; setfattr -n user.colour -v blue file; chown 1234:5678 file;"
               " chmod 4751 file; touch -d '2001-02-03 04:05:06' file",
       {1, 4, 5, 6, 7}},
      {"empty", ": > empty; setfattr -n user.e -v '' empty; chmod 0600 empty", {1, 4, 5, 6, 7}},
      {"dir", "mkdir dir; chown 7:8 dir; chmod 2710 dir; setfattr -n trusted.d -v tv dir", {1, 6, 7}},
      {"link", "ln -s 'some/where else' link; chown -h 55:66 link; touch -h -d '1999-12-31 23:59:58' link",
       {1, 5, 6, 7}},
      {"dangling", "ln -s /nowhere/at/all dangling", {1, 5, 6, 7}},
      {"fifo", "mkfifo -m 0640 fifo; touch -d '2010-01-01 00:00:01' fifo", {1, 5, 6, 7}},
      {"chardev", "mknod -m 0620 chardev c 4 64", {1, 5, 6, 7}},
      {"blockdev", "mknod -m 0660 blockdev b 7 200", {1, 5, 6, 7}},
  };
  posix_dir source(from_), target(to_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    ASSERT_NO_FATAL_FAILURE(MakeInSource(c.make));
    RecordingWriter writer;
    const Common::Error backed = Backup(source, c.leaf, writer);
    ASSERT_FALSE(backed.Failed()) << Narrow(backed.Text().c_str());
    std::vector<uint8_t> kinds = writer.Kinds();
    // The inode flags come last, and only when the file system has some set.
    if (!kinds.empty() && kinds.back() == BackupChunkKind::kInodeFlags) kinds.pop_back();
    EXPECT_EQ(kinds, c.kinds);
    const Common::Error restored = Restore(target, c.leaf, writer.chunks);
    ASSERT_FALSE(restored.Failed()) << Narrow(restored.Text().c_str());
    const std::string want = Described(From(c.leaf));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Described(To(c.leaf)), want);
    // An empty value is sent but not created.
    EXPECT_EQ(Attributes(To(c.leaf)), std::string(c.leaf) == "empty" ? "" : Attributes(From(c.leaf)));
    struct stat st;
    // Only a regular file is read: a FIFO would wait for a writer.
    if (lstat(From(c.leaf).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      EXPECT_EQ(ReadAll(To(c.leaf)), ReadAll(From(c.leaf)));
  }
  ASSERT_NE(Attributes(From("empty")), "");
}

// A socket is a node like a FIFO; made apart since the shell cannot.
TEST_F(PosixEntryCopy, ASocketIsMadeAgain) {
  const std::string why = MakeSocket(From("sock"));
  if (!why.empty()) GTEST_SKIP() << "bind: " << why;
  ASSERT_EQ(chmod(From("sock").c_str(), 0751), 0);
  posix_dir source(from_), target(to_);
  RecordingWriter writer;
  ASSERT_FALSE(Backup(source, "sock", writer).Failed());
  ASSERT_FALSE(Restore(target, "sock", writer.chunks).Failed());
  EXPECT_EQ(Described(To("sock")), Described(From("sock")));
}

// The capability is written after the owner and the mode, which would
// otherwise drop it; an access list and a default list come along.
TEST_F(PosixEntryCopy, CapabilityAndAccessListsSurviveTheOwnerChange) {
  const RunResult made = RunProgram(
      {"sh", "-c", "set -e; cd '" + from_ + "'; printf x > tool; chown 42:43 tool; chmod 0755 tool; mkdir shared"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult cap = RunProgram({"setcap", "cap_net_raw+ep", From("tool")});
  if (cap.status != 0) GTEST_SKIP() << "setcap: " << cap.err;
  const RunResult acl = RunProgram({"sh", "-c", "cd '" + from_ + "' && setfacl -m u:1234:rw tool && setfacl -d -m "
                                                "g:99:rx shared && setfacl -m u:5:rwx shared"});
  const bool lists = acl.status == 0;
  posix_dir source(from_), target(to_);
  for (const char* leaf : {"tool", "shared"}) {
    SCOPED_TRACE(leaf);
    bool pending = false;
    std::unique_ptr<i_dir::iterator> at(source.GetEntryIterator(Wide(leaf).c_str()));
    ASSERT_TRUE(at);
    std::unique_ptr<file_identifier> id(at->GetIdentifier());
    const Common::Error e = Fdisk::Files::CopyEntryThroughBackupStream(&source, id.get(), &target,
                                                                       Wide(leaf).c_str(), true, pending, nullptr, 0, 0);
    ASSERT_FALSE(e.Failed()) << Narrow(e.Text().c_str());
    EXPECT_EQ(Described(To(leaf)), Described(From(leaf)));
    EXPECT_EQ(Attributes(To(leaf)), Attributes(From(leaf)));
  }
  EXPECT_EQ(RunProgram({"getcap", To("tool")}).out.find("cap_net_raw") != std::string::npos, true);
  if (!lists) GTEST_SKIP() << "setfacl: " << acl.err;
  auto listed = [](const std::string& path) {
    const RunResult r = RunProgram({"getfacl", "-p", "-c", path});
    return r.out;
  };
  EXPECT_EQ(listed(To("tool")), listed(From("tool")));
  EXPECT_EQ(listed(To("shared")), listed(From("shared")));
  // A directory's default list is not what the copy of an entry without
  // lists gets: the source's none is kept.
  ASSERT_EQ(RunProgram({"setfacl", "-d", "-m", "u:77:rwx", to_}).status, 0);
  ASSERT_EQ(mkdir(From("plain").c_str(), 0750), 0);
  WriteAll(From("plain/inner"), "i");
  for (const char* leaf : {"plain", "plain/inner"}) {
    SCOPED_TRACE(leaf);
    const std::string name = leaf;
    const size_t slash = name.rfind('/');
    posix_dir from(slash == std::string::npos ? from_ : From(name.substr(0, slash)));
    posix_dir into(slash == std::string::npos ? to_ : To(name.substr(0, slash)));
    std::unique_ptr<i_dir::iterator> at(from.GetEntryIterator(Wide(name.substr(slash + 1)).c_str()));
    ASSERT_TRUE(at);
    std::unique_ptr<file_identifier> id(at->GetIdentifier());
    bool pending = false;
    ASSERT_FALSE(Fdisk::Files::CopyEntryThroughBackupStream(&from, id.get(), &into, Wide(name.substr(slash + 1)).c_str(),
                                                            true, pending, nullptr, 0, 0)
                     .Failed());
    EXPECT_EQ(listed(To(leaf)), listed(From(leaf)));
    EXPECT_EQ(Described(To(leaf)), Described(From(leaf)));
  }
  EXPECT_NE(listed(To("shared")).find("default:group:99:r-x"), std::string::npos) << listed(To("shared"));
}

// Producer flags: no data; only the data. The inode flags travel but are
// not applied.
TEST_F(PosixEntryCopy, ProducerFlagsAndInodeFlags) {
  WriteAll(From("f"), "payload");
  posix_dir source(from_), target(to_);
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> kinds;
  };
  for (const Case& c : {Case{BackupFlags::kNoData, {1, 5, 6, 7}}, Case{BackupFlags::kDataOnly, {4}}}) {
    SCOPED_TRACE(c.flags);
    RecordingWriter writer;
    ASSERT_FALSE(Backup(source, "f", writer, c.flags).Failed());
    std::vector<uint8_t> kinds = writer.Kinds();
    if (c.flags == BackupFlags::kNoData && !kinds.empty() && kinds.back() == BackupChunkKind::kInodeFlags)
      kinds.pop_back();
    EXPECT_EQ(kinds, c.kinds);
  }
  const int fd = open(From("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = FS_NODUMP_FL;
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  if (!set) GTEST_SKIP() << "no inode flags here: " << strerror(errno);
  RecordingWriter writer;
  ASSERT_FALSE(Backup(source, "f", writer).Failed());
  const Chunk* sent = writer.Find(BackupChunkKind::kInodeFlags);
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sent->bytes.size(), 4u);
  EXPECT_NE(Common::GetLE32(sent->bytes.data()) & FS_NODUMP_FL, 0u);
  ASSERT_FALSE(Restore(target, "f", writer.chunks).Failed());
  EXPECT_EQ(RunProgram({"lsattr", "-d", To("f")}).out.substr(0, 20).find('d'), std::string::npos);
}

// Streams that do not fit: the entry is not left behind, and a directory
// that existed stays.
TEST_F(PosixEntryCopy, FailedRestoresLeaveNothingHalfMade) {
  using StreamTests::PosixInfo;
  using StreamTests::U32;
  Bytes cut = XAttrRecord("user.a", "value");
  cut.resize(cut.size() - 2);
  Bytes noNul = XAttrRecord("user.a", "v");
  noNul[10 + 6] = 'x';
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"a value cut short", {{1, U32(0)}, {4, StreamTests::Text("data")}, {7, cut}}, Common::kErrFileEnd},
      {"a name without its NUL", {{4, StreamTests::Text("d")}, {7, noNul}}, Common::kErrFileCorrupted},
      {"ten bytes of header", {{4, {}}, {7, Bytes(10, 1)}}, Common::kErrFileCorrupted},
      {"a name the kernel refuses", {{4, {}}, {7, XAttrRecord("nonsense.x", "v")}}, Common::kErrNotSupported},
      {"a link after data", {{4, StreamTests::Text("d")}, {6, PosixInfo(5, 0, 0, 0777, StreamTests::LinkTail(u"t"))}},
       Common::kErrFileCorrupted},
  };
  posix_dir target(to_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Restore(target, "entry", c.chunks).Code(), c.code);
    EXPECT_FALSE(Exists(To("entry")));
  }
  ASSERT_EQ(mkdir(To("kept").c_str(), 0700), 0);
  EXPECT_EQ(Restore(target, "kept", {{1, U32(0x10)}, {7, cut}}).Code(), Common::kErrFileEnd);
  EXPECT_TRUE(Exists(To("kept")));
}

// Owner and mode go on through the new file's descriptor: an unprivileged
// child may give a file its own owner and any mode, while another owner
// fails the entry, names it and leaves nothing under the name.
TEST_F(PosixEntryCopy, OwnerAndModeAsTheRestoringUserMaySetThem) {
  using StreamTests::PosixInfo;
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uint32_t kNobody = 65534;
  ASSERT_EQ(chmod(tmp_.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(to_.c_str(), 0777), 0);
  struct Case {
    const char* leaf;
    uint32_t owner;
    uint32_t mode;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"own", kNobody, 0640, 0},
      {"own-setgid", kNobody, 02750, 0},
      {"root", 0, 0644, Common::kErrAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(answer[0]);
      uint32_t code = 0xFFFFFFFFu;
      std::string path;
      if (setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0) {
        posix_dir target(to_);
        const Common::Error e = Restore(target, c.leaf,
                                        {{4, StreamTests::Text("data")},
                                         {6, PosixInfo(EntryKinds::kRegular, c.owner, c.owner, c.mode)}});
        code = e.Failed() ? e.Code() : 0;
        path = e.Failed() ? PathParam(e) : std::string();
      }
      const std::string reply = std::to_string(code) + " " + path;
      (void)!write(answer[1], reply.data(), reply.size());
      _exit(0);
    }
    close(answer[1]);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const size_t space = reply.find(' ');
    ASSERT_NE(space, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(0, space), std::to_string(c.code));
    if (c.code != 0) {
      EXPECT_NE(reply.find(to_ + "/"), std::string::npos) << reply;
      EXPECT_FALSE(Exists(To(c.leaf)));
      continue;
    }
    const RunResult seen = RunProgram({"stat", "-c", "%u:%g %a %s", To(c.leaf)});
    char expected[64];
    snprintf(expected, sizeof expected, "%u:%u %o 4\n", c.owner, c.owner, c.mode);
    EXPECT_EQ(seen.out, expected);
  }
}

// A name whose bytes the locale cannot spell keeps its attributes: the
// kernel is given the entry's own bytes.
TEST_F(PosixEntryCopy, AnUnspellableNameKeepsItsAttributes) {
  const std::string odd = "odd\xff\xfe name";
  WriteAll(From(odd), "x");
  ASSERT_EQ(lsetxattr(From(odd).c_str(), "user.k", "kept", 4, 0), 0);
  posix_dir source(from_), target(to_);
  std::unique_ptr<i_dir::iterator> it(source.CreateIterator());
  ASSERT_TRUE(it);
  ASSERT_FALSE(it->HasError());
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  const std::u16string name = it->GetName();
  bool pending = false;
  const Common::Error e =
      Fdisk::Files::CopyEntryThroughBackupStream(&source, id.get(), &target, name.c_str(), true, pending, nullptr, 0, 0);
  ASSERT_FALSE(e.Failed()) << Narrow(e.Text().c_str());
  // Under a UTF-8 locale the escapes come back as UTF-8, under C as the
  // bytes themselves; either way the one entry made has the attribute.
  const RunResult made = RunProgram({"find", to_, "-mindepth", "1", "-printf", "%f"});
  ASSERT_NE(made.out.find("odd"), std::string::npos);
  EXPECT_EQ(XAttrOf(To(made.out), "user.k"), "kept");
}

// A file with holes goes as sparse blocks and comes back with the same
// bytes and no more blocks; one without holes keeps the plain data chunk.
TEST_F(PosixEntryCopy, HolesAreSkippedBothWays) {
  struct Case {
    const char* leaf;
    const char* make;
    uint8_t dataKind;
  };
  const std::vector<Case> cases = {
      {"middle", "truncate -s 64M middle; printf abc | dd of=middle bs=1 seek=20000000 conv=notrunc status=none",
       BackupChunkKind::kWindowsStream},
      {"ends-in-hole", "printf head > ends-in-hole; truncate -s 8M ends-in-hole", BackupChunkKind::kWindowsStream},
      {"all-hole", "truncate -s 1M all-hole", BackupChunkKind::kWindowsStream},
      {"whole", "head -c 100000 /dev/urandom > whole", BackupChunkKind::kData},
      // Longer than one write of the restore, and not a whole number of them.
      {"whole-long", "head -c 3145733 /dev/urandom > whole-long", BackupChunkKind::kData},
      {"long-run", "truncate -s 16M long-run; head -c 2621443 /dev/urandom | dd of=long-run bs=4096 seek=513 "
                   "conv=notrunc status=none", BackupChunkKind::kWindowsStream},
  };
  posix_dir source(from_), target(to_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    ASSERT_NO_FATAL_FAILURE(MakeInSource(c.make));
    RecordingWriter writer;
    ASSERT_FALSE(Backup(source, c.leaf, writer).Failed());
    EXPECT_NE(writer.Find(c.dataKind), nullptr);
    ASSERT_FALSE(Restore(target, c.leaf, writer.chunks).Failed());
    EXPECT_EQ(RunProgram({"cmp", From(c.leaf), To(c.leaf)}).status, 0);
    struct stat a, b;
    ASSERT_EQ(lstat(From(c.leaf).c_str(), &a), 0);
    ASSERT_EQ(lstat(To(c.leaf).c_str(), &b), 0);
    EXPECT_EQ(a.st_size, b.st_size);
    // One block more at most: a file ending in a hole gets its last byte.
    EXPECT_LE(b.st_blocks, a.st_blocks + 8) << a.st_blocks;
    EXPECT_EQ(Described(To(c.leaf)), Described(From(c.leaf)));
  }
}

}  // namespace
