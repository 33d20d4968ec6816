// WIM archive parts over archives wimcapture makes, compressed with XPRESS
// and stored: the header and the offset table read as wiminfo reports them,
// and every blob opened by its location gives the bytes wimextract writes.
// Then patched copies of one archive for the header's rules, the LZX case
// and broken offset and chunk tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/bootcfg/wim_archive.h"
#include "common/endian.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/support/process.h"

namespace {

using Bytes = WimTest::Bytes;

// A tree with a file that compresses, one that does not, a tiny one, an
// empty one and one in a subfolder.
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/sub");
  Bytes text;
  // The loop stops on size, not on a line count, so the last line runs a little past 300000 bytes.
  // With chunks of 32768 bytes that is ten chunks, and the swapped chunk table test further down
  // needs at least three.
  for (int i = 0; text.size() < 300000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of a file that compresses well\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  WimTest::WriteBytes(root + "/text.txt", text);
  Bytes noise(70001);
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed, so every run makes the same noise. The
  // unsigned product wraps at 2^32 by definition, and the top byte is taken because the low bits
  // of such a generator repeat after short periods.
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  WimTest::WriteBytes(root + "/sub/noise.bin", noise);
  WimTest::WriteBytes(root + "/tiny", Bytes{'h', 'i', '\n'});
  // An empty file has no blob in the archive, which is why the blob test below skips files of size
  // 0 and counts three files, not four.
  WimTest::WriteBytes(root + "/empty", Bytes{});
}

// Reads from the start in pieces of at most 65536 bytes. With full reads, 300000 bytes take four
// pieces of 65536 and one of 37856. A failure gives a shorter result, not a message: the caller
// compares sizes or takes the error that is still on the file.
Bytes ReadAll(ri_file& file, uint64_t size) {
  Bytes out(size);
  uint64_t done = 0;
  file.Seek(0);
  while (done < size) {
    uint32_t got = 0;
    // The minimum is taken in 64 bits and narrowed afterwards; narrowing the remaining size first
    // could turn a large one into a small or zero ask.
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(size - done, 65536));
    file.Read(out.data() + done, ask, got);
    // A read of nothing without an error has to end the loop as well, or it would never finish.
    if (file.HasError() || got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

// Every test gets its own temporary folder with a fresh tree and captures the archives it needs
// into it, so patched bytes or extracted files cannot leak from one test to another.
class WimArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the tree is not made and the test body does not run.
    if (!WimTest::HaveWimtools()) GTEST_SKIP() << "wimtools are not installed";
    MakeTree(dir_ / "tree");
  }
  std::string Make(const std::string& compress) {
    // The compression is part of the name because one test makes both archives in the same folder.
    const std::string wim = dir_ / ("a-" + compress + ".wim");
    const std::string why = WimTest::Capture(dir_ / "tree", wim, compress);
    // An EXPECT, since ASSERT macros need a function returning void. After a failed capture the
    // path is still returned, and the caller fails on reading it.
    EXPECT_EQ(why, "");
    return wim;
  }
  TestSupport::TempDir dir_{"wim-archive"};
};

// Compares three views of one archive: the fields parsed here, the listing of wiminfo, and the
// files wimextract writes. The blobs read in the middle part are kept by hash so that the last
// part can compare them with the extracted files.
TEST_F(WimArchive, HeaderOffsetTableAndBlobsReadAsTheToolsSay) {
  for (const std::string compress : {"XPRESS", "none"}) {
    SCOPED_TRACE(compress);
    const std::string wim = Make(compress);
    const Bytes bytes = WimTest::ReadBytes(wim);
    boost::shared_ptr<Wim::ArchivePart> part;
    // Has to stop the test on failure, because part is dereferenced from here on.
    ASSERT_FALSE(Wim::OpenArchivePart(WimTest::FileOver(bytes), part).Failed());
    const uint8_t* h = part->GetHeader();
    const auto fields = WimTest::HeaderFields(wim);
    EXPECT_EQ(std::to_string(Common::GetLE32(h + 0x08)), fields.at("Header Size"));
    // The flags are compared as text in the tool's hexadecimal form. The longest result, 0x and
    // eight digits with the ending zero, takes 11 of the 16 characters.
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%x", Common::GetLE32(h + 0x10));
    EXPECT_EQ(flags, fields.at("Flags"));
    EXPECT_EQ(std::to_string(Common::GetLE32(h + 0x14)), fields.at("Chunk Size"));
    EXPECT_EQ(std::to_string(Common::GetLE16(h + 0x28)), fields.at("Part Number"));
    EXPECT_EQ(std::to_string(Common::GetLE16(h + 0x2A)), fields.at("Total Parts"));
    // A resource header takes 24 bytes: the stored size with the flags in its top byte, then the
    // offset, then the uncompressed size. The one at 0x30 therefore ends at 0x48, where the one
    // for the XML data begins.
    const Wim::ResourceHeader table = Wim::ParseResourceHeader(h + 0x30);
    EXPECT_EQ(std::to_string(table.storedSize), fields.at("Blob Table Size"));
    EXPECT_EQ(std::to_string(table.offset), fields.at("Blob Table Offset"));
    EXPECT_EQ(std::to_string(table.uncompressedSize), fields.at("Blob Table Original_size"));
    const Wim::ResourceHeader xml = Wim::ParseResourceHeader(h + 0x48);
    EXPECT_EQ(std::to_string(xml.offset), fields.at("XML Data Offset"));
    EXPECT_EQ(std::to_string(xml.storedSize), fields.at("XML Data Size"));

    std::vector<Wim::OffsetEntry> entries;
    ASSERT_FALSE(Wim::ForEachOffsetEntry(*part, [&](const Wim::OffsetEntry& e) { entries.push_back(e); }).Failed());
    const std::vector<WimTest::Blob> blobs = WimTest::Blobs(wim);
    ASSERT_EQ(entries.size(), blobs.size());
    // Three files with content and the metadata of the image make four blobs. The lower bound
    // keeps the loop below from passing over an almost empty list.
    ASSERT_GE(blobs.size(), 4u);
    std::map<std::string, Bytes> served;
    // wiminfo lists the blobs in an order of its own: matched by hash.
    std::map<std::string, WimTest::Blob> byHash;
    for (const WimTest::Blob& b : blobs) byHash[b.hash] = b;
    // The map would silently merge two blobs of one hash, so equal sizes show that the hash is a
    // unique key for the comparison.
    ASSERT_EQ(byHash.size(), blobs.size());
    for (const Wim::OffsetEntry& e : entries) {
      const std::string hash = WimTest::Hex(e.hash.data(), e.hash.size());
      SCOPED_TRACE(hash);
      // Checked before the lookup, because operator[] would add an empty blob for an unknown hash
      // and the comparisons would then report misleading differences.
      ASSERT_TRUE(byHash.count(hash));
      const WimTest::Blob& b = byHash[hash];
      EXPECT_EQ(e.resource.uncompressedSize, b.uncompressed);
      EXPECT_EQ(e.resource.storedSize, b.stored);
      EXPECT_EQ(e.resource.offset, b.offset);
      EXPECT_EQ(e.partNumber, b.part);
      EXPECT_EQ(e.references, b.references);
      // Found by its hash, the blob reads back to bytes of that hash.
      Wim::ResourceLocation at;
      ASSERT_FALSE(part->FindResource(e.hash.data(), at).Failed());
      EXPECT_EQ(at.offset, b.offset);
      ri_file* opened = nullptr;
      ASSERT_FALSE(Wim::OpenResource(part->File(), part->GetHeader(), at, opened).Failed());
      // OpenResource hands back a raw pointer that the test must release. The stream is declared
      // inside the loop and so is gone before the part whose file it was opened over.
      std::unique_ptr<ri_file> stream(opened);
      EXPECT_EQ(stream->GetSize(), b.uncompressed);
      const Bytes data = ReadAll(*stream, b.uncompressed);
      EXPECT_EQ(data.size(), b.uncompressed);
      // The digest is computed from the bytes just read, so a wrong chunk order or a bad
      // decompression shows even when the size is right.
      EXPECT_EQ(WimTest::Sha1Hex(data.data(), data.size()), b.hash);
      served[b.hash] = data;
    }
    // Every file wimextract writes is one of the blobs, byte for byte.
    const std::string out = dir_ / ("out-" + compress);
    ASSERT_EQ(TestSupport::RunProgram({"wimextract", wim, "1", "--dest-dir=" + out}).status, 0);
    int files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(out)) {
      if (!f.is_regular_file() || f.file_size() == 0) continue;
      // sha1sum prints 40 hexadecimal digits and then the file name; only the digits are the key.
      const std::string sum = TestSupport::ToolOutput({"sha1sum", f.path().string()}).substr(0, 40);
      ASSERT_TRUE(served.count(sum)) << f.path();
      EXPECT_EQ(served[sum], WimTest::ReadBytes(f.path().string())) << f.path();
      ++files;
    }
    // text.txt, noise.bin and tiny. Without this count an extraction that wrote nothing would pass
    // the loop above.
    EXPECT_EQ(files, 3);
    // A hash the table lacks.
    uint8_t unknown[20] = {};
    Wim::ResourceLocation none;
    // A miss has a code of its own, apart from the corrupted code that a broken table gives.
    EXPECT_EQ(part->FindResource(unknown, none).Code(), Common::kErrFileNotFound);
  }
}

