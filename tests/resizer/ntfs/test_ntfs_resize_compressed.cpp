// Compressed and sparse files, written through an ntfs-3g mount, on volumes
// whose clusters grow: they read the same afterwards, units that no longer
// fit the new cluster are stored decompressed and the attribute loses its
// compression when every unit fits one cluster. A unit edited so that it
// does not decode refuses the resize with nothing written in place; a unit
// whose chunks end on its last cluster without an end mark converts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_resize_support.h"

namespace {

using namespace NtfsResizeSupport;
using NtfsGrowthSupport::LiteralChunks;

// Text that compresses well, from its line numbers.
std::string Text(uint32_t lines, const std::string& word) {
  std::string text;
  for (uint32_t i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of " + word + " with words\n";
  return text;
}

std::string Random(uint32_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

void Write(const std::string& path, const std::string& bytes, uint64_t at = 0) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!out) out.open(path, std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The $DATA header fields ntfsinfo -F shows: flags and compression unit.
std::pair<uint32_t, uint32_t> DataFlags(const std::string& image, const std::string& path) {
  const std::string out = TestSupport::RunProgram({"ntfsinfo", "-F", path, image}).out;
  const size_t data = out.find("$DATA (0x80)");
  if (data == std::string::npos) return {~0u, ~0u};
  const size_t flags = out.find("Attribute flags:", data);
  const size_t unit = out.find("Compression unit:", data);
  if (flags == std::string::npos || unit == std::string::npos) return {~0u, ~0u};
  return {static_cast<uint32_t>(std::stoul(out.substr(out.find("0x", flags)), nullptr, 16)),
          static_cast<uint32_t>(std::stoul(out.substr(out.find_first_of("0123456789", unit + 17))))};
}

// The first run of a file's data as ntfsinfo -v lists it: LCN and length.
std::pair<uint64_t, uint64_t> FirstRun(const std::string& image, const std::string& path) {
  const std::string out = TestSupport::RunProgram({"ntfsinfo", "-v", "-F", path, image}).out;
  const size_t at = out.find("Runlist:");
  if (at == std::string::npos) return {0, 0};
  std::istringstream line(out.substr(out.find('\n', at) + 1));
  std::string vcn, lcn, length;
  line >> vcn >> lcn >> length;
  return {std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16)};
}

// Files added through a mount: under /packed (a compressed folder) text of
// many units, units stored whole among compressed ones, a short last unit,
// a compressed file with holes and an 8 KiB file whose unit takes most of
// its clusters at 512-byte clusters; /holes.bin is sparse only.
std::string AddCompressedFiles(const std::string& dir, const std::string& image) {
  const std::string point = dir + "/mnt";
  TestSupport::ToolOutput({"mkdir", "-p", point});
  Mount mount(image, point, "compression");
  if (!mount.Mounted()) return "ntfs-3g could not mount the image: " + mount.Why();
  TestSupport::ToolOutput({"mkdir", point + "/packed"});
  TestSupport::ToolOutput({"setfattr", "-h", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", point + "/packed"});
  Write(point + "/packed/text.bin", Text(20000, "text"));
  std::string mixed;
  for (uint32_t i = 0; i < 6; ++i) mixed += i % 2 == 0 ? Random(65536, i) : Text(1500, "mixed").substr(0, 65536);
  Write(point + "/packed/mixed.bin", mixed);
  Write(point + "/packed/tail.bin", Text(300, "tail"));
  Write(point + "/packed/holes.bin", Text(2000, "first"));
  Write(point + "/packed/holes.bin", Text(2000, "last"), 5 * kMiB);
  Write(point + "/packed/edge.bin", Random(6144, 99) + std::string(2048, '\0'));
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(6 * kMiB), point + "/holes.bin"});
  Write(point + "/holes.bin", Random(8192, 7), 3 * kMiB);
  if (!mount.Unmount()) return "ntfs-3g would not let go of " + point;
  return "";
}

// One source with compressed files per cluster size; `why` says why there
// is none.
const Source& CompressedSource(uint32_t cluster, std::string& why) {
  static TestSupport::TempDir dir("ntfs-compressed-sources");
  static std::map<uint32_t, std::pair<Source, std::string>> sources;
  auto& entry = sources[cluster];
  if (entry.first.image.empty() && entry.second.empty()) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      entry.second = "/dev/fuse is not usable here";
    } else {
      const std::string sub = dir / std::to_string(cluster);
      TestSupport::ToolOutput({"mkdir", "-p", sub});
      entry.first = MakeSource(sub, 512, cluster, false,
                               [&](const std::string& image) { entry.second = AddCompressedFiles(sub, image); });
    }
  }
  why = entry.second;
  return entry.first;
}

