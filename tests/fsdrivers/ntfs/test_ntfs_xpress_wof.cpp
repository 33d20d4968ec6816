// The XPRESS Huffman chunk decoder, the chunked resource reader over WIM
// resources made by wimcapture, and WOF reparse data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/resource_reader.h"
#include "fsdrivers/ntfs/xpress.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/fsdrivers/ntfs/xpress_writer.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE32;
using NtfsTest::XpressWriter;

bool Decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  auto d = ntfs::CreateWofDecompressor(4096);
  return d->Decompress(in.data(), static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()));
}

TEST(NtfsXpress, EdgeCases) {
  {
    XpressWriter w(XpressWriter::AllNine());
    for (char c : std::string("abc")) w.Literal(static_cast<uint8_t>(c));
    w.Match(3, 1);  // repeats the last byte three times
    std::vector<uint8_t> out(6);
    ASSERT_TRUE(Decode(w.Bytes(), out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcccc");
  }
  for (uint32_t length : {18u, 34u, 259u, 300u, 4000u}) {  // nibble 15, extra byte, extra word
    XpressWriter w(XpressWriter::AllNine());
    w.Literal('x');
    w.Literal('y');
    w.Match(length, 2);
    w.Literal('z');
    std::vector<uint8_t> out(3 + length);
    ASSERT_TRUE(Decode(w.Bytes(), out)) << length;
    for (uint32_t i = 0; i < 2 + length; ++i) EXPECT_EQ(out[i], i % 2 ? 'y' : 'x') << length;
    EXPECT_EQ(out.back(), 'z');
  }
  std::vector<uint8_t> lone(512, 0);
  lone[65] = 1;  // the root would have one child
  XpressWriter single(lone);
  single.Literal(65);
  std::vector<uint8_t> out(4);
  EXPECT_FALSE(Decode(single.Bytes(), out));

  XpressWriter shortInput(XpressWriter::AllNine());
  std::vector<uint8_t> cut(shortInput.Bytes().begin(), shortInput.Bytes().begin() + 259);
  EXPECT_FALSE(Decode(cut, out));
  EXPECT_FALSE(Decode(std::vector<uint8_t>(100, 0x99), out));

  XpressWriter farBack(XpressWriter::AllNine());
  farBack.Literal('a');
  farBack.Match(3, 2);  // reaches before the chunk
  EXPECT_FALSE(Decode(farBack.Bytes(), out));

  XpressWriter pastEnd(XpressWriter::AllNine());
  pastEnd.Literal('a');
  pastEnd.Match(10, 1);  // ends beyond outSize
  EXPECT_FALSE(Decode(pastEnd.Bytes(), out));

  std::vector<uint8_t> none;
  EXPECT_TRUE(Decode(XpressWriter(XpressWriter::AllNine()).Bytes(), none));
}

// Random data with repeats, coded greedily with a mixed-length code.
TEST(NtfsXpress, RandomChunksDecodeExactly) {
  std::mt19937 rng(4096);
  // Skewed weights give codes from a few bits up to past the one-step table.
  std::vector<uint32_t> weights(512);
  for (auto& w : weights) w = 1 + (rng() % 8 == 0 ? rng() % 400 : rng() % 4);
  const std::vector<uint8_t> lengths = XpressWriter::FromWeights(weights);
  ASSERT_LE(*std::max_element(lengths.begin(), lengths.end()), 15);
  ASSERT_GT(*std::max_element(lengths.begin(), lengths.end()), 10);
  for (int round = 0; round < 60; ++round) {
    const uint32_t size = 1 + rng() % 16384;
    std::vector<uint8_t> data(size);
    XpressWriter w(round % 2 ? lengths : XpressWriter::AllNine());
    uint32_t at = 0;
    while (at < size) {
      const uint32_t left = size - at;
      if (at > 0 && left >= 3 && rng() % 3 == 0) {
        const uint32_t offset = 1 + rng() % std::min<uint32_t>(at, 8192);
        const uint32_t length = 3 + rng() % std::min<uint32_t>(left - 2, rng() % 4 ? 20 : 700);
        for (uint32_t i = 0; i < length; ++i) data[at + i] = data[at + i - offset];
        w.Match(length, offset);
        at += length;
      } else {
        data[at] = static_cast<uint8_t>(rng());
        w.Literal(data[at++]);
      }
    }
    std::vector<uint8_t> out(size + 16, 0xEE);
    auto d = ntfs::CreateWofDecompressor(16384);
    ASSERT_TRUE(d->Decompress(w.Bytes().data(), static_cast<uint32_t>(w.Bytes().size()), out.data(), size)) << round;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << round;
    for (uint32_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);  // never past outSize
    // Cut anywhere inside the bits, the chunk fails or decodes short of nothing.
    std::vector<uint8_t> cut(w.Bytes().begin(), w.Bytes().begin() + 256 + (w.Bytes().size() - 256) / 2);
    std::vector<uint8_t> cutOut(size);
    if (d->Decompress(cut.data(), static_cast<uint32_t>(cut.size()), cutOut.data(), size)) {
      EXPECT_EQ(cutOut, data);
    }
  }
}

// A chunked resource: the table of chunk ends, then the chunks; chunks
// that do not shrink are stored.
std::vector<uint8_t> BuildResource(const std::vector<uint8_t>& data, uint32_t chunk) {
  const uint64_t count = (data.size() + chunk - 1) / chunk;
  std::vector<std::vector<uint8_t>> chunks;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t begin = static_cast<uint32_t>(i * chunk);
    const uint32_t n = std::min<uint32_t>(chunk, static_cast<uint32_t>(data.size()) - begin);
    XpressWriter w(XpressWriter::AllNine());
    for (uint32_t k = 0; k < n; ++k) {
      if (k >= 1 && k + 3 <= n && data[begin + k] == data[begin + k - 1] && data[begin + k + 1] == data[begin + k] &&
          data[begin + k + 2] == data[begin + k]) {
        uint32_t len = 3;
        while (k + len < n && data[begin + k + len] == data[begin + k - 1] && len < 1000) ++len;
        w.Match(len, 1);
        k += len - 1;
      } else {
        w.Literal(data[begin + k]);
      }
    }
    std::vector<uint8_t> packed = w.Bytes();
    if (packed.size() >= n) packed.assign(data.begin() + begin, data.begin() + begin + n);
    chunks.push_back(packed);
  }
  std::vector<uint8_t> out((count - 1) * 4);
  uint64_t end = 0;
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
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 700) % 2 ? 'q' : static_cast<uint8_t>(rng());
  const std::vector<uint8_t> stored = BuildResource(data, 4096);
  auto source = std::make_shared<NtfsTest::MemoryRiFile>(stored);
  std::unique_ptr<ri_file> reader;
  ASSERT_FALSE(ntfs::ResourceReader::Create(data.size(), stored.size(), 0, ntfs::CreateWofDecompressor(4096), source,
                                            reader)
                   .Failed());
  auto* r = static_cast<ntfs::ResourceReader*>(reader.get());
  EXPECT_EQ(r->ChunkCount(), 3u);
  EXPECT_EQ(r->TableSize(), 8u);
  for (int i = 0; i < 300; ++i) {
    const uint64_t at = rng() % (data.size() + 10);
    const uint32_t n = rng() % 9000;
    std::vector<uint8_t> out(n);
    uint32_t done = 0;
    reader->Seek(at);
    reader->Read(out.data(), n, done);
    ASSERT_FALSE(reader->HasError());
    const uint64_t expect = at >= data.size() ? 0 : std::min<uint64_t>(n, data.size() - at);
    ASSERT_EQ(done, expect);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + done, data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, data.size()))));
  }
}

