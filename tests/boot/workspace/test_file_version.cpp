// File versions of PE32 and PE32+ files the test writes field by field,
// put on a FAT image with mcopy and read through the FAT driver; python's
// pefile reads the same files as the reference. Damaged files answer false
// and leave the image as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/boot_code_probes.h"
#include "boot/workspace/file_version.h"
#include "common/endian.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/process.h"

namespace {

// What to build, and where to break it.
struct PeShape {
  bool plus = false;
  uint16_t magic = 0;  // 0: the one of the kind
  uint32_t versionMs = 0x00060001;
  uint32_t versionLs = 0x1DB10000;
  bool noResources = false;
  bool namedTypesOnly = false;
  uint32_t signatureWord = 10;  // u32 position of the fixed part in the data
  bool rawPastTheEnd = false;
  bool rvaInNoSection = false;
  bool dataPointsBack = false;
};

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { Common::PutLE16(&b[at], v); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { Common::PutLE32(&b[at], v); }

std::vector<uint8_t> MakePe(const PeShape& s) {
  constexpr uint32_t kPe = 0x80, kRsrcRva = 0x2000, kRsrcRaw = 0x400, kRsrcSize = 0x400;
  std::vector<uint8_t> b(kRsrcRaw + kRsrcSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kPe);
  b[kPe] = 'P';
  b[kPe + 1] = 'E';
  const uint16_t optionalSize = s.plus ? 0xF0 : 0xE0;
  Put16(b, kPe + 4, s.plus ? 0x8664 : 0x14C);
  Put16(b, kPe + 6, 2);
  Put16(b, kPe + 20, optionalSize);
  Put16(b, kPe + 22, s.plus ? 0x0022 : 0x0102);
  const uint32_t o = kPe + 24;
  Put16(b, o, s.magic != 0 ? s.magic : s.plus ? 0x20B : 0x10B);
  Put32(b, o + 16, 0x1000);  // entry point
  if (s.plus) {
    Put32(b, o + 24, 0x00000000);
    Put32(b, o + 28, 0x00000001);  // image base 0x100000000
  } else {
    Put32(b, o + 28, 0x00400000);
  }
  Put32(b, o + 32, 0x1000);
  Put32(b, o + 36, 0x200);
  Put16(b, o + 40, 6);
  Put16(b, o + 48, 6);
  Put32(b, o + 56, 0x3000);
  Put32(b, o + 60, 0x200);
  Put16(b, o + 68, 2);
  const uint32_t directories = o + (s.plus ? 112 : 96);
  Put32(b, o + (s.plus ? 108 : 92), 16);
  if (!s.noResources) {
    Put32(b, directories + 16, s.rvaInNoSection ? 0x5000 : kRsrcRva);
    Put32(b, directories + 20, kRsrcSize);
  }
  const uint32_t table = o + optionalSize;
  const struct {
    const char* name;
    uint32_t rva, raw, characteristics;
  } sections[] = {{".text", 0x1000, 0x200, 0x60000020}, {".rsrc", kRsrcRva, kRsrcRaw, 0x40000040}};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t h = table + 40 * i;
    std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
    Put32(b, h + 8, 0x200);
    Put32(b, h + 12, sections[i].rva);
    Put32(b, h + 16, 0x200);
    Put32(b, h + 20, s.rawPastTheEnd && i == 1 ? 0x100000 : sections[i].raw);
    Put32(b, h + 36, sections[i].characteristics);
  }
  b[0x200] = 0xC3;

  // The resource tree: type 16, then id 1, then language 0x409.
  const uint32_t r = kRsrcRaw;
  if (s.namedTypesOnly) {
    Put16(b, r + 12, 1);
    Put32(b, r + 16, 0x80000000u | 0x60);  // the name's offset
    Put16(b, r + 0x60, 1);
    Put16(b, r + 0x62, 'V');
  } else {
    Put16(b, r + 14, 1);
    Put32(b, r + 16, 16);
  }
  Put32(b, r + 20, 0x80000000u | 0x18);
  Put16(b, r + 0x18 + 14, 1);
  Put32(b, r + 0x18 + 16, 1);
  Put32(b, r + 0x18 + 20, s.dataPointsBack ? 0x80000000u | 0x18 : 0x80000000u | 0x30);
  Put16(b, r + 0x30 + 14, 1);
  Put32(b, r + 0x30 + 16, 0x409);
  Put32(b, r + 0x30 + 20, 0x48);
  const uint32_t data = 0x80;
  const uint32_t padding = (s.signatureWord - 10) * 4;
  Put32(b, r + 0x48, kRsrcRva + data);
  Put32(b, r + 0x48 + 4, 92 + padding);
  // VS_VERSIONINFO: lengths, type, the key, then the fixed part on a
  // 4-byte boundary (u32 position 10).
  const uint32_t v = r + data;
  Put16(b, v, static_cast<uint16_t>(92 + padding));
  Put16(b, v + 2, 52);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (uint32_t i = 0; i < 15; ++i) Put16(b, v + 6 + 2 * i, key[i]);
  const uint32_t f = v + 40 + padding;
  Put32(b, f, 0xFEEF04BDu);
  Put32(b, f + 4, 0x00010000);
  Put32(b, f + 8, s.versionMs);
  Put32(b, f + 12, s.versionLs);
  Put32(b, f + 16, s.versionMs);
  Put32(b, f + 20, s.versionLs);
  Put32(b, f + 24, 0x3F);
  Put32(b, f + 32, 0x00040004);
  Put32(b, f + 36, 1);
  return b;
}

void WriteLocal(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// "major minor" as pefile reads the fixed part, or "none".
std::string PefileVersion(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import pefile,sys\n"
       "pe=pefile.PE(sys.argv[1])\n"
       "v=getattr(pe,'VS_FIXEDFILEINFO',None)\n"
       "print('none' if not v else '%d %d' % (v[0].FileVersionMS >> 16, v[0].FileVersionMS & 0xFFFF))\n",
       path});
  return r.status == 0 ? r.out : "error: " + r.err;
}

