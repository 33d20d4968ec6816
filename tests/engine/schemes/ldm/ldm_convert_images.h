#pragma once
// Images for the conversion tests: laid out by sfdisk or sgdisk (through a
// loop device of 4096-byte sectors when the sectors are that size), data
// stamped into partitions and read back, and what the engine's own scan,
// ldmtool and the table tools see of them afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "tests/engine/schemes/ldm/ldm_convert_rig.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/ldm/ldm_image_generator.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace ConvertImages {

using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;

// Why the image could not be made ("" when it was): a 4096-byte layout
// needs a loop device.
inline std::string LayOut(const std::string& path, uint64_t sectors, uint32_t ss, const std::vector<std::string>& tool,
                          const std::string& input) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  if (truncate(path.c_str(), static_cast<off_t>(sectors * ss)) != 0) return "cannot size " + path;
  std::unique_ptr<LdmTest::LoopDevice> loop;
  std::string target = path;
  if (ss != 512) {
    loop.reset(new LdmTest::LoopDevice(path, ss, false));
    if (!loop->Valid()) return "no loop device of " + std::to_string(ss) + "-byte sectors: " + loop->Reason();
    target = loop->Device();
  }
  std::vector<std::string> argv = tool;
  argv.push_back(target);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) return argv[0] + " failed: " + r.out + r.err;
  return "";
}

inline std::string Sfdisk(const std::string& path, uint64_t sectors, uint32_t ss, const std::string& script) {
  return LayOut(path, sectors, ss, {"sfdisk", "-q", "--no-reread", "--no-tell-kernel"}, script);
}
inline std::string Sgdisk(const std::string& path, uint64_t sectors, uint32_t ss, std::vector<std::string> args) {
  args.insert(args.begin(), "sgdisk");
  return LayOut(path, sectors, ss, args, "");
}

// A table tool's listing of the image (through a loop device for 4096).
inline std::string ToolListing(const std::string& path, uint32_t ss, const std::vector<std::string>& tool) {
  std::unique_ptr<LdmTest::LoopDevice> loop;
  std::string target = path;
  if (ss != 512) {
    loop.reset(new LdmTest::LoopDevice(path, ss, true));
    if (!loop->Valid()) return "";
    target = loop->Device();
  }
  std::vector<std::string> argv = tool;
  argv.push_back(target);
  return TestSupport::RunProgram(argv, "").out;
}

// The entries `sfdisk --dump` lists, "start size type" each (with
// " bootable" when set).
inline std::vector<std::string> DumpEntries(const std::string& path, uint32_t ss) {
  std::vector<std::string> out;
  std::istringstream in(ToolListing(path, ss, {"sfdisk", "--dump"}));
  for (std::string line; std::getline(in, line);) {
    if (line.find("start=") == std::string::npos) continue;
    auto field = [&line](const std::string& key) {
      const size_t at = line.find(key + "=");
      if (at == std::string::npos) return std::string();
      size_t from = at + key.size() + 1;
      while (from < line.size() && line[from] == ' ') ++from;
      size_t to = line.find(',', from);
      return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    };
    std::string entry = field("start") + " " + field("size") + " " + field("type");
    if (line.find("bootable") != std::string::npos) entry += " bootable";
    out.push_back(entry);
  }
  return out;
}

// The entries in start order: a GPT keeps each entry in its own place of
// the array, which after a conversion is not the start order.
inline std::vector<std::string> InStartOrder(std::vector<std::string> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a.substr(0, a.find(' '))) < std::stoull(b.substr(0, b.find(' ')));
  });
  return entries;
}

// A pattern of its own for each partition, in its first and last sectors.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

inline void Stamp(const std::string& path, uint32_t ss, uint64_t start, uint64_t size, uint32_t seed) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  const std::vector<uint8_t> head = Pattern(8 * ss, seed), tail = Pattern(ss, seed + 1000);
  f.seekp(static_cast<std::streamoff>(start * ss));
  f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  f.seekp(static_cast<std::streamoff>((start + size - 1) * ss));
  f.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

// A partition of the former table: where it was and what was stamped.
struct Former {
  uint64_t start = 0, size = 0;
  uint32_t seed = 0;
};

// "disk start size" of every volume of the group (one sub-disk each).
inline std::set<std::string> VolumePlaces(const Fdisk::LdmDgAccess& group) {
  std::set<std::string> out;
  for (Fdisk::WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kVolume) continue;
    for (const Fdisk::LdmLocationExtent& e : LdmRig::VolumeExtents(group, r))
      out.insert(std::to_string(e.diskObjectId) + " " + std::to_string(e.start) + " " + std::to_string(e.length));
  }
  return out;
}

// The stamped sectors read back through the volume that now holds them.
inline std::string ReadBack(const ConvertRig::Machine& m, const Fdisk::LdmDgAccess& group, uint32_t diskId,
                            uint32_t ss, const Former& f) {
  for (Fdisk::WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kVolume) continue;
    const std::vector<Fdisk::LdmLocationExtent> extents = LdmRig::VolumeExtents(group, r);
    if (extents.size() != 1 || extents[0].diskObjectId != diskId || extents[0].start != f.start) continue;
    Fdisk::DM::LdmSimpleDisk view(Fdisk::WiseObject<Fdisk::LdmDriverSide>(m.side), extents, group.GetVolumeType(r),
                                  group.GetVolumeSize(r), 0, {}, ss);
    std::vector<uint8_t> head(8 * ss), tail(ss);
    if (view.IoOp(Fdisk::DiskOp::Read, 0, head.data(), 8).Failed() ||
        view.IoOp(Fdisk::DiskOp::Read, f.size - 1, tail.data(), 1).Failed())
      return "the view does not read";
    if (head != Pattern(8 * ss, f.seed) || tail != Pattern(ss, f.seed + 1000)) return "other bytes";
    return "";
  }
  return "no volume at " + std::to_string(f.start);
}

