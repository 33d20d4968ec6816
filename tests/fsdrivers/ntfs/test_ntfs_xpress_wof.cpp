// The XPRESS Huffman chunk decoder, the chunked resource reader over WIM
// resources made by wimcapture, and WOF reparse data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/resource_reader.h"
#include "fsdrivers/ntfs/volume.h"
#include "fsdrivers/ntfs/xpress.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/fsdrivers/ntfs/xpress_writer.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE32;
using NtfsTest::XpressWriter;

// The size of out is the exact number of bytes the chunk must yield, so callers set it before the
// call. The decompressor is made for chunks of 4096, which is why the sizes used with this helper
// stay below that; the largest is 4003.
bool Decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  auto d = ntfs::CreateWofDecompressor(4096);
  return d->Decompress(in.data(), static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()));
}

// Good chunks are compared byte for byte. For bad ones only the false result counts, and what was
// written to out before the failure is left unchecked.
TEST(NtfsXpress, EdgeCases) {
  {
    XpressWriter w(XpressWriter::AllNine());
    for (char c : std::string("abc")) w.Literal(static_cast<uint8_t>(c));
    // The match is longer than its offset, so it reads bytes it has just written: "abc" plus three
    // copies of 'c' fills the six bytes.
    w.Match(3, 1);  // repeats the last byte three times
    std::vector<uint8_t> out(6);
    ASSERT_TRUE(Decode(w.Bytes(), out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcccc");
  }
  // The writer codes length - 3, so 18 gives 15 and an extra byte of 0, 34 an extra byte of 16,
  // and 259 an extra byte of 241. For 300 the rest is 282, too much for a byte, so 255 is written
  // and then 297 as a 16-bit word.
  for (uint32_t length : {18u, 34u, 259u, 300u, 4000u}) {  // nibble 15, extra byte, extra word
    XpressWriter w(XpressWriter::AllNine());
    w.Literal('x');
    w.Literal('y');
    // Offset 2 repeats the pair, so even positions hold 'x' and odd ones 'y'. The literal after
    // the match shows that the reader finds its place in the bits again after the extra length
    // bytes.
    w.Match(length, 2);
    w.Literal('z');
    std::vector<uint8_t> out(3 + length);
    ASSERT_TRUE(Decode(w.Bytes(), out)) << length;
    for (uint32_t i = 0; i < 2 + length; ++i) EXPECT_EQ(out[i], i % 2 ? 'y' : 'x') << length;
    EXPECT_EQ(out.back(), 'z');
  }
  std::vector<uint8_t> lone(512, 0);
  // Symbol 65 alone has a code, of length 1, so half of the code space leads nowhere. Such a table
  // is refused even though the one symbol used does have a code.
  lone[65] = 1;  // the root would have one child
  XpressWriter single(lone);
  single.Literal(65);
  std::vector<uint8_t> out(4);
  EXPECT_FALSE(Decode(single.Bytes(), out));

  XpressWriter shortInput(XpressWriter::AllNine());
  // The writer starts with the 256-byte table and two reserved 16-bit words, 260 bytes in total.
  // Keeping 259 leaves the second word half there.
  std::vector<uint8_t> cut(shortInput.Bytes().begin(), shortInput.Bytes().begin() + 259);
  EXPECT_FALSE(Decode(cut, out));
  // Here the input ends inside the table of code lengths itself.
  EXPECT_FALSE(Decode(std::vector<uint8_t>(100, 0x99), out));

  XpressWriter farBack(XpressWriter::AllNine());
  farBack.Literal('a');
  // One byte has been written, so offset 2 would point one byte before the start of the output.
  farBack.Match(3, 2);  // reaches before the chunk
  EXPECT_FALSE(Decode(farBack.Bytes(), out));

  XpressWriter pastEnd(XpressWriter::AllNine());
  pastEnd.Literal('a');
  // One literal and ten copied bytes make 11, but out holds 4. The match must be refused, not
  // shortened to fit.
  pastEnd.Match(10, 1);  // ends beyond outSize
  EXPECT_FALSE(Decode(pastEnd.Bytes(), out));

  // A chunk that yields nothing is valid: the table and the two empty words decode to zero bytes.
  std::vector<uint8_t> none;
  EXPECT_TRUE(Decode(XpressWriter(XpressWriter::AllNine()).Bytes(), none));
}

// Random data with repeats, coded greedily with a mixed-length code.
TEST(NtfsXpress, RandomChunksDecodeExactly) {
  // The seeds are fixed, so a failing round can be run again with the same data.
  std::mt19937 rng(4096);
  // Skewed weights give codes from a few bits up to past the one-step table.
  std::vector<uint32_t> weights(512);
  // About one symbol in eight gets a weight up to 400 and the others stay between 1 and 4, which
  // spreads the code lengths.
  for (auto& w : weights) w = 1 + (rng() % 8 == 0 ? rng() % 400 : rng() % 4);
  const std::vector<uint8_t> lengths = XpressWriter::FromWeights(weights);
  // The table has four bits for a length and the writer masks with 15, so a length of 16 would be
  // written as 0 and the symbol would be lost.
  ASSERT_LE(*std::max_element(lengths.begin(), lengths.end()), 15);
  ASSERT_GT(*std::max_element(lengths.begin(), lengths.end()), 10);
  for (int round = 0; round < 60; ++round) {
    const uint32_t size = 1 + rng() % 16384;
    std::vector<uint8_t> data(size);
    // Even rounds use the flat nine-bit code and odd rounds the skewed one, so both go through the
    // same mix of literals and matches.
    XpressWriter w(round % 2 ? lengths : XpressWriter::AllNine());
    uint32_t at = 0;
    while (at < size) {
      const uint32_t left = size - at;
      // A match needs an earlier byte to copy and at least three bytes of room. With at equal to 0
      // the modulo for the offset would also divide by zero.
      if (at > 0 && left >= 3 && rng() % 3 == 0) {
        const uint32_t offset = 1 + rng() % std::min<uint32_t>(at, 8192);
        // The modulus is at most left - 2, so the length is at most left and the match ends within
        // the data. With left at 3 the modulus is 1 and the length is exactly 3.
        const uint32_t length = 3 + rng() % std::min<uint32_t>(left - 2, rng() % 4 ? 20 : 700);
        // Copying has to go byte by byte and upwards, since with an offset below the length the
        // source includes bytes written by this same loop.
        for (uint32_t i = 0; i < length; ++i) data[at + i] = data[at + i - offset];
        w.Match(length, offset);
        at += length;
      } else {
        data[at] = static_cast<uint8_t>(rng());
        w.Literal(data[at++]);
      }
    }
    // The 16 bytes after size are a guard: the decoder is told only size, so they must keep their
    // 0xEE.
    std::vector<uint8_t> out(size + 16, 0xEE);
    auto d = ntfs::CreateWofDecompressor(16384);
    ASSERT_TRUE(d->Decompress(w.Bytes().data(), static_cast<uint32_t>(w.Bytes().size()), out.data(), size)) << round;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << round;
    for (uint32_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);  // never past outSize
    // Cut anywhere inside the bits, the chunk fails or decodes short of nothing.
    std::vector<uint8_t> cut(w.Bytes().begin(), w.Bytes().begin() + 256 + (w.Bytes().size() - 256) / 2);
    std::vector<uint8_t> cutOut(size);
    // A cut chunk may be refused, but if the decoder reports success the output has to be complete
    // and right.
    if (d->Decompress(cut.data(), static_cast<uint32_t>(cut.size()), cutOut.data(), size)) {
      EXPECT_EQ(cutOut, data);
    }
  }
}

// A chunked resource: the table of chunk ends, then the chunks; chunks
// that do not shrink are stored.
std::vector<uint8_t> BuildResource(const std::vector<uint8_t>& data, uint32_t chunk) {
  // Rounds up, so a short last chunk counts: 10000 bytes in chunks of 4096 give 3, the last of
  // 1808 bytes. The data must not be empty, as the table size below is worked out from count - 1.
  const uint64_t count = (data.size() + chunk - 1) / chunk;
  std::vector<std::vector<uint8_t>> chunks;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t begin = static_cast<uint32_t>(i * chunk);
    const uint32_t n = std::min<uint32_t>(chunk, static_cast<uint32_t>(data.size()) - begin);
    XpressWriter w(XpressWriter::AllNine());
    for (uint32_t k = 0; k < n; ++k) {
      // Only runs of one byte become matches, with offset 1. The first byte of a chunk is always a
      // literal because each chunk is decoded by itself and has nothing before it to copy.
      if (k >= 1 && k + 3 <= n && data[begin + k] == data[begin + k - 1] && data[begin + k + 1] == data[begin + k] &&
          data[begin + k + 2] == data[begin + k]) {
        uint32_t len = 3;
        while (k + len < n && data[begin + k + len] == data[begin + k - 1] && len < 1000) ++len;
        w.Match(len, 1);
        // The loop adds one more to k, so this steps over exactly len bytes.
        k += len - 1;
      } else {
        w.Literal(data[begin + k]);
      }
    }
    std::vector<uint8_t> packed = w.Bytes();
    // Keeps the stored size from ever exceeding the n bytes the chunk yields. Random bytes cost
    // nine bits each plus the 256-byte table, so 4096 of them would grow and are kept raw.
    if (packed.size() >= n) packed.assign(data.begin() + begin, data.begin() + begin + n);
    chunks.push_back(packed);
  }
  std::vector<uint8_t> out((count - 1) * 4);
  uint64_t end = 0;
  // The last chunk has no entry, since its end is the end of the resource. The ends count from the
  // first byte after the table, so the first chunk starts at 0 without an entry.
  for (uint64_t i = 0; i + 1 < count; ++i) {
    end += chunks[i].size();
    PutLE32(out.data() + 4 * i, static_cast<uint32_t>(end));
  }
  for (auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(NtfsResource, ReadsChunksAtAnyOffset) {
  std::mt19937 rng(10000);
  std::vector<uint8_t> data(10000);
  // Runs of 700 random bytes alternate with 700 of 'q', so a chunk holds both literals and long
  // matches.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 700) % 2 ? 'q' : static_cast<uint8_t>(rng());
  const std::vector<uint8_t> stored = BuildResource(data, 4096);
  auto source = std::make_shared<NtfsTest::MemoryRiFile>(stored);
  std::unique_ptr<ri_file> reader;
  ASSERT_FALSE(ntfs::ResourceReader::Create(data.size(), stored.size(), 0, ntfs::CreateWofDecompressor(4096), source,
                                            reader)
                   .Failed());
  auto* r = static_cast<ntfs::ResourceReader*>(reader.get());
  EXPECT_EQ(r->ChunkCount(), 3u);
  // Three chunks need two ends of four bytes each.
  EXPECT_EQ(r->TableSize(), 8u);
  for (int i = 0; i < 300; ++i) {
    // Positions up to nine bytes past the end are tried too, and a length may be 0 or cover
    // several chunks. Reading past the end gives a short or empty count and no error.
    const uint64_t at = rng() % (data.size() + 10);
    const uint32_t n = rng() % 9000;
    std::vector<uint8_t> out(n);
    uint32_t done = 0;
    reader->Seek(at);
    reader->Read(out.data(), n, done);
    ASSERT_FALSE(reader->HasError());
    const uint64_t expect = at >= data.size() ? 0 : std::min<uint64_t>(n, data.size() - at);
    ASSERT_EQ(done, expect);
    // The start is clamped to the size, since an iterator beyond end() would be invalid even for
    // comparing nothing.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + done, data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, data.size()))));
  }
}

TEST(NtfsResource, RefusesBadSetupsAndTables) {
  using TestSupport::CodeOf;
  // Returns the code of Create, 0 for success. The whole vector is taken as the resource, starting
  // at offset 0.
  auto make = [](uint64_t uncompressed, std::vector<uint8_t> stored, bool decompressor) {
    auto source = std::make_shared<NtfsTest::MemoryRiFile>(stored);
    std::unique_ptr<ri_file> reader;
    return ntfs::ResourceReader::Create(uncompressed, stored.size(), 0,
                                        decompressor ? ntfs::CreateWofDecompressor(4096) : nullptr, source, reader)
        .Code();
  };
  std::vector<uint8_t> table(8 + 100, 0);
  EXPECT_EQ(make(108, table, true), 0x4001Fu);   // equal sizes with a decompressor
  EXPECT_EQ(make(100, table, false), 0x4001Fu);  // unequal without
  EXPECT_EQ(make(108, table, false), 0u);
  EXPECT_EQ(make(0, table, true), 0x4000Du);
  // Three chunks of 4096: offsets going down, a chunk storing more than it yields.
  PutLE32(table.data(), 50);
  // The second chunk would end at 40, before its start at 50.
  PutLE32(table.data() + 4, 40);
  EXPECT_EQ(make(10000, table, true), 0x4000Du);
  std::vector<uint8_t> big(8 + 9000, 0);
  PutLE32(big.data(), 4097);
  // The ends do rise here and fit the 9000 bytes, so the first chunk, 4097 bytes for at most 4096,
  // is the only thing wrong.
  PutLE32(big.data() + 4, 4200);
  EXPECT_EQ(make(10000, big, true), 0x4000Du);
  // A table larger than the stored bytes is refused before it is read.
  EXPECT_EQ(make(uint64_t{1} << 40, std::vector<uint8_t>(64, 0), true), 0x4000Du);
}

// WOF reparse data: tag, length, version 1, provider, provider version, algorithm.
std::vector<uint8_t> WofReparse(uint32_t tag, uint16_t length, uint32_t provider, uint32_t version,
                                uint32_t algorithm) {
  // The length field counts what follows the 8-byte header, 16 of the 24 bytes. Bytes 6 and 7 stay
  // zero.
  std::vector<uint8_t> d(24, 0);
  PutLE32(d.data(), tag);
  Common::PutLE16(d.data() + 4, length);
  PutLE32(d.data() + 8, 1);
  PutLE32(d.data() + 12, provider);
  PutLE32(d.data() + 16, version);
  PutLE32(d.data() + 20, algorithm);
  return d;
}

TEST(NtfsWof, ReparseData) {
  using TestSupport::CodeOf;
  auto data = WofReparse;
  // The first three rows are accepted, and each of the others differs from a good one in a single
  // field. The chunk size is compared only where the code is 0.
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t code, chunk;
  } cases[] = {
      {data(0x80000017, 16, 2, 1, 0), 0, 4096},      {data(0x80000017, 16, 2, 1, 2), 0, 8192},
      {data(0x80000017, 16, 2, 1, 3), 0, 16384},     {data(0x80000017, 16, 2, 1, 1), 0x40021, 0},
      {data(0x80000017, 16, 1, 1, 0), 0x40021, 0},   {data(0x80000017, 16, 2, 2, 0), 0x40021, 0},
      {data(0xA000000C, 16, 2, 1, 0), 0x40021, 0},   {data(0x80000017, 12, 2, 1, 0), 0x40021, 0},
  };
  for (const Case& c : cases) {
    ntfs::WofParameters p{};
    EXPECT_EQ(CodeOf([&] { p = ntfs::ParseWofReparseData(c.bytes.data(), 24); }), c.code);
    if (c.code == 0) EXPECT_EQ(p.chunkSize, c.chunk);
  }
  const auto good = data(0x80000017, 16, 2, 1, 0);
  // The bytes are good, but a size of 20 ends just before the algorithm at offset 20.
  EXPECT_EQ(CodeOf([&] { ntfs::ParseWofReparseData(good.data(), 20); }), 0x40021u);
  // Takes the algorithm 1 row by its index, so the order of the table matters.
  const Common::Error e = TestSupport::ErrorOf([&] { ntfs::ParseWofReparseData(cases[3].bytes.data(), 24); });
  EXPECT_EQ(std::u16string(e.Text()), u"Unsupported file type.");
}

// A tree with compressible, random and empty files, captured with XPRESS.
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/sub");
  std::mt19937 rng(7);
  for (int f = 0; f < 12; ++f) {
    std::vector<uint8_t> bytes(static_cast<size_t>(rng() % 70000));
    // Every third file is random. The others step through the text at different speeds: f = 2
    // reads it as it stands, f = 5 takes every second letter.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = f % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("lorem ipsum dolor "[(i * (f + 1) / 3) % 18]);
    NtfsTest::WriteWholeFile(root + (f % 2 ? "/sub/f" : "/f") + std::to_string(f), bytes);
  }
}

// The offset counts from the start of the archive. Bit 0x04 of flags marks a compressed blob, and
// the SHA-1, in lowercase hex, is that of the unpacked data.
struct WimBlob {
  uint64_t stored;
  uint8_t flags;
  uint64_t offset;
  uint64_t size;
  std::string sha1;
};

// The blob table of a WIM archive: 50-byte entries of a resource header
// (7-byte stored size, flags, offset, size), part number, count and SHA-1.
std::vector<WimBlob> WimBlobs(const std::vector<uint8_t>& bytes) {
  std::vector<WimBlob> blobs;
  // An ASSERT would not compile here, as it returns without a value.
  EXPECT_EQ(std::memcmp(bytes.data(), "MSWIM\0\0\0", 8), 0);
  const uint8_t* table = bytes.data() + 48;
  // The stored size has seven bytes and the flags sit in the eighth, so the top byte is masked
  // off.
  const uint64_t tableSize = GetLE64(table) & 0x00FFFFFFFFFFFFFFull;
  const uint64_t tableOffset = GetLE64(table + 8);
  EXPECT_EQ(table[7] & 0x04, 0);  // stored plain
  static const char* hex = "0123456789abcdef";
  for (uint64_t e = tableOffset; e + 50 <= tableOffset + tableSize && e + 50 <= bytes.size(); e += 50) {
    const uint8_t* entry = bytes.data() + e;
    WimBlob b{GetLE64(entry) & 0x00FFFFFFFFFFFFFFull, entry[7], GetLE64(entry + 8), GetLE64(entry + 16), ""};
    // The hash follows 24 bytes of resource header, a 2-byte part number and a 4-byte count, hence
    // 30.
    for (int i = 30; i < 50; ++i) {
      b.sha1.push_back(hex[entry[i] >> 4]);
      b.sha1.push_back(hex[entry[i] & 15]);
    }
    blobs.push_back(b);
  }
  return blobs;
}

TEST(NtfsResource, ReadsEveryBlobOfXpressWims) {
  TestSupport::TempDir dir("ntfs-wim");
  MakeTree(dir / "tree");
  for (const char* chunk : {"4096", "8192", "16384"}) {
    const std::string wim = dir / (std::string("x") + chunk + ".wim");
    const auto r = TestSupport::RunProgram(
        {"wimcapture", dir / "tree", wim, "--compress=XPRESS", std::string("--chunk-size=") + chunk});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> bytes = NtfsTest::ReadWholeFile(wim);
    // The WIM header takes 208 bytes, so this also keeps the fixed offsets read below within the
    // buffer.
    ASSERT_GT(bytes.size(), 208u);
    ASSERT_EQ(std::memcmp(bytes.data(), "MSWIM\0\0\0", 8), 0);
    ASSERT_EQ(GetLE32(bytes.data() + 20), static_cast<uint32_t>(std::stoul(chunk)));
    auto source = std::make_shared<NtfsTest::MemoryRiFile>(bytes);
    uint32_t compressed = 0;
    for (const WimBlob& b : WimBlobs(bytes)) {
      std::unique_ptr<ri_file> reader;
      // Blobs that did not shrink are stored plain and get no decompressor, which Create accepts
      // only when both sizes are equal.
      const bool packed = b.flags & 0x04;
      compressed += packed;
      ASSERT_FALSE(ntfs::ResourceReader::Create(b.size, b.stored, b.offset,
                                                packed ? ntfs::CreateWofDecompressor(std::stoul(chunk)) : nullptr,
                                                source, reader)
                       .Failed());
      std::vector<uint8_t> data(b.size);
      uint32_t done = 0;
      reader->Read(data.data(), static_cast<uint32_t>(b.size), done);
      ASSERT_FALSE(reader->HasError());
      ASSERT_EQ(done, b.size);
      // Metadata resources are hashed too; every blob must match its SHA-1.
      EXPECT_EQ(NtfsTest::Sha1(data), b.sha1) << chunk << " blob at " << b.offset;
    }
    // Without this the test could pass on plain blobs alone and never decode a chunk.
    EXPECT_GT(compressed, 3u) << chunk;
  }
}


// WOF files put together by the ntfs-3g tools: the chunks of a wimcapture
// resource as the "WofCompressedData" stream, the reparse data as the
// attribute the layer reads.
TEST(NtfsWof, CompressedFilesReadBackAtRandomOffsets) {
  using TestSupport::RunProgram;
  TestSupport::TempDir dir("ntfs-wof");
  const std::string image = dir / "wof.img";
  NtfsTest::WriteWholeFile(image, {});
  ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  std::mt19937 rng(23);
  std::vector<uint8_t> original(150000);
  // 5000 random bytes are followed by 10000 of text. At a chunk size of 4096 the first chunk is
  // all random and cannot shrink, so the resource mixes raw and packed chunks.
  for (size_t i = 0; i < original.size(); ++i)
    original[i] = (i / 5000) % 3 ? static_cast<uint8_t>("wof chunks "[i % 11]) : static_cast<uint8_t>(rng());
  std::filesystem::create_directories(dir / "tree");
  NtfsTest::WriteWholeFile(dir / "tree/data", original);
  struct Case {
    uint32_t algorithm;
    uint32_t chunk;
  } cases[] = {{0, 4096}, {2, 8192}, {3, 16384}};
  for (const Case& c : cases) {
    const std::string wim = dir / ("w" + std::to_string(c.chunk) + ".wim");
    ASSERT_EQ(RunProgram({"wimcapture", dir / "tree", wim, "--compress=XPRESS",
                          "--chunk-size=" + std::to_string(c.chunk)}).status, 0);
    const std::vector<uint8_t> bytes = NtfsTest::ReadWholeFile(wim);
    std::vector<uint8_t> resource;
    // The tree holds a single file, so its blob is found by its size and the compressed flag.
    for (const WimBlob& b : WimBlobs(bytes))
      if (b.size == original.size() && (b.flags & 0x04))
        resource.assign(bytes.begin() + static_cast<std::ptrdiff_t>(b.offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(b.offset + b.stored));
    ASSERT_FALSE(resource.empty());
    const std::string name = "wof" + std::to_string(c.chunk);
    NtfsTest::WriteWholeFile(dir / "empty", {});
    NtfsTest::WriteWholeFile(dir / "chunks", resource);
    NtfsTest::WriteWholeFile(dir / "reparse", WofReparse(0x80000017, 16, 2, 1, c.algorithm));
    // The first copy makes the file with an empty unnamed stream; the next two add the chunks and
    // the reparse data to that same file.
    ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "empty", "/" + name}).status, 0);
    ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "WofCompressedData", image, dir / "chunks", "/" + name}).status, 0);
    ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0xC0", image, dir / "reparse", "/" + name}).status, 0);
  }
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  // Opened only after the tools have finished writing to the image. The volume starts at offset 0,
  // as the image has no partition table.
  TestSupport::FileSimpleDisk disk(image, options);
  ntfs::DiskClusterSource volume(&disk, 0);
  ntfs::Mft mft(volume);
  for (const Case& c : cases) {
    ntfs::FileRecord file(mft, NtfsTest::InodeOf(image, "wof" + std::to_string(c.chunk)));
    auto reparse = file.GetAttribute(ntfs::kAttrReparsePoint, u"");
    std::shared_ptr<const ntfs::AttributeValue> stream = file.GetAttribute(ntfs::kAttrData, u"WofCompressedData");
    ASSERT_TRUE(reparse && stream);
    // The unnamed stream was written empty, so the unpacked size is passed in from the original
    // data.
    auto reader = ntfs::OpenWofCompressedStream(*reparse, stream, original.size(), volume);
    for (int i = 0; i < 200; ++i) {
      // The position may equal the size, where a read has to give 0 bytes without an error.
      const uint64_t at = rng() % (original.size() + 1);
      const uint32_t n = rng() % 40000;
      std::vector<uint8_t> out(n);
      uint32_t done = 0;
      reader->Seek(at);
      reader->Read(out.data(), n, done);
      ASSERT_FALSE(reader->HasError()) << c.chunk;
      ASSERT_EQ(done, std::min<uint64_t>(n, original.size() - at));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + done, original.begin() + static_cast<std::ptrdiff_t>(at)))
          << c.chunk << " at " << at;
    }
  }
  // Algorithm 1 is refused as an unsupported file type.
  NtfsTest::WriteWholeFile(dir / "reparse", WofReparse(0x80000017, 16, 2, 1, 1));
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0xC0", image, dir / "reparse", "/wof4096"}).status, 0);
  // A new disk, volume and MFT are opened so that nothing read before the change can be used
  // again.
  TestSupport::FileSimpleDisk again(image, options);
  ntfs::DiskClusterSource volume2(&again, 0);
  ntfs::Mft mft2(volume2);
  ntfs::FileRecord file(mft2, NtfsTest::InodeOf(image, "wof4096"));
  auto reparse = file.GetAttribute(ntfs::kAttrReparsePoint, u"");
  std::shared_ptr<const ntfs::AttributeValue> stream = file.GetAttribute(ntfs::kAttrData, u"WofCompressedData");
  // The stream still holds good chunks, so the refusal comes from the reparse data.
  EXPECT_EQ(TestSupport::CodeOf([&] { ntfs::OpenWofCompressedStream(*reparse, stream, original.size(), volume2); }),
            0x40021u);
}

}  // namespace
