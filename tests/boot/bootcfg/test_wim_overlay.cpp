// WimOverlay.dat as the tests write it from its layout: both styles of
// record, and each rule of the file by itself on a patched copy. The
// reader asks the volume for the file first ("OFBS") and opens it by path
// only when the request is not supported.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/wim_overlay.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "tests/boot/bootcfg/wim_overlay_builder.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

using Bytes = WimTest::Bytes;

// A root that serves one file by path, and answers "OFBS" as told.
class OverlayRoot : public Fakes::StubDirectory {
 public:
  // A byPathCode of 0 means that the request is served with the file; another value is the error
  // it is refused with. The default, not supported, is the refusal that sends the reader on to
  // OpenFile.
  explicit OverlayRoot(Bytes file, uint32_t byPathCode = Common::kErrNotSupported)
      : file_(std::move(file)), byPathCode_(byPathCode) {}
  ri_file* OpenFile(const char16_t* name, bool) override {
    // Counted before the name is checked, so an attempt at a wrong path shows in the tests too.
    ++opens;
    if (std::u16string(name) != Wim::kOverlayPath) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
      return nullptr;
    }
    // The caller owns the new file, which has a copy of the bytes and does not depend on this
    // root.
    return new MemoryFileCopy(file_);
  }
  void Control(void* request) override {
    auto* asked = static_cast<Wim::OpenByPathRequest*>(request);
    ++requests;
    // A served request gets its file in the request structure and leaves no error. A refusal is
    // left as the error of the root, since Control itself returns nothing.
    if (asked->code != ControlCode('O', 'F', 'B', 'S') || byPathCode_ == 0) {
      if (byPathCode_ == 0) asked->file = new MemoryFileCopy(file_);
      return;
    }
    ReplaceError(Common::FileError(COMMON_LINE_TAG, byPathCode_));
  }
  int opens = 0, requests = 0;

 private:
  struct MemoryFileCopy : MemoryFile {
    explicit MemoryFileCopy(const Bytes& b) : MemoryFile(Copy(b), b.size()) {}
    static std::unique_ptr<uint8_t[]> Copy(const Bytes& b) {
      // The extra byte keeps the array from having zero length for an empty file. The size given
      // to MemoryFile does not count it.
      std::unique_ptr<uint8_t[]> c(new uint8_t[b.size() + 1]);
      std::copy(b.begin(), b.end(), c.get());
      return c;
    }
  };
  Bytes file_;
  uint32_t byPathCode_;
};

// The bytes within the id, the signature and the identifier all differ, so a field read from a
// shifted place or in the wrong byte order cannot match by chance.
WimTest::OverlaySource Mbr() {
  WimTest::OverlaySource s;
  s.id = 0x1122334455667788ull;
  s.signature = 0xA1B2C3D4;
  s.partitionStart = 0x12345600;
  s.path = u"\\Images\\install.wim";
  for (int i = 0; i < 16; ++i) s.wimGuid[i] = static_cast<uint8_t>(0xF0 + i);
  return s;
}

// The two GUIDs use separate ranges, 1 to 16 and 0x80 to 0x8F, so mixing them up shows. The path
// is shorter than that of Mbr(), which gives the two records different lengths.
WimTest::OverlaySource Gpt() {
  WimTest::OverlaySource s;
  s.id = 7;
  s.gpt = true;
  for (int i = 0; i < 16; ++i) {
    s.diskGuid[i] = static_cast<uint8_t>(i + 1);
    s.partitionGuid[i] = static_cast<uint8_t>(0x80 + i);
  }
  s.path = u"\\w.wim";
  return s;
}

