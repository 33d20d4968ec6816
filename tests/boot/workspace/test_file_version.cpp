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
#include "tests/boot/workspace/pe_image.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/process.h"

namespace {

using TestPe::MakePe;
using TestPe::PeShape;

// The stream is a temporary, so it is closed and flushed when the statement ends; mcopy can read
// the whole file straight afterwards. A failed write is not reported here.
void WriteLocal(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// "major minor" as pefile reads the fixed part, or "none".
std::string PefileVersion(const std::string& path) {
  // The output keeps the newline that print adds, so callers compare with "6 1\n" or "none\n". A
  // nonzero exit gives text starting with "error: ", which can equal neither form and shows
  // pefile's own message in the failed expectation.
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import pefile,sys\n"
       "pe=pefile.PE(sys.argv[1])\n"
       "v=getattr(pe,'VS_FIXEDFILEINFO',None)\n"
       "print('none' if not v else '%d %d' % (v[0].FileVersionMS >> 16, v[0].FileVersionMS & 0xFFFF))\n",
       path});
  return r.status == 0 ? r.out : "error: " + r.err;
}

// Asks the same interpreter path that PefileVersion runs, so a yes here holds for the later calls
// too.
bool HavePefile() {
  return TestSupport::RunProgram({"/usr/bin/python3", "-c", "import pefile"}).status == 0;
}

// One row of the table. The name serves both as the host file in the temporary directory and as
// the file in the root of the image, so it must be unique. With found false, major and minor are
// not used as expectations.
struct VersionCase {
  const char* name;
  PeShape shape;
  bool found;
  uint32_t major, minor;
};

// The high half of ms is the major number and the low half the minor: 0x000A0000 gives 10 and 0.
// ls goes into the file but is no part of the expected result.
PeShape Shape(bool plus, uint32_t ms, uint32_t ls = 0x1DB10000) {
  PeShape s;
  s.plus = plus;
  s.versionMs = ms;
  s.versionLs = ls;
  return s;
}

// Applies one change to a default PeShape. The parameter is a plain function pointer, so the
// lambdas in the table can't capture anything.
PeShape Broken(void (*change)(PeShape&)) {
  PeShape s;
  change(s);
  return s;
}

// KBIG has the top bit set in both halves, so 0xFFFFFFFE must come out as 65535 and 65534, without
// sign extension. SIG49 and SIG50 pin the limit of the signature search: word 49 is still found,
// word 50 no longer.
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

// SetUp runs for each test, so every test gets a newly made image holding all files of the table.
class FileVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "fat.img";
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    // The parent directory has to exist before mmd can make SYSTEM32 in it. A failed ASSERT in
    // SetUp also keeps the test body from running.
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
    // The mount lives in an inner block so that it is gone before the image is hashed again; a
    // write made while unmounting would show as well.
    FatTree::Mounted m(image_, 512, false);
    ASSERT_NE(m.Root(), nullptr);
    for (const VersionCase& c : kVersionCases) {
      SCOPED_TRACE(c.name);
      // 77 is a marker that matches no version in the table: a failed read has to leave both
      // outputs untouched.
      uint32_t major = 77, minor = 77;
      const bool found = qir::GetFileVersion(m.Root(), FatTree::Wide(c.name).c_str(), major, minor);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(major, c.found ? c.major : 77u);
      EXPECT_EQ(minor, c.found ? c.minor : 77u);
      uint16_t major16 = 0, minor16 = 0;
      EXPECT_EQ(qir::ReadPeFileVersion(m.Root(), FatTree::Wide(c.name).c_str(), major16, minor16), c.found);
      // Both halves are packed into one number, so 6.1 compares as 393217. The unsigned factor
      // keeps KBIG at 4294967294 without overflow.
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
    // The caller names only the Windows directory; SetUp put the 6.1 file at SYSTEM32/ntoskrnl.exe
    // below it. No WINNT directory was made, so the second call must fail.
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
  // K100 against K63A shows that major decides first: 10.0 is above 6.3 although its minor is
  // smaller. K63A and K63B differ in the low version word yet compare equal.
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
    // Set again for each pair, so that a result from the pair before can't pass; 9 must survive
    // when either file can't be read.
    int32_t order = 9;
    EXPECT_EQ(qir::CompareFileVersions(m.Root(), c.first, m.Root(), c.second, order), c.read)
        << FatTree::Narrow(c.first) << " " << FatTree::Narrow(c.second);
    EXPECT_EQ(order, c.order) << FatTree::Narrow(c.first) << " " << FatTree::Narrow(c.second);
  }
}

// A boot loader image without a version resource, as GRUB makes one.
TEST(FileVersionOfGrub, AnEfiImageWithoutAVersion) {
  // A missing tool or module directory skips the test instead of failing it.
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
  // Asserting the copy ensures that the false expected below is not merely due to a file absent
  // from the image.
  ASSERT_EQ(FatTest::Mtools("mcopy", image, {efi, "::/GRUBX64.EFI"}).status, 0);
  FatTree::Mounted m(image, 512, false);
  ASSERT_NE(m.Root(), nullptr);
  uint32_t major = 77, minor = 77;
  EXPECT_FALSE(qir::GetFileVersion(m.Root(), u"GRUBX64.EFI", major, minor));
  EXPECT_EQ(major, 77u);
}

}  // namespace
