// Images qemu-img makes read as its raw conversion does; images we make and
// write qemu-img checks clean and finds equal to the same writes on a raw
// file; the refusals of hostile or unsafe images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "vdisk/esx_marker.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

using TestSupport::RunProgram;
using TestSupport::TempDir;

void Tool(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err << r.out;
}

uint64_t VirtualSize(const std::string& path) {
  const std::string json = TestSupport::ToolOutput({"qemu-img", "info", "--output=json", path});
  const size_t at = json.find("\"virtual-size\":");
  if (at == std::string::npos) return 0;
  return std::stoull(json.substr(at + 15));
}

// Every sector of the image against the raw file, a MiB at a time.
void ExpectReadsEqualRaw(VmdkImage& image, const std::string& raw, const std::string& what) {
  const int fd = ::open(raw.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << raw;
  std::vector<uint8_t> ours(1 << 20), theirs(1 << 20);
  for (uint64_t sector = 0; sector < image.Capacity(); sector += 2048) {
    const uint64_t n = std::min<uint64_t>(2048, image.Capacity() - sector);
    const Common::Error error = image.Read(sector, n, ours.data());
    ASSERT_FALSE(error.Failed()) << what << " sector " << sector << ": " << error.Code();
    std::memset(theirs.data(), 0, n * 512);
    ASSERT_GE(::pread(fd, theirs.data(), n * 512, static_cast<off_t>(sector * 512)), 0);
    if (std::memcmp(ours.data(), theirs.data(), n * 512) != 0) {
      ::close(fd);
      FAIL() << what << ": the MiB from sector " << sector << " differs";
    }
  }
  ::close(fd);
}

std::unique_ptr<VmdkImage> OpenOk(ExtentDirectory& dir, const std::string& name, bool writable) {
  std::unique_ptr<VmdkImage> image;
  const Common::Error error = VmdkImage::Open(dir, name, writable, image);
  EXPECT_FALSE(error.Failed()) << name << ": " << std::hex << error.Code();
  return image;
}

void WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(VmdkOracle, QemuImagesReadAsTheirRawConversion) {
  struct Row {
    const char* options;
    const char* size;
    uint32_t adapter;
    std::vector<std::string> writes;
    bool asVmfs = false;
  };
  const std::vector<std::string> small = {"write -P 0x11 1000 70000", "write -P 0x22 65530 131100",
                                          "write -z 66000 3000", "write -P 0x33 33554000 1000"};
  // Across the 2 GB extent seam of the split forms.
  const std::vector<std::string> seam = {"write -P 0x44 2147480000 9000", "write -P 0x55 7 513"};
  const Row rows[] = {
      {"subformat=monolithicSparse,adapter_type=ide", "70M", kAdapterIde, small},
      {"subformat=monolithicSparse,adapter_type=lsilogic,zeroed_grain=on", "70M", kAdapterScsi, small},
      {"subformat=monolithicFlat,adapter_type=buslogic", "40M", kAdapterScsi, small},
      {"subformat=twoGbMaxExtentSparse,adapter_type=lsilogic", "2100M", kAdapterScsi, seam},
      {"subformat=twoGbMaxExtentFlat,adapter_type=ide", "2100M", kAdapterIde, seam},
      // Made flat, then described as the VMFS kind.
      {"subformat=monolithicFlat,adapter_type=lsilogic", "10M", kAdapterScsi, {"write -P 0x66 100 5000"}, true},
  };
  for (const Row& row : rows) {
    TempDir dir("vmdk-read");
    const std::string image = dir / "d.vmdk";
    Tool({"qemu-img", "create", "-q", "-f", "vmdk", "-o", row.options, image, row.size});
    std::vector<std::string> io = {"qemu-io", "-f", "vmdk"};
    for (const std::string& w : row.writes) {
      io.push_back("-c");
      io.push_back(w);
    }
    io.push_back(image);
    Tool(io);
    // A zero write over a written run leaves zero grains behind.
    if (std::string(row.options).find("zeroed_grain") != std::string::npos)
      Tool({"qemu-io", "-f", "vmdk", "-c", "write -z 0 131072", image});
    Tool({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, dir / "d.raw"});
    if (row.asVmfs) {
      std::string text = TestSupport::FileBytes(image);
      for (const auto& edit : std::vector<std::pair<std::string, std::string>>{
               {"\"monolithicFlat\"", "\"vmfs\""}, {" FLAT ", " VMFS "}, {"\" 0\n", "\"\n"}}) {
        const size_t at = text.find(edit.first);
        ASSERT_NE(at, std::string::npos) << edit.first;
        text.replace(at, edit.first.size(), edit.second);
      }
      WriteText(image, text);
    }
    HostDirectory host(dir.Path());
    std::unique_ptr<VmdkImage> opened = OpenOk(host, "d.vmdk", false);
    ASSERT_TRUE(opened) << row.options;
    EXPECT_EQ(opened->Capacity() * 512, VirtualSize(image)) << row.options;
    EXPECT_EQ(opened->AdapterType(), row.adapter) << row.options;
    EXPECT_EQ(opened->Geometry(), ComputeGeometry(row.adapter, opened->Capacity()));
    ExpectReadsEqualRaw(*opened, dir / "d.raw", row.options);
  }
}

// Seeded writes, unaligned and across grains and extents, through the image
// and with pwrite on a raw file of the same size.
void WriteBoth(VmdkImage& image, const std::string& raw, uint32_t seed, uint32_t count) {
  std::mt19937 random(seed);
  const int fd = ::open(raw.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t length = 1 + random() % 300;
    const uint64_t first = random() % (image.Capacity() - length);
    data.resize(length * 512);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const Common::Error error = image.Write(first, length, data.data());
    ASSERT_FALSE(error.Failed()) << "write at " << first << ": " << std::hex << error.Code();
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(first * 512)),
              static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
  ASSERT_FALSE(image.FinishWrites().Failed());
}

void ExpectQemuFindsEqual(const std::string& image, const std::string& raw, bool check) {
  if (check) {
    const TestSupport::RunResult r = RunProgram({"qemu-img", "check", "-f", "vmdk", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No errors were found"), std::string::npos) << r.out;
  }
  const TestSupport::RunResult r = RunProgram({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", image, raw});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Images are identical"), std::string::npos) << r.out;
}

TEST(VmdkOracle, CreatedImagesWrittenMatchRawWrites) {
  struct Row {
    uint32_t flags;
    uint64_t sectors;
    bool check;
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {0, 300000, true, {"d.vmdk"}},
      {kCreateFlat, 300000, false, {"d.vmdk", "d-f001.vmdk"}},
      {kCreateSplit, 4194304 + 3000, true, {"d.vmdk", "d-s001.vmdk", "d-s002.vmdk"}},
      {kCreateSplit | kCreateFlat, 4194304 + 3000, false, {"d.vmdk", "d-f001.vmdk", "d-f002.vmdk"}},
      {kCreateKindVmfs | kCreateLsiLogic, 300000, false, {"d.vmdk", "d-flat.vmdk"}},
  };
  for (const Row& row : rows) {
    TempDir dir("vmdk-write");
    HostDirectory host(dir.Path());
    ASSERT_FALSE(CreateImage(host, "d.vmdk", row.sectors, kAdapterScsi, row.flags, false).Failed()) << row.flags;
    for (const std::string& name : row.files) EXPECT_TRUE(host.Exists(name)) << name;
    EXPECT_EQ(VirtualSize(dir / "d.vmdk"), row.sectors * 512);
    Tool({"truncate", "-s", std::to_string(row.sectors * 512), dir / "d.raw"});
    // A new image reads as zeros before any write.
    ExpectQemuFindsEqual(dir / "d.vmdk", dir / "d.raw", row.check);
    std::unique_ptr<VmdkImage> image = OpenOk(host, "d.vmdk", true);
    ASSERT_TRUE(image);
    WriteBoth(*image, dir / "d.raw", row.flags + 7, 60);
    image.reset();
    ExpectQemuFindsEqual(dir / "d.vmdk", dir / "d.raw", row.check);
    std::unique_ptr<VmdkImage> again = OpenOk(host, "d.vmdk", false);
    ExpectReadsEqualRaw(*again, dir / "d.raw", "reopened");
  }
}

TEST(VmdkOracle, ParentChainsReadAndWriteThroughToTheChild) {
  TempDir dir("vmdk-chain");
  Tool({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "adapter_type=ide", dir / "base.vmdk", "20M"});
  Tool({"qemu-io", "-f", "vmdk", "-c", "write -P 0x71 0 3000000", "-c", "write -P 0x72 9000000 70000",
        dir / "base.vmdk"});
  Tool({"qemu-img", "create", "-q", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk", dir / "mid.vmdk"});
  Tool({"qemu-io", "-f", "vmdk", "-c", "write -P 0x73 1000000 5000", dir / "mid.vmdk"});
  Tool({"qemu-img", "create", "-q", "-f", "vmdk", "-b", "mid.vmdk", "-F", "vmdk", dir / "top.vmdk"});
  Tool({"qemu-io", "-f", "vmdk", "-c", "write -P 0x74 1003000 700", dir / "top.vmdk"});
  Tool({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", dir / "top.vmdk", dir / "top.raw"});
  const std::string baseSum = TestSupport::FileSha256(dir / "base.vmdk");
  const std::string midSum = TestSupport::FileSha256(dir / "mid.vmdk");
  HostDirectory host(dir.Path());
  std::unique_ptr<VmdkImage> top = OpenOk(host, "top.vmdk", true);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->AdapterType(), kAdapterIde);
  ExpectReadsEqualRaw(*top, dir / "top.raw", "chain");
  // Single sectors inside parent-backed grains: the grain's other sectors
  // keep the parents' data.
  WriteBoth(*top, dir / "top.raw", 3, 40);
  top.reset();
  ExpectQemuFindsEqual(dir / "top.vmdk", dir / "top.raw", true);
  EXPECT_EQ(TestSupport::FileSha256(dir / "base.vmdk"), baseSum);
  EXPECT_EQ(TestSupport::FileSha256(dir / "mid.vmdk"), midSum);
}

std::string Descriptor(const std::string& createType, const std::string& extents, const std::string& tail = "") {
  return "# Disk DescriptorFile\nversion=1\ncreateType=\"" + createType + "\"\n" + tail +
         "\n# Extent description\n" + extents + "\n# The Disk Data Base\n#DDB\nddb.adapterType = \"ide\"\n";
}

TEST(VmdkOracle, UnsafeAndHostileImagesAreRefusedWithoutWrites) {
  TempDir dir("vmdk-bad");
  WriteText(dir / "data.bin", std::string(8 * 512, 'x'));
  WriteText(dir / "big.txt", std::string("# Disk DescriptorFile\n") + std::string(kMaxDescriptorBytes, '#'));
  struct Row {
    const char* name;
    std::string text;
    uint32_t code;
  };
  const Row rows[] = {
      {"self.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"data.bin\" 0", "parentFileNameHint=\"self.vmdk\"\n"),
       kCorrupted},
      {"loop1.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"data.bin\" 0", "parentFileNameHint=\"loop2.vmdk\"\n"),
       kCorrupted},
      {"loop2.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"data.bin\" 0", "parentFileNameHint=\"loop1.vmdk\"\n"),
       kCorrupted},
      {"abs.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"/etc/hostname\" 0"), kOpenFailed},
      {"up.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"../data.bin\" 0"), kOpenFailed},
      {"upparent.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"data.bin\" 0", "parentFileNameHint=\"../p.vmdk\"\n"),
       kOpenFailed},
      {"stream.vmdk", Descriptor("streamOptimized", "RW 8 SPARSE \"data.bin\""), kUnknownFormat},
      {"nokey.vmdk", "# Disk DescriptorFile\n\n# Extent description\nRW 8 FLAT \"data.bin\" 0\n", kCorrupted},
      {"noext.vmdk", Descriptor("monolithicFlat", ""), kCorrupted},
      {"short.vmdk", Descriptor("monolithicFlat", "RW 9 FLAT \"data.bin\" 0"), kCorrupted},
      {"emptyname.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"\" 0"), kCorrupted},
      {"overflow.vmdk", Descriptor("twoGbMaxExtentFlat", "RW 18446744073709551615 FLAT \"data.bin\" 0\nRW 8 FLAT \"data.bin\" 0"),
       kCorrupted},
      {"notsparse.vmdk", Descriptor("monolithicSparse", "RW 8 SPARSE \"data.bin\""), kCorrupted},
      {"big.txt", "", kCorrupted},
      {"qstream.vmdk", "", kUnknownFormat},
      {"data.bin", "", kCorrupted},
  };
  for (const Row& row : rows) {
    if (!row.text.empty()) WriteText(dir / row.name, row.text);
  }
  Tool({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=streamOptimized", dir / "qstream.vmdk", "1M"});
  const std::string dataSum = TestSupport::FileSha256(dir / "data.bin");
  const std::string streamSum = TestSupport::FileSha256(dir / "qstream.vmdk");
  HostDirectory host(dir.Path());
  for (const Row& row : rows) {
    std::unique_ptr<VmdkImage> image;
    const Common::Error error = VmdkImage::Open(host, row.name, true, image);
    EXPECT_EQ(error.Code(), row.code) << row.name;
    EXPECT_FALSE(image) << row.name;
  }
  EXPECT_EQ(TestSupport::FileSha256(dir / "data.bin"), dataSum);
  EXPECT_EQ(TestSupport::FileSha256(dir / "qstream.vmdk"), streamSum);
}

TEST(VmdkOracle, FlatOffsetReadOnlyOpenAndExistingFiles) {
  TempDir dir("vmdk-flat");
  std::string bytes(4 * 512, 'h');
  for (int i = 0; i < 8 * 512; ++i) bytes.push_back(static_cast<char>('a' + i / 512));
  WriteText(dir / "data.bin", bytes);
  WriteText(dir / "off.vmdk", Descriptor("monolithicFlat", "RW 8 FLAT \"data.bin\" 4"));
  HostDirectory host(dir.Path());
  {
    std::unique_ptr<VmdkImage> image = OpenOk(host, "off.vmdk", false);
    ASSERT_TRUE(image);
    std::vector<uint8_t> sector(512);
    ASSERT_FALSE(image->Read(2, 1, sector.data()).Failed());
    EXPECT_EQ(sector[0], 'c');
    EXPECT_EQ(image->Write(2, 1, sector.data()).Code(), kReadOnly);
  }
  {
    std::unique_ptr<VmdkImage> image = OpenOk(host, "off.vmdk", true);
    std::vector<uint8_t> sector(512, 'Z');
    ASSERT_FALSE(image->Write(0, 1, sector.data()).Failed());
    ASSERT_FALSE(image->FinishWrites().Failed());
  }
  const std::string after = TestSupport::FileBytes(dir / "data.bin");
  EXPECT_EQ(after.substr(0, 4 * 512), std::string(4 * 512, 'h')) << "the head before the offset stays";
  EXPECT_EQ(after[4 * 512], 'Z');

  // Creation never empties a user's file, whichever of the image's files
  // it is; nothing of the image is made then.
  struct Existing {
    uint32_t flags;
    const char* present;
    std::vector<std::string> absent;
  };
  const Existing cases[] = {
      {0, "n.vmdk", {}},
      {kCreateFlat, "n-f001.vmdk", {"n.vmdk"}},
      {kCreateFlat, "n.vmdk", {"n-f001.vmdk"}},
      {kCreateSplit, "n-s002.vmdk", {"n.vmdk", "n-s001.vmdk"}},
  };
  for (const Existing& c : cases) {
    WriteText(dir / c.present, "precious");
    const Common::Error error = CreateImage(host, "n.vmdk", 4194304 + 100, kAdapterIde, c.flags, false);
    EXPECT_EQ(error.Code(), kCreateFailed) << c.present;
    EXPECT_EQ(TestSupport::FileBytes(dir / c.present), "precious") << c.present;
    for (const std::string& name : c.absent) EXPECT_FALSE(host.Exists(name)) << name;
    ASSERT_FALSE(host.DeleteFile(c.present).Failed());
  }

  // An ESX 2 image: the data and the marker sector, raw to qemu-img.
  ASSERT_FALSE(CreateImage(host, "e.vmdk", 300000, kAdapterScsi, kCreateKindEsx2, false).Failed());
  EXPECT_EQ(VirtualSize(dir / "e.vmdk"), 300000u * 512 + 512);
  const std::string esx = TestSupport::FileBytes(dir / "e.vmdk");
  EXPECT_TRUE(IsEsxImageMarker(reinterpret_cast<const uint8_t*>(esx.data()) + 300000u * 512));
  std::unique_ptr<VmdkImage> image = OpenOk(host, "e.vmdk", true);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Capacity(), 300000u);
  EXPECT_EQ(image->AdapterType(), kAdapterScsi);
}