TEST(WimOverlay, RecordsOfBothStylesReadAsWritten) {
  OverlayRoot root(WimTest::MakeOverlay({Mbr(), Gpt()}));
  // Five records are there beforehand and two remain, so the reader replaces the contents and does
  // not append.
  std::vector<Wim::OverlayRecord> records(5);
  ASSERT_FALSE(Wim::ReadOverlayRecords(root, records).Failed());
  ASSERT_EQ(records.size(), 2u);
  // One refused request is followed by one open by path, and the error of that refusal must not
  // stay on the root after a success.
  EXPECT_EQ(root.requests, 1);
  EXPECT_EQ(root.opens, 1);
  EXPECT_FALSE(root.HasError());
  const Wim::OverlayRecord& mbr = records[0];
  EXPECT_EQ(mbr.DataSourceId, 0x1122334455667788ull);
  EXPECT_TRUE(mbr.IsMbrStyle);
  EXPECT_EQ(mbr.DiskSignature, 0xA1B2C3D4u);
  EXPECT_EQ(mbr.PartitionOffset, 0x12345600u);
  EXPECT_EQ(mbr.WimPath, u"\\Images\\install.wim");
  EXPECT_EQ(mbr.WimIdentifier[0], 0xF0);
  EXPECT_EQ(mbr.WimIdentifier[15], 0xFF);
  const Wim::OverlayRecord& gpt = records[1];
  EXPECT_EQ(gpt.DataSourceId, 7u);
  EXPECT_FALSE(gpt.IsMbrStyle);
  EXPECT_EQ(gpt.DiskGuid[0], 1);
  EXPECT_EQ(gpt.DiskGuid[15], 16);
  EXPECT_EQ(gpt.PartitionGuid[0], 0x80);
  EXPECT_EQ(gpt.PartitionGuid[15], 0x8F);
  EXPECT_EQ(gpt.WimPath, u"\\w.wim");
}