// Patched copies of one stored archive: each rule of the header by itself.
TEST_F(WimArchive, HeaderRulesOnPatchedCopies) {
  const Bytes original = WimTest::ReadBytes(Make("none"));
  // Makes room for the cases that place a table of 100 bytes at 0xD0, which ends at 0x134.
  ASSERT_GT(original.size(), 0x200u);
  const uint64_t size = original.size();
  const Wim::ResourceHeader table = Wim::ParseResourceHeader(original.data() + 0x30);
  // The patch edits a private copy of the archive; code is what opening that copy must return,
  // with 0 for success.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> patch;
    uint32_t code;
  };
  auto putTable = [](Bytes& b, uint64_t stored, uint8_t flags, uint64_t offset, uint64_t uncompressed) {
    // The eight bytes of the stored size reach over byte 7, where the flags are, so the flags have
    // to be written after it. In the other order the size would wipe them.
    Common::PutLE64(b.data() + 0x30, stored);
    b[0x30 + 7] = flags;
    Common::PutLE64(b.data() + 0x38, offset);
    Common::PutLE64(b.data() + 0x40, uncompressed);
  };
  // An offset entry takes 50 bytes, so a table of 100 holds two and one of 99 is refused. At the
  // end of the file, offset size - 100 with 100 bytes ends exactly at size and is accepted, while
  // size - 99 ends at size + 1 and is not. The stored table must have equal sizes; with flag 4 the
  // sizes may differ, as 100 and 150 do.
  const std::vector<Case> cases = {
      {"as made", [](Bytes&) {}, 0},
      {"magic", [](Bytes& b) { b[4] = 'X'; }, Common::kErrFileCorrupted},
      {"part 2 of 1", [](Bytes& b) { Common::PutLE16(b.data() + 0x28, 2); }, Common::kErrFileCorrupted},
      {"part 0", [](Bytes& b) { Common::PutLE16(b.data() + 0x28, 0); }, Common::kErrFileCorrupted},
      {"no parts", [](Bytes& b) { Common::PutLE16(b.data() + 0x2A, 0); }, Common::kErrFileCorrupted},
      {"part 2 of 3", [](Bytes& b) {
         // A part of a split archive is valid by itself; what is refused is number 0, a number
         // above the total, or a total of 0.
         Common::PutLE16(b.data() + 0x28, 2);
         Common::PutLE16(b.data() + 0x2A, 3);
       }, 0},
      {"header size 0xCF", [](Bytes& b) { Common::PutLE32(b.data() + 8, 0xCF); }, Common::kErrFileCorrupted},
      {"header size 0xD1", [](Bytes& b) { Common::PutLE32(b.data() + 8, 0xD1); }, Common::kErrFileCorrupted},
      {"table of 100 bytes", [&](Bytes& b) { putTable(b, 100, 0, 0xD0, 100); }, 0},
      {"table of 99 bytes", [&](Bytes& b) { putTable(b, 99, 0, 0xD0, 99); }, Common::kErrFileCorrupted},
      {"table ending at the end", [&](Bytes& b) { putTable(b, 100, 0, size - 100, 100); }, 0},
      {"table one byte past the end", [&](Bytes& b) { putTable(b, 100, 0, size - 99, 100); },
       Common::kErrFileCorrupted},
      {"stored table whose sizes differ", [&](Bytes& b) { putTable(b, 100, 0, 0xD0, 150); },
       Common::kErrFileCorrupted},
      {"compressed table of any size", [&](Bytes& b) { putTable(b, 100, 4, 0xD0, 150); }, 0},
      {"xml past the end", [&](Bytes& b) { Common::PutLE64(b.data() + 0x50, size); }, Common::kErrFileCorrupted},
      {"file shorter than a header", [](Bytes& b) { b.resize(0xCF); }, Common::kErrFileEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that patches do not add up and a result belongs to one rule.
    Bytes copy = original;
    c.patch(copy);
    boost::shared_ptr<Wim::ArchivePart> part;
    EXPECT_EQ(Wim::OpenArchivePart(WimTest::FileOver(copy), part).Code(), c.code);
    // The output pointer is set on success and stays null on failure, so a caller may test either.
    EXPECT_EQ(part != nullptr, c.code == 0);
  }
  boost::shared_ptr<Wim::ArchivePart> part;
  // A null file is answered with an error code instead of being dereferenced.
  EXPECT_EQ(Wim::OpenArchivePart(boost::shared_ptr<ri_file>(), part).Code(), 0x4001Fu);
  (void)table;
}