bool HavePefile() {
  return TestSupport::RunProgram({"/usr/bin/python3", "-c", "import pefile"}).status == 0;
}

struct VersionCase {
  const char* name;
  PeShape shape;
  bool found;
  uint32_t major, minor;
};

PeShape Shape(bool plus, uint32_t ms, uint32_t ls = 0x1DB10000) {
  PeShape s;
  s.plus = plus;
  s.versionMs = ms;
  s.versionLs = ls;
  return s;
}

PeShape Broken(void (*change)(PeShape&)) {
  PeShape s;
  change(s);
  return s;
}

const std::vector<VersionCase> kVersionCases = {
    {"K61.EXE", Shape(false, 0x00060001), true, 6, 1},
    {"K62.EXE", Shape(true, 0x00060002), true, 6, 2},
    {"K100.EXE", Shape(true, 0x000A0000), true, 10, 0},
    {"K63A.EXE", Shape(false, 0x00060003, 0x25800001), true, 6, 3},
    {"K63B.EXE", Shape(true, 0x00060003, 0x4A610002), true, 6, 3},
    {"KBIG.EXE", Shape(true, 0xFFFFFFFEu), true, 0xFFFF, 0xFFFE},
    {"ROM.EXE", Broken([](PeShape& s) { s.magic = 0x107; }), false, 0, 0},
    {"NORES.EXE", Broken([](PeShape& s) { s.noResources = true; }), false, 0, 0},
    {"NAMED.EXE", Broken([](PeShape& s) { s.namedTypesOnly = true; }), false, 0, 0},
    {"SIG49.EXE", Broken([](PeShape& s) { s.signatureWord = 49; }), true, 6, 1},
    {"SIG50.EXE", Broken([](PeShape& s) { s.signatureWord = 50; }), false, 0, 0},
    {"PASTEND.EXE", Broken([](PeShape& s) { s.rawPastTheEnd = true; }), false, 0, 0},
    {"NOSECT.EXE", Broken([](PeShape& s) { s.rvaInNoSection = true; }), false, 0, 0},
    {"BACK.EXE", Broken([](PeShape& s) { s.dataPointsBack = true; }), false, 0, 0},
};

class FileVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "fat.img";
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    ASSERT_EQ(FatTest::Mtools("mmd", image_, {"::/WINDOWS"}).status, 0);
    ASSERT_EQ(FatTest::Mtools("mmd", image_, {"::/WINDOWS/SYSTEM32"}).status, 0);
    for (const VersionCase& c : kVersionCases) {
      WriteLocal(dir_ / c.name, MakePe(c.shape));
      ASSERT_EQ(FatTest::Mtools("mcopy", image_, {dir_ / c.name, std::string("::/") + c.name}).status, 0);
    }
    WriteLocal(dir_ / "kernel", MakePe(Shape(true, 0x00060001)));
    ASSERT_EQ(FatTest::Mtools("mcopy", image_, {dir_ / "kernel", "::/WINDOWS/SYSTEM32/ntoskrnl.exe"}).status, 0);
  }

  TestSupport::TempDir dir_{"corvane-pever"};
  std::string image_;
};

