// The overlay correction disk over image files, overlay detection on images
// laid out by sfdisk, the first-sector Adler-32 against python3's zlib, the
// whole-disk minor numbers and the debug trace text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/io_correction_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::IoCorrection::DetectOverlay;
using Fdisk::IoCorrection::SimpleDiskIOCorrection;
using TestSupport::FileSimpleDisk;

// An image of `sectors` sectors, each filled with 0x10 + its number.
std::string MakeNumberedImage(const TestSupport::TempDir& dir, uint32_t sectorSize, uint32_t sectors) {
  // The name is fixed, so a second call in the same directory truncates and replaces the earlier
  // image. The tests that loop over sector sizes rely on this.
  const std::string path = dir / "numbered.img";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // With 16 sectors the fill bytes run from 0x10 to 0x1F. None is zero, so a buffer that a read
  // left untouched is told apart from real data.
  for (uint32_t s = 0; s < sectors; ++s) out << std::string(sectorSize, static_cast<char>(0x10 + s));
  return path;
}

// The numbered images hold one repeated byte per sector, so the byte at each sector start is
// enough to tell which sector was served. Three sectors of 512 bytes are sampled at 0, 512 and
// 1024; an empty buffer gives an empty list.
std::vector<uint8_t> FirstBytesOfSectors(const std::vector<uint8_t>& data, uint32_t sectorSize) {
  std::vector<uint8_t> firsts;
  for (size_t at = 0; at < data.size(); at += sectorSize) firsts.push_back(data[at]);
  return firsts;
}

// `inner` is a borrowed pointer to the disk that was moved into `disk`. It lets a test inject
// failures and read the request log, and must not be used after `disk` is gone.
struct Corrected {
  FileSimpleDisk* inner;
  std::unique_ptr<SimpleDiskIOCorrection> disk;
};

Corrected Wrap(const std::string& path, uint32_t sectorSize, bool writable = false) {
  auto inner = std::make_unique<FileSimpleDisk>(path, sectorSize, writable);
  // The raw pointer has to be taken before the move below, which leaves `inner` null.
  FileSimpleDisk* raw = inner.get();
  return {raw, std::make_unique<SimpleDiskIOCorrection>(std::move(inner), Fdisk::IoCorrection::SectorOne)};
}

TEST(SimpleDiskIOCorrection, ReportsTheInnerGeometry) {
  TestSupport::TempDir dir;
  const std::string path = MakeNumberedImage(dir, 4096, 8);
  Corrected c = Wrap(path, 4096);
  EXPECT_EQ(c.disk->GetSectorSize(), 4096u);
  // The limit is the number of the last sector, not the count: 8 sectors are numbered 0 to 7.
  EXPECT_EQ(c.disk->GetMaxAbsSector(), 7u);
  EXPECT_EQ(*c.disk->GetMaxLocus(), *c.inner->GetMaxLocus());
  EXPECT_EQ(c.disk->IoOpAsync(DiskOp::Read, 0, nullptr, 1), 0u);
  // A missing inner disk is refused at construction, so the I/O methods never start out without
  // one.
  EXPECT_EQ(TestSupport::CodeOf([] { SimpleDiskIOCorrection none(nullptr, Fdisk::IoCorrection::SectorOne); }),
            0x101C0Cu);
}

