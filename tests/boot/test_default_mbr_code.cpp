// The system's MBR boot program: its bytes as the writers take them, and the
// program booted under SeaBIOS over test images whose boot sectors report on
// COM1 what they were started with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/activation/default_mbr_code.h"
#include "tests/support/process.h"
#include "tests/support/qemu_boot.h"

namespace {

using LoaderActivator::DefaultMbrCode;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kTexts = std::string("\r\nMBR Error ") + '\0' + "\r\n" + '\0' +
                           "ress any key to boot from floppy..." + std::string(7, '\0');
const uint8_t kPacketHead[8] = {0x10, 0x00, 0x01, 0x00, 0x00, 0x7C, 0x00, 0x00};

void ExpectLayout(const uint8_t* sector, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector) + 0x168, 0x3A), kTexts);
  EXPECT_EQ(std::memcmp(sector + 0x1A2, kPacketHead, 8), 0);
  for (size_t i = 0x1AA; i < 0x1FE; ++i) EXPECT_EQ(sector[i], 0) << "record or table byte " << i;
  EXPECT_EQ(sector[0x1FE], 0x55);
  EXPECT_EQ(sector[0x1FF], 0xAA);
}

TEST(DefaultMbrCode, HoldsTheTextsThePacketHeadAndAnEmptyTable) {
  const std::array<uint8_t, 512>& image = DefaultMbrCode();
  ExpectLayout(image.data(), "DefaultMbrCode");
  // The program is what the build assembled from its source, and so is the
  // CHS-only variant the boots below use.
  const std::string built = ReadFile(std::string(CORVANE_BUILD_DIR) + "/boot/default_mbr.bin");
  ASSERT_EQ(built.size(), 512u);
  EXPECT_EQ(std::memcmp(built.data(), image.data(), 512), 0);
  const std::string chs = ReadFile(std::string(CORVANE_BUILD_DIR) + "/boot/default_mbr_chs.bin");
  ASSERT_EQ(chs.size(), 512u);
  ExpectLayout(reinterpret_cast<const uint8_t*>(chs.data()), "CHS variant");
  EXPECT_NE(std::memcmp(chs.data(), image.data(), LoaderActivator::kDefaultMbrCodeBytes), 0);
  // It starts by relocating itself, not with data.
  EXPECT_NE(image[0], 0);
}

// A boot sector that prints "BOOTED-<tag>", the drive in DL, the hidden
// sectors field, the bytes the patch flags touch and SI (the booted entry
// on a partition boot). Its parameter block area holds 0xEE bytes (byte 2
// is a nop, 0x90) so a patch shows.
std::string ReporterSource(char tag) {
  return std::string(
             "bits 16\norg 0x7C00\n"
             "  jmp short main\n  nop\n"
             "  times 0x60 - ($ - $$) db 0xEE\n"
             "main:\n"
             "  mov bp, si\n  xor ax, ax\n  mov ds, ax\n  mov ss, ax\n  mov sp, 0x7000\n  mov bl, dl\n"
             "  mov si, tag\n  call puts\n"
             "  mov al, bl\n  call hex8\n"
             "  mov si, s_hs\n  call puts\n"
             "  mov si, 0x7C1F\n  mov cx, 4\n"
             ".hs: mov al, [si]\n  dec si\n  call hex8\n  loop .hs\n"
             "  mov si, s_24\n  call puts\n  mov al, [0x7C24]\n  call hex8\n"
             "  mov si, s_40\n  call puts\n  mov al, [0x7C40]\n  call hex8\n"
             "  mov si, s_02\n  call puts\n  mov al, [0x7C02]\n  call hex8\n"
             "  mov si, s_25\n  call puts\n  mov al, [0x7C25]\n  call hex8\n"
             "  mov si, s_si\n  call puts\n  mov ax, bp\n  mov al, ah\n  call hex8\n  mov ax, bp\n  call hex8\n"
             "  mov si, s_nl\n  call puts\n"
             "stop: cli\n  hlt\n  jmp stop\n"
             "puts: lodsb\n  test al, al\n  jz .r\n  mov dx, 0x3F8\n  out dx, al\n  jmp puts\n.r: ret\n"
             "hex8: push ax\n  shr al, 4\n  call nib\n  pop ax\n  and al, 0x0F\n"
             "nib: add al, '0'\n  cmp al, '9'\n  jbe .o\n  add al, 7\n.o: mov dx, 0x3F8\n  out dx, al\n  ret\n"
             "tag: db 'BOOTED-', '") +
         tag +
         "', ' DL=', 0\n"
         "s_hs: db ' HS=', 0\ns_24: db ' 24=', 0\ns_40: db ' 40=', 0\ns_02: db ' 02=', 0\ns_25: db ' 25=', 0\n"
         "s_si: db ' SI=', 0\ns_nl: db 13, 10, 0\n"
         "times 510 - ($ - $$) db 0\ndw 0xAA55\n";
}