// One rule at a time on a one-entry file (entry data right after the index).
TEST(WimOverlay, EachRuleOnAPatchedCopy) {
  // The header takes 24 bytes and one index entry 40, so the data of the single entry starts at
  // 64.
  const Bytes one = WimTest::MakeOverlay({Mbr()});
  constexpr size_t kIndex = 24, kData = 64;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> patch;
    uint32_t code;
  };
  // Keeps everything but the length itself consistent: the file size, the length in the index, the
  // length in the data and the second one, which is 20 less. For 0x68 + 4 = 108 the second is 88.
  // The last two bytes are zeroed so that the text still ends in a 0 unit. The text starts at
  // 0x68, so + 2 leaves room for the ending 0 alone, + 4 is one character and the 0, and + 5 is no
  // whole number of 16-bit units.
  auto setLength = [](Bytes& b, uint32_t length) {
    b.resize(kData + length, 0);
    Common::PutLE32(b.data() + kIndex + 0x0C, length);
    Common::PutLE32(b.data() + kData + 0x08, length);
    Common::PutLE32(b.data() + kData + 0x18, length - 20);
    b[b.size() - 1] = 0;
    b[b.size() - 2] = 0;
  };
  const std::vector<Case> cases = {
      {"as made, data ending at the end", [](Bytes&) {}, 0},
      {"magic", [](Bytes& b) { b[0] = 'w'; }, Common::kErrFileCorrupted},
      {"count 0", [](Bytes& b) { Common::PutLE32(b.data() + 0x0C, 0); }, Common::kErrFileCorrupted},
      {"count 2^32 - 1", [](Bytes& b) { Common::PutLE32(b.data() + 0x0C, 0xFFFFFFFFu); },
       Common::kErrFileCorrupted},
      {"index past the end", [](Bytes& b) { Common::PutLE32(b.data() + 0x0C, 3); }, Common::kErrFileCorrupted},
      {"short header", [](Bytes& b) { b.resize(20); }, Common::kErrFileEnd},
      {"field 0x10 of 2", [](Bytes& b) { Common::PutLE32(b.data() + kIndex + 0x10, 2); }, Common::kErrFileCorrupted},
      {"field 0x10 of 0", [](Bytes& b) { Common::PutLE32(b.data() + kIndex + 0x10, 0); }, 0},
      {"length 0x68 + 2", [&](Bytes& b) { setLength(b, 0x68 + 2); }, Common::kErrFileCorrupted},
      {"length 0x68 + 4", [&](Bytes& b) { setLength(b, 0x68 + 4); }, 0},
      {"odd text length", [&](Bytes& b) { setLength(b, 0x68 + 5); }, Common::kErrFileCorrupted},
      {"data inside the index", [](Bytes& b) { Common::PutLE32(b.data() + kIndex + 0x08, 40); },
       Common::kErrFileCorrupted},
      {"data one byte past the end", [](Bytes& b) { b.pop_back(); }, Common::kErrFileCorrupted},
      {"length field of the data", [](Bytes& b) { Common::PutLE32(b.data() + kData + 0x08, 1); },
       Common::kErrFileCorrupted},
      {"second length field", [](Bytes& b) { Common::PutLE32(b.data() + kData + 0x18, 1); },
       Common::kErrFileCorrupted},
      {"style 2", [](Bytes& b) { Common::PutLE32(b.data() + kData + 0x44, 2); }, Common::kErrFileCorrupted},
      {"last unit not 0, a 0 before it", [](Bytes& b) {
         // Makes the last unit an x and the third unit 0. A 0 in the middle of the path does not
         // make up for a missing one at the end.
         b[b.size() - 2] = 'x';
         b[kData + 0x68 + 4] = 0;
         b[kData + 0x68 + 5] = 0;
       }, Common::kErrFileCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes copy = one;
    c.patch(copy);
    OverlayRoot root(copy);
    Wim::OverlayHeader header;
    // The outputs start with recognizable contents, a marker byte and three entries, so that a
    // partial write before a failure would be noticed.
    header.bytes[0] = 0x5A;
    std::vector<Wim::OverlayEntry> entries(3);
    EXPECT_EQ(Wim::ReadWimOverlay(root, header, entries).Code(), c.code);
    // A failure leaves the outputs as they were.
    EXPECT_EQ(entries.size(), c.code == 0 ? 1u : 3u);
    EXPECT_EQ(header.bytes[0], c.code == 0 ? 'W' : 0x5A);
  }
  {
    // A 0 before the last unit cuts the path there.
    Bytes cut = one;
    // Units are 16 bits wide, so byte 4 of the text begins the third unit. The path keeps its
    // first two units, a backslash and I, while the lengths and the final 0 still satisfy the
    // rules.
    cut[kData + 0x68 + 4] = 0;
    cut[kData + 0x68 + 5] = 0;
    OverlayRoot root(cut);
    std::vector<Wim::OverlayRecord> records;
    ASSERT_FALSE(Wim::ReadOverlayRecords(root, records).Failed());
    EXPECT_EQ(records.at(0).WimPath, u"\\I");
  }
}

// Covers the two answers that must not lead to an open by path. The refusal that does lead to one
// is covered by the test of both record styles.
TEST(WimOverlay, TheVolumesOwnAnswerComesFirst) {
  const Bytes file = WimTest::MakeOverlay({Gpt()});
  {
    // Served by the request: no open by path.
    OverlayRoot root(file, 0);
    std::vector<Wim::OverlayRecord> records;
    ASSERT_FALSE(Wim::ReadOverlayRecords(root, records).Failed());
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(root.opens, 0);
  }
  {
    // Another refusal is the answer, without a second attempt.
    OverlayRoot root(file, Common::kErrAccessDenied);
    std::vector<Wim::OverlayRecord> records;
    EXPECT_EQ(Wim::ReadOverlayRecords(root, records).Code(), Common::kErrAccessDenied);
    EXPECT_EQ(root.opens, 0);
    // The refusal is returned to the caller and taken off the root, so a later call on the root
    // does not find an old error.
    EXPECT_FALSE(root.HasError());
  }
}

}  // namespace