TEST(VmdkOracle, RawDeviceExtentsAreNamedFromAnywhereAndWrittenOnlyWhenAsked) {
  TempDir dir("vmdk-rdm");
  TempDir elsewhere("vmdk-rdm-device");
  WriteText(elsewhere / "device", std::string(8 * 512, 'd'));
  WriteText(dir / "r.vmdk", Descriptor("vmfsRawDeviceMap", "RW 8 VMFSRDM \"" + (elsewhere / "device") + "\""));
  HostDirectory host(dir.Path());
  std::vector<uint8_t> sector(512, 'w');
  for (const char* setting : {"", "0", "1"}) {
    if (*setting) ::setenv("CORVANE_VMDK_RDM_WRITE", setting, 1);
    else ::unsetenv("CORVANE_VMDK_RDM_WRITE");
    std::unique_ptr<VmdkImage> image = OpenOk(host, "r.vmdk", true);
    ASSERT_TRUE(image) << setting;
    ASSERT_FALSE(image->Read(0, 1, sector.data()).Failed());
    EXPECT_EQ(sector[0], 'd');
    std::vector<uint8_t> data(512, 'w');
    const bool allowed = std::string(setting) == "1";
    EXPECT_EQ(image->Write(0, 1, data.data()).Code(), allowed ? 0u : kReadOnly) << setting;
  }
  ::unsetenv("CORVANE_VMDK_RDM_WRITE");
  EXPECT_EQ(TestSupport::FileBytes(elsewhere / "device")[0], 'w');
  EXPECT_EQ(TestSupport::FileBytes(elsewhere / "device")[512], 'd');
}