TEST_F(FileVersions, EachFileAsPefileReadsIt) {
  const bool pefile = HavePefile();
  if (!pefile) std::cout << "python3-pefile is missing: the versions are checked against the table alone\n";
  const std::string before = TestSupport::FileSha256(image_);
  {
    FatTree::Mounted m(image_, 512, false);
    ASSERT_NE(m.Root(), nullptr);
    for (const VersionCase& c : kVersionCases) {
      SCOPED_TRACE(c.name);
      uint32_t major = 77, minor = 77;
      const bool found = qir::GetFileVersion(m.Root(), FatTree::Wide(c.name).c_str(), major, minor);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(major, c.found ? c.major : 77u);
      EXPECT_EQ(minor, c.found ? c.minor : 77u);
      uint16_t major16 = 0, minor16 = 0;
      EXPECT_EQ(qir::ReadPeFileVersion(m.Root(), FatTree::Wide(c.name).c_str(), major16, minor16), c.found);
      if (c.found) EXPECT_EQ(major16 * 65536u + minor16, c.major * 65536u + c.minor);
      // pefile reads the well-formed files the same (it takes the fixed part
      // right behind the key, where the search finds it first); of the
      // damaged ones only those it parses as executables are compared.
      if (pefile && c.found && c.shape.signatureWord == 10)
        EXPECT_EQ(PefileVersion(dir_ / c.name), std::to_string(c.major) + " " + std::to_string(c.minor) + "\n");
      if (pefile && (c.shape.noResources || c.shape.namedTypesOnly || c.shape.rvaInNoSection))
        EXPECT_EQ(PefileVersion(dir_ / c.name), "none\n");
    }
    uint32_t major = 77, minor = 77;
    EXPECT_FALSE(qir::GetFileVersion(m.Root(), u"MISSING.EXE", major, minor));
    EXPECT_FALSE(qir::GetFileVersion(nullptr, u"K61.EXE", major, minor));
    EXPECT_EQ(major, 77u);
    uint16_t kernelMajor = 0, kernelMinor = 0;
    EXPECT_TRUE(qir::GetNtKernelVersion(m.Root(), u"WINDOWS", kernelMajor, kernelMinor));
    EXPECT_EQ(kernelMajor, 6);
    EXPECT_EQ(kernelMinor, 1);
    EXPECT_FALSE(qir::GetNtKernelVersion(m.Root(), u"WINNT", kernelMajor, kernelMinor));
  }
  EXPECT_EQ(TestSupport::FileSha256(image_), before);
}

TEST_F(FileVersions, ComparingMajorFirstThenMinor) {
  FatTree::Mounted m(image_, 512, false);
  ASSERT_NE(m.Root(), nullptr);
  const struct {
    const char16_t* first;
    const char16_t* second;
    bool read;
    int32_t order;
  } cases[] = {
      {u"K61.EXE", u"K62.EXE", true, -1},   {u"K100.EXE", u"K63A.EXE", true, 1}, {u"K63A.EXE", u"K63B.EXE", true, 0},
      {u"K62.EXE", u"K61.EXE", true, 1},    {u"KBIG.EXE", u"K100.EXE", true, 1}, {u"K61.EXE", u"ROM.EXE", false, 9},
      {u"MISSING.EXE", u"K61.EXE", false, 9},
  };
  for (const auto& c : cases) {
    int32_t order = 9;
    EXPECT_EQ(qir::CompareFileVersions(m.Root(), c.first, m.Root(), c.second, order), c.read)
        << FatTree::Narrow(c.first) << " " << FatTree::Narrow(c.second);
    EXPECT_EQ(order, c.order) << FatTree::Narrow(c.first) << " " << FatTree::Narrow(c.second);
  }
}

// A boot loader image without a version resource, as GRUB makes one.
TEST(FileVersionOfGrub, AnEfiImageWithoutAVersion) {
  if (TestSupport::RunProgram({"sh", "-c", "command -v grub-mkimage && test -d /usr/lib/grub/x86_64-efi"}).status != 0)
    GTEST_SKIP() << "grub-mkimage with the x86_64-efi modules (grub-efi-amd64-bin) is not installed";
  TestSupport::TempDir dir("corvane-grubpe");
  const std::string efi = dir / "grubx64.efi";
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"grub-mkimage", "-O", "x86_64-efi", "-p", "/EFI/debian", "-o", efi, "normal"});
  ASSERT_EQ(made.status, 0) << made.err;
  if (HavePefile()) EXPECT_EQ(PefileVersion(efi), "none\n");
  const std::string image = dir / "esp.img";
  FatTest::MakeFat(image, {"-F", "32"}, 66000);
  ASSERT_EQ(FatTest::Mtools("mcopy", image, {efi, "::/GRUBX64.EFI"}).status, 0);
  FatTree::Mounted m(image, 512, false);
  ASSERT_NE(m.Root(), nullptr);
  uint32_t major = 77, minor = 77;
  EXPECT_FALSE(qir::GetFileVersion(m.Root(), u"GRUBX64.EFI", major, minor));
  EXPECT_EQ(major, 77u);
}

}  // namespace