// LZX fails only where a compressed resource is opened; broken offset and
// chunk tables are clear errors, never reads outside the file.
TEST_F(WimArchive, LzxAndBrokenTablesAreClearErrors) {
  const std::string wim = Make("XPRESS");
  const Bytes original = WimTest::ReadBytes(wim);
  const std::vector<WimTest::Blob> blobs = WimTest::Blobs(wim);
  const WimTest::Blob* compressed = nullptr;
  const WimTest::Blob* stored = nullptr;
  for (const WimTest::Blob& b : blobs) {
    if (b.metadata) continue;
    // The largest compressed blob is wanted because the chunk table test needs several chunks. The
    // pointers refer into blobs, which stays unchanged to the end of the test.
    if (b.stored != b.uncompressed && (!compressed || b.uncompressed > compressed->uncompressed)) compressed = &b;
    if (b.stored == b.uncompressed && b.stored > 0) stored = &b;
  }
  ASSERT_TRUE(compressed && stored);
  // Returns the code of the first step that fails, or the read error if both opens succeed. On an
  // early return data keeps what an earlier call put there. The location is built from the blob
  // itself and not looked up, so the offset table plays no part in the result.
  auto open = [](const Bytes& bytes, const WimTest::Blob& b, Bytes* data) {
    boost::shared_ptr<Wim::ArchivePart> part;
    Common::Error e = Wim::OpenArchivePart(WimTest::FileOver(bytes), part);
    if (e.Failed()) return e.Code();
    const Wim::ResourceLocation at{b.uncompressed, b.stored, b.offset};
    ri_file* opened = nullptr;
    e = Wim::OpenResource(part->File(), part->GetHeader(), at, opened);
    if (e.Failed()) return e.Code();
    std::unique_ptr<ri_file> stream(opened);
    *data = ReadAll(*stream, b.uncompressed);
    // ReadAll shows a failure merely as a short result, so the code is taken from the stream after
    // reading.
    return stream->TakeError().Code();
  };
  Bytes data;
  {
    Bytes lzx = original;
    Common::PutLE32(lzx.data() + 0x10, Wim::kFlagCompressed | Wim::kFlagLzx);
    // The archive itself opens with the LZX flag set. The refusal comes with the compressed
    // resource, while a stored one needs no decompression and reads as before.
    EXPECT_EQ(open(lzx, *compressed, &data), Common::kErrNotSupported);
    EXPECT_EQ(open(lzx, *stored, &data), 0u);
    EXPECT_EQ(WimTest::Sha1Hex(data.data(), data.size()), stored->hash);
    // Compressed without a method flag contradicts itself, so it counts as corrupted and not as
    // unsupported.
    Common::PutLE32(lzx.data() + 0x10, Wim::kFlagCompressed);
    EXPECT_EQ(open(lzx, *compressed, &data), Common::kErrFileCorrupted);
  }
  // A chunk size no writer makes is a broken header, not an allocation of
  // its size; the stored resources still read.
  for (const uint32_t chunk : {0u, 4095u, 4097u, 3u << 12, 1u << 22, 0xF2F2F2F2u}) {
    SCOPED_TRACE(chunk);
    Bytes odd = original;
    // The sizes are zero, one to either side of 4096, 12288 as a multiple of 4096 that is no power
    // of two, 4 MiB as a power of two that is still refused, and a value near 4 GB.
    Common::PutLE32(odd.data() + 0x14, chunk);
    EXPECT_EQ(open(odd, *compressed, &data), Common::kErrFileCorrupted);
    EXPECT_EQ(open(odd, *stored, &data), 0u);
  }
  {
    // Chunk offsets out of order.
    ASSERT_GT(compressed->uncompressed, 2u * 32768);
    Bytes swapped = original;
    uint8_t* chunkTable = swapped.data() + compressed->offset;
    const uint32_t first = Common::GetLE32(chunkTable), second = Common::GetLE32(chunkTable + 4);
    // After the swap the second chunk would start behind the third, which would make the length of
    // the second negative.
    Common::PutLE32(chunkTable, second);
    Common::PutLE32(chunkTable + 4, first);
    EXPECT_EQ(open(swapped, *compressed, &data), Common::kErrFileCorrupted);
  }
  {
    // A resource past the end of the file.
    WimTest::Blob past = *stored;
    // The resource then ends at size + 1, one byte too far, which is the smallest overrun there
    // is.
    past.offset = original.size() - past.stored + 1;
    EXPECT_EQ(open(original, past, &data), Common::kErrFileCorrupted);
  }
  {
    // An offset table entry pointing into the archive's own header.
    Bytes into = original;
    const Wim::ResourceHeader table = Wim::ParseResourceHeader(into.data() + 0x30);
    // The entry is patched in place, which works only while the table is stored uncompressed.
    ASSERT_EQ(table.storedSize, table.uncompressedSize);
    // Within an entry the offset is at byte 8. The hash is at byte 30, after the 24 bytes of the
    // resource header, 2 of the part number and 4 of the reference count.
    Common::PutLE64(into.data() + table.offset + 8, 0);
    boost::shared_ptr<Wim::ArchivePart> part;
    // Opening still succeeds: the entries are not judged there but at the first lookup.
    ASSERT_FALSE(Wim::OpenArchivePart(WimTest::FileOver(into), part).Failed());
    Wim::ResourceLocation at;
    uint8_t hash[20];
    std::memcpy(hash, into.data() + table.offset + 30, 20);
    EXPECT_EQ(part->FindResource(hash, at).Code(), Common::kErrFileCorrupted);
    // The failure is remembered, not read again into a half index.
    EXPECT_EQ(part->FindResource(hash, at).Code(), Common::kErrFileCorrupted);
  }
}

}  // namespace
