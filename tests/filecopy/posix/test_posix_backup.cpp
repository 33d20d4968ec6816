// Extended attributes of local entries: the records written from an entry
// and applied to another, real values and a stand-in kernel for sizes the
// file system would not hold, a capability kept across the owner change,
// and records that do not fit their layout.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "filecopy/posix/posix_backup.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

// One chunk in memory: written to, then read back.
class MemoryChunk : public o_file, public i_file {
 public:
  // The count is set to the whole size, so a writer never meets a short write here.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    bytes.append(static_cast<const char*>(buffer), size);
    count = size;
  }
  // Hands out at most what is left after `at`. At the end the count is 0 and nothing fails, so a
  // chunk that stops too early reaches its reader as a short count.
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<size_t>(size, bytes.size() - at));
    memcpy(buffer, bytes.data() + at, count);
    at += count;
  }
  std::string bytes;
  // Moved by Read alone. A chunk just filled can therefore go straight to an applier without a
  // rewind, but a second pass over the same chunk would find it at its end.
  size_t at = 0;
};

// A kernel that holds one entry's attributes in memory.
std::map<std::string, std::string> g_values;
// Gives the names as the kernel does, one after another with a NUL behind each. A null buffer asks
// for the length needed, and a buffer that is too small fails with ERANGE.
ssize_t FakeList(const char*, char* names, size_t size) {
  std::string all;
  for (const auto& v : g_values) all += v.first + '\0';
  if (!names) return static_cast<ssize_t>(all.size());
  if (size < all.size()) return errno = ERANGE, -1;
  memcpy(names, all.data(), all.size());
  return static_cast<ssize_t>(all.size());
}
// A null buffer, not a size of 0, asks for the length. A missing name gives ENODATA.
ssize_t FakeGet(const char*, const char* name, void* value, size_t size) {
  const auto found = g_values.find(name);
  if (found == g_values.end()) return errno = ENODATA, -1;
  if (!value) return static_cast<ssize_t>(found->second.size());
  if (size < found->second.size()) return errno = ERANGE, -1;
  memcpy(value, found->second.data(), found->second.size());
  return static_cast<ssize_t>(found->second.size());
}
// Creates or replaces and ignores the flags. An empty value would create an entry too, so an
// absent name after a restore means that this was never called for it.
int FakeSet(const char*, const char* name, const void* value, size_t size, int) {
  g_values[name].assign(static_cast<const char*>(value), size);
  return 0;
}
const XAttrCalls kFake = {FakeList, FakeGet, FakeSet};

// Builds a record by hand: two bytes of name length counting the NUL, eight bytes of value size,
// both little-endian, then name, NUL and value. "user.a" with "value" gives lengths 7 and 5 and 10
// + 7 + 5 = 22 bytes.
std::string Record(const std::string& name, const std::string& value) {
  std::string r(10, '\0');
  Common::PutLE16(&r[0], static_cast<uint16_t>(name.size() + 1));
  Common::PutLE64(&r[2], value.size());
  return r + name + '\0' + value;
}

std::string Attr(const std::string& path, const char* name) {
  char buffer[256];
  const ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST(PosixBackup, ValueSizesThroughAStandInKernel) {
  struct Case {
    size_t size;
    bool copied;
  };
  // 16384 and 16385 stand on the two sides of the largest value that is copied. The ERANGE
  // expected for the larger one is FakeGet's answer to a buffer smaller than the value.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{16384, true}, Case{16385, false}}) {
    SCOPED_TRACE(c.size);
    g_values = {{"user.big", std::string(c.size, 'v')}};
    MemoryChunk chunk;
    const Common::Error e = WriteExtendedAttributes("/some/entry", chunk, kFake);
    if (!c.copied) {
      EXPECT_EQ(e.Code(), Common::kErrFileRead);
      EXPECT_EQ(e.Text(), u"Error occurred while reading the file.");
      EXPECT_EQ(PathParam(e), "/some/entry");
      EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(ERANGE));
      continue;
    }
    ASSERT_FALSE(e.Failed()) << Narrow(e.Text().c_str());
    EXPECT_EQ(chunk.bytes, Record("user.big", std::string(c.size, 'v')));
    // The source and the target share this map, so it is emptied to make sure that what is found
    // below came from the applier.
    g_values.clear();
    XAttrApplier applier("/other/entry", kFake);
    ASSERT_FALSE(applier.Apply(chunk).Failed());
    ASSERT_FALSE(applier.Finish().Failed());
    // An empty value is not created.
    EXPECT_EQ(g_values.count("user.big"), c.size == 0 ? 0u : 1u);
    // Indexing a map inserts a missing key, so this comes after the count and is left out where no
    // entry is due.
    if (c.size) EXPECT_EQ(g_values["user.big"].size(), c.size);
  }
}