// The compressed files of the mount, and the header fields their data get.
const char* const kCompressed[] = {"/packed/text.bin", "/packed/mixed.bin", "/packed/tail.bin", "/packed/holes.bin",
                                   "/packed/edge.bin"};

void ExpectFlags(const std::string& result, uint32_t flags, uint32_t unit) {
  for (const char* path : kCompressed) EXPECT_EQ(DataFlags(result, path), std::make_pair(flags, unit)) << path;
  EXPECT_EQ(DataFlags(result, "/holes.bin").first, 0x8000u);
}

TEST(NtfsResizeCompressed, GrowingClusters) {
  struct Row {
    const char* what;
    uint32_t cluster, newSpc;
    bool secondImage;
    uint64_t start;
    uint32_t flags, unit;
  };
  // A unit of 16 clusters that fits one new cluster or less is decoded
  // and the attribute loses its compression; sparse files keep their flag.
  const Row rows[] = {
      {"4 KiB to 64 KiB in place", 4096, 128, false, 0, 0, 0},
      {"4 KiB to 64 KiB onto another image", 4096, 128, true, 0, 0, 0},
      {"512 B to 8 KiB moved by one sector", 512, 16, false, 512, 0, 0},
      {"512 B to 64 KiB onto another image", 512, 128, true, 0, 0, 0},
  };
  for (const Row& row : rows) {
    std::string why;
    const Source& source = CompressedSource(row.cluster, why);
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* path : kCompressed)
      ASSERT_EQ(DataFlags(source.image, path), std::make_pair(1u, 4u)) << path << " not compressed by ntfs-3g";
    Case c{row.what, 512, row.cluster, row.newSpc, row.secondImage, row.start, 48 * kMiB};
    if (!row.secondImage) c.afterResize = CheckMoveOrder;
    c.source = &source;
    c.checkResult = [row](const std::string& result) { ExpectFlags(result, row.flags, row.unit); };
    RunCase(c);
  }
}

// A unit of 16 clusters that spans several new clusters stays compressed
// with fewer clusters per unit, which the ntfs-3g tools do not read; a
// second growth to 64 KiB clusters decodes them, and then every file must
// read as it did before the first.
TEST(NtfsResizeCompressed, UnitsSpanningSeveralClustersStayCompressed) {
  struct Row {
    const char* what;
    uint32_t cluster, newSpc, unit;
  };
  const Row rows[] = {
      {"4 KiB to 8 KiB, then to 64 KiB", 4096, 16, 3},
      {"512 B to 4 KiB, then to 64 KiB", 512, 8, 1},
  };
  for (const Row& row : rows) {
    std::string why;
    const Source& source = CompressedSource(row.cluster, why);
    if (!why.empty()) GTEST_SKIP() << why;
    Case c{row.what, 512, row.cluster, row.newSpc, false, 0, 48 * kMiB};
    c.afterResize = CheckMoveOrder;
    c.source = &source;
    c.unreadable.insert(std::begin(kCompressed), std::end(kCompressed));
    c.checkResult = [&](const std::string& result) {
      ExpectFlags(result, 1, row.unit);
      const std::string err = TestSupport::RunProgram({"ntfscat", result, "/packed/text.bin"}).err;
      EXPECT_NE(err.find("unsupported compression unit " + std::to_string(row.unit)), std::string::npos) << err;
      Source grown = source;
      grown.image = result;
      Case again{"then to 64 KiB", 512, row.newSpc * 512, 128, false, 0, 48 * kMiB};
      again.afterResize = CheckMoveOrder;
      again.source = &grown;
      again.checkResult = [](const std::string& last) { ExpectFlags(last, 0, 0); };
      RunCase(again);
    };
    RunCase(c);
  }
}