// A boot sector that says "GIVEUP-<tag>" and then ends with the INT 19h at
// 0x1FA that boot sectors use to give up.
std::string GiverUpSource(char tag) {
  return std::string(
             "bits 16\norg 0x7C00\n"
             "  xor ax, ax\n  mov ds, ax\n  mov si, text\n  mov dx, 0x3F8\n"
             "next: lodsb\n  test al, al\n  jz done\n  out dx, al\n  jmp next\n"
             "done: jmp 0x7DFA\n"
             "text: db 'GIVEUP-', '") +
         tag +
         "', 13, 10, 0\n"
         "times 0x1FA - ($ - $$) db 0\nint 0x19\n"
         "times 510 - ($ - $$) db 0\ndw 0xAA55\n";
}

enum class Sector { kReporter, kGiverUp, kNoSignature, kNone };

struct Entry {
  uint8_t status;
  uint8_t type;
  uint32_t start;
  Sector sector;
};

struct Record {
  bool present = false;
  uint32_t lba = 0;
  uint8_t drive = 0x80;
  uint8_t flags = 0;
  uint8_t byte25 = 0;
  int sumError = 0;  // added to the checksum byte
  bool givesUp = false;  // its sector ends with INT 19h
};

constexpr uint32_t kRecordSector = 100;

