// What the host finds with libblkid before it writes: whole-disk file
// systems made by mkfs, and an md member and an LVM physical volume laid out
// here from their on-disk formats (no loop device is needed); then the host
// refusing a commit over them unless --force is given.
#include "hostlibs/host/signature_probe.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = TestSupport::kHostImageBytes;

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// An md superblock of version 1.2: 4 KiB into the member, 256 bytes and
// two bytes of role per device, its checksum the folded 32-bit sum of the
// little-endian words with the checksum word zero.
std::vector<uint8_t> MdSuperblock12(uint64_t memberSectors) {
  const uint32_t maxDevices = 4;
  std::vector<uint8_t> sb(256 + 2 * maxDevices, 0);
  PutLe32(sb, 0, 0xa92b4efc);                                             // magic
  PutLe32(sb, 4, 1);                                                      // major version
  for (int i = 0; i < 16; ++i) sb[16 + i] = static_cast<uint8_t>(i + 1);  // array uuid
  const char name[] = "host:md0";
  for (size_t i = 0; i + 1 < sizeof name; ++i) sb[32 + i] = static_cast<uint8_t>(name[i]);
  PutLe64(sb, 64, 1);                     // creation time
  PutLe32(sb, 72, 1);                     // level: mirror
  PutLe64(sb, 80, memberSectors - 2048);  // size used on each member
  PutLe32(sb, 92, 2);                     // devices in the array
  PutLe64(sb, 128, 2048);                 // data offset
  PutLe64(sb, 136, memberSectors - 2048);
  PutLe64(sb, 144, 8);  // this superblock's sector
  PutLe32(sb, 220, maxDevices);
  uint64_t sum = 0;
  for (size_t at = 0; at < sb.size(); at += 4)
    sum += static_cast<uint32_t>(sb[at] | sb[at + 1] << 8 | sb[at + 2] << 16 | static_cast<uint32_t>(sb[at + 3]) << 24);
  PutLe32(sb, 216, static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32)));
  return sb;
}

// An LVM2 label in sector 1: "LABELONE", its own sector, a CRC of the rest
// of the sector (CRC-32 from a seed of 0xf597a6cf, not inverted at the end)
// and a physical volume header right after it.
std::vector<uint8_t> LvmLabel(uint64_t deviceBytes) {
  std::vector<uint8_t> label(512, 0);
  const char kLabel[] = "LABELONE";
  const char kType[] = "LVM2 001";
  const char kUuid[] = "abcdefghijklmnopqrstuvwxyz012345";
  for (int i = 0; i < 8; ++i) label[i] = static_cast<uint8_t>(kLabel[i]);
  PutLe64(label, 8, 1);    // the label's sector
  PutLe32(label, 20, 32);  // offset of the header
  for (int i = 0; i < 8; ++i) label[24 + i] = static_cast<uint8_t>(kType[i]);
  for (int i = 0; i < 32; ++i) label[32 + i] = static_cast<uint8_t>(kUuid[i]);
  PutLe64(label, 64, deviceBytes);
  // zlib inverts before and after; undoing both leaves the bare register.
  const uLong crc = ~crc32(~0xf597a6cfUL & 0xffffffffUL, label.data() + 20, 512 - 20) & 0xffffffffUL;
  PutLe32(label, 16, static_cast<uint32_t>(crc));
  return label;
}