TEST(VmdkOracle, AGrainPastTheFileEndIsCorruptAndNeverWritten) {
  TempDir dir("vmdk-past");
  const std::string path = dir / "d.vmdk";
  Tool({"qemu-img", "create", "-q", "-f", "vmdk", path, "10M"});
  Tool({"qemu-io", "-f", "vmdk", "-c", "write -P 0x12 0 65536", path});
  std::string bytes = TestSupport::FileBytes(path);
  uint8_t* b = reinterpret_cast<uint8_t*>(&bytes[0]);
  const uint64_t directory = Common::GetLE64(b + 56);
  const uint32_t table = Common::GetLE32(b + directory * 512);
  Common::PutLE32(b + uint64_t{table} * 512, 0x7FFFFFF0u);
  WriteText(path, bytes);
  const std::string sum = TestSupport::FileSha256(path);
  HostDirectory host(dir.Path());
  std::unique_ptr<VmdkImage> image = OpenOk(host, "d.vmdk", true);
  ASSERT_TRUE(image);
  std::vector<uint8_t> sector(512, 1);
  const Common::Error read = image->Read(3, 1, sector.data());
  EXPECT_EQ(read.Code(), kCorrupted);
  EXPECT_NE(ToNarrow(read.Text()).find("d.vmdk"), std::string::npos) << ToNarrow(read.Text());
  EXPECT_EQ(image->Write(3, 1, sector.data()).Code(), kCorrupted);
  EXPECT_FALSE(image->Read(200, 1, sector.data()).Failed()) << "the rest of the disk still reads";
  EXPECT_FALSE(image->FinishWrites().Failed());
  image.reset();
  EXPECT_EQ(TestSupport::FileSha256(path), sum);
}

}  // namespace
}  // namespace VirtualDisks