TEST(SimpleDiskIOCorrection, ServesSectorZeroFromSectorOne) {
  TestSupport::TempDir dir;
  // Running the same table with both sizes shows that the redirect is counted in sectors, not in
  // bytes.
  for (uint32_t sectorSize : {512u, 4096u}) {
    const std::string path = MakeNumberedImage(dir, sectorSize, 16);
    Corrected c = Wrap(path, sectorSize);
    struct Case {
      uint64_t first, count;
      std::vector<uint8_t> sectors;  // the inner sectors the caller sees
      std::vector<FileSimpleDisk::Request> requests;
    };
    // A read that starts at 0 is split: one request fetches inner sector 1 for the caller's sector
    // 0, and a second one reads the rest from sector 1 at its true place. Three sectors from 0
    // therefore show 0x11, 0x11, 0x12. With a count of 1 the second request is still sent, for no
    // sectors. A read that starts elsewhere stays one request.
    const Case cases[] = {
        {0, 3, {1, 1, 2}, {{DiskOp::Read, 1, 1}, {DiskOp::Read, 1, 2}}},
        {5, 2, {5, 6}, {{DiskOp::Read, 5, 2}}},
        {0, 1, {1}, {{DiskOp::Read, 1, 1}, {DiskOp::Read, 1, 0}}},
        {1, 1, {1}, {{DiskOp::Read, 1, 1}}},
    };
    for (const Case& k : cases) {
      // The request log grows over calls, so it is emptied to leave just this case's requests for
      // the comparison.
      c.inner->ClearRequests();
      std::vector<uint8_t> data(k.count * sectorSize);
      ASSERT_FALSE(c.disk->IoOp(DiskOp::Read, k.first, data.data(), k.count).Failed());
      std::vector<uint8_t> expected;
      for (uint8_t s : k.sectors) expected.push_back(static_cast<uint8_t>(0x10 + s));
      EXPECT_EQ(FirstBytesOfSectors(data, sectorSize), expected) << "from " << k.first;
      // This must stop the test on a mismatch, because the loop below indexes both lists with the
      // same counter.
      ASSERT_EQ(c.inner->Requests().size(), k.requests.size()) << "from " << k.first;
      for (size_t i = 0; i < k.requests.size(); ++i) {
        EXPECT_EQ(c.inner->Requests()[i].first, k.requests[i].first);
        EXPECT_EQ(c.inner->Requests()[i].count, k.requests[i].count);
      }
    }
    // A request of no sectors goes to the inner disk as it is.
    c.inner->ClearRequests();
    // With a count of 0 the null buffer is acceptable, and the log shows one request instead of
    // the split pair.
    EXPECT_FALSE(c.disk->IoOp(DiskOp::Read, 0, nullptr, 0).Failed());
    ASSERT_EQ(c.inner->Requests().size(), 1u);
    EXPECT_EQ(c.inner->Requests()[0].count, 0u);
  }
}

TEST(SimpleDiskIOCorrection, WritesToSectorZeroLandInSectorOne) {
  TestSupport::TempDir dir;
  const std::string path = MakeNumberedImage(dir, 512, 8);
  {
    // The block ends the writable disk's life before the image is opened again for checking.
    Corrected c = Wrap(path, 512, true);
    std::vector<uint8_t> sector(512, 0xEE);
    ASSERT_FALSE(c.disk->IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
  }
  FileSimpleDisk plain(path, 512);
  std::vector<uint8_t> data(3 * 512);
  ASSERT_FALSE(plain.IoOp(DiskOp::Read, 0, data.data(), 3).Failed());
  // The check reads through an uncorrected disk, so it shows the true layout: sector 0 keeps its
  // 0x10, sector 1 took the write, and sector 2 is untouched.
  EXPECT_EQ(FirstBytesOfSectors(data, 512), (std::vector<uint8_t>{0x10, 0xEE, 0x12}));
}

TEST(SimpleDiskIOCorrection, StopsAtAFailedSectorZeroStep) {
  TestSupport::TempDir dir;
  const std::string path = MakeNumberedImage(dir, 512, 8);
  Corrected c = Wrap(path, 512);
  // The second argument limits the failure to one hit. The later read in this test gets past
  // sector 1 and fails at sector 2 instead.
  c.inner->FailSector(1, 1);
  std::vector<uint8_t> data(4 * 512);
  const Common::Error error = c.disk->IoOp(DiskOp::Read, 0, data.data(), 4);
  EXPECT_EQ(error.Code(), FileSimpleDisk::kInjectedFailure);
  // One logged request means that the remainder, sectors 1 to 3, was not tried after the first
  // step failed.
  EXPECT_EQ(c.inner->Requests().size(), 1u);
  // The inner error of the remainder comes back unchanged too.
  c.inner->ClearRequests();
  c.inner->FailSector(2, 1);
  EXPECT_EQ(c.disk->IoOp(DiskOp::Read, 0, data.data(), 4).Code(), FileSimpleDisk::kInjectedFailure);
  // Sector 1 was read for the caller's sector 0, then the request for sectors 1 to 3 ran into the
  // failing sector 2. A failed request is logged as well.
  EXPECT_EQ(c.inner->Requests().size(), 2u);
}

TEST(SimpleDiskIOCorrection, OtherModesPassEverythingThrough) {
  TestSupport::TempDir dir;
  const std::string path = MakeNumberedImage(dir, 512, 8);
  auto inner = std::make_unique<FileSimpleDisk>(path, 512);
  // The redirect belongs to the SectorOne mode. Under this one the caller's sector 0 is the inner
  // sector 0, so 0x10 comes back first.
  SimpleDiskIOCorrection disk(std::move(inner), Fdisk::IoCorrection::ShiftedOverlay);
  std::vector<uint8_t> data(2 * 512);
  ASSERT_FALSE(disk.IoOp(DiskOp::Read, 0, data.data(), 2).Failed());
  EXPECT_EQ(FirstBytesOfSectors(data, 512), (std::vector<uint8_t>{0x10, 0x11}));
}

// --- DetectOverlay ---

std::string MakeImage(const TestSupport::TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir / name;
  // 8 MiB make 16384 sectors of 512 bytes, the space the sfdisk scripts have to fit in. The checks
  // here are EXPECT because ASSERT needs a function that returns void.
  EXPECT_EQ(TestSupport::RunProgram({"truncate", "-s", "8M", path}).status, 0);
  // An empty script skips sfdisk, so no partition table is written by this call.
  if (!script.empty()) {
    const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", path}, script);
    EXPECT_EQ(made.status, 0) << made.err;
  }
  return path;
}

Fdisk::IoCorrection::OverlayKind DetectOn(const std::string& path, uint32_t sectorSize = 512) {
  // DetectOverlay works on a weak reference, so this strong one has to live until the call is
  // over.
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new FileSimpleDisk(path, sectorSize));
  return DetectOverlay(disk);
}