class Images : public ::testing::Test {
 public:
  std::string Blank(const std::string& name) {
    const std::string path = dir_ / name;
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), path}).status, 0);
    return path;
  }
  std::string Made(const std::string& name, std::vector<std::string> mkfs) {
    const std::string path = Blank(name);
    mkfs.push_back(path);
    RunResult r = RunProgram(mkfs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return path;
  }
  std::string Md() {
    const std::string path = Blank("md.img");
    WriteAt(path, 4096, MdSuperblock12(kImageBytes / 512));
    return path;
  }
  std::string Lvm() {
    const std::string path = Blank("lvm.img");
    WriteAt(path, 512, LvmLabel(kImageBytes));
    return path;
  }
  std::string Dos() {
    const std::string path = Blank("dos.img");
    RunResult r = RunProgram({"sfdisk", "-q", path}, "label: dos\nstart=2048, size=32768, type=83\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }
  std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

 protected:
  TestSupport::TempDir dir_{"corvane-signature"};
};

struct Expected {
  const char* what;
  std::string (*make)(Images&);
  const char* type;  // empty: nothing is found
  const char* usage;
  const char* named;  // how the host names it
};

std::string MakeVfat(Images& i) { return i.Made("vfat.img", {"mkfs.vfat"}); }
std::string MakeExfat(Images& i) { return i.Made("exfat.img", {"mkfs.exfat"}); }
std::string MakeMd(Images& i) { return i.Md(); }
std::string MakeLvm(Images& i) { return i.Lvm(); }
std::string MakeDos(Images& i) { return i.Dos(); }
std::string MakeBlank(Images& i) { return i.Blank("blank.img"); }

const Expected kKinds[] = {
    {"vfat", MakeVfat, "vfat", "filesystem", "a vfat file system"},
    {"exfat", MakeExfat, "exfat", "filesystem", "an exfat file system"},
    {"md 1.2 member", MakeMd, "linux_raid_member", "raid", "a linux_raid_member RAID signature"},
    {"LVM physical volume", MakeLvm, "LVM2_member", "raid", "an LVM2_member RAID signature"},
    {"dos partition table", MakeDos, "", "", ""},
    {"zeros", MakeBlank, "", "", ""},
};

// blkid -p is the oracle of what is there; the probe finds the same and
// changes no byte.
TEST_F(Images, TheProbeFindsWhatBlkidFindsAndWritesNothing) {
  for (const Expected& e : kKinds) {
    SCOPED_TRACE(e.what);
    const std::string image = e.make(*this);
    const std::string sha = Sha256(image);
    RunResult blkid = RunProgram({"blkid", "-p", "-s", "TYPE", "-o", "value", image});
    std::vector<Host::Signature> found;
    std::string why;
    ASSERT_TRUE(Host::ProbeSignatures(image, 0, 0, found, why)) << why;
    if (*e.type == '\0') {
      EXPECT_TRUE(found.empty()) << found.front().type;
      EXPECT_EQ(blkid.out, "");
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].type, e.type);
      EXPECT_EQ(found[0].usage, e.usage);
      EXPECT_EQ(blkid.out, std::string(e.type) + "\n");
      EXPECT_EQ(Host::DescribeSignature(found[0]), e.named);
    }
    EXPECT_EQ(Sha256(image), sha);
  }
}

// A range is probed as a device of its own; offsets are the image's.
TEST_F(Images, ARangeIsProbedOnItsOwnWithOffsetsOfTheImage) {
  const std::string image = Dos();
  RunResult made = RunProgram({"mkfs.vfat", "--offset", "2048", image, "16384"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<Host::Signature> found;
  std::string why;
  ASSERT_TRUE(Host::ProbeSignatures(image, 0, 0, found, why)) << why;
  EXPECT_TRUE(found.empty()) << "the partition's file system is no whole-disk signature";
  ASSERT_TRUE(Host::ProbeSignatures(image, 2048 * 512, 32768 * 512, found, why)) << why;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "vfat");
  EXPECT_GE(found[0].offset, 2048u * 512);
  EXPECT_LT(found[0].offset, 2049u * 512);
  ASSERT_TRUE(Host::ProbeSignatures(image, 40000 * 512, 1000 * 512, found, why)) << why;
  EXPECT_TRUE(found.empty());

  EXPECT_FALSE(Host::ProbeSignatures(dir_ / "missing.img", 0, 0, found, why));
  EXPECT_NE(why.find("missing.img"), std::string::npos) << why;
}

// Swap is no file system nor RAID member: only a probe for every kind,
// as before a format, reports it; a file system shows either way.
TEST_F(Images, EveryKindTakesSwapTooAndNamesIt) {
  const std::string swap = Made("swap.img", {"mkswap"});
  const std::string sha = Sha256(swap);
  std::vector<Host::Signature> found;
  std::string why;
  ASSERT_TRUE(Host::ProbeSignatures(swap, 0, 0, found, why)) << why;
  EXPECT_TRUE(found.empty()) << found.front().type;
  ASSERT_TRUE(Host::ProbeSignatures(swap, 0, 0, found, why, Host::SignatureKinds::kEvery)) << why;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "swap");
  EXPECT_EQ(found[0].usage, "other");
  EXPECT_EQ(Host::DescribeSignature(found[0]), "a swap signature");
  EXPECT_EQ(RunProgram({"blkid", "-p", "-s", "TYPE", "-o", "value", swap}).out, "swap\n");
  const std::string vfat = Made("vfat.img", {"mkfs.vfat"});
  ASSERT_TRUE(Host::ProbeSignatures(vfat, 0, 0, found, why, Host::SignatureKinds::kEvery)) << why;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Host::DescribeSignature(found[0]), "a vfat file system");
  EXPECT_EQ(Sha256(swap), sha);
}

