/*
 * Checks the base behaviour of files, the loading of shared libraries and the path helpers.
 * StringFile supplies only the primitive operations over a string, so calls it does not override,
 * such as GetSize, Rewind and the locks, run inherited code. The library test expects failures as
 * thrown Error objects and reads the names and the loader's message from their parameters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/file.h"
#include "common/shared_library.h"
#include "common/text.h"

namespace {

// A random-access file over a string, with no range locks of its own.
class StringFile : public rio_file {
 public:
  explicit StringFile(std::string data) : data_(std::move(data)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    // Cuts the request at the end of the data: at position 4 of 10 bytes, a request for 20 gives
    // 6, and at the end it gives 0.
    count = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - pos_));
    data_.copy(static_cast<char*>(buffer), count, pos_);
    pos_ += count;
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    // Overwrites from the position and grows the string when the data runs past its end: 3 bytes
    // at position 9 of 10 leave 12.
    data_.replace(pos_, size, static_cast<const char*>(buffer), size);
    pos_ += size;
    count = size;
  }
  void SetSize(uint64_t size) override { data_.resize(size); }
  void Seek(uint64_t position) override { pos_ = position; }
  // A relative move that returns the new position, so Tell(0) just asks where the file stands.
  uint64_t Tell(int64_t offset) override { return pos_ += offset; }
  uint64_t SeekEnd(uint64_t offset) override { return pos_ = data_.size() - offset; }

 private:
  std::string data_;
  uint64_t pos_ = 0;
};

}  // namespace

TEST(FileBases, DefaultsAreStickyAndPositionIsKept) {
  StringFile f("0123456789");
  f.Seek(4);
  EXPECT_EQ(f.GetSize(), 10u);
  EXPECT_EQ(f.Tell(0), 4u) << "GetSize leaves the position where it was";
  f.Rewind();
  EXPECT_EQ(f.Tell(0), 0u);
  f.Flush();
  EXPECT_FALSE(f.HasError());

  f.LockShared(0, 1, false);
  EXPECT_EQ(f.LastError().Code(), Common::kErrNotSupported);
  Common::Error first = f.LastError();
  f.Control(nullptr);
  f.LockExclusive(0, 1, true);
  f.Unlock(0, 1);
  // Compares the records because a later unsupported call could set an error with the same code;
  // `first` shares the record it was copied from.
  EXPECT_EQ(f.LastError().Record(), first.Record()) << "the first error stays";
  EXPECT_FALSE(f.LastError().Text().empty());

  Common::Error taken = f.TakeError();
  EXPECT_EQ(taken.Code(), Common::kErrNotSupported);
  EXPECT_FALSE(f.HasError());
}

TEST(SharedLibrary, LoadFailureAndSymbols) {
  std::unique_ptr<Common::SharedLibrary> lib;
  try {
    Common::SharedLibrary::Load(lib, u"libno-such-corvane-lib.so", 0);
    FAIL() << "loading a missing library must throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::kErrLibraryLoad);
    EXPECT_EQ(std::u16string(e.GetWideStringParam("token")), u"libno-such-corvane-lib.so");
    ASSERT_NE(e.GetStringParam("dltoken"), nullptr);
    EXPECT_NE(std::string(e.GetStringParam("dltoken")).find("libno-such-corvane-lib.so"), std::string::npos);
  }

  Common::SharedLibrary::Load(lib, u"libc.so.6", 0);
  EXPECT_EQ(lib->GetName(), u"libc.so.6");
  EXPECT_NE(lib->FindSymbol("strlen"), nullptr);
  EXPECT_EQ(lib->FindSymbol("no_such_symbol_here"), nullptr);
  try {
    lib->GetSymbol("no_such_symbol_here");
    FAIL() << "a missing symbol must throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::kErrSymbolNotFound);
    EXPECT_STREQ(e.GetStringParam("subtoken"), "no_such_symbol_here");
    EXPECT_EQ(std::u16string(e.GetWideStringParam("token")), u"libc.so.6");
  }
}

TEST(ModulePath, NormalizePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* result;
  } cases[] = {
      {"/home/user", "a/./b/../c", "/home/user/a/c"},
      {"/anything", "/usr//lib/", "/usr/lib"},
      {"/a", "../../x", "/x"},
      {"", "rel/x", "rel/x"},
      {"/", "..", "/"},
  };
  for (const Case& c : cases) {
    std::string base = c.base;
    // `base` is changed in place. For "/a" with "../../x" the first ".." removes "a", the second
    // finds nothing above the root, and "x" gives "/x". An absolute path replaces the base.
    Common::NormalizePath(base, c.path);
    EXPECT_EQ(base, c.result) << c.base << " + " << c.path;
  }
}

TEST(ModulePath, IsThisExecutable) {
  char exe[4096];
  // readlink writes no terminator, so one byte is held back for the 0 put behind the `n` bytes.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  EXPECT_EQ(Common::GetModulePath(), std::string(exe));
  EXPECT_EQ(Common::ToUtf8(Common::GetModulePathW()), Common::GetModulePath());
}
