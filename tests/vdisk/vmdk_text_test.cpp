// The shared routines, the descriptor reader and writer, and the layout of
// new files, from tables of cases.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "vdisk/extent_files.h"
#include "vdisk/sparse_extent.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

TEST(VmdkShared, GeometryOfAdapterAndCapacity) {
  struct Case {
    uint32_t adapter;
    uint64_t capacity;
    Fdisk::Locus want;
  };
  const Case cases[] = {
      {kAdapterIde, 1033199, {63, 15, 1024}},      {kAdapterIde, 1033200, {63, 31, 512}},
      {kAdapterIde, 2065392, {63, 63, 512}},       {kAdapterIde, 8258544, {63, 254, 514}},
      {kAdapterScsi, 2097152, {32, 127, 511}},     {kAdapterScsi, 2097151, {32, 63, 1023}},
      {kAdapterScsi, 4194304, {63, 254, 261}},     {kAdapterIde, uint64_t{1} << 32, {63, 254, 267349}},
      {kAdapterNone, 1000000, {0, 0, 0}},          {2, 1000000, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Fdisk::Locus got = ComputeGeometry(c.adapter, c.capacity);
    EXPECT_EQ(got, c.want) << c.adapter << " " << c.capacity << ": " << int(got.sector) << "/" << int(got.head)
                           << "/" << got.cylinder;
  }
}

TEST(VmdkShared, RoundingAndWords) {
  uint32_t value = 5;
  EXPECT_EQ(RoundUpToMultiple(value, 4), 1u);
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(RoundUpToMultiple(value, 4), 2u);
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(CompareNoCase("monolithicSparse", "MONOLITHICSPARSE"), 0u);
  EXPECT_EQ(CompareNoCase("ide", "ide "), 1u);
  EXPECT_EQ(ToNarrow(ToWide("a\xc3\xa9.vmdk")), "a\xc3\xa9.vmdk");
  for (const char* name : {"/etc/passwd", "../x.vmdk", "a/../../b", "..", ""}) EXPECT_FALSE(IsContainedName(name)) << name;
  for (const char* name : {"a.vmdk", "sub/a.vmdk", "a..b.vmdk", "...x"}) EXPECT_TRUE(IsContainedName(name)) << name;
}

TEST(VmdkDescriptor, KeyLinesGiveTheFirstTokenOfTheFirstMatch) {
  const char* lines[] = {"createType=\"monolithicSparse\"", "createType = monolithicSparse",
                         "\tcreateType\t=\tmonolithicSparse  ", "createType monolithicSparse",
                         "CREATETYPE=\"monolithicSparse\" trailing words"};
  for (const char* line : lines) {
    DescriptorText text(std::string(line) + "\r\ncreateType=second\n");
    std::string value;
    ASSERT_TRUE(text.FindValue("createtype", value)) << line;
    EXPECT_EQ(value, "monolithicSparse") << line;
  }
  std::string value;
  EXPECT_FALSE(DescriptorText("version=1\n").FindValue("createType", value));
  EXPECT_EQ(GetToken("RW 8 FLAT \"a b.vmdk\" 0", 3), "a b.vmdk");
  EXPECT_EQ(GetToken("RW 8 FLAT \"open", 3), "\"open");
  EXPECT_EQ(GetToken("\"a\"b c", 1), "b");
  EXPECT_EQ(GetToken("one two", 5), "");
  EXPECT_EQ(GetToken(std::string("one\0two", 7), 1), "");
}

TEST(VmdkDescriptor, ExtentSection) {
  const std::string head = "# Disk DescriptorFile\ncreateType=\"twoGbMaxExtentFlat\"\n";
  struct Row {
    std::string body;
    std::vector<uint64_t> firsts;
    std::vector<uint64_t> offsets;
    uint32_t error;
  };
  const Row rows[] = {
      {"# Extent description\nRW 2048 FLAT \"a\" 0\nRW 0x800 FLAT \"b\" 0\n\nRW 800h FLAT \"c\" 0\n", {0, 2048, 4096},
       {0, 0, 0}, 0},
      // The header with a trailing blank opens no section.
      {"# Extent description \nRW 2048 FLAT \"a\" 0\n", {}, {}, 0},
      // "#" alone ends the section even with more lines after it.
      {"# extent DESCRIPTION\nRW 8 FLAT \"a\"\n# The Disk Data Base\nRW 8 FLAT \"b\"\n", {0}, {0}, 0},
      // An unknown keyword ends the list; a comment line is passed over.
      {"# Extent description\n#comment\nRW 8 SPARSE \"a\"\nRW 8 ZERO \"b\"\nRW 8 FLAT \"c\"\n", {0}, {0}, 0},
      // The offset of a flat line is taken, in sectors.
      {"# Extent description\nRW 8 FLAT \"a\" 3\nRW 8 VMFS \"b\"\n", {0, 8}, {1536, 0}, 0},
      {"# Extent description\nRW 8 FLAT \"\" 0\n", {}, {}, kCorrupted},
      {"# Extent description\nRW 18446744073709551615 FLAT \"a\"\nRW 2 FLAT \"b\"\n", {}, {}, kCorrupted},
      {"# Extent description\nRW 8 FLAT \"a\" zz\n", {}, {}, kCorrupted},
  };
  for (const Row& row : rows) {
    std::vector<ExtentLine> extents;
    const Common::Error error = DescriptorText(head + row.body).GetExtents(extents);
    EXPECT_EQ(error.Code(), row.error) << row.body;
    if (row.error != 0) continue;
    ASSERT_EQ(extents.size(), row.firsts.size()) << row.body;
    for (size_t i = 0; i < extents.size(); ++i) {
      EXPECT_EQ(extents[i].firstSector, row.firsts[i]) << row.body;
      EXPECT_EQ(extents[i].dataOffset, row.offsets[i]) << row.body;
    }
  }
}

TEST(VmdkDescriptor, WrittenTextForNewImages) {
  struct Row {
    uint64_t capacity;
    uint32_t adapter;
    uint32_t flags;
    bool split;
    const char* createType;
    const char* geometry;
  };
  const Row rows[] = {
      {1000000, kAdapterIde, 0, false, "monolithicSparse", "\"16\" \"63\" \"992\" \"ide\""},
      {20000000, kAdapterIde, kCreateFlat, false, "monolithicFlat", "\"16\" \"63\" \"16383\" \"ide\""},
      {4194304, kAdapterScsi, kCreateLsiLogic, true, "twoGbMaxExtentSparse", "\"255\" \"63\" \"261\" \"lsilogic\""},
      {2097152, kAdapterScsi, kCreateKindVmfs, false, "vmfs", "\"128\" \"32\" \"512\" \"buslogic\""},
      {2097152, 7, kCreateFlat, true, "twoGbMaxExtentFlat", "\"0\" \"0\" \"0\" \"\""},
  };
  for (const Row& row : rows) {
    NewExtentLine line{row.capacity, "SPARSE", "a b.vmdk", ""};
    const std::string text = BuildDescriptorText({line}, row.capacity, row.split, row.adapter, row.flags, 3, 0xabc);
    DescriptorText parsed(text);
    std::string value, geometry;
    ASSERT_TRUE(parsed.FindValue("createType", value));
    EXPECT_EQ(value, row.createType);
    for (const char* key : {"ddb.geometry.heads", "ddb.geometry.sectors", "ddb.geometry.cylinders", "ddb.adapterType"}) {
      // The raw value keeps its quotes, so an empty adapter shows as "".
      const size_t at = text.find(std::string(key) + " = ");
      ASSERT_NE(at, std::string::npos) << key;
      const size_t end = text.find('\n', at);
      geometry += (geometry.empty() ? "" : " ") + text.substr(at + std::strlen(key) + 3, end - at - std::strlen(key) - 3);
    }
    EXPECT_EQ(geometry, row.geometry) << row.capacity;
    EXPECT_NE(text.find("CID=abc\nparentCID=ffffffff\n"), std::string::npos);
    EXPECT_NE(text.find("RW " + std::to_string(row.capacity) + " SPARSE \"a b.vmdk\"\n"), std::string::npos);
    std::vector<ExtentLine> extents;
    ASSERT_FALSE(parsed.GetExtents(extents).Failed());
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].fileName, "a b.vmdk");
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(VmdkSparse, LayoutOfNewFiles) {
  struct Row {
    uint64_t capacity;
    bool embed;
    uint64_t redundant, directory, overhead;
  };
  const Row rows[] = {
      {4192256, false, 1, 258, 640},   {4192256, true, 21, 278, 640},  {16777216, false, 1, 1027, 2176},
      {16777216, true, 21, 1047, 2176}, {65536, false, 1, 6, 128},     {65537, false, 1, 10, 128},
  };
  for (const Row& row : rows) {
    MemoryDirectory dir;
    ASSERT_FALSE(SparseExtent::CreateFile(dir, "x.vmdk", row.capacity, row.embed).Failed());
    const std::vector<uint8_t>& bytes = *dir.files["x.vmdk"];
    SparseHeader header;
    ASSERT_TRUE(DecodeSparseHeader(bytes.data(), header));
    EXPECT_EQ(header.redundantDirectory, row.redundant) << row.capacity;
    EXPECT_EQ(header.directory, row.directory) << row.capacity;
    EXPECT_EQ(header.overhead, row.overhead) << row.capacity;
    EXPECT_EQ(bytes.size(), row.overhead * 512) << row.capacity;
    EXPECT_EQ(header.descriptorOffset, row.embed ? 1u : 0u);
    // Directory entry i names table R + G + 4i, main directory likewise.
    const uint64_t tables = (row.capacity + 65535) / 65536;
    const uint64_t g = (tables * 4 + 511) / 512;
    for (uint64_t i = 0; i < tables; ++i) {
      EXPECT_EQ(Common::GetLE32(bytes.data() + row.redundant * 512 + i * 4), row.redundant + g + 4 * i);
      EXPECT_EQ(Common::GetLE32(bytes.data() + header.directory * 512 + i * 4), header.directory + g + 4 * i);
    }
  }
  // The first write of a new file takes the grain at the file's end.
  MemoryDirectory dir;
  ASSERT_FALSE(SparseExtent::CreateFile(dir, "x.vmdk", 4192256, false).Failed());
  Common::Error error;
  SparseExtent extent(dir.OpenFile("x.vmdk", true, error), 0, 4192256);
  std::vector<uint8_t> data(512, 0x5A);
  uint32_t served = 0;
  ASSERT_FALSE(extent.WriteRun(100, data.data(), 1, served).Failed());
  ASSERT_FALSE(extent.FinishWrites().Failed());
  const std::vector<uint8_t>& bytes = *dir.files["x.vmdk"];
  EXPECT_EQ(bytes.size(), 640u * 512 + 65536);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 259 * 512), 640u);
  EXPECT_EQ(Common::GetLE32(bytes.data() + 2 * 512), 640u);
  EXPECT_EQ(bytes[(640 + 100) * 512], 0x5A);
  // A read 100 sectors into a grain serves the rest of the grain.
  RunKind kind;
  std::vector<uint8_t> back(128 * 512);
  ASSERT_FALSE(extent.ReadRun(228, back.data(), 128, served, kind).Failed());
  EXPECT_EQ(served, 28u);
  EXPECT_EQ(kind, RunKind::kHole);
}