TEST(PosixBackup, RecordsThatDoNotFit) {
  // The map outlives each test; values left by an earlier one must not count here.
  g_values.clear();
  const std::string good = Record("user.a", "value");
  std::string noNul = good;
  // Offset 16 is the NUL: ten bytes of header, then the six letters of "user.a". The length field
  // still says 7.
  noNul[10 + 6] = 'x';
  // One byte more than a header, so the zero name length is met with something behind it, unlike
  // in the ten-byte case.
  std::string zeroName(11, '\0');
  std::string huge = Record("user.a", "");
  // The size field claims one byte above the limit while no value follows. Expecting "corrupted"
  // and not "end of file" means the size must be judged before the value is read.
  Common::PutLE64(&huge[2], kXAttrValueLimit + 1);
  std::string innerNul = Record("user.a", "v");
  // Offset 12 is the third letter of the name; the closing NUL at offset 16 stays in place.
  innerNul[12] = '\0';
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t code;
  };
  // A bare header counts as corrupt, while a record that breaks off inside its name (13 of 22
  // bytes) or its value (21 of 22) counts as an early end.
  const std::vector<Case> cases = {
      {"one byte", good.substr(0, 1), Common::kErrFileCorrupted},
      {"ten bytes", good.substr(0, 10), Common::kErrFileCorrupted},
      {"name cut", good.substr(0, 13), Common::kErrFileEnd},
      {"value cut", good.substr(0, good.size() - 1), Common::kErrFileEnd},
      {"name without its NUL", noNul, Common::kErrFileCorrupted},
      {"name length 0", zeroName, Common::kErrFileCorrupted},
      {"a NUL inside the name", innerNul, Common::kErrFileCorrupted},
      {"value past the kernel's bound", huge, Common::kErrFileCorrupted},
      {"two good records", good + Record("user.b", "w"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryChunk chunk;
    chunk.bytes = c.bytes;
    XAttrApplier applier("/entry", kFake);
    EXPECT_EQ(applier.Apply(chunk).Code(), c.code);
  }
  // Only the second record of the last case holds this name, and Finish was not called, so Apply
  // itself goes on past the first record and writes ordinary values at once.
  EXPECT_EQ(g_values["user.b"], "w");
}

// Runs against real files. Missing user attributes skip the whole test, while a missing setcap
// skips just the capability checks, after the others have run.
TEST(PosixBackup, RealAttributesAndAKeptCapability) {
  TestSupport::TempDir tmp("posix-xattr");
  const std::string source = tmp / "source", target = tmp / "target";
  WriteAll(source, "s");
  WriteAll(target, "t");
  if (lsetxattr(source.c_str(), "user.note", "hello", 5, 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  ASSERT_EQ(lsetxattr(source.c_str(), "user.empty", "", 0, 0), 0);
  // Setting a name in this namespace needs privilege, so the outcome is remembered and the
  // matching check made only if it worked.
  const bool trusted = lsetxattr(source.c_str(), "trusted.t", "tv", 2, 0) == 0;
  const RunResult cap = RunProgram({"setcap", "cap_net_raw+ep", source});
  const bool capable = cap.status == 0;

  MemoryChunk chunk;
  ASSERT_FALSE(WriteExtendedAttributes(source, chunk).Failed());
  XAttrApplier applier(target);
  ASSERT_FALSE(applier.Apply(chunk).Failed());
  // The owner and mode come after the records, as the restore sets them.
  ASSERT_EQ(lchown(target.c_str(), getuid(), getgid()), 0);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  // Apply holds the capability back and Finish writes it. Called before the lchown above, Finish
  // would have its work undone, as the last check of this test shows.
  ASSERT_FALSE(applier.Finish().Failed());

  EXPECT_EQ(Attr(target, "user.note"), "hello");
  EXPECT_EQ(Attr(target, "user.empty"), "<none>") << "an empty value is not created";
  if (trusted) EXPECT_EQ(Attr(target, "trusted.t"), "tv");
  if (!capable) GTEST_SKIP() << "setcap: " << cap.err;
  const RunResult shown = RunProgram({"getcap", target});
  EXPECT_NE(shown.out.find("cap_net_raw"), std::string::npos) << shown.out << shown.err;
  EXPECT_EQ(Attr(target, "security.capability"), Attr(source, "security.capability"));
  // Why the capability waits: any owner change drops it.
  ASSERT_EQ(lchown(target.c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(Attr(target, "security.capability"), "<none>");
}

// An access list in the kernel's attribute form: version 2, then (tag,
// permissions, id) entries.
std::string AccessList(uint32_t userId) {
  std::string acl(4, '\0');
  Common::PutLE32(&acl[0], 2);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFFu}, {0x02, 4, userId}, {0x04, 4, 0xFFFFFFFFu}, {0x10, 4, 0xFFFFFFFFu},
                 {0x20, 4, 0xFFFFFFFFu}};
  for (const auto& e : entries) {
    char raw[8];
    Common::PutLE16(raw, e.tag);
    Common::PutLE16(raw + 2, e.perm);
    Common::PutLE32(raw + 4, e.id);
    // The length is passed because the raw entry contains zero bytes, at which a C string would
    // end.
    acl.append(raw, sizeof raw);
  }
  return acl;
}

// getfattr's dump of every attribute, without the line naming the file.
std::string Dump(const std::string& path) {
  // -h reads a link itself, "-m -" takes in names outside the user namespace, and hex keeps binary
  // values comparable as text.
  const RunResult r = RunProgram({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", path});
  std::string out;
  size_t at = r.out.find('\n');
  return at == std::string::npos ? r.out : r.out.substr(at + 1);
}

TEST(PosixBackup, AccessListsTravelAsAttributes) {
  TestSupport::TempDir tmp("posix-acl");
  const std::string file = tmp / "file", dir = tmp / "dir", fileCopy = tmp / "file-copy", dirCopy = tmp / "dir-copy";
  WriteAll(file, "f");
  WriteAll(fileCopy, "");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dirCopy.c_str(), 0755), 0);
  const std::string acl = AccessList(1234);
  if (lsetxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  // A default list can sit only on a directory, so the folder carries that one and the file the
  // access list.
  ASSERT_EQ(lsetxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  for (const auto& pair : {std::make_pair(file, fileCopy), std::make_pair(dir, dirCopy)}) {
    SCOPED_TRACE(pair.first);
    MemoryChunk chunk;
    ASSERT_FALSE(WriteExtendedAttributes(pair.first, chunk).Failed());
    XAttrApplier applier(pair.second);
    ASSERT_FALSE(applier.Apply(chunk).Failed());
    ASSERT_FALSE(applier.Finish().Failed());
    const std::string dumped = Dump(pair.first);
    // Without this, two empty dumps would pass as equal.
    EXPECT_NE(dumped.find("system.posix_acl_"), std::string::npos) << dumped;
    EXPECT_EQ(Dump(pair.second), dumped);
  }
}

TEST(PosixBackup, ALinkCarriesItsOwnAttributes) {
  TestSupport::TempDir tmp("posix-xattr-link");
  WriteAll(tmp / "file", "f");
  ASSERT_EQ(symlink("file", (tmp / "link").c_str()), 0);
  // The kernel refuses user attributes on symbolic links, so a name from another namespace is
  // needed here.
  if (lsetxattr((tmp / "link").c_str(), "trusted.l", "on-link", 7, 0) != 0)
    GTEST_SKIP() << "no attributes on links here: " << strerror(errno);
  MemoryChunk chunk;
  ASSERT_FALSE(WriteExtendedAttributes(tmp / "link", chunk).Failed());
  EXPECT_NE(chunk.bytes.find("trusted.l"), std::string::npos);
  EXPECT_EQ(Attr(tmp / "file", "trusted.l"), "<none>");
  ASSERT_EQ(symlink("file", (tmp / "copy").c_str()), 0);
  XAttrApplier applier(tmp / "copy");
  ASSERT_FALSE(applier.Apply(chunk).Failed());
  EXPECT_EQ(Attr(tmp / "copy", "trusted.l"), "on-link");
  EXPECT_EQ(Attr(tmp / "file", "trusted.l"), "<none>") << "the link's target is untouched";
}