// The resize of a copy of `source` whose bytes `edit` changed: the error
// code, or 0.
uint32_t ResizeEdited(const std::string& image, uint32_t newSpc, const std::string& target) {
  TestSupport::FileSimpleDisk disk(image, {512, true, false, true});
  std::unique_ptr<TestSupport::FileSimpleDisk> other;
  if (!target.empty()) other = std::make_unique<TestSupport::FileSimpleDisk>(
                           target, TestSupport::FileSimpleDisk::Options{512, true, false, true});
  resizer::NTFSProcessor source;
  source.SetPlacement(&disk, 512, 0, sourceBytes / 512, nullptr, nullptr, nullptr, nullptr);
  resizer::NTFSProcessor destination;
  destination.SetPlacement(other ? other.get() : &disk, 512, 0, sourceBytes / 512, nullptr, nullptr, nullptr,
                           nullptr);
  resizer::OperationParameters parameters;
  parameters.BlockSize = newSpc;
  try {
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    destination.CalculateParameters(parameters, &source);
    destination.Resize(source);
  } catch (const resizer::CorruptFileRecord& e) {
    // The inner error names the unit's first cluster.
    EXPECT_NE(Common::ToUtf8(e.Reason().Text()).find("cluster"), std::string::npos);
    return e.Code();
  } catch (const Common::Error& e) {
    ADD_FAILURE() << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
    return e.Code();
  }
  return 0;
}

TEST(NtfsResizeCompressed, MalformedUnitRefusesTheResize) {
  std::string why;
  const Source& source = CompressedSource(4096, why);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::TempDir dir("ntfs-malformed");
  const std::string image = dir / "source.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", source.image, image});
  // The first token of the first chunk becomes a back-reference before
  // the chunk's start.
  const auto run = FirstRun(image, "/packed/text.bin");
  ASSERT_NE(run.first, 0u);
  const uint64_t flagByte = run.first * 4096 + 2;
  ASSERT_EQ(ReadBytes(image, flagByte, 1)[0], 0u) << "the unit does not start with literals";
  WriteBytes(image, flagByte, {0x01});
  const std::string edited = Sha256(image);
  EXPECT_EQ(ResizeEdited(image, 128, ""), resizer::CorruptFileRecord::kCode);
  EXPECT_EQ(Sha256(image), edited) << "an in-place growth wrote before refusing";
  // Onto another image the source stays as it was, the target is refused
  // by our reader.
  const std::string target = dir / "target.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(sourceBytes), target});
  EXPECT_EQ(ResizeEdited(image, 128, target), resizer::CorruptFileRecord::kCode);
  EXPECT_EQ(Sha256(image), edited);
  Opened opened(target, 512);
  EXPECT_THROW(opened.processor.ReadSuperblock(), Common::Error);
}

TEST(NtfsResizeCompressed, UnitEndingOnAChunkBoundaryConverts) {
  std::string why;
  const Source& source = CompressedSource(512, why);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::TempDir dir("ntfs-chunk-boundary");
  const std::string image = dir / "source.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", source.image, image});
  // The 8 KiB unit's clusters get two chunks that fill them exactly: no
  // end mark, and the rest of the unit a hole.
  const auto run = FirstRun(image, "/packed/edge.bin");
  ASSERT_GT(run.second, 8u) << "ntfs-3g laid the unit out otherwise";
  ASSERT_LT(run.second, 16u) << "ntfs-3g laid the unit out otherwise";
  std::vector<uint8_t> decoded;
  const std::vector<uint8_t> unit = LiteralChunks({4095, static_cast<uint32_t>(run.second * 512 - 4099)}, decoded);
  ASSERT_EQ(unit.size(), run.second * 512);
  WriteBytes(image, run.first * 512, unit);
  const std::string before = TestSupport::RunProgram({"ntfscat", image, "/packed/edge.bin"}).out;
  ASSERT_TRUE(before == std::string(decoded.begin(), decoded.end())) << "ntfs-3g reads the unit otherwise";
  Source edited = source;
  edited.image = image;
  edited.contents["/packed/edge.bin"] = before;
  Case c{"512 B to 8 KiB in place", 512, 512, 16, false, 0, 48 * kMiB};
  c.source = &edited;
  c.checkResult = [](const std::string& result) {
    EXPECT_EQ(DataFlags(result, "/packed/edge.bin").first, 0u);
  };
  RunCase(c);
}

}  // namespace