TEST(VmdkCreate, ParameterBoundsAndFileNames) {
  struct Bound {
    uint64_t sectors;
    uint32_t size, adapter, code;
  };
  const Bound bounds[] = {{209714, 512, 1, 0x3C000B},     {1992294401, 512, 3, 0x3C000B}, {209715, 512, 1, 0},
                          {1992294400, 512, 3, 0},        {1000000, 512, 2, 0x3C000A},    {1000000, 4096, 2, 0x3C003A}};
  for (const Bound& b : bounds) EXPECT_EQ(CheckCreateParameters(b.sectors, b.size, b.adapter).Code(), b.code) << b.sectors;
  struct Plan {
    const char* leaf;
    uint64_t sectors;
    uint32_t flags;
    bool limit;
    std::vector<std::string> names;
    bool separate;
  };
  const Plan plans[] = {
      {"disk.vmdk", 4194304, 0, false, {"disk.vmdk"}, false},
      {"disk.vmdk", 4194304, 0, true, {"disk-s001.vmdk", "disk-s002.vmdk"}, true},
      {"disk", 4194304, 0, true, {"disk-s001", "disk-s002"}, true},
      {"a.b.vmdk", 4194304, 0, true, {"a.b-s001.vmdk", "a.b-s002.vmdk"}, true},
      {"disk.vmdk", 1000000, kCreateFlat, false, {"disk-f001.vmdk"}, true},
      {"disk.vmdk", 9000000, kCreateKindVmfs, true, {"disk-flat.vmdk"}, true},
      {"disk.vmdk", 9000000, kCreateKindEsx2, true, {"disk.vmdk"}, false},
  };
  for (const Plan& p : plans) {
    const NewImageFiles files = PlanImageFiles(p.leaf, p.sectors, p.flags, p.limit);
    EXPECT_EQ(files.extentNames, p.names) << p.leaf << " " << p.flags;
    EXPECT_EQ(files.separateDescriptor, p.separate) << p.leaf;
  }
  EXPECT_EQ(PlanImageFiles("d", 4194304, 0, true).extentSectors, (std::vector<uint64_t>{4192256, 2048}));
}