// The host before a commit: a signature outside every partition the view
// shows (a whole-disk file system left under a new table, an md superblock,
// an LVM label) stops the write with the signature named, unless --force.
class HostRefusesSignatures : public TestSupport::HostImageTest {
 protected:
  // A dos table written over what is there, as sfdisk --wipe never leaves it.
  void Table() {
    RunResult r = RunProgram({"sfdisk", "-q", "--wipe", "never", image_},
                             "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Dump() { return RunProgram({"sfdisk", "--dump", image_}).out; }
};

struct Stale {
  const char* name;
  void (*make)(const std::string& image);
  std::vector<std::string> args;  // a commit that would write the disk
  const char* type;               // as wipefs lists it
  const char* named;
};

void PrintTo(const Stale& s, std::ostream* out) { *out << s.name; }

// A whole-disk FAT or exFAT left under a dos table: the disk is the table's.
void StaleVfat(const std::string& image) {
  RunResult r = RunProgram({"mkfs.vfat", image});
  ASSERT_EQ(r.status, 0) << r.err;
}
void StaleExfat(const std::string& image) {
  RunResult r = RunProgram({"mkfs.exfat", image});
  ASSERT_EQ(r.status, 0) << r.err;
}
void StaleMd(const std::string& image) { WriteAt(image, 4096, MdSuperblock12(kImageBytes / 512)); }
void StaleLvm(const std::string& image) { WriteAt(image, 512, LvmLabel(kImageBytes)); }

const Stale kStale[] = {
    {"vfat_under_the_table", StaleVfat, {"hide", "--disk", "0", "--partition", "2"}, "vfat", "a vfat file system"},
    {"exfat_under_the_table", StaleExfat, {"hide", "--disk", "0", "--partition", "2"}, "exfat", "an exfat file system"},
    {"md_member",
     StaleMd,
     {"set-type", "--disk", "0", "--partition", "1", "--type", "fd"},
     "linux_raid_member",
     "a linux_raid_member RAID signature"},
    {"lvm_physical_volume",
     StaleLvm,
     {"delete-volume", "--disk", "0", "--partition", "1"},
     "LVM2_member",
     "an LVM2_member RAID signature"},
};

class HostRefusesStale : public HostRefusesSignatures, public ::testing::WithParamInterface<Stale> {};

TEST_P(HostRefusesStale, ACommitStopsUnlessForced) {
  const Stale& s = GetParam();
  s.make(image_);
  Table();
  // wipefs lists every signature, also one blkid leaves out beside a table.
  RunResult listed = RunProgram({"wipefs", image_});
  ASSERT_NE(listed.out.find(std::string(" ") + s.type + " "), std::string::npos) << listed.out << listed.err;
  const std::string sha = Sha256();

  // A dry run writes nothing, so it does not look.
  RunResult dry = Host(s.args);
  EXPECT_EQ(dry.status, 0) << dry.err;

  std::vector<std::string> commit = s.args;
  commit.push_back("--commit");
  RunResult refused = Host(commit);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("corvane_host: " + s.args[0] + ": " + image_ + ": holds " + s.named +
                             " (use --force to write over it)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Sha256(), sha);

  const std::string before = Dump();
  commit.push_back("--force");
  RunResult forced = Host(commit);
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_NE(Dump(), before) << "--force wrote nothing";
}

INSTANTIATE_TEST_SUITE_P(Signatures, HostRefusesStale, ::testing::ValuesIn(kStale),
                         [](const ::testing::TestParamInfo<Stale>& info) { return std::string(info.param.name); });

// A whole-disk exFAT: create-volume names it before the engine refuses the
// disk for itself; --force leaves the engine's own refusal. A whole-disk FAT
// the engine reads as a volume filling the disk, so there is no free space
// to name.
TEST_F(HostRefusesSignatures, CreateVolumeNamesAWholeDiskFileSystem) {
  for (const char* mkfs : {"mkfs.vfat", "mkfs.exfat"}) {
    SCOPED_TRACE(mkfs);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    RunResult made = RunProgram({mkfs, image_});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string sha = Sha256();
    const bool fat = std::string(mkfs) == "mkfs.vfat";
    RunResult refused = Host({"create-volume", "--disk", "0", "--free", "0", "--commit"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    const std::string reason = fat ? "disk 0 has no free space 0 (0 free spaces)\n"
                                   : "holds an exfat file system (use --force to write over it)\n";
    EXPECT_NE(refused.err.find("corvane_host: create-volume: " + image_ + ": " + reason), std::string::npos)
        << refused.err;
    RunResult forced = Host({"create-volume", "--disk", "0", "--free", "0", "--commit", "--force"});
    EXPECT_EQ(forced.status, 1) << forced.out << forced.err;
    EXPECT_EQ(forced.err.find("--force"), std::string::npos) << forced.err;
    EXPECT_EQ(Sha256(), sha);
  }
}

// A dos table written over a whole-disk FAT keeps the FAT boot sector's
// fields around its entries: the disk is the table's, with its partitions,
// not one FAT volume filling it.
TEST_F(HostRefusesSignatures, ATableOverAWholeDiskFatIsTheTables) {
  RunResult made = RunProgram({"mkfs.vfat", image_});
  ASSERT_EQ(made.status, 0) << made.err;
  Table();
  const std::string sha = Sha256();
  RunResult view = Host({"view"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("label: dos"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find(image_ + "2"), std::string::npos) << view.out;
  EXPECT_EQ(view.out.find("FS_FAT"), std::string::npos) << view.out;
  EXPECT_EQ(Sha256(), sha);
}

// A file system left in a free space: the new partition's range is probed
// on its own.
TEST_F(HostRefusesSignatures, CreateVolumeNamesAFileSystemInTheNewRange) {
  Table();
  RunResult made = RunProgram({"mkfs.vfat", "--offset", "16384", image_, "4096"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string sha = Sha256();
  const std::vector<std::string> create = {"create-volume", "--disk", "0",  "--start",
                                           "16384",         "--size", "4M", "--commit"};
  RunResult refused = Host(create);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("corvane_host: create-volume: " + image_ +
                             ": the new partition's range holds a vfat file system (use --force to write over it)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Sha256(), sha);
  // Elsewhere on the same disk nothing stands in the way.
  RunResult elsewhere = Host({"create-volume", "--disk", "0", "--start", "32768", "--size", "4M", "--commit"});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  std::vector<std::string> forced = create;
  forced.push_back("--force");
  RunResult written = Host(forced);
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  EXPECT_NE(Dump().find("start=       16384, size=        8192"), std::string::npos) << Dump();
}

}  // namespace