struct BootCase {
  const char* name;
  Record record;
  std::vector<Entry> entries;
  std::vector<std::string> serial;  // in this order
  std::vector<std::string> screen;
  std::vector<std::string> absent;  // never on the serial port
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class DefaultMbrImages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!TestSupport::HaveQemu(&reason)) GTEST_SKIP() << reason;
  }

  std::string Assemble(const std::string& source, const std::string& name) {
    const std::string asmPath = dir_ / (name + ".asm");
    const std::string binPath = dir_ / (name + ".bin");
    std::ofstream(asmPath) << source;
    const TestSupport::RunResult r = TestSupport::RunProgram({"nasm", "-f", "bin", "-o", binPath, asmPath});
    EXPECT_EQ(r.status, 0) << "nasm failed for " << name;
    const std::string bytes = ReadFile(binPath);
    EXPECT_EQ(bytes.size(), 512u) << name;
    return bytes;
  }

  void Put(std::fstream& out, uint64_t lba, const std::string& bytes) {
    out.seekp(static_cast<std::streamoff>(lba * 512));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // A sparse image: sector 0 from `program` (its first 0x1AA bytes), the
  // record and table of the case, and each entry's first sector.
  std::string MakeImage(const uint8_t* program, const Record& record, const std::vector<Entry>& entries,
                        uint64_t bytes) {
    const std::string image = dir_ / "disk.img";
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, bytes);
    std::string mbr(512, '\0');
    std::memcpy(&mbr[0], program, LoaderActivator::kDefaultMbrProgramBytes);
    if (record.present) {
      uint8_t* r = reinterpret_cast<uint8_t*>(&mbr[0x1AA]);
      for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(record.lba >> (8 * i));
      // A high half the program must clear before it reads.
      r[4] = 0x78, r[5] = 0x56, r[6] = 0x34, r[7] = 0x12;
      r[8] = record.drive;
      r[9] = record.flags;
      r[10] = record.byte25;
      r[12] = 14;
      uint8_t sum = 0;
      for (int i = 0; i < 14; ++i) sum = static_cast<uint8_t>(sum + r[i]);
      r[11] = static_cast<uint8_t>(-sum + record.sumError);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* e = reinterpret_cast<uint8_t*>(&mbr[0x1BE + 16 * i]);
      e[0] = entries[i].status;
      e[4] = entries[i].type;
      for (int b = 0; b < 4; ++b) e[8 + b] = static_cast<uint8_t>(entries[i].start >> (8 * b));
      e[12] = 0x00, e[13] = 0x08;  // 2048 sectors
    }
    mbr[0x1FE] = '\x55';
    mbr[0x1FF] = '\xAA';
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    Put(out, 0, mbr);
    if (record.present && record.lba < bytes / 512)
      Put(out, record.lba, Assemble(record.givesUp ? GiverUpSource('R') : ReporterSource('R'), "record"));
    for (size_t i = 0; i < entries.size(); ++i) {
      const char tag = static_cast<char>('1' + i);
      const std::string name = std::string("entry") + tag;
      switch (entries[i].sector) {
        case Sector::kReporter: Put(out, entries[i].start, Assemble(ReporterSource(tag), name)); break;
        case Sector::kGiverUp: Put(out, entries[i].start, Assemble(GiverUpSource(tag), name)); break;
        case Sector::kNoSignature: {
          std::string bytes = Assemble(ReporterSource(tag), name);
          bytes[510] = bytes[511] = '\0';
          Put(out, entries[i].start, bytes);
          break;
        }
        case Sector::kNone: break;
      }
    }
    return image;
  }

  void Boot(TestSupport::QemuOptions options, const BootCase& c) {
    TestSupport::QemuBoot qemu(options, dir_.Path());
    ASSERT_TRUE(qemu.Started()) << qemu.Error();
    size_t from = 0;
    for (const std::string& marker : c.serial) {
      size_t at = std::string::npos;
      const bool seen = qemu.WaitUntil([&] { return (at = qemu.Serial().find(marker, from)) != std::string::npos; });
      ASSERT_TRUE(seen) << "no \"" << marker << "\" within " << options.bound.count()
                        << " s; serial: " << qemu.Serial() << "\nscreen: " << qemu.Screen();
      from = at + marker.size();
    }
    for (const std::string& text : c.screen) {
      EXPECT_TRUE(qemu.WaitForScreen(text)) << "no \"" << text << "\" on the screen within " << options.bound.count()
                                            << " s: " << qemu.Screen();
    }
    for (const std::string& text : c.absent) EXPECT_EQ(qemu.Serial().find(text), std::string::npos) << qemu.Serial();
    qemu.Stop();
  }

  TestSupport::TempDir dir_{"corvane-default-mbr"};
};

class DefaultMbrBoot : public DefaultMbrImages, public ::testing::WithParamInterface<BootCase> {};

constexpr uint32_t kPastTheEnd = 0x00F00000;

const char* const kUnpatched = " HS=EEEEEEEE 24=EE 40=EE 02=90 25=EE";