TEST(DetectOverlay, OnImagesLaidOutBySfdisk) {
  TestSupport::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    Fdisk::IoCorrection::OverlayKind expected;
  };
  // With type 54 in the first entry and 55 in the second, the answer is the one for 54. The row
  // with 55 in the third entry shows that the search goes on past entries of other types. The ee
  // entry spans sector 1 to the end: 1 + 16383 = 16384.
  const Case cases[] = {
      {"type 55", "label: dos\nstart=2048, size=4096, type=55\n", Fdisk::IoCorrection::SectorOne},
      {"type 54", "label: dos\nstart=2048, size=4096, type=54\n", Fdisk::IoCorrection::ShiftedOverlay},
      {"54 before 55", "label: dos\nstart=2048, size=2048, type=54\nstart=4096, size=2048, type=55\n",
       Fdisk::IoCorrection::ShiftedOverlay},
      {"55 in the third entry", "label: dos\nstart=2048, size=1024, type=07\nstart=3072, size=1024, type=0e\n"
                                "start=4096, size=1024, type=55\n",
       Fdisk::IoCorrection::SectorOne},
      {"type 07", "label: dos\nstart=2048, size=4096, type=07\n", Fdisk::IoCorrection::NoOverlay},
      {"protective ee", "label: dos\nstart=1, size=16383, type=ee\n", Fdisk::IoCorrection::NoOverlay},
      {"zeroed", "", Fdisk::IoCorrection::NoOverlay},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectOn(MakeImage(dir, "disk.img", c.script)), c.expected) << c.name;
}

TEST(DetectOverlay, NeedsTheMbrMark) {
  TestSupport::TempDir dir;
  const std::string path = MakeImage(dir, "disk.img", "label: dos\nstart=2048, size=4096, type=55\n");
  {
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file. The block closes the stream, so the change is in the file before detection reads it.
    std::fstream image(path, std::ios::binary | std::ios::in | std::ios::out);
    // Bytes 510 and 511 of an MBR hold the mark 55 AA. Clearing the first of them leaves the type
    // 55 entry in place, so the changed answer comes from the mark alone.
    image.seekp(510);
    image.put('\0');
  }
  EXPECT_EQ(DetectOn(path), Fdisk::IoCorrection::NoOverlay);
}

TEST(DetectOverlay, FailedReadIsNoOverlayAndAGoneDiskAnError) {
  TestSupport::TempDir dir;
  const std::string path = MakeImage(dir, "disk.img", "label: dos\nstart=2048, size=4096, type=55\n");
  // The pointer is kept to inject the failure; `disk` owns the object, so it is not deleted here.
  auto* file = new FileSimpleDisk(path, 512);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(file);
  file->FailSector(0);
  // The image does hold a type 55 entry. The answer shows that a read error is taken as no overlay
  // and is not raised to the caller.
  EXPECT_EQ(DetectOverlay(disk), Fdisk::IoCorrection::NoOverlay);

  Fdisk::WeakObject<Fdisk::SimpleDisk> gone;
  {
    // `brief` is the one strong owner, so leaving the block destroys the disk and `gone` is left
    // referring to nothing.
    const Fdisk::WiseObject<Fdisk::SimpleDisk> brief(new FileSimpleDisk(path, 512));
    gone = brief;
  }
  EXPECT_EQ(TestSupport::CodeOf([&] { DetectOverlay(gone); }), 0x100C02u);
  // A reference that was never set gives the same error code as one whose disk has been destroyed.
  EXPECT_EQ(TestSupport::CodeOf([] { DetectOverlay(Fdisk::WeakObject<Fdisk::SimpleDisk>()); }), 0x100C02u);
}

// --- first-sector checksum ---