TEST(NtfsResource, RefusesBadSetupsAndTables) {
  using TestSupport::CodeOf;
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
  PutLE32(table.data() + 4, 40);
  EXPECT_EQ(make(10000, table, true), 0x4000Du);
  std::vector<uint8_t> big(8 + 9000, 0);
  PutLE32(big.data(), 4097);
  PutLE32(big.data() + 4, 4200);
  EXPECT_EQ(make(10000, big, true), 0x4000Du);
  // A table larger than the stored bytes is refused before it is read.
  EXPECT_EQ(make(uint64_t{1} << 40, std::vector<uint8_t>(64, 0), true), 0x4000Du);
}

TEST(NtfsWof, ReparseData) {
  using TestSupport::CodeOf;
  auto data = [](uint32_t tag, uint16_t length, uint32_t provider, uint32_t version, uint32_t algorithm) {
    std::vector<uint8_t> d(24, 0);
    PutLE32(d.data(), tag);
    Common::PutLE16(d.data() + 4, length);
    PutLE32(d.data() + 8, 1);
    PutLE32(d.data() + 12, provider);
    PutLE32(d.data() + 16, version);
    PutLE32(d.data() + 20, algorithm);
    return d;
  };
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
  EXPECT_EQ(CodeOf([&] { ntfs::ParseWofReparseData(good.data(), 20); }), 0x40021u);
  const Common::Error e = TestSupport::ErrorOf([&] { ntfs::ParseWofReparseData(cases[3].bytes.data(), 24); });
  EXPECT_EQ(std::u16string(e.Text()), u"Unsupported file type.");
}