std::vector<BootCase> BootCases() {
  const Entry p1{0x80, 0x83, 2048, Sector::kReporter};
  const Entry p2{0x80, 0x07, 4096, Sector::kReporter};
  Record valid;
  valid.present = true;
  valid.lba = kRecordSector;
  Record badSum = valid;
  badSum.sumError = 1;
  badSum.flags = 0x45;  // a partition boot is never patched, whatever the flags say
  Record driveZero = valid;
  driveZero.drive = 0;
  Record patch41 = valid;
  patch41.flags = 0x41;
  Record patch01 = valid;
  patch01.flags = 0x01;
  Record patch40 = valid;
  patch40.flags = 0x40;
  Record givesUp = valid;
  givesUp.givesUp = true;
  Record patchC4 = valid;
  patchC4.flags = 0x84;
  patchC4.byte25 = 0x5A;
  return {
      {"RecordBootsItsSector", valid, {p1}, {std::string("BOOTED-R DL=80") + kUnpatched}, {}, {"BOOTED-1"}},
      {"BadSumBootsTheActiveEntryUnpatched",
       badSum,
       {p1},
       {std::string("BOOTED-1 DL=80") + kUnpatched + " SI=07BE"},
       {},
       {"BOOTED-R"}},
      {"DriveZeroBootsTheActiveEntry", driveZero, {p1}, {"BOOTED-1 DL=80"}, {}, {"BOOTED-R"}},
      {"ExtendedTypesAreNeverBooted",
       {},
       {{0x80, 0x05, 2048, Sector::kReporter}, {0x80, 0x0F, 4096, Sector::kReporter},
        {0x80, 0x00, 6144, Sector::kReporter}, {0x00, 0x83, 8192, Sector::kReporter}},
       {},
       {"MBR Error 1"},
       {"BOOTED-"}},
      {"Status81BootsFromDrive80", {}, {{0x81, 0x83, 2048, Sector::kReporter}}, {"BOOTED-1 DL=80"}, {}, {}},
      {"FirstSectorWithoutSignatureIsError3",
       {},
       {{0x80, 0x83, 2048, Sector::kNoSignature}, p2},
       {std::string("BOOTED-2 DL=80") + kUnpatched + " SI=07CE"},
       {"MBR Error 3"},
       {"BOOTED-1"}},
      {"UnreadableFirstEntryIsError2",
       {},
       {{0x80, 0x83, kPastTheEnd, Sector::kNone}, p2},
       {"BOOTED-2 DL=80"},
       {"MBR Error 2"},
       {}},
      {"StoredImageOffersTheFloppy",
       {},
       {},
       {},
       {"MBR Error 1", "Press any key to boot from floppy..."},
       {}},
      {"GivingUpHandsBackToTheWalk",
       {},
       {{0x80, 0x83, 2048, Sector::kGiverUp}, p2},
       {"GIVEUP-1", "BOOTED-2 DL=80"},
       {},
       {}},
      // The record is taken once: its sector giving up goes on with the table.
      {"GivingUpRecordGoesOnWithTheFirstEntry", givesUp, {p1}, {"GIVEUP-R", "BOOTED-1 DL=80"}, {}, {}},
      {"Flags41PatchHiddenSectorsOnly", patch41, {p1}, {"BOOTED-R DL=80 HS=00000064 24=EE 40=EE 02=90 25=EE"}, {}, {}},
      {"Flags01PatchTheFat16Drive", patch01, {p1}, {"BOOTED-R DL=80 HS=00000064 24=80 40=EE 02=90 25=EE"}, {}, {}},
      {"Flags40PatchTheFat32Drive", patch40, {p1}, {"BOOTED-R DL=80 HS=00000064 24=EE 40=80 02=90 25=EE"}, {}, {}},
      {"Flags84PatchByte2AndByte25", patchC4, {p1}, {"BOOTED-R DL=80 HS=EEEEEEEE 24=EE 40=EE 02=0E 25=5A"}, {}, {}},
      {"FailingRecordBootGoesOnWithTheFirstEntry",
       [] {
         Record r;
         r.present = true;
         r.lba = kPastTheEnd;
         return r;
       }(),
       {p1},
       {"BOOTED-1 DL=80"},
       {"MBR Error 2"},
       {}},
  };
}

TEST_P(DefaultMbrBoot, Boots) {
  const BootCase& c = GetParam();
  TestSupport::QemuOptions options;
  options.drives = {MakeImage(DefaultMbrCode().data(), c.record, c.entries, 8ull << 20)};
  Boot(options, c);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultMbrBoot, ::testing::ValuesIn(BootCases()),
                         [](const ::testing::TestParamInfo<BootCase>& info) { return info.param.name; });

