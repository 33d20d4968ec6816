// The host's vfs-cat and its changing commands over local folders, against
// the files on disk: content by cmp and sha256, trees by find; nothing is
// written without --commit, and hostile names and locked files change
// nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"

namespace vfs_change_host_cases {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Runs the built host as a child process on files in a temporary folder and judges it from
// outside: by exit status and output, by what cmp, find and sha256 see on disk, and by the system
// calls strace records. Inputs are written first, then the command runs, often without --commit to
// show that the disk stays as it was and then with it. Several tables are sequences in which a row
// starts from the state the row before it left, so their order matters. The traced tests skip
// themselves where strace cannot run.
RunResult Host(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN});
  return RunProgram(args);
}

// The stream is a temporary, so the file is closed and its bytes handed to the system by the end
// of the statement, before a child process reads them. An existing file is truncated first.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Gives one line per entry, the path and its kind letter, such as "./file f". Changing into the
// folder keeps the temporary path out of the result, passing it as $0 spares it any quoting, and
// the C locale makes the order the same on every machine.
std::string Tree(const std::string& dir) {
  return RunProgram({"sh", "-c", "cd \"$0\" && find . -printf '%p %y\\n' | LC_ALL=C sort", dir}).out;
}

// The same bytes on each call, so tests call it again instead of keeping a copy, and a shorter run
// is the beginning of a longer one. The multiplication wraps at 32 bits by design of unsigned
// arithmetic. The byte is taken from bits 23 to 30 because the low bits of such a generator repeat
// after short periods.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

TEST(VfsChangeHost, CatAndPutAgreeWithTheFilesOnDisk) {
  TestSupport::TempDir dir("corvane-vfs-put");
  const std::string src = dir.Path() + "/src", dst = dir.Path() + "/dst", fresh = dir.Path() + "/fresh";
  Put(src, Noise(2500000));
  // The old target is 2999993 bytes, longer than the source, and shifted by seven so that it does
  // not begin with the same bytes. A put that failed to cut the file would leave a visible tail.
  Put(dst, Noise(3000000).substr(7));
  RunResult cat = Host({"vfs-cat", src});
  ASSERT_EQ(cat.status, 0) << cat.err;
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(cat.out == Noise(2500000)) << "vfs-cat gave " << cat.out.size() << " bytes";

  const std::string before = TestSupport::FileSha256(dst);
  RunResult dry = Host({"vfs-put", src, dst});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would write " + src + " to " + dst + "\n");
  EXPECT_EQ(TestSupport::FileSha256(dst), before) << "nothing written without --commit";

  struct Row {
    std::vector<std::string> args;
    std::string target;
    std::string expected;
  };
  // The second row appends to what the first one wrote, so it expects the source twice, 5000000
  // bytes. The third writes to a name that does not exist yet.
  const Row rows[] = {
      {{"vfs-put", src, dst, "--commit"}, dst, Noise(2500000)},
      {{"vfs-put", src, dst, "--append", "--commit"}, dst, Noise(2500000) + Noise(2500000)},
      {{"vfs-put", src, fresh, "--commit"}, fresh, Noise(2500000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back() + " " + row.args[2] + (row.args.size() > 4 ? " --append" : ""));
    RunResult put = Host(row.args);
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "");
    // The append row is the one with five words. Its target goes on after the source ends, which
    // cmp reports as status 1; the other rows must be identical.
    EXPECT_EQ(RunProgram({"cmp", src, row.target}).status, row.args.size() > 4 ? 1 : 0);
    std::ifstream in(row.target, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == row.expected);
  }
}