// The directory's file system decides the split: FAT, or a kind it cannot
// tell, keeps every file below 2 GB; flag 0x8 splits anywhere; the ESX kinds
// never split. The files made are the ones planned.
TEST(VmdkCreate, TheDirectorysFileSystemDecidesTheSplit) {
  const uint64_t kSectors = 4194304 + 8;  // 2 GiB and 4 KiB
  const struct Row {
    const char* fileSystem;
    uint32_t flags;
    std::vector<std::string> files;
  } rows[] = {
      {"NTFS", 0, {"d.vmdk"}},
      {"FAT32", 0, {"d-s001.vmdk", "d-s002.vmdk", "d.vmdk"}},
      {"fat16", 0, {"d-s001.vmdk", "d-s002.vmdk", "d.vmdk"}},
      {"", 0, {"d-s001.vmdk", "d-s002.vmdk", "d.vmdk"}},
      {"NTFS", kCreateSplit, {"d-s001.vmdk", "d-s002.vmdk", "d.vmdk"}},
      {"EXT4", kCreateFlat, {"d-f001.vmdk", "d.vmdk"}},
      {"FAT32", kCreateFlat, {"d-f001.vmdk", "d-f002.vmdk", "d.vmdk"}},
      {"FAT32", kCreateKindVmfs, {"d-flat.vmdk", "d.vmdk"}},
      {"FAT32", kCreateKindEsx2, {"d.vmdk"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fileSystem) + " " + std::to_string(row.flags));
    MemoryDirectory dir;
    dir.fileSystem = row.fileSystem;
    std::vector<std::string> expected = row.files;
    // Flat data of 2 GiB is not made in memory: its plan is the answer.
    if ((row.flags & (kCreateFlat | kCreateKindMask)) != 0) {
      const NewImageFiles plan = PlanImageFiles("d.vmdk", kSectors, row.flags, NeedsSmallExtents(dir));
      std::vector<std::string> names = plan.extentNames;
      if (plan.separateDescriptor) names.push_back("d.vmdk");
      EXPECT_EQ(names, expected);
      continue;
    }
    const Common::Error made = CreateImage(dir, "d.vmdk", kSectors, kAdapterIde, row.flags, NeedsSmallExtents(dir));
    ASSERT_FALSE(made.Failed()) << std::hex << made.Code();
    std::vector<std::string> names;
    for (const auto& file : dir.files) names.push_back(file.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    std::unique_ptr<VmdkImage> image;
    ASSERT_FALSE(VmdkImage::Open(dir, "d.vmdk", false, image).Failed());
    EXPECT_EQ(image->Capacity(), kSectors);
  }
}

// Files of one name take no writes: the disk is full.
class FullFor : public ExtentDirectory {
 public:
  FullFor(MemoryDirectory& inner, std::string name) : inner_(inner), name_(std::move(name)) {}
  std::unique_ptr<ExtentFile> OpenFile(const std::string& name, bool writable, Common::Error& error) override {
    return Wrap(name, inner_.OpenFile(name, writable, error));
  }
  std::unique_ptr<ExtentFile> CreateFile(const std::string& name, Common::Error& error) override {
    return Wrap(name, inner_.CreateFile(name, error));
  }
  bool Exists(const std::string& name) override { return inner_.Exists(name); }
  Common::Error DeleteFile(const std::string& name) override { return inner_.DeleteFile(name); }
  std::string Identity(const std::string& name) override { return inner_.Identity(name); }

 private:
  class Full : public ExtentFile {
   public:
    explicit Full(std::unique_ptr<ExtentFile> file) : file_(std::move(file)) {}
    Common::Error ReadAt(uint64_t offset, void* buffer, uint32_t size) override { return file_->ReadAt(offset, buffer, size); }
    Common::Error WriteAt(uint64_t, const void*, uint32_t) override {
      return Common::FileError(0, Common::kErrDiskFull);
    }
    uint64_t GetSize() override { return file_->GetSize(); }
    Common::Error Flush() override { return Common::Error(); }
    bool IsWritable() const override { return true; }

   private:
    std::unique_ptr<ExtentFile> file_;
  };
  std::unique_ptr<ExtentFile> Wrap(const std::string& name, std::unique_ptr<ExtentFile> file) {
    if (!file || name != name_) return file;
    return std::unique_ptr<ExtentFile>(new Full(std::move(file)));
  }
  MemoryDirectory& inner_;
  std::string name_;
};

TEST(VmdkCreate, AFailedWriteLeavesNoFileOfTheImage) {
  struct Row {
    uint32_t flags;
    const char* full;
  };
  const Row rows[] = {{kCreateFlat, "d.vmdk"}, {kCreateFlat, "d-f001.vmdk"}, {0, "d.vmdk"},
                      {kCreateSplit, "d-s002.vmdk"}, {kCreateKindVmfs, "d.vmdk"}, {kCreateKindEsx2, "d.vmdk"}};
  for (const Row& row : rows) {
    MemoryDirectory memory;
    FullFor dir(memory, row.full);
    const Common::Error error = CreateImage(dir, "d.vmdk", 4194304 + 8, kAdapterScsi, row.flags, false);
    EXPECT_EQ(error.Code(), kWriteFailed) << row.full << " " << row.flags;
    EXPECT_EQ(error.Reason().Code(), Common::kErrDiskFull) << row.full;
    EXPECT_TRUE(memory.files.empty()) << row.full << " " << row.flags;
  }
}

}  // namespace
}  // namespace VirtualDisks
