#pragma once
// Disk images of Windows installations made at test time: sfdisk lays the
// table out, each volume is made in a file of its own (mkntfs and filled
// through ntfs-3g, or mkfs.fat and filled by mcopy), given the loader's name
// in its boot code and put in its place with dd. Kernels are PE files with
// the version the row asks for, BCD stores hives that hivexregedit filled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace WinImages {

constexpr uint64_t kMiB = 1ull << 20;

// The start sfdisk gives partition `number` of the image: the table's own
// figure, in the disk's sectors.
inline uint64_t SfdiskStart(const std::string& image, int number) {
  const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  boost::property_tree::ptree tree;
  std::istringstream in(r.out);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << ": " << r.out;
    return 0;
  }
  int at = 0;
  for (const auto& p : tree.get_child("partitiontable.partitions"))
    if (++at == number) return p.second.get<uint64_t>("start");
  ADD_FAILURE() << "sfdisk lists no partition " << number;
  return 0;
}

// A file inside a volume: its path with '/' and its bytes.
using Files = std::vector<std::pair<std::string, std::string>>;

struct Volume {
  uint64_t startBytes;
  uint64_t sizeBytes;
  bool ntfs;            // otherwise FAT32
  std::string label;    // "" for none
  std::string loader;   // written into the boot code, "" for none
  Files files;
  std::vector<std::string> directories = {};  // made empty, with '/', FAT only
};

inline std::string Kernel(uint16_t major, uint16_t minor) {
  TestPe::PeShape shape;
  shape.versionMs = uint32_t{major} << 16 | minor;
  const std::vector<uint8_t> pe = TestPe::MakePe(shape);
  return std::string(pe.begin(), pe.end());
}

// A BCD store of `objects`, as its bytes.
inline std::string BcdStore(const TestSupport::TempDir& dir, const std::vector<BcdTest::Object>& objects) {
  const std::string hive = dir / "BCD.hive";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  HiveTest::Merge(hive, BcdTest::RegText(objects), dir);
  const HiveTest::Bytes bytes = HiveTest::ReadFile(hive);
  std::remove(hive.c_str());
  return std::string(bytes.begin(), bytes.end());
}