// vfs-cat sends a local file to an output that takes it in the kernel
// (sendfile, no copy through the host's memory). An output that refuses it
// (one opened for appending) gets each chunk read into one buffer on a page
// boundary (the kernel copies into memory off a cache line an eighth
// slower) and written out from there whole, one write a chunk.
TEST(VfsChangeHost, CatSendsALocalFileInTheKernelOrThroughOnePageAlignedBuffer) {
  TestSupport::TempDir dir("corvane-vfs-cat-calls");
  const std::string src = dir.Path() + "/src", trace = dir.Path() + "/trace", out = dir.Path() + "/out";
  Put(src, Noise(2500000));
  // The output path arrives as $0 and the host's command line as the remaining arguments. The exec
  // replaces the shell by the host, so strace follows it without needing to trace children.
  const struct {
    const char* redirect;
    bool inTheKernel;
  } rows[] = {{"exec \"$@\" > \"$0\"", true}, {"exec \"$@\" >> \"$0\"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.redirect);
    // Starts each row without an output file; otherwise the appending row would add to the copy
    // the first row made and cmp would fail.
    std::remove(out.c_str());
    std::vector<std::string> traced = TestSupport::BeforeTracing();
    // In raw mode read and write show their arguments as hex numbers instead of the buffer's
    // contents, which is what makes the addresses readable below. The trace goes to its own file
    // and stays out of the copied bytes.
    for (const std::string& word :
         {std::string("strace"), std::string("-qq"), std::string("-e"), std::string("trace=read,write,sendfile,sendfile64"),
          std::string("-e"), std::string("raw=read,write"), std::string("-o"), trace, std::string("sh"),
          std::string("-c"), std::string(row.redirect), out, std::string(CORVANE_TEST_HOST), std::string("--lib"),
          std::string(CORVANE_TEST_REAL_PLUGIN), std::string("vfs-cat"), src})
      traced.push_back(word);
    const RunResult cat = RunProgram(traced);
    std::ifstream in(trace);
    const std::string calls(std::istreambuf_iterator<char>(in), {});
    // Skips when the command failed and nothing was traced. A failure with calls on record is the
    // host's and falls to the ASSERT below.
    if (cat.status != 0 && calls.empty()) GTEST_SKIP() << "strace cannot trace here: " << cat.err;
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(RunProgram({"cmp", src, out}).status, 0);
    std::vector<unsigned long long> chunkReads, writes, writtenFrom;
    unsigned long long sentBytes = 0;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long fd = 0, at = 0, size = 0;
      // The size asked for picks out the chunk reads, since the trace also holds those of the
      // shell and of program start.
      if (std::sscanf(line.c_str(), "read(%llx, %llx, %llx)", &fd, &at, &size) == 3 && size == 1024000)
        chunkReads.push_back(at);
      if (std::sscanf(line.c_str(), "write(%llx, %llx, %llx)", &fd, &at, &size) == 3 && fd == 1) {
        writes.push_back(size);
        writtenFrom.push_back(at);
      }
      const size_t result = line.rfind(") = ");
      // sendfile, or sendfile64 where a 32-bit build calls it so.
      const size_t paren = line.find('(');
      // Matching from the parenthesis covers both names of the call, and descriptor 1 limits it to
      // the standard output. What follows the last ") = " is the number of bytes sent, so the sum
      // does not depend on how many calls it took.
      if (line.rfind("sendfile", 0) == 0 && paren != std::string::npos && line.compare(paren, 4, "(1, ") == 0 &&
          result != std::string::npos)
        sentBytes += std::strtoull(line.c_str() + result + 4, nullptr, 10);
    }
    if (row.inTheKernel) {
      EXPECT_EQ(sentBytes, 2500000u) << calls;
      EXPECT_TRUE(chunkReads.empty() && writes.empty()) << "no byte through the host's memory:\n" << calls;
      continue;
    }
    EXPECT_EQ(sentBytes, 0u) << calls;
    ASSERT_FALSE(chunkReads.empty()) << calls;
    for (unsigned long long at : chunkReads) EXPECT_EQ(at % 4096, 0u) << std::hex << at;
    // The source divides into two full chunks and a rest: 1024000 + 1024000 + 452000 = 2500000.
    EXPECT_EQ(writes, (std::vector<unsigned long long>{1024000, 1024000, 452000})) << calls;
    // Equal addresses for all writes and the first read show that one buffer is reused and that no
    // second copy lies between reading and writing.
    for (unsigned long long at : writtenFrom) EXPECT_EQ(at, chunkReads.front()) << "written from the read buffer";
  }
  // An output that takes no bytes (and refuses them in the kernel) fails the
  // command, naming the file and why.
  const RunResult full = RunProgram({"sh", "-c", "exec \"$@\" > /dev/full", "sh", CORVANE_TEST_HOST, "--lib",
                                     CORVANE_TEST_REAL_PLUGIN, "vfs-cat", src});
  // /dev/full can be opened but refuses each write as if the disk were full, so the failure comes
  // while copying and not at the start.
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find(src), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("the output takes no more bytes"), std::string::npos) << full.err;
}

