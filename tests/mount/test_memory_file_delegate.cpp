// The in-memory file's limits and sticky errors, and the delegate's
// hand-over of errors from the file it holds.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/line_tag.h"
#include "mount/unixtree/file_delegate.h"
#include "mount/unixtree/memory_file.h"

namespace {

TEST(MemoryFile, WritesReadsAndSizesAtTheEdges) {
  struct Step {
    const char* name;
    uint64_t seek;
    uint32_t writeCount;  // bytes offered
    uint32_t expectedWritten;
    uint64_t expectedSize;
  };
  // Each step starts from a fresh empty file.
  const Step steps[] = {
      {"3 bytes at 10 zero-fill the gap", 10, 3, 3, 13},
      {"nothing offered", 5, 0, 0, 0},
      {"at the limit nothing goes", 0x40000000, 10, 0, 0},
      {"past the limit nothing goes", 0x50000000, 10, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
    EXPECT_EQ(f->Data(), nullptr);
    // Seeking alone never grows the file: the second step seeks to 5, offers nothing and the size
    // stays 0. Only a write that stores bytes fills the gap, as in the first step, where 10 zero
    // bytes plus 3 written ones make 13.
    f->Seek(s.seek);
    const std::vector<uint8_t> bytes(s.writeCount, 0xAB);
    // The count starts at 99 so that a Write which stores nothing but forgets to report 0 is
    // noticed. At the limit the count is the only sign, since no error is set.
    uint32_t written = 99;
    f->Write(bytes.data(), s.writeCount, written);
    EXPECT_EQ(written, s.expectedWritten);
    EXPECT_EQ(f->GetSize(), s.expectedSize);
    EXPECT_FALSE(f->HasError());
    if (s.expectedSize == 13) {
      const uint8_t* d = f->Data();
      ASSERT_NE(d, nullptr);
      for (int i = 0; i < 10; ++i) EXPECT_EQ(d[i], 0) << i;
      EXPECT_EQ(d[12], 0xAB);
      EXPECT_EQ(f->Tell(0), 13u) << "the position follows the written bytes";
    }
  }
}

TEST(MemoryFile, WriteJustBelowTheLimitIsCut) {
  // Four bytes below 1 GiB: a 1 GiB allocation, which a sanitizer may refuse.
  std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
  // Ten bytes from here would end at 0x40000006, six past the limit of 0x40000000. Four fit, so
  // "abcd" is stored and the rest is dropped without an error.
  f->Seek(0x3FFFFFFC);
  const char bytes[10] = "abcdefghi";
  uint32_t written = 0;
  f->Write(bytes, 10, written);
  // When the memory cannot be had, the write stores nothing and reports that through the error,
  // which is accepted here as the other valid outcome.
  if (f->HasError()) {
    EXPECT_EQ(f->LastError().Code(), 0x40006u);
    EXPECT_EQ(written, 0u);
    return;
  }
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(f->GetSize(), 0x40000000u);
  EXPECT_EQ(memcmp(f->Data() + 0x3FFFFFFC, "abcd", 4), 0);
}

TEST(MemoryFile, ReadsSetSizeAndTheStickyError) {
  std::unique_ptr<Common::MemoryFile> f(CreateMemoryFile());
  uint32_t n = 0;
  f->Write("hello", 5, n);
  char out[8] = {};
  f->Read(out, 8, n);
  EXPECT_EQ(n, 0u) << "the position stands at the end until a seek";
  f->Seek(1);
  f->Read(out, 8, n);
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(out, "ello");
  // The offset is added to the size with wrap-around, so -2 as an unsigned number gives 5 - 2 = 3.
  EXPECT_EQ(f->SeekEnd(static_cast<uint64_t>(-2)), 3u);

  struct Size {
    uint64_t size;
    uint32_t error;  // 0: none
    uint64_t after;
  };
  // The rows act on one file in turn. "hello" is cut to "he" and then grown to 7, where zeros must
  // appear in place of the old "llo". The size one above the limit has to come last, because its
  // error stays and would block any later row.
  const Size sizes[] = {{5, 0, 5}, {2, 0, 2}, {7, 0, 7}, {0x40000001, 0x40003, 7}};
  for (const Size& s : sizes) {
    f->SetSize(s.size);
    EXPECT_EQ(f->LastError().Code(), s.error) << s.size;
    EXPECT_EQ(f->GetSize(), s.after) << s.size;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->Data()), 7), std::string("he\0\0\0\0\0", 7));
  // With the error pending, nothing reads, writes or sizes.
  f->Seek(0);
  f->Read(out, 8, n);
  EXPECT_EQ(n, 0u);
  f->Write("x", 1, n);
  EXPECT_EQ(n, 0u);
  f->SetSize(1);
  EXPECT_EQ(f->GetSize(), 7u);
  // Taking the error also clears it, which is what lets the next SetSize work. That one asks for
  // exactly the limit, which is allowed, though the memory for it may be refused.
  EXPECT_EQ(f->TakeError().Code(), 0x40003u);
  f->SetSize(0x40000000);
  if (!f->HasError()) EXPECT_EQ(f->GetSize(), 0x40000000u);
}

// A held file that fails where told to.
class FailingFile : public rio_file {
 public:
  // Zero lets reads succeed; any other value is the error code that each read sets.
  uint32_t failRead = 0;
  int calls = 0;
  void Read(void*, uint32_t size, uint32_t& count) override {
    ++calls;
    count = failRead ? 0 : size;
    if (failRead) SetError(Common::FileError(COMMON_LINE_TAG, failRead));
  }
  void Write(const void*, uint32_t size, uint32_t& count) override {
    ++calls;
    count = size;
  }
  void Seek(uint64_t) override { ++calls; }
  // The call is counted and then 7 is returned. The answers 7 here and 9 below are not zero, so
  // they can be told from the 0 a delegate gives when it refuses.
  uint64_t Tell(int64_t) override { return ++calls, 7; }
  uint64_t SeekEnd(uint64_t) override { return ++calls, 9; }
  void SetSize(uint64_t) override { ++calls; }
};

TEST(FileDelegate, ErrorsMoveOverAndRefuseUntilTaken) {
  auto held = std::make_unique<FailingFile>();
  // The delegate owns the file from the next line on; this pointer stays usable for as long as the
  // delegate lives.
  FailingFile* inner = held.get();
  rio_file_delegate d(std::move(held));
  char buffer[4];
  uint32_t n = 0;
  d.Read(buffer, 4, n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(d.Tell(0), 7u);
  inner->failRead = 0x40001;
  d.Read(buffer, 4, n);
  EXPECT_EQ(d.LastError().Code(), 0x40001u);
  EXPECT_FALSE(inner->HasError()) << "the held file is left without it";
  const int before = inner->calls;
  d.Read(buffer, 4, n);
  EXPECT_EQ(n, 0u);
  d.Write(buffer, 4, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(d.Tell(0), 0u);
  EXPECT_EQ(d.SeekEnd(0), 0u);
  d.Seek(3);
  d.SetSize(1);
  EXPECT_EQ(inner->calls, before) << "nothing reached the held file";
  EXPECT_EQ(d.TakeError().Code(), 0x40001u);
  inner->failRead = 0;
  d.Write(buffer, 4, n);
  EXPECT_EQ(n, 4u);
  // Exactly one more call than before: taking the error reopened the way, and none of the refused
  // calls was kept back and repeated.
  EXPECT_EQ(inner->calls, before + 1);
}

}  // namespace