// A tree with compressible, random and empty files, captured with XPRESS.
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/sub");
  std::mt19937 rng(7);
  for (int f = 0; f < 12; ++f) {
    std::vector<uint8_t> bytes(static_cast<size_t>(rng() % 70000));
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = f % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("lorem ipsum dolor "[(i * (f + 1) / 3) % 18]);
    NtfsTest::WriteWholeFile(root + (f % 2 ? "/sub/f" : "/f") + std::to_string(f), bytes);
  }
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
    ASSERT_GT(bytes.size(), 208u);
    ASSERT_EQ(std::memcmp(bytes.data(), "MSWIM\0\0\0", 8), 0);
    ASSERT_EQ(GetLE32(bytes.data() + 20), static_cast<uint32_t>(std::stoul(chunk)));
    // The blob table's resource header: 7-byte stored size, flags, offset, size.
    const uint8_t* table = bytes.data() + 48;
    const uint64_t tableSize = GetLE64(table) & 0x00FFFFFFFFFFFFFFull;
    const uint64_t tableOffset = GetLE64(table + 8);
    ASSERT_EQ(table[7] & 0x04, 0);  // stored plain
    auto source = std::make_shared<NtfsTest::MemoryRiFile>(bytes);
    uint32_t compressed = 0;
    for (uint64_t e = tableOffset; e + 50 <= tableOffset + tableSize; e += 50) {
      const uint8_t* entry = bytes.data() + e;
      const uint64_t stored = GetLE64(entry) & 0x00FFFFFFFFFFFFFFull;
      const uint8_t flags = entry[7];
      const uint64_t offset = GetLE64(entry + 8);
      const uint64_t size = GetLE64(entry + 16);
      const std::vector<uint8_t> hash(entry + 30, entry + 50);
      std::unique_ptr<ri_file> reader;
      const bool packed = flags & 0x04;
      compressed += packed;
      ASSERT_FALSE(ntfs::ResourceReader::Create(size, stored, offset,
                                                packed ? ntfs::CreateWofDecompressor(std::stoul(chunk)) : nullptr,
                                                source, reader)
                       .Failed());
      std::vector<uint8_t> data(size);
      uint32_t done = 0;
      reader->Read(data.data(), static_cast<uint32_t>(size), done);
      ASSERT_FALSE(reader->HasError());
      ASSERT_EQ(done, size);
      static const char* hex = "0123456789abcdef";
      std::string want;
      for (uint8_t b : hash) {
        want.push_back(hex[b >> 4]);
        want.push_back(hex[b & 15]);
      }
      // Metadata resources are hashed too; every blob must match its SHA-1.
      EXPECT_EQ(NtfsTest::Sha1(data), want) << chunk << " blob at " << offset;
    }
    EXPECT_GT(compressed, 3u) << chunk;
  }
}

}  // namespace