TEST(VfsChangeHost, PutSucceedsOnlyAfterTheFileIsSynced) {
  TestSupport::TempDir dir("corvane-vfs-sync");
  const std::string src = dir.Path() + "/src", dst = dir.Path() + "/dst", trace = dir.Path() + "/trace";
  Put(src, Noise(1500000));
  std::vector<std::string> traced = TestSupport::BeforeTracing();
  // With -f, calls made by other threads or children are recorded too. Their lines then begin with
  // a process id, so the checks below search inside the text instead of at line starts.
  for (const std::string& word : {std::string("strace"), std::string("-f"), std::string("-qq"), std::string("-e"),
                                  std::string("trace=openat,fsync,fdatasync,rename,renameat,renameat2"), std::string("-o"), trace,
                                  std::string(CORVANE_TEST_HOST), std::string("--lib"),
                                  std::string(CORVANE_TEST_REAL_PLUGIN), std::string("vfs-put"), src, dst,
                                  std::string("--commit")})
    traced.push_back(word);
  RunResult put = RunProgram(traced);
  std::ifstream in(trace);
  const std::string calls(std::istreambuf_iterator<char>(in), {});
  if (put.status != 0 && calls.empty()) GTEST_SKIP() << "strace cannot trace here: " << put.err;
  ASSERT_EQ(put.status, 0) << put.err;
  // The bytes go to a spare beside the target, synced before it takes the
  // target's name and again after.
  const std::string spare = dir.Path() + "/.dst.put~";
  // Takes the last opening of the spare for reading and writing; the checks after it search
  // forward from there.
  const size_t opened = calls.rfind(spare + "\", O_RDWR");
  ASSERT_NE(opened, std::string::npos) << calls;
  const size_t equals = calls.find("= ", opened);
  // The descriptor is what stands between "= " and the end of the line, for example "5" in a line
  // ending "= 5".
  const std::string fd = calls.substr(equals + 2, calls.find('\n', equals) - equals - 2);
  // Searching from the opening matters because descriptor numbers are reused: an earlier fsync of
  // the same number could belong to another file.
  const size_t synced = calls.find("fsync(" + fd + ")", opened);
  ASSERT_NE(synced, std::string::npos) << calls;
  const std::string line = calls.substr(synced, calls.find('\n', synced) - synced);
  // A call that was made but failed would end in "= -1" and an error name, so the result is
  // checked as well as the call.
  EXPECT_EQ(line.substr(line.rfind('=')), "= 0") << line;
  // The search starts at the sync, which is what proves the order, and the bare word matches
  // whichever of the three rename calls was used.
  const size_t renamed = calls.find("rename", synced);
  ASSERT_NE(renamed, std::string::npos) << "the spare takes the name after its barrier: " << calls;
  EXPECT_NE(calls.substr(renamed, calls.find('\n', renamed) - renamed).find(".dst.put~"), std::string::npos);
  // The descriptor stays with the file through the rename, so the same number is looked for again.
  EXPECT_NE(calls.find("fsync(" + fd + ")", renamed), std::string::npos) << "and a barrier after: " << calls;
  // The new name itself is on disk only once the folder is synced.
  size_t folderOpened = renamed;
  for (;;) {
    // Starting one past the last hit keeps the loop moving until a fitting line or the end of the
    // trace.
    folderOpened = calls.find("\"" + dir.Path() + "\", O_RDONLY", folderOpened + 1);
    if (folderOpened == std::string::npos) break;
    const std::string flags = calls.substr(folderOpened, calls.find('\n', folderOpened) - folderOpened);
    // An O_PATH descriptor cannot be synced, so such openings of the folder are passed over until
    // one turns up that can.
    if (flags.find("O_DIRECTORY") != std::string::npos && flags.find("O_PATH") == std::string::npos) break;
  }
  ASSERT_NE(folderOpened, std::string::npos) << "the folder is synced after the rename: " << calls;
  const size_t folderEquals = calls.find("= ", folderOpened);
  const std::string folderFd =
      calls.substr(folderEquals + 2, calls.find('\n', folderEquals) - folderEquals - 2);
  const size_t folderSynced = calls.find("fsync(" + folderFd + ")", folderOpened);
  ASSERT_NE(folderSynced, std::string::npos) << calls;
  const std::string folderLine = calls.substr(folderSynced, calls.find('\n', folderSynced) - folderSynced);
  EXPECT_EQ(folderLine.substr(folderLine.rfind('=')), "= 0") << folderLine;
  EXPECT_EQ(RunProgram({"cmp", src, dst}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(spare));
  // A rewrite keeps the file's permissions.
  ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
  Put(src, Noise(20000));
  put = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-put", src, dst, "--commit"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(RunProgram({"cmp", src, dst}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The rename puts a different file under the target's name, so the old mode has to be carried
  // over to it. The mask removes the file type, which stat returns in the same number.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VfsChangeHost, MkdirMoveAndRemoveAgreeWithFind) {
  TestSupport::TempDir dir("corvane-vfs-tree");
  const std::string d = dir.Path();
  Put(d + "/file", "x");
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string tree;
  };
  // Each row works on the tree the row before it left, and its last column is the whole tree
  // afterwards. Rows without --commit print what they would do and leave the tree alone. Removing
  // "moved" without -R, while it still holds "in", succeeds silently and keeps the folder.
  const Row rows[] = {
      {{"vfs-mkdir", d, "made"}, "would make made in " + d + "\n", ". d\n./file f\n"},
      {{"vfs-mkdir", d, "made", "--commit"}, "", ". d\n./file f\n./made d\n"},
      {{"vfs-mkdir", d + "/made", "in", "--commit"}, "", ". d\n./file f\n./made d\n./made/in d\n"},
      {{"vfs-mv", d + "/made", "moved"}, "would rename " + d + "/made to moved\n",
       ". d\n./file f\n./made d\n./made/in d\n"},
      {{"vfs-mv", d + "/made", "moved", "--commit"}, "", ". d\n./file f\n./moved d\n./moved/in d\n"},
      {{"vfs-rm", d + "/moved", "--commit"}, "", ". d\n./file f\n./moved d\n./moved/in d\n"},
      {{"vfs-rm", d + "/moved", "-R"}, "would remove " + d + "/moved and all below it\n",
       ". d\n./file f\n./moved d\n./moved/in d\n"},
      {{"vfs-rm", d + "/moved", "-R", "--commit"}, "", ". d\n./file f\n"},
      {{"vfs-rm", d + "/file", "--commit"}, "", ". d\n"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = Host(row.args);
    // Stops at the first failure, as the rows after it would start from the wrong tree.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(Tree(d), row.tree);
  }
}

TEST(VfsChangeHost, HostileNamesAreRefusedAndACanaryOutsideIsKept) {
  TestSupport::TempDir dir("corvane-vfs-hostile");
  // The canary lies beside the folder the commands work in, exactly where "top/keep/../../canary"
  // leads once its dots are resolved.
  const std::string top = dir.Path() + "/top", canary = dir.Path() + "/canary";
  ASSERT_EQ(RunProgram({"mkdir", "-p", top + "/keep/in"}).status, 0);
  Put(canary, "canary");
  // Taken once before the first row and compared after each one, so a change is caught at the row
  // that made it.
  const std::string digest = TestSupport::FileSha256(canary), tree = Tree(dir.Path());
  struct Row {
    std::vector<std::string> args;
    std::string code;
  };
  // A bad new name has one code when making a folder and another when renaming, for the same three
  // kinds of name: the parent, one with a slash and an empty one. The escaped NUL is refused with
  // the URI scanner's code, whether it stands in the path to remove or in the target to write.
  const Row rows[] = {
      {{"vfs-mkdir", top, "..", "--commit"}, "(0x4000A)"},
      {{"vfs-mkdir", top, "a/b", "--commit"}, "(0x4000A)"},
      {{"vfs-mkdir", top, "", "--commit"}, "(0x4000A)"},
      {{"vfs-mv", top + "/keep", "..", "--commit"}, "(0x40009)"},
      {{"vfs-mv", top + "/keep", "a/b", "--commit"}, "(0x40009)"},
      {{"vfs-mv", top + "/keep", "", "--commit"}, "(0x40009)"},
      {{"vfs-rm", top + "/keep%00/../../canary", "-R", "--commit"}, "(0x260005)"},
      {{"vfs-put", canary, top + "/x%00y", "--commit"}, "(0x260005)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1] + " " + row.args[2]);
    RunResult r = Host(row.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(row.code), std::string::npos) << r.err;
    // For vfs-put the place at issue is the target, its second argument; the other commands take
    // theirs first.
    EXPECT_NE(r.err.find(row.args[0] == "vfs-put" ? row.args[2] : row.args[1]), std::string::npos)
        << "the failure names the place: " << r.err;
    EXPECT_EQ(TestSupport::FileSha256(canary), digest);
    EXPECT_EQ(Tree(dir.Path()), tree);
  }
}

TEST(VfsChangeHost, AFileLockedByAnotherProcessIsNotWritten) {
  TestSupport::TempDir dir("corvane-vfs-lock");
  const std::string src = dir.Path() + "/src", dst = dir.Path() + "/dst";
  Put(src, "new content");
  Put(dst, "old content");
  // The file is opened for writing because an exclusive lock of this kind requires it. The pid is
  // flushed at once, since output to a pipe would otherwise sit in the buffer while the child
  // sleeps. The sleep limits how long a child left behind can hold the lock.
  const std::string script =
      "import fcntl, os, sys, time\n"
      "f = open(sys.argv[1], 'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX)\n"
      "print(os.getpid(), flush=True)\n"
      "time.sleep(60)\n";
  const std::string locker = dir.Path() + "/locker.py";
  Put(locker, script);
  FILE* child = popen(("exec python3 '" + locker + "' '" + dst + "'").c_str(), "r");
  ASSERT_NE(child, nullptr);
  long pid = 0;
  // The child prints its pid once it holds the lock; a closed pipe ends the wait.
  ASSERT_EQ(std::fscanf(child, "%ld", &pid), 1) << "the locking child never said it holds the lock";
  RunResult put = Host({"vfs-put", src, dst, "--commit"});
  // Comes after the put, so the lock is held for the whole of it, and before pclose, which would
  // otherwise wait for the sleep to run out.
  kill(static_cast<pid_t>(pid), SIGTERM);
  pclose(child);
  EXPECT_NE(put.status, 0);
  EXPECT_NE(put.err.find("(0x40014)"), std::string::npos) << put.err;
  EXPECT_NE(put.err.find(dst), std::string::npos) << put.err;
  // Read once the child is gone, to show that the refused put neither truncated the target nor
  // replaced it.
  std::ifstream in(dst);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old content");
}

}  // namespace vfs_change_host_cases