uint32_t PythonAdler32(const std::string& path, uint32_t bytes) {
  // Python gets the path and the byte count as arguments, which avoids quoting them into the
  // program text. In Python 3 adler32 returns an unsigned value, so the printed number fits stoul
  // and the cast to 32 bits.
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"python3", "-c", "import sys, zlib; f = open(sys.argv[1], 'rb'); print(zlib.adler32(f.read(int(sys.argv[2]))))",
       path, std::to_string(bytes)});
  EXPECT_EQ(r.status, 0) << r.err;
  return static_cast<uint32_t>(std::stoul(r.out));
}

TEST(GetFirstSectorChecksum, EqualsPythonsZlibAdler32) {
  TestSupport::TempDir dir;
  const std::string mbr = MakeImage(dir, "mbr.img", "label: dos\nstart=2048, size=4096, type=07\n");
  const std::string gpt = MakeImage(dir, "gpt.img", "");
  // sgdisk writes a protective MBR along with the new GPT, so the first sector of this image is
  // not all zeros.
  ASSERT_EQ(TestSupport::RunProgram({"sgdisk", "-o", gpt}).status, 0);
  const std::string zeroed = MakeImage(dir, "zero.img", "");
  const std::string numbered = MakeNumberedImage(dir, 4096, 4);
  struct Case {
    std::string path;
    uint32_t sectorSize;
  };
  // The MBR image appears twice: with 4096-byte sectors the sum covers eight times as many bytes,
  // so the length must follow the disk's sector size.
  const Case cases[] = {{mbr, 512}, {gpt, 512}, {zeroed, 512}, {numbered, 4096}, {mbr, 4096}};
  for (const Case& c : cases) {
    FileSimpleDisk disk(c.path, c.sectorSize);
    EXPECT_EQ(Fdisk::GetFirstSectorChecksum(&disk), PythonAdler32(c.path, c.sectorSize))
        << c.path << " with " << c.sectorSize << "-byte sectors";
  }
  // A zeroed sector sums to the length in the high half and 1 in the low.
  FileSimpleDisk zero(zeroed, 512);
  // Adler-32 keeps two sums. The low one starts at 1 and zero bytes leave it there; the high one
  // adds the low one for each byte, 512 times 1 = 512. The result is 0x02000001.
  EXPECT_EQ(Fdisk::GetFirstSectorChecksum(&zero), (512u << 16) | 1u);
}

TEST(GetFirstSectorChecksum, ZeroForNoDiskOrAFailedRead) {
  TestSupport::TempDir dir;
  const std::string path = MakeImage(dir, "disk.img", "label: dos\nstart=2048, size=4096, type=07\n");
  EXPECT_EQ(Fdisk::GetFirstSectorChecksum(nullptr), 0u);
  FileSimpleDisk disk(path, 512);
  disk.FailSector(0);
  // A failed read is reported as 0 and not as an error. A zeroed sector cannot be mistaken for it,
  // as its sum is not 0.
  EXPECT_EQ(Fdisk::GetFirstSectorChecksum(&disk), 0u);
}

// --- helpers ---

TEST(GetWholeDiskMinor, CaseTable) {
  struct Case {
    uint32_t major, minor, expected;
  };
  // Major 8 rounds the minor down to a multiple of 16: 17 gives 16 and 15 gives 0. Majors 3 and 22
  // round down to a multiple of 64: 70 gives 64 and 63 gives 0. For 9 and 259 the minor comes back
  // unchanged.
  const Case cases[] = {{8, 17, 16}, {8, 16, 16}, {8, 15, 0}, {3, 65, 64}, {3, 63, 0},
                        {22, 70, 64}, {9, 5, 5}, {259, 3, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(Fdisk::GetWholeDiskMinor(c.major, c.minor), c.expected) << c.major << ":" << c.minor;
}

// The attribute has the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // FormatDebugText takes a va_list, so this wrapper is needed to call it with plain arguments.
  va_list args;
  va_start(args, format);
  std::string text = Fdisk::Detail::FormatDebugText(format, args);
  va_end(args);
  return text;
}

TEST(TraceDebugFormat, TextIsFormattedAndCutTo1023) {
  EXPECT_EQ(Format("disk %u at %s", 3u, "sda"), "disk 3 at sda");
  const std::string longText(2000, 'x');
  // The overlong text is cut without an error and without a mark at the end.
  EXPECT_EQ(Format("%s", longText.c_str()), std::string(1023, 'x'));
  // Below the trace threshold the entry goes nowhere; it must not fail.
  Fdisk::TraceDebugFormat("%s", longText.c_str());
}

}  // namespace
