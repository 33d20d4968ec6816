#pragma once
// A test-side generator of dynamic-disk images. A scenario names disks
// (sector size, MBR or GPT), disk groups and their volumes; the generator
// lays out the partition tables with sfdisk and sgdisk and writes every
// disk's copy of its group's database itself: private headers, tables of
// contents, VMDB header, transaction log and the VBLK records. The scenario
// doubles as what a reader is expected to find.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "tests/support/ldm/ldm_bytes.h"
#include "tests/support/process.h"

namespace LdmTest {

enum class Table { kMbr, kGpt };
enum class Layout { kSimple, kSpanned, kStripe, kMirror, kRaid5, kRaid5Nt4 };

// What a dynamic-volume reader names each layout.
inline const char* LayoutName(Layout l) {
  switch (l) {
    case Layout::kSimple: return "Simple";
    case Layout::kSpanned: return "Spanned";
    case Layout::kStripe: return "Stripe";
    case Layout::kMirror: return "Mirror";
    case Layout::kRaid5: return "Raid5";
    case Layout::kRaid5Nt4: return "Raid5NT4";
  }
  return "";
}

// Deviations of one disk's copy of its group's database.
struct CopyFaults {
  int64_t vmdbTimeShift = 0;      // added to the VMDB timestamp
  uint64_t commitIdShift = 0;     // added to the VMDB and log commit id
  bool damagedToc = false;        // the copy at the second pair's first sector loses its magic
  uint16_t vmdbMinor = 10;
};

// A partition-table entry the generator had the tools write, in the disk's
// sectors; the type as the MBR byte in hex or the GPT type GUID.
struct TableEntry {
  uint64_t start = 0, size = 0;
  std::string type;
};

struct Disk {
  std::string name;        // the disk record's name, "Disk1"
  std::string guid;        // lower-case GUID text
  uint32_t sectorSize = 512;
  Table table = Table::kMbr;
  uint64_t sectors = 0;    // of the device
  bool present = true;     // false: described by the group, no image
  bool offline = false;    // the device carries "DiskOffline"
  bool shiftedToc = false; // 4096-byte sectors: see GeometryFor
  CopyFaults faults;
  // Filled by the generator, in device sectors:
  uint64_t logicalStart = 0, logicalSize = 0, dbStart = 0, dbSize = 0;
  std::string image;       // path; empty for a missing disk
  std::vector<TableEntry> entries;
  std::string signature;   // MBR disk signature, "0x..."
};

// One sub-disk, sizes in the disk's sectors; diskStart counts from the
// disk's logical start.
struct SubDisk {
  size_t disk = 0;         // index into Scenario::disks
  uint64_t diskStart = 0;
  uint64_t volumeOffset = 0;
  uint64_t size = 0;
  uint32_t column = 0;
  std::string name;        // "Disk1-01", set by the generator
  uint64_t rid = 0;
};

struct Plex {
  std::vector<SubDisk> subDisks;
  std::string name;        // "Volume1-01"
  uint64_t rid = 0;
};

struct Volume {
  std::string name;        // "Volume1"
  Layout layout = Layout::kSimple;
  uint64_t size = 0;       // in sectors
  uint64_t stripeSize = 0; // in sectors, striped layouts
  uint32_t columns = 0;
  std::vector<Plex> plexes;
  uint64_t rid = 0;
  uint32_t number = 0;
  std::string guid;        // text, set by the generator
};

struct Group {
  std::string name;
  std::string guid;
  std::string hostId;
  uint8_t diskRevision = 3;   // disk records
  uint8_t groupRevision = 3;  // the group record
  std::vector<size_t> disks;  // indexes into Scenario::disks
  std::vector<Volume> volumes;
  uint64_t commitId = 0;      // set by the generator
  uint64_t timestamp = 0;     // VMDB and header file time
  // Long texts, so that these records need two and more fragments.
  bool longNames = false;
  // Every record's fragments written last one first.
  bool reversedFragments = false;
};

struct Scenario {
  std::string name;
  std::vector<Disk> disks;
  std::vector<Group> groups;
  // Left out of every comparison with the outside reader.
  bool readerSkips = false;
  // The outside reader refuses this group (index) as inconsistent.
  std::optional<size_t> refusedGroup;
  // The outside reader looks for a table of contents where this layout
  // keeps its VMDB and finds no group.
  bool readerMissesToc = false;
};

constexpr uint64_t kFileTime2026 = 134116992000000000ull;  // 2026-01-01 00:00 UTC

// Database geometry by sector size; sectors relative to the database start.
struct Geometry {
  uint64_t dbSectors, lastHeader, middleHeader, vmdb, configSize, log, logSize;
  uint64_t tocP, tocQ;
  std::vector<uint64_t> tocCopies;  // where the generator writes the table
};

// The 4096-byte layout of a new database puts its VMDB at relative sector 2,
// where the outside reader looks for a table of contents; `shifted` moves
// the first pair to sectors 1 and 2 and the regions behind them.
inline Geometry GeometryFor(uint32_t sectorSize, bool shifted = false) {
  if (sectorSize == 512) return {2048, 2047, 1856, 17, 1481, 1498, 224, 2, 2045, {1, 2, 2045, 2046}};
  if (sectorSize == 4096 && shifted) return {256, 255, 232, 3, 186, 189, 28, 1, 254, {1, 2, 254}};
  if (sectorSize == 4096) return {256, 255, 232, 2, 186, 188, 28, 0, 254, {0, 1, 254}};
  throw std::invalid_argument("sector size must be 512 or 4096");
}

constexpr uint32_t kVmdbBlockCount = 5924;

// ---- records ------------------------------------------------------------

namespace detail {

struct Record {
  std::vector<std::vector<uint8_t>> fragments;
};

// RID, name and identity of a disk or group record: the GUID as text in
// revision 3, as two 16-byte fields in revision 4.
inline void PutIdentity(BodyWriter& w, uint64_t rid, const std::string& name, uint8_t revision,
                        const std::string& guid, const std::vector<uint8_t>& first,
                        const std::vector<uint8_t>& second) {
  w.Var(rid);
  w.Text(name);
  if (revision == 4) {
    w.Bytes(first.data(), 16);
    w.Bytes(second.data(), 16);
  } else {
    w.Text(guid);
  }
}

inline Record GroupRecord(const Group& g, uint64_t rid, uint64_t commit) {
  BodyWriter w;
  PutIdentity(w, rid, g.name, g.groupRevision, g.guid, GuidTextBytes(g.guid), GuidTextBytes(g.guid));
  w.Fixed32(0);
  w.Fixed64(commit);
  w.Var(0xFFFFFFFFu);
  w.Var(0xFFFFFFFFu);
  return {Fragments(0x08, g.groupRevision, 5, w.Body())};
}

inline Record DiskRecord(const Group& g, const Disk& d, uint64_t rid, uint64_t commit) {
  BodyWriter w;
  PutIdentity(w, rid, d.name, g.diskRevision, d.guid, GuidTextWindowsBytes(d.guid), std::vector<uint8_t>(16, 0));
  w.Text(g.longNames ? std::string(200, 'a') : std::string());
  w.Fixed32(0);
  w.Fixed64(commit);
  return {Fragments(0, g.diskRevision, 4, w.Body())};
}

inline bool IsRaid5(Layout l) { return l == Layout::kRaid5 || l == Layout::kRaid5Nt4; }

inline Record VolumeRecord(const Group& g, const Volume& v, uint64_t factor, uint64_t commit) {
  BodyWriter w;
  w.Var(v.rid);
  w.Text(v.name);
  w.Text(IsRaid5(v.layout) ? "raid5" : "gen");
  w.Text("");
  w.Raw("ACTIVE", 14);
  w.Byte(IsRaid5(v.layout) ? 4 : 3);
  w.Var(v.number);
  w.Fixed32(v.layout == Layout::kRaid5Nt4 ? 0x900013u : IsRaid5(v.layout) ? 0x13u : 0x11u);
  w.Var(v.plexes.size());
  w.Fixed64(commit);
  w.Fixed64(commit);
  w.Var(v.size * factor);
  w.Var(0);
  w.Fixed32(7);  // partition type
  const std::vector<uint8_t> guid = GuidTextBytes(v.guid);  // big-endian, as the text reads
  w.Bytes(guid.data(), 16);
  uint8_t flags = 0;
  if (g.longNames) {
    w.Text(std::string(20, 'h'));  // hint text
    flags |= 0x02;
  }
  return {Fragments(flags, 5, 1, w.Body())};
}

inline Record PlexRecord(const Volume& v, const Plex& p, uint64_t factor, uint64_t commit) {
  BodyWriter w;
  w.Var(p.rid);
  w.Text(p.name);
  w.Text("ACTIVE");
  const bool striped = v.layout == Layout::kStripe || IsRaid5(v.layout);
  w.Byte(IsRaid5(v.layout) ? 3 : striped ? 1 : 2);
  w.Fixed32(0);
  w.Var(p.subDisks.size());
  w.Fixed64(commit);
  w.Fixed64(0);
  w.Var(v.rid);
  w.Var(0);
  uint8_t flags = 0;
  if (striped) {
    w.Var(v.stripeSize * factor);
    w.Var(v.columns);
    flags |= 0x10;
  }
  return {Fragments(flags, 3, 2, w.Body())};
}

inline Record SubDiskRecord(const Plex& p, const SubDisk& s, uint64_t diskRid, uint64_t factor,
                            uint64_t commit) {
  BodyWriter w;
  w.Var(s.rid);
  w.Text(s.name);
  w.Fixed32(0);
  w.Fixed64(commit);
  w.Fixed64(s.diskStart * factor);
  w.Fixed64(s.volumeOffset * factor);
  w.Var(s.size * factor);
  w.Var(p.rid);
  w.Var(diskRid);
  uint8_t flags = 0;
  if (s.column != 0) {
    w.Var(s.column);
    flags |= 0x08;
  }
  return {Fragments(flags, 3, 3, w.Body())};
}

struct Counts {
  uint32_t volumes = 0, plexes = 0, subDisks = 0, disks = 0;
};

// Every record of a group in VBLK blocks, numbered from block 0 of the area,
// padded with empty blocks to the whole area.
inline std::vector<uint8_t> VblkArea(Scenario& s, Group& g, Counts& counts) {
  std::vector<Record> records;
  uint64_t rid = 1;
  const uint64_t commit = g.commitId;
  std::map<size_t, uint64_t> diskRid;
  const uint64_t factor = s.disks.at(g.disks.at(0)).sectorSize / 512;
  records.push_back(GroupRecord(g, rid++, commit));
  for (size_t di : g.disks) {
    diskRid[di] = rid;
    records.push_back(DiskRecord(g, s.disks[di], rid++, commit));
    ++counts.disks;
  }
  uint32_t number = 5;
  std::map<size_t, int> subDiskCount;
  for (Volume& v : g.volumes) {
    v.rid = rid++;
    v.number = number++;
    // The group's GUID with the volume's RID in its last byte.
    v.guid = g.guid.substr(0, 34);
    const char hex[] = "0123456789abcdef";
    v.guid += hex[(v.rid >> 4) & 0xF];
    v.guid += hex[v.rid & 0xF];
    int plexIndex = 0;
    for (Plex& p : v.plexes) {
      p.rid = rid++;
      ++plexIndex;
      p.name = v.name + "-" + (plexIndex < 10 ? "0" : "") + std::to_string(plexIndex);
      for (SubDisk& sd : p.subDisks) {
        sd.rid = rid++;
        const int n = ++subDiskCount[sd.disk];
        sd.name = s.disks.at(sd.disk).name + "-" + (n < 10 ? "0" : "") + std::to_string(n);
      }
    }
  }
  for (const Volume& v : g.volumes) {
    records.push_back(VolumeRecord(g, v, factor, commit));
    ++counts.volumes;
    for (const Plex& p : v.plexes) {
      records.push_back(PlexRecord(v, p, factor, commit));
      ++counts.plexes;
      for (const SubDisk& sd : p.subDisks) {
        records.push_back(SubDiskRecord(p, sd, diskRid.at(sd.disk), factor, commit));
        ++counts.subDisks;
      }
    }
  }
  const size_t n = kVmdbBlockCount - 4;
  std::vector<uint8_t> area(n * kBlockBytes, 0);
  size_t block = 0;
  uint32_t groupNumber = 1;
  for (const Record& r : records) {
    const size_t count = r.fragments.size();
    for (size_t i = 0; i < count; ++i, ++block) {
      if (block >= n) throw std::length_error("records overflow the VBLK area");
      // Readers gather fragments by their index, not by their place.
      const size_t f = g.reversedFragments ? count - 1 - i : i;
      uint8_t* b = area.data() + block * kBlockBytes;
      std::memcpy(b, r.fragments[f].data(), kBlockBytes);
      Common::PutBE32(b + 8, groupNumber);
      Common::PutBE16(b + 12, static_cast<uint16_t>(f));
      Common::PutBE16(b + 14, static_cast<uint16_t>(count));
    }
    ++groupNumber;
  }
  for (size_t k = 0; k < n; ++k) {
    uint8_t* b = area.data() + k * kBlockBytes;
    std::memcpy(b, "VBLK", 4);
    Common::PutBE32(b + 4, static_cast<uint32_t>(k + 4));
  }
  return area;
}

inline void PutText(uint8_t* at, const std::string& text, size_t room) {
  std::memcpy(at, text.data(), std::min(text.size(), room));
}

// ---- images -------------------------------------------------------------

inline std::string Sbin(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

inline void Run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

inline void WriteAt(const std::string& path, uint64_t offset, const void* data, size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace detail

// A loop device of the given sector size over an image, detached when it
// goes. Valid() is false where the machine gives none; Reason() says why.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, uint32_t sectorSize, bool readOnly) {
    std::vector<std::string> argv = {detail::Sbin("losetup")};
    if (readOnly) argv.push_back("--read-only");
    for (const std::string& a : {std::string("-b"), std::to_string(sectorSize), std::string("-f"),
                                 std::string("--show"), image})
      argv.push_back(a);
    if (geteuid() != 0) {
      reason_ = "loop devices need root";
      return;
    }
    // Images laid out side by side may race for the same free device.
    for (int attempt = 0; attempt < 5 && device_.empty(); ++attempt) {
      const TestSupport::RunResult r = TestSupport::RunProgram(argv, std::string());
      if (r.status == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
      else reason_ = "losetup gave no loop device: " + r.err;
    }
    if (!device_.empty()) reason_.clear();
  }
  ~LoopDevice() {
    if (!device_.empty()) (void)TestSupport::RunProgram({detail::Sbin("losetup"), "-d", device_}, std::string());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool Valid() const { return !device_.empty(); }
  const std::string& Device() const { return device_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string device_;
  std::string reason_;
};

// Why no loop device can be had here, "" when one can: tried once on a
// small file of its own.
inline std::string LoopUnavailable() {
  TestSupport::TempDir dir("ldm-loop-probe");
  const std::string probe = dir / "probe.img";
  { std::ofstream(probe, std::ios::binary); }
  if (truncate(probe.c_str(), 1 << 20) != 0) return "cannot make a probe image";
  LoopDevice loop(probe, 4096, true);
  return loop.Valid() ? "" : loop.Reason();
}

// sgdisk writes a 4096-byte GPT only through a loop device.
inline bool NeedsLoopToGenerate(const Scenario& s) {
  for (const Disk& d : s.disks)
    if (d.present && d.table == Table::kGpt && d.sectorSize != 512) return true;
  return false;
}

// GPT partition types of a dynamic disk.
constexpr char kLdmMetadataType[] = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
constexpr char kLdmDataType[] = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
constexpr char kMsReservedType[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

// Places the database and the logical disk of one disk and writes its
// partition table. MBR: one 0x42 entry from 1 MiB to the end, the database
// in its last 1 MiB. GPT: LDM metadata (the database), Microsoft reserved,
// LDM data (the logical disk), 1 MiB each but the last.
inline void LayOutDisk(Disk& d, const std::string& path) {
  const Geometry geo = GeometryFor(d.sectorSize);
  const uint64_t mib = (1u << 20) / d.sectorSize;
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
  }
  if (truncate(path.c_str(), static_cast<off_t>(d.sectors * d.sectorSize)) != 0)
    throw std::runtime_error("cannot size " + path);
  d.dbSize = geo.dbSectors;
  if (d.table == Table::kMbr) {
    d.dbStart = d.sectors - geo.dbSectors;
    d.logicalStart = mib;
    d.logicalSize = d.dbStart - mib;
    d.entries = {{mib, d.sectors - mib, "42"}};
    // An MBR holds sector numbers only, so a 4096-byte disk's table is
    // written through the file in its own units.
    // Every disk its own signature, taken from its GUID.
    const std::vector<uint8_t> g = GuidTextBytes(d.guid);
    char id[16];
    std::snprintf(id, sizeof id, "0x%02x%02x%02x%02x", g[12] | 1, g[13], g[14], g[15]);
    d.signature = id;
    detail::Run({detail::Sbin("sfdisk"), "--no-reread", "--no-tell-kernel", "-q", path},
                "label: dos\nlabel-id: " + d.signature + "\n" + std::to_string(mib) + " " +
                    std::to_string(d.sectors - mib) + " 42\n");
  } else {
    // Backup GPT: header plus 16 KiB of entries.
    const uint64_t tail = 1 + 16384 / d.sectorSize;
    d.dbStart = mib;
    d.logicalStart = 3 * mib;
    d.logicalSize = d.sectors - tail - d.logicalStart;
    d.entries = {{mib, mib, kLdmMetadataType}, {2 * mib, mib, kMsReservedType}, {3 * mib, d.logicalSize, kLdmDataType}};
    const std::vector<std::string> args = {
        "-o",
        "-n", "1:" + std::to_string(mib) + ":" + std::to_string(2 * mib - 1),
        "-t", std::string("1:") + kLdmMetadataType, "-c", "1:LDM metadata partition",
        "-n", "2:" + std::to_string(2 * mib) + ":" + std::to_string(3 * mib - 1),
        "-t", std::string("2:") + kMsReservedType, "-c", "2:Microsoft reserved partition",
        "-n", "3:" + std::to_string(3 * mib) + ":" + std::to_string(d.logicalStart + d.logicalSize - 1),
        "-t", std::string("3:") + kLdmDataType, "-c", "3:LDM data partition"};
    std::vector<std::string> argv = {detail::Sbin("sgdisk")};
    if (d.sectorSize == 512) {
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(path);
      detail::Run(argv, std::string());
    } else {
      LoopDevice loop(path, d.sectorSize, false);
      if (!loop.Valid()) throw std::runtime_error("4096-byte GPT image: " + loop.Reason());
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(loop.Device());
      detail::Run(argv, std::string());
    }
  }
}

// The values a private header is built from.
struct HeaderValues {
  std::string diskGuid, hostId, groupGuid, groupName;
  uint32_t sectorSize = 512;
  bool shiftedToc = false;
  uint64_t logicalStart = 0, logicalSize = 0, dbStart = 0, dbSize = 0;
  uint64_t timestamp = 0;
};

// The three blocks of a new database, before anything is stored in it:
// header sequence and table sequence 1, no commit, no records, the header's
// checksum, signature and group GUID bytes still zero.
inline std::array<uint8_t, 512> PrivateHeaderImage(const HeaderValues& v) {
  const Geometry geo = GeometryFor(v.sectorSize, v.shiftedToc);
  std::array<uint8_t, 512> b{};
  uint8_t* ph = b.data();
  std::memcpy(ph, "PRIVHEAD", 8);
  Common::PutBE16(ph + 0x0C, 2);
  Common::PutBE16(ph + 0x0E, 11);
  Common::PutBE64(ph + 0x10, v.timestamp);
  Common::PutBE64(ph + 0x18, 1);
  Common::PutBE64(ph + 0x20, geo.lastHeader);
  Common::PutBE64(ph + 0x28, geo.middleHeader);
  detail::PutText(ph + 0x30, v.diskGuid, 64);
  detail::PutText(ph + 0x70, v.hostId, 64);
  detail::PutText(ph + 0xB0, v.groupGuid, 64);
  detail::PutText(ph + 0xF0, v.groupName, 31);
  Common::PutBE32(ph + 0x10F, v.sectorSize);
  Common::PutBE64(ph + 0x11B, v.logicalStart);
  Common::PutBE64(ph + 0x123, v.logicalSize);
  Common::PutBE64(ph + 0x12B, v.dbStart);
  Common::PutBE64(ph + 0x133, v.dbSize);
  Common::PutBE64(ph + 0x13B, geo.tocP);
  Common::PutBE64(ph + 0x143, geo.tocQ);
  Common::PutBE32(ph + 0x14B, 1);
  Common::PutBE32(ph + 0x14F, 1);
  Common::PutBE64(ph + 0x153, geo.configSize);
  Common::PutBE64(ph + 0x15B, geo.logSize);
  return b;
}

inline std::array<uint8_t, 512> TocImage(const Geometry& geo) {
  std::array<uint8_t, 512> b{};
  uint8_t* toc = b.data();
  std::memcpy(toc, "TOCBLOCK", 8);
  Common::PutBE64(toc + 0x0C, 1);
  const uint8_t regionFlags[8] = {0, 6, 0, 1, 0, 0, 0, 0};
  std::memcpy(toc + 0x24, "config", 6);
  Common::PutBE64(toc + 0x24 + 10, geo.vmdb);
  Common::PutBE64(toc + 0x24 + 18, geo.configSize);
  std::memcpy(toc + 0x24 + 26, regionFlags, 8);
  std::memcpy(toc + 0x46, "log", 3);
  Common::PutBE64(toc + 0x46 + 10, geo.log);
  Common::PutBE64(toc + 0x46 + 18, geo.logSize);
  std::memcpy(toc + 0x46 + 26, regionFlags, 8);
  return b;
}

// 528 bytes, as a reader holds the header: the sector's first 512 and 16
// zero bytes.
inline std::array<uint8_t, 528> VmdbImage(const std::string& groupName, const std::string& groupGuid,
                                          uint64_t timestamp) {
  std::array<uint8_t, 528> b{};
  uint8_t* vmdb = b.data();
  std::memcpy(vmdb, "VMDB", 4);
  Common::PutBE32(vmdb + 0x04, kVmdbBlockCount);
  Common::PutBE32(vmdb + 0x08, 128);
  Common::PutBE32(vmdb + 0x0C, 512);
  Common::PutBE16(vmdb + 0x10, 1);
  Common::PutBE16(vmdb + 0x12, 4);
  Common::PutBE16(vmdb + 0x14, 10);
  detail::PutText(vmdb + 0x16, groupName, 31);
  detail::PutText(vmdb + 0x35, groupGuid, 64);
  Common::PutBE64(vmdb + 0xBD, timestamp);
  return b;
}

// Writes one disk's copy of its group's database.
inline void WriteDatabase(Group& g, Disk& d, const std::vector<uint8_t>& area,
                          const detail::Counts& counts) {
  const Geometry geo = GeometryFor(d.sectorSize, d.shiftedToc);
  const uint64_t ss = d.sectorSize;
  const uint64_t base = d.dbStart * ss;
  const uint64_t commit = g.commitId + d.faults.commitIdShift;

  HeaderValues hv{d.guid, g.hostId, g.guid, g.name, d.sectorSize, d.shiftedToc,
                  d.logicalStart, d.logicalSize, d.dbStart, d.dbSize, g.timestamp};
  // What a disk that Windows has used carries beyond a new header: the
  // group's GUID bytes and the checksum.
  std::array<uint8_t, 512> ph = PrivateHeaderImage(hv);
  const std::vector<uint8_t> gb = GuidTextBytes(g.guid);
  std::memcpy(ph.data() + 0x167, gb.data(), 16);
  std::memcpy(ph.data() + 0x177, gb.data(), 16);
  StampChecksum(ph.data());
  std::vector<uint64_t> headers = {d.dbStart + geo.lastHeader, d.dbStart + geo.middleHeader};
  if (d.table == Table::kMbr) headers.push_back(6);
  for (uint64_t sector : headers) detail::WriteAt(d.image, sector * ss, ph.data(), 512);

  std::array<uint8_t, 512> toc = TocImage(geo);
  StampChecksum(toc.data());
  for (size_t i = 0; i < geo.tocCopies.size(); ++i) {
    std::array<uint8_t, 512> copy = toc;
    if (geo.tocCopies[i] == geo.tocQ && d.faults.damagedToc) std::memcpy(copy.data(), "TOCBLOCX", 8);
    detail::WriteAt(d.image, base + geo.tocCopies[i] * ss, copy.data(), 512);
  }

  std::array<uint8_t, 528> vmdb = VmdbImage(g.name, g.guid, g.timestamp);
  Common::PutBE16(vmdb.data() + 0x14, d.faults.vmdbMinor);
  Common::PutBE64(vmdb.data() + 0x75, commit);
  Common::PutBE64(vmdb.data() + 0x7D, commit);
  const uint32_t c[4] = {counts.volumes, counts.plexes, counts.subDisks, counts.disks};
  for (int i = 0; i < 4; ++i) {
    Common::PutBE32(vmdb.data() + 0x85 + 4 * i, c[i]);
    Common::PutBE32(vmdb.data() + 0xA1 + 4 * i, c[i]);
  }
  Common::PutBE64(vmdb.data() + 0xBD,
                  static_cast<uint64_t>(static_cast<int64_t>(g.timestamp) + d.faults.vmdbTimeShift));
  const uint64_t vmdbAt = base + geo.vmdb * ss;
  detail::WriteAt(d.image, vmdbAt, vmdb.data(), 512);
  // The blocks follow the VMDB header byte for byte with either sector size.
  detail::WriteAt(d.image, vmdbAt + 512, area.data(), area.size());

  uint8_t klog[1024] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t* k = klog + 512 * i;
    std::memcpy(k, "KLOG", 4);
    Common::PutBE64(k + 0x04, commit);
    Common::PutBE32(k + 0x10, 2);
    Common::PutBE32(k + 0x14, i);
  }
  // Two 512-byte sectors, or both blocks in one 4096-byte sector.
  detail::WriteAt(d.image, base + geo.log * ss, klog, sizeof klog);
}

// Writes every present disk of the scenarios as `dir`/<scenario>-d<N>.img
// and fills in the places and numbers the scenarios leave to the generator.
inline void GenerateAll(std::vector<Scenario>& all, const std::string& dir) {
  // sgdisk waits a second after every write: lay the disks out side by side.
  std::vector<Disk*> disks;
  for (Scenario& s : all)
    for (size_t i = 0; i < s.disks.size(); ++i) {
      Disk& d = s.disks[i];
      if (!d.present) continue;
      d.image = dir + "/" + s.name + "-d" + std::to_string(i + 1) + ".img";
      disks.push_back(&d);
    }
  std::vector<std::string> failures(disks.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < disks.size(); ++i)
    workers.emplace_back([d = disks[i], &failure = failures[i]] {
      try {
        LayOutDisk(*d, d->image);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  for (std::thread& t : workers) t.join();
  for (const std::string& f : failures)
    if (!f.empty()) throw std::runtime_error(f);

  for (Scenario& s : all) {
    uint64_t stamp = kFileTime2026;
    for (Group& g : s.groups) {
      g.commitId = 0x40 + 3 * static_cast<uint64_t>(&g - s.groups.data());
      g.timestamp = (stamp += 600000000ull);
    }
    // A missing disk keeps its place in the records: the geometry its
    // present peers would have.
    for (Disk& d : s.disks) {
      if (d.present) continue;
      const Geometry geo = GeometryFor(d.sectorSize);
      const uint64_t mib = (1u << 20) / d.sectorSize;
      d.dbSize = geo.dbSectors;
      d.logicalStart = d.table == Table::kMbr ? mib : 3 * mib;
      d.dbStart = d.table == Table::kMbr ? d.sectors - geo.dbSectors : mib;
      d.logicalSize = d.table == Table::kMbr ? d.dbStart - mib : d.sectors - 1 - 16384 / d.sectorSize - 3 * mib;
    }
    for (Group& g : s.groups) {
      detail::Counts counts;
      const std::vector<uint8_t> area = detail::VblkArea(s, g, counts);
      for (size_t di : g.disks)
        if (s.disks[di].present) WriteDatabase(g, s.disks[di], area, counts);
    }
  }
}

inline void Generate(Scenario& s, const std::string& dir) {
  std::vector<Scenario> one{s};
  GenerateAll(one, dir);
  s = one[0];
}

}  // namespace LdmTest