// A text GUID ("01234567-89ab-...") as the bytes GPT and BCD store.
inline BcdTest::Bytes GuidBytes(const std::string& text) {
  std::string hex;
  for (const char c : text)
    if (c != '-') hex += c;
  BcdTest::Bytes b(16, 0);
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    b[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

// The boot manager naming `loader` first, and the loader of `name` on
// `device` with its system root "\Windows".
inline std::vector<BcdTest::Object> LoaderStore(const std::string& loader, const std::string& name,
                                                const BcdTest::Bytes& device, bool efi) {
  using BcdTest::Bnr;
  using BcdTest::Sz;
  return {{BcdTest::kBootManager, 0x10100002,
           {{0x12000004, Sz("Windows Boot Manager")},
            {0x23000003, Sz(loader)},
            {0x24000001, BcdTest::Msz({loader})}}},
          {loader, 0x10200003,
           {{0x12000004, Sz(name)},
            {0x12000002, Sz(efi ? "\\Windows\\system32\\winload.efi" : "\\Windows\\system32\\winload.exe")},
            {0x22000002, Sz("\\Windows")},
            {0x11000001, Bnr(device)},
            {0x21000001, Bnr(device)}}}};
}

class Builder {
 public:
  // `sectorSize` bytes a sector.
  Builder(const TestSupport::TempDir& dir, std::string image, uint64_t bytes, uint32_t sectorSize)
      : dir_(dir), image_(std::move(image)), sectorSize_(sectorSize) {
    PlatformTest::MakeSparse(image_, bytes);
  }

  // sfdisk's script, in 512-byte sectors.
  void Table(const std::string& table) {
    const TestSupport::RunResult r =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image_}, table);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Entry {
    uint64_t start, size;  // in the disk's sectors
    uint8_t type;
    bool active;
  };
  // An MBR written field by field: sfdisk lays a file's table out in
  // 512-byte sectors whatever the script says, and a disk of larger
  // sectors counts in its own.
  void MbrTable(uint32_t signature, const std::vector<Entry>& entries) {
    std::vector<uint8_t> mbr(512, 0);
    Common::PutLE32(&mbr[0x1B8], signature);
    for (size_t i = 0; i < entries.size() && i < 4; ++i) {
      uint8_t* e = &mbr[0x1BE + 16 * i];
      e[0] = entries[i].active ? 0x80 : 0;
      e[1] = 0xFE;
      e[2] = 0xFF;
      e[3] = 0xFF;
      e[4] = entries[i].type;
      e[5] = 0xFE;
      e[6] = 0xFF;
      e[7] = 0xFF;
      Common::PutLE32(e + 8, static_cast<uint32_t>(entries[i].start));
      Common::PutLE32(e + 12, static_cast<uint32_t>(entries[i].size));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    PlatformTest::WriteAt(image_, 0, mbr.data(), mbr.size());
  }

  // "" once the volume is in place; otherwise why it cannot be made here.
  std::string Put(const Volume& v) {
    const std::string file = dir_ / ("volume" + std::to_string(++count_));
    PlatformTest::MakeSparse(file, v.sizeBytes);
    const std::string why = v.ntfs ? Ntfs(file, v) : Fat(file, v);
    if (!why.empty()) return why;
    if (!v.loader.empty()) {
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(0x180);
      f << v.loader;
    }
    const TestSupport::RunResult dd = TestSupport::RunProgram(
        {"dd", "if=" + file, "of=" + image_, "bs=1M", "seek=" + std::to_string(v.startBytes), "oflag=seek_bytes",
         "conv=notrunc,sparse", "status=none"});
    std::remove(file.c_str());
    if (dd.status != 0) return "dd: " + dd.err;
    return "";
  }

 private:
  std::string Ntfs(const std::string& file, const Volume& v) {
    std::vector<std::string> argv{PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-q", "-s", std::to_string(sectorSize_),
                                  "-p", std::to_string(v.startBytes / sectorSize_)};
    if (!v.label.empty()) argv.insert(argv.end(), {"-L", v.label});
    argv.push_back(file);
    const TestSupport::RunResult made = TestSupport::RunProgram(argv);
    if (made.status != 0) return "mkntfs: " + made.err;
    const std::string point = dir_ / ("mnt" + std::to_string(count_));
    ::mkdir(point.c_str(), 0755);
    {
      NtfsTestSupport::Mount mount(file, point);
      if (!mount.Mounted()) return "ntfs-3g cannot mount here (FUSE): " + mount.Why();
      for (const auto& f : v.files) {
        const std::string path = point + "/" + f.first;
        const size_t slash = path.rfind('/');
        EXPECT_EQ(TestSupport::RunProgram({"mkdir", "-p", path.substr(0, slash)}).status, 0);
        std::ofstream out(path, std::ios::binary);
        out << f.second;
        out.close();
        if (!out) return "ntfs-3g: " + f.first + " (" + std::to_string(f.second.size()) + " bytes) does not fit";
      }
      if (!mount.Unmount()) return "ntfs-3g: the volume does not unmount";
    }
    ::rmdir(point.c_str());
    return "";
  }

  std::string Fat(const std::string& file, const Volume& v) {
    std::vector<std::string> argv{PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-s", "1", "-S", std::to_string(sectorSize_),
                                  "-h", std::to_string(v.startBytes / sectorSize_)};
    argv.push_back(file);
    const TestSupport::RunResult made = TestSupport::RunProgram(argv);
    if (made.status != 0) return "mkfs.fat: " + made.err;
    if (!v.directories.empty()) {
      std::vector<std::string> mmd{"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-D", "s", "-i", file};
      for (const std::string& d : v.directories) mmd.push_back("::/" + d);
      const TestSupport::RunResult r = TestSupport::RunProgram(mmd);
      if (r.status != 0) return "mmd: " + r.err;
    }
    const std::string local = dir_ / "fat-file";
    for (const auto& f : v.files) {
      std::string made_dir = "::";
      for (size_t from = 0, slash; (slash = f.first.find('/', from)) != std::string::npos; from = slash + 1) {
        made_dir += "/" + f.first.substr(from, slash - from);
        (void)TestSupport::RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-D", "s", "-i", file, made_dir});
      }
      std::ofstream(local, std::ios::binary) << f.second;
      const TestSupport::RunResult r =
          TestSupport::RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-o", "-i", file, local, "::/" + f.first});
      if (r.status != 0) return "mcopy " + f.first + ": " + r.err;
    }
    std::remove(local.c_str());
    return "";
  }

  const TestSupport::TempDir& dir_;
  std::string image_;
  uint32_t sectorSize_;
  int count_ = 0;
};

constexpr uint32_t kMbrSignature = 0x0A0B0C0D;
constexpr char kLoader7[] = "{7a7a7a7a-7777-4777-8777-777777777777}";
constexpr char kLoader10[] = "{10101010-1010-4010-8010-101010101010}";
constexpr char kDiskGuid[] = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr char kWindowsGuid[] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

// XP on one active NTFS: ntldr, boot.ini with a normal and a debug entry.
inline std::string XpBootIni(size_t debugEntries = 1) {
  std::string text = "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
                     "[operating systems]\r\n"
                     "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n";
  for (size_t i = 0; i < debugEntries; ++i)
    text += "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP debug\" /fastdetect /debug\r\n";
  return text;
}

// The XP's NTFS at 1 MiB (40 MiB): ntldr, `bootIni` and the kernel.
inline Volume XpVolume(const std::string& bootIni) {
  return {1 * kMiB, 40 * kMiB, true, "", "NTLDR",
          {{"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
           {"boot.ini", bootIni},
           {"WINDOWS/system32/ntoskrnl.exe", Kernel(5, 1)}}};
}

inline std::string MakeXpWith(const TestSupport::TempDir& dir, const std::string& image, const std::string& bootIni) {
  Builder b(dir, image, 64 * kMiB, 512);
  b.Table("label: dos\nlabel-id: 0x12345678\nstart=2048, size=81920, type=7, bootable\n");
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  return b.Put(XpVolume(bootIni));
}
inline std::string MakeXp(const TestSupport::TempDir& dir, const std::string& image) {
  return MakeXpWith(dir, image, XpBootIni());
}

// XP whose NTFS is an entry of a GPT disk: the table's first,
// or its second (`place` 2) behind an entry for a partition further on, so
// that boot.ini's partition(N) names the entry's place, not its start order.
inline std::string MakeXpOnGpt(const TestSupport::TempDir& dir, const std::string& image, int place) {
  Builder b(dir, image, 96 * kMiB, 512);
  const std::string windows = "start=2048, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
  b.Table(std::string("label: gpt\nlabel-id: ") + kDiskGuid + "\n" +
          (place == 2 ? "start=86016, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n" + windows : windows));
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  std::string bootIni = XpBootIni();
  const std::string number = "partition(" + std::to_string(place) + ")";
  for (size_t at = 0; (at = bootIni.find("partition(1)", at)) != std::string::npos; at += number.size())
    bootIni.replace(at, 12, number);
  return b.Put(XpVolume(bootIni));
}

// 7: a "System Reserved" NTFS at 1 MiB (24 MiB, room for a large store)
// with bootmgr and Boot/BCD whose loader names partition 2 (at 25 MiB, 20
// MiB) by the disk's signature and its start; the rest of the disk (35 MiB)
// free. `bcd` replaces the store's bytes when not empty.
constexpr uint64_t k7SystemMiB = 25;
inline BcdTest::Bytes Device7() { return BcdTest::MbrPartition(6, kMbrSignature, k7SystemMiB * kMiB / 512); }
inline std::string Make7(const TestSupport::TempDir& dir, const std::string& image, uint32_t sectorSize,
                         const std::string& bcd = "", const std::string& kernel = Kernel(6, 1)) {
  Builder b(dir, image, 80 * kMiB, sectorSize);
  const uint64_t mib = kMiB / sectorSize;
  if (sectorSize == 512)
    b.Table("label: dos\nlabel-id: 0x0A0B0C0D\nstart=2048, size=49152, type=7, bootable\n"
            "start=51200, size=40960, type=7\n");
  else
    b.MbrTable(kMbrSignature, {{mib, 24 * mib, 7, true}, {k7SystemMiB * mib, 20 * mib, 7, false}});
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  const std::string store =
      bcd.empty() ? BcdStore(dir, LoaderStore(kLoader7, "Windows 7", Device7(), false)) : bcd;
  std::string why = b.Put({1 * kMiB, 24 * kMiB, true, "System Reserved", "BOOTMGR",
                           {{"bootmgr", "loader"}, {"Boot/BCD", store}}});
  if (!why.empty()) return why;
  return b.Put({k7SystemMiB * kMiB, 20 * kMiB, true, "", "", {{"Windows/System32/ntoskrnl.exe", kernel}}});
}

// 10 on UEFI: GPT, a FAT32 ESP (1 MiB, 40 MiB) with the boot manager, the
// fallback loader and a BCD naming partition 3 (57 MiB, 20 MiB) by disk and
// partition GUID; partition 2 a reserved one.
inline std::string Make10With(const TestSupport::TempDir& dir, const std::string& image,
                              const std::vector<std::string>& espDirectories) {
  Builder b(dir, image, 96 * kMiB, 512);
  b.Table(std::string("label: gpt\nlabel-id: ") + kDiskGuid +
          "\nstart=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
          "start=83968, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
          "start=116736, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=" +
          kWindowsGuid + "\n");
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  const BcdTest::Bytes disk = GuidBytes(kDiskGuid);
  const BcdTest::Bytes part = GuidBytes(kWindowsGuid);
  const std::string store =
      BcdStore(dir, LoaderStore(kLoader10, "Windows 10", BcdTest::GptPartition(disk.data(), part.data()), true));
  std::string why = b.Put({1 * kMiB, 40 * kMiB, false, "", "",
                           {{"EFI/Microsoft/Boot/bootmgfw.efi", "loader"},
                            {"EFI/Microsoft/Boot/BCD", store},
                            {"EFI/Boot/bootx64.efi", "loader"}},
                           espDirectories});
  if (!why.empty()) return why;
  return b.Put({57 * kMiB, 20 * kMiB, true, "", "", {{"Windows/System32/ntoskrnl.exe", Kernel(10, 0)}}});
}
inline std::string Make10(const TestSupport::TempDir& dir, const std::string& image) {
  return Make10With(dir, image, {});
}

// One 7 named by both stores of an MBR disk: an ESP (type ef, FAT32, 1 MiB,
// 40 MiB) and a System Reserved NTFS (41 MiB, 8 MiB), each BCD naming
// partition 3 (49 MiB, 20 MiB) by signature and start.
inline std::string MakeBiosAndUefi(const TestSupport::TempDir& dir, const std::string& image) {
  Builder b(dir, image, 96 * kMiB, 512);
  b.Table("label: dos\nlabel-id: 0x0A0B0C0D\nstart=2048, size=81920, type=ef\n"
          "start=83968, size=16384, type=7, bootable\nstart=100352, size=40960, type=7\n");
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  const BcdTest::Bytes device = BcdTest::MbrPartition(6, kMbrSignature, 49 * kMiB / 512);
  std::string why = b.Put({1 * kMiB, 40 * kMiB, false, "", "",
                           {{"EFI/Microsoft/Boot/bootmgfw.efi", "loader"},
                            {"EFI/Microsoft/Boot/BCD", BcdStore(dir, LoaderStore(kLoader7, "Windows 7 (UEFI)", device, true))},
                            {"EFI/Boot/bootx64.efi", "loader"}}});
  if (!why.empty()) return why;
  why = b.Put({41 * kMiB, 8 * kMiB, true, "System Reserved", "BOOTMGR",
               {{"bootmgr", "loader"}, {"Boot/BCD", BcdStore(dir, LoaderStore(kLoader7, "Windows 7 (BIOS)", device, false))}}});
  if (!why.empty()) return why;
  return b.Put({49 * kMiB, 20 * kMiB, true, "", "", {{"Windows/System32/ntoskrnl.exe", Kernel(6, 1)}}});
}

}  // namespace WinImages