// A key typed through qemu's monitor.
bool SendKey(const std::string& monitor, const std::string& key) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const timeval guard{static_cast<time_t>(TestSupport::kQemuBootBound.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor.c_str());
  const std::string command = "sendkey " + key + "\n";
  const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    TestSupport::detail::ReadMonitorPrompts(fd, 1) &&
                    write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
                    TestSupport::detail::ReadMonitorPrompts(fd, 1);
  close(fd);
  return sent;
}

// With nothing left to boot, a key boots the first diskette by CHS, from
// drive 0.
TEST_F(DefaultMbrImages, AKeyAfterError1BootsTheDiskette) {
  const std::string image = MakeImage(DefaultMbrCode().data(), {}, {}, 8ull << 20);
  const std::string floppy = dir_ / "floppy.img";
  {
    std::ofstream(floppy, std::ios::binary) << Assemble(ReporterSource('F'), "floppy");
  }
  std::filesystem::resize_file(floppy, 1474560);
  TestSupport::QemuOptions options;
  options.drives = {image};
  options.extra = {"-drive", "if=floppy,format=raw,file=" + floppy, "-boot", "order=c"};
  TestSupport::QemuBoot qemu(options, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  ASSERT_TRUE(qemu.WaitForScreen("Press any key to boot from floppy...")) << qemu.Screen();
  EXPECT_EQ(qemu.Serial().find("BOOTED-F"), std::string::npos) << "booted the diskette before a key";
  ASSERT_TRUE(SendKey(dir_ / "qemu-mon.sock", "ret"));
  EXPECT_TRUE(qemu.WaitForSerial("BOOTED-F DL=00")) << "serial: " << qemu.Serial() << "\nscreen: " << qemu.Screen();
  qemu.Stop();
}

// Without the extended reads every address goes through CHS; a cylinder of
// 4096 or more cannot be named there, so that entry is error 2 and the next
// one, at a low cylinder, boots. Cylinder 4096 must not wrap into the head
// either: with 16 heads that would read cylinder 0, head 1, where a trap
// sector waits.
struct ChsCase {
  const char* name;
  uint32_t heads;
};

void PrintTo(const ChsCase& c, std::ostream* os) { *os << c.name; }

class DefaultMbrChsBoot : public DefaultMbrImages, public ::testing::WithParamInterface<ChsCase> {};

TEST_P(DefaultMbrChsBoot, Cylinder4096IsError2) {
  const std::string chs = ReadFile(std::string(CORVANE_BUILD_DIR) + "/boot/default_mbr_chs.bin");
  ASSERT_EQ(chs.size(), 512u);
  constexpr uint32_t kSpt = 63;
  const uint32_t heads = GetParam().heads;
  const uint32_t perCylinder = kSpt * heads;
  const BootCase c{"chs",
                   {},
                   {{0x80, 0x83, 4096 * perCylinder, Sector::kReporter},
                    {0x80, 0x83, 900 * perCylinder + kSpt * (heads - 1) + 5, Sector::kReporter}},
                   {"BOOTED-2 DL=80"},
                   {"MBR Error 2"},
                   {"BOOTED-1", "BOOTED-W"}};
  const std::string image =
      MakeImage(reinterpret_cast<const uint8_t*>(chs.data()), c.record, c.entries, 5000ull * perCylinder * 512);
  if (heads > 1) {
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    Put(out, kSpt, Assemble(ReporterSource('W'), "trap"));
  }
  TestSupport::QemuOptions options;
  options.extra = {"-drive", "if=none,id=d0,format=raw,file=" + image, "-device",
                   "ide-hd,drive=d0,bus=ide.0,cyls=5000,heads=" + std::to_string(heads) +
                       ",secs=63,bios-chs-trans=none"};
  Boot(options, c);
}

INSTANTIATE_TEST_SUITE_P(Geometry, DefaultMbrChsBoot,
                         ::testing::Values(ChsCase{"OneHead", 1}, ChsCase{"SixteenHeads", 16}),
                         [](const ::testing::TestParamInfo<ChsCase>& info) { return info.param.name; });

}  // namespace