// ldmtool over the images, 4096-byte ones through read-only loop devices.
inline LdmTest::Scenario ReaderScenario(const std::vector<std::string>& images, uint32_t ss) {
  LdmTest::Scenario s;
  for (const std::string& image : images) {
    LdmTest::Disk d;
    d.image = image;
    d.sectorSize = ss;
    s.disks.push_back(d);
  }
  return s;
}

// The database of one disk as the format's tables give it, read here from
// the image: the private header (sector 6 on MBR, the metadata
// partition's last sector on GPT), the table-of-contents copies where the
// header names its two pairs (the first sector of each) and where a
// conversion puts its own (relative 1 and 2045, or 0 and 254 with
// 4096-byte sectors), each with its checksum right, the VMDB header and
// its record counts, the log blocks.
struct FormatView {
  std::string problem;  // "" when every block is where the header says
  uint64_t databaseStart = 0, databaseSize = 0, logicalStart = 0, logicalSize = 0;
  std::string diskId, groupName;
  uint32_t volumes = 0, plexes = 0, subDisks = 0, disks = 0;
  uint64_t commitId = 0;
  // The header's update sequence and that of the copy at each named place.
  uint64_t headerSequence = 0, firstPairSequence = 0, secondPairSequence = 0;
  uint64_t firstPair = 0, secondPair = 0;  // relative sectors the header names
};

inline FormatView ReadFormat(const std::string& image, uint32_t ss, uint64_t headerSector) {
  FormatView v;
  std::ifstream in(image, std::ios::binary);
  auto block = [&](uint64_t sector, uint64_t offset = 0) {
    std::vector<uint8_t> b(512);
    in.clear();
    in.seekg(static_cast<std::streamoff>(sector * ss + offset));
    in.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
  };
  auto be64 = [](const std::vector<uint8_t>& b, size_t at) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = x << 8 | b[at + i];
    return x;
  };
  auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  const std::vector<uint8_t> head = block(headerSector);
  if (std::memcmp(head.data(), "PRIVHEAD", 8) != 0) return v.problem = "no private header", v;
  v.diskId.assign(reinterpret_cast<const char*>(head.data()) + 0x30, 36);
  v.groupName.assign(reinterpret_cast<const char*>(head.data()) + 0xF0, strnlen(reinterpret_cast<const char*>(head.data()) + 0xF0, 31));
  v.logicalStart = be64(head, 0x11B);
  v.logicalSize = be64(head, 0x123);
  v.databaseStart = be64(head, 0x12B);
  v.databaseSize = be64(head, 0x133);
  v.headerSequence = be64(head, 0x18);
  const uint64_t firstPair = v.firstPair = be64(head, 0x13B), secondPair = v.secondPair = be64(head, 0x143);
  std::vector<uint64_t> tocs = {firstPair, secondPair};
  for (uint64_t own : ss == 512 ? std::vector<uint64_t>{1, 2045} : std::vector<uint64_t>{0, 254}) tocs.push_back(own);
  std::vector<uint8_t> toc;
  for (uint64_t t : tocs) {
    toc = block(v.databaseStart + t);
    if (std::memcmp(toc.data(), "TOCBLOCK", 8) != 0) return v.problem = "no table of contents at " + std::to_string(t), v;
    // Low 16 bits of the sum of every byte but the checksum's own two.
    uint32_t sum = 0;
    for (size_t i = 0; i < toc.size(); ++i)
      if (i != 0x0A && i != 0x0B) sum += toc[i];
    if ((sum & 0xFFFF) != (uint32_t{toc[0x0A]} << 8 | toc[0x0B]))
      return v.problem = "table of contents at " + std::to_string(t) + " has a wrong checksum", v;
    if (t == firstPair) v.firstPairSequence = be64(toc, 0x0C);
    if (t == secondPair) v.secondPairSequence = be64(toc, 0x0C);
  }
  if (std::memcmp(toc.data() + 0x24, "config", 6) != 0 || std::memcmp(toc.data() + 0x46, "log", 3) != 0)
    return v.problem = "table of contents without its regions", v;
  const std::vector<uint8_t> vmdb = block(v.databaseStart + be64(toc, 0x24 + 10));
  if (std::memcmp(vmdb.data(), "VMDB", 4) != 0) return v.problem = "no VMDB", v;
  if (vmdb[0x10] != 0 || vmdb[0x11] != 1) return v.problem = "VMDB not consistent", v;
  v.commitId = be64(vmdb, 0x75);
  v.volumes = be32(vmdb, 0x85);
  v.plexes = be32(vmdb, 0x89);
  v.subDisks = be32(vmdb, 0x8D);
  v.disks = be32(vmdb, 0x91);
  const uint64_t log = v.databaseStart + be64(toc, 0x46 + 10);
  for (uint64_t i = 0; i < 2; ++i) {
    const std::vector<uint8_t> k = ss == 512 ? block(log + i) : block(log, 512 * i);
    if (std::memcmp(k.data(), "KLOG", 4) != 0) return v.problem = "no log block " + std::to_string(i), v;
  }
  return v;
}

}  // namespace ConvertImages
