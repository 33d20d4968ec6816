// The resume record: what the writer makes must read back whole, replay
// exactly its runs, and every damaged or malformed file must be refused.
// The files are checked by a reading of the format written here from its
// description, not by the codec's own.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/crypto_library.h"
#include "common/file.h"
#include "common/resume_record.h"
#include "tests/support/cached_bytes_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"
#include "tests/support/test_utf8.h"

namespace resume_record_test {

using Common::Resume::Disk;
using Common::Resume::Record;
using Common::Resume::RecordWriter;
using SectorRun = Common::Resume::Run;
using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> Sha256(const uint8_t* bytes, size_t size) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* context = Common::Crypto::MdCtxNew();
  unsigned int length = 0;
  EXPECT_EQ(Common::Crypto::DigestInitEx(context, Common::Crypto::Sha256(), nullptr), 1);
  Common::Crypto::DigestUpdate(context, bytes, size);
  Common::Crypto::DigestFinalEx(context, out.data(), &length);
  Common::Crypto::MdCtxFree(context);
  EXPECT_EQ(length, 32u);
  return out;
}

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PutFile(const std::string& path, const uint8_t* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Text(const Common::Error& error) { return TestSupport::Utf8(error.Text()); }

// ---- the format, from its description -------------------------------

uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutLe(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Changes to a well-formed file, for the table of refused ones.
struct Tweaks {
  uint32_t version = 1;
  char magicFirst = 'C';
  uint32_t reserved = 0;
  std::optional<uint32_t> diskCount;
  std::optional<uint32_t> firstRunCount;
  std::optional<uint32_t> operationLength;
  Bytes extraHeader;
  int64_t headerOffsetDelta = 0;
  int64_t headerLengthDelta = 0;
};

// A file of `data` and `record` laid out as described, digest included.
Bytes Encode(const Record& record, const Bytes& data, const Tweaks& t = Tweaks()) {
  Bytes out = {static_cast<uint8_t>(t.magicFirst), 'V', 'R', 'E', 'S', 'U', 'M', 'E'};
  PutLe(out, t.version, 4);
  PutLe(out, t.reserved, 4);
  out.insert(out.end(), data.begin(), data.end());
  const uint64_t headerOffset = out.size();
  auto text = [&](const std::string& s, std::optional<uint32_t> length = std::nullopt) {
    PutLe(out, length ? *length : s.size(), 4);
    out.insert(out.end(), s.begin(), s.end());
  };
  text(record.operation, t.operationLength);
  PutLe(out, record.step, 4);
  PutLe(out, record.steps, 4);
  PutLe(out, record.partitionNumber, 4);
  PutLe(out, record.oldStart, 8);
  PutLe(out, record.oldSize, 8);
  PutLe(out, record.newStart, 8);
  PutLe(out, record.newSize, 8);
  text(record.fsKind);
  out.insert(out.end(), record.headDigest.begin(), record.headDigest.end());
  PutLe(out, t.diskCount ? *t.diskCount : record.disks.size(), 4);
  bool first = true;
  for (const Disk& disk : record.disks) {
    PutLe(out, disk.originKind, 4);
    PutLe(out, disk.originFirst, 8);
    PutLe(out, disk.originSecond, 8);
    text(disk.path);
    PutLe(out, disk.sectorSize, 4);
    PutLe(out, disk.sectorCount, 8);
    text(disk.tableId);
    PutLe(out, first && t.firstRunCount ? *t.firstRunCount : disk.runs.size(), 4);
    first = false;
    for (const SectorRun& run : disk.runs) {
      PutLe(out, run.first, 8);
      PutLe(out, run.count, 8);
      PutLe(out, run.dataOffset, 8);
    }
    if (t.version >= 2) {
      PutLe(out, disk.moves.size(), 4);
      for (const auto& move : disk.moves) {
        PutLe(out, move.target, 8);
        PutLe(out, move.source, 8);
        PutLe(out, move.count, 8);
        PutLe(out, move.barrier ? 1 : 0, 4);
      }
    }
    if (t.version >= 3) {
      PutLe(out, disk.fills.size(), 4);
      for (const auto& fill : disk.fills) {
        PutLe(out, fill.first, 8);
        PutLe(out, fill.count, 8);
        PutLe(out, fill.byte, 4);
      }
    }
    if (t.version >= 4) {
      PutLe(out, disk.patches.size(), 4);
      for (const auto& patch : disk.patches) {
        PutLe(out, patch.first, 8);
        PutLe(out, patch.count, 8);
        PutLe(out, patch.dataOffset, 8);
        PutLe(out, patch.changes.size(), 4);
        for (const auto& change : patch.changes) {
          PutLe(out, change.offset, 4);
          PutLe(out, change.length, 4);
        }
      }
    }
  }
  out.insert(out.end(), t.extraHeader.begin(), t.extraHeader.end());
  const uint64_t headerLength = out.size() - headerOffset;
  // From version 2 on, two mark slots (the first valid: sequence 1, no
  // move done) lie before the trailer, left out of the digest.
  Bytes slots;
  if (t.version >= 2) {
    slots.assign({'C', 'V', 'M', 'A', 'R', 'K', 0, 0});
    PutLe(slots, 1, 8);  // sequence
    PutLe(slots, 0, 8);  // moves done
    PutLe(slots, 0, 8);
    const auto slotSum = Sha256(slots.data(), slots.size());
    slots.insert(slots.end(), slotSum.begin(), slotSum.end());
    slots.resize(128, 0);
  }
  PutLe(out, headerOffset + t.headerOffsetDelta, 8);
  PutLe(out, headerLength + t.headerLengthDelta, 8);
  const auto sum = Sha256(out.data(), out.size());
  out.insert(out.end() - 16, slots.begin(), slots.end());
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

// What a file says, read as described: the runs of each disk with their
// bytes. Fails the test on anything malformed.
struct DescribedDisk {
  uint32_t originKind = 0;
  uint64_t originFirst = 0, originSecond = 0;
  std::string path, tableId;
  uint32_t sectorSize = 0;
  uint64_t sectorCount = 0;
  std::vector<std::pair<uint64_t, Bytes>> runs;  // first sector, bytes
  // Version 2: target, source, count, flags.
  std::vector<std::array<uint64_t, 4>> moves;
  // Version 3: first, count, byte.
  std::vector<std::array<uint64_t, 3>> fills;
  // Version 4: first, count, and each change's offset and new bytes.
  struct Patch {
    uint64_t first = 0, count = 0;
    std::vector<std::pair<uint64_t, Bytes>> changes;
  };
  std::vector<Patch> patches;
};
struct DescribedFile {
  std::string operation, fsKind;
  uint32_t step = 0, steps = 0, partition = 0;
  uint64_t oldStart = 0, oldSize = 0, newStart = 0, newSize = 0;
  std::array<uint8_t, 32> headDigest{};
  std::vector<DescribedDisk> disks;
  uint32_t version = 0;
  // Version 2: the mark of the valid slot of the higher sequence.
  uint64_t mark = 0;
};

DescribedFile Decode(const Bytes& file) {
  DescribedFile r;
  EXPECT_GE(file.size(), 64u);
  if (file.size() < 64) return r;
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "CVRESUME");
  r.version = static_cast<uint32_t>(Le(&file[8], 4));
  EXPECT_TRUE(r.version >= 1 && r.version <= 4) << r.version;
  EXPECT_EQ(Le(&file[12], 4), 0u);
  const size_t end = file.size();
  const size_t slots = r.version >= 2 ? 128 : 0;
  std::array<uint8_t, 32> stored{};
  std::copy(file.end() - 32, file.end(), stored.begin());
  const uint64_t offset = Le(&file[end - 48], 8);
  const uint64_t length = Le(&file[end - 40], 8);
  EXPECT_EQ(offset + length, end - 48 - slots);
  // The digest runs over everything before it but the mark slots.
  Bytes digested(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end - 48 - slots));
  digested.insert(digested.end(), file.end() - 48, file.end() - 32);
  EXPECT_EQ(Sha256(digested.data(), digested.size()), stored);
  uint64_t sequence = 0;
  for (size_t i = 0; i < slots / 64; ++i) {
    const uint8_t* slot = &file[end - 48 - slots + 64 * i];
    if (std::string(slot, slot + 8) != std::string("CVMARK\0\0", 8)) continue;
    std::array<uint8_t, 32> sum{};
    std::copy(slot + 32, slot + 64, sum.begin());
    if (Sha256(slot, 32) != sum || Le(slot + 8, 8) < sequence) continue;
    sequence = Le(slot + 8, 8);
    r.mark = Le(slot + 16, 8);
  }
  size_t at = offset;
  auto u = [&](int n) {
    uint64_t v = Le(&file.at(at + n - 1) - (n - 1), n);
    at += n;
    return v;
  };
  auto s = [&] {
    const size_t n = u(4);
    std::string v(file.begin() + at, file.begin() + at + n);
    at += n;
    return v;
  };
  r.operation = s();
  r.step = u(4);
  r.steps = u(4);
  r.partition = u(4);
  r.oldStart = u(8);
  r.oldSize = u(8);
  r.newStart = u(8);
  r.newSize = u(8);
  r.fsKind = s();
  std::copy(file.begin() + at, file.begin() + at + 32, r.headDigest.begin());
  at += 32;
  const uint64_t disks = u(4);
  for (uint64_t d = 0; d < disks; ++d) {
    DescribedDisk disk;
    disk.originKind = u(4);
    disk.originFirst = u(8);
    disk.originSecond = u(8);
    disk.path = s();
    disk.sectorSize = u(4);
    disk.sectorCount = u(8);
    disk.tableId = s();
    const uint64_t runs = u(4);
    for (uint64_t i = 0; i < runs; ++i) {
      const uint64_t first = u(8), count = u(8), data = u(8);
      const size_t from = 16 + data, bytes = count * disk.sectorSize;
      EXPECT_LE(from + bytes, offset);
      disk.runs.emplace_back(first, Bytes(file.begin() + from, file.begin() + from + bytes));
    }
    if (r.version >= 2) {
      const uint64_t moves = u(4);
      for (uint64_t i = 0; i < moves; ++i) {
        const uint64_t target = u(8), source = u(8), count = u(8), flags = u(4);
        disk.moves.push_back({target, source, count, flags});
      }
    }
    if (r.version >= 3) {
      const uint64_t fills = u(4);
      for (uint64_t i = 0; i < fills; ++i) {
        const uint64_t first = u(8), count = u(8), byte = u(4);
        disk.fills.push_back({first, count, byte});
      }
    }
    if (r.version >= 4) {
      const uint64_t patches = u(4);
      for (uint64_t i = 0; i < patches; ++i) {
        DescribedDisk::Patch patch;
        patch.first = u(8);
        patch.count = u(8);
        size_t from = 16 + u(8);
        const uint64_t changes = u(4);
        for (uint64_t c = 0; c < changes; ++c) {
          const uint64_t at = u(4), length = u(4);
          EXPECT_LE(from + length, offset);
          EXPECT_LE(at + length, patch.count * disk.sectorSize);
          patch.changes.emplace_back(at, Bytes(file.begin() + from, file.begin() + from + length));
          from += length;
        }
        disk.patches.push_back(patch);
      }
    }
    r.disks.push_back(disk);
  }
  EXPECT_EQ(at, end - 48 - slots);
  return r;
}

// ---- records to write -----------------------------------------------

struct Made {
  Record record;
  std::vector<Bytes> images;  // each disk's sectors before the change
};

// Disks of seeded sizes and runs that never overlap, their bytes appended
// to `writer` in a shuffled order (and to `area`, the data area as it
// should read, when given); the images hold a pattern to replay over.
Made MakeRecord(std::mt19937_64& random, RecordWriter& writer, int disks, Bytes* area = nullptr) {
  Made made;
  Record& r = made.record;
  r.operation = "resize";
  r.steps = 1 + random() % 9;
  r.step = random() % (r.steps + 1);
  r.partitionNumber = 1 + random() % 8;
  r.oldStart = random() % 100000;
  r.oldSize = random();
  r.newStart = random() % 100000;
  r.newSize = random();
  r.fsKind = "ext3";
  for (auto& b : r.headDigest) b = static_cast<uint8_t>(random());
  const uint32_t sizes[] = {512, 4096, 1024};
  for (int d = 0; d < disks; ++d) {
    Disk disk;
    disk.originKind = 1 + d % 2;
    disk.originFirst = 2049 + d;
    disk.originSecond = random();
    disk.path = "/tmp/image-" + std::to_string(d) + "-\xc3\xa9.img";
    disk.sectorSize = sizes[d % 3];
    disk.sectorCount = 256 + random() % 1024;
    disk.tableId = d % 2 ? "gpt:0C4A7E21-5B3D-4F6A-9E8C-112233445566" : "dos:0x1234abcd";
    // Runs between cut points, every other gap left out.
    std::set<uint64_t> cuts;
    while (cuts.size() < 12) cuts.insert(random() % (disk.sectorCount + 1));
    std::vector<uint64_t> points(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < points.size(); i += 2) disk.runs.push_back(SectorRun{points[i], points[i + 1] - points[i], 0});
    made.images.emplace_back(disk.sectorCount * disk.sectorSize);
    for (auto& b : made.images.back()) b = static_cast<uint8_t>(0xA5 ^ d);
    r.disks.push_back(disk);
  }
  // Appends in an order that is not the disks' own.
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t d = 0; d < r.disks.size(); ++d)
    for (size_t i = 0; i < r.disks[d].runs.size(); ++i) order.emplace_back(d, i);
  std::shuffle(order.begin(), order.end(), random);
  for (const auto& o : order) {
    Disk& disk = r.disks[o.first];
    SectorRun& run = disk.runs[o.second];
    Bytes bytes(run.count * disk.sectorSize);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    run.dataOffset = writer.Append(bytes.data(), bytes.size());
    if (area != nullptr) area->insert(area->end(), bytes.begin(), bytes.end());
  }
  return made;
}

bool Same(const Record& a, const Record& b) {
  if (a.operation != b.operation || a.step != b.step || a.steps != b.steps ||
      a.partitionNumber != b.partitionNumber || a.oldStart != b.oldStart || a.oldSize != b.oldSize ||
      a.newStart != b.newStart || a.newSize != b.newSize || a.fsKind != b.fsKind || a.headDigest != b.headDigest ||
      a.disks.size() != b.disks.size())
    return false;
  for (size_t d = 0; d < a.disks.size(); ++d) {
    const Disk &x = a.disks[d], &y = b.disks[d];
    if (x.originKind != y.originKind || x.originFirst != y.originFirst || x.originSecond != y.originSecond ||
        x.path != y.path || x.sectorSize != y.sectorSize || x.sectorCount != y.sectorCount ||
        x.tableId != y.tableId || x.runs.size() != y.runs.size())
      return false;
    for (size_t i = 0; i < x.runs.size(); ++i)
      if (x.runs[i].first != y.runs[i].first || x.runs[i].count != y.runs[i].count ||
          x.runs[i].dataOffset != y.runs[i].dataOffset)
        return false;
  }
  return true;
}

// A record that is not empty, to see that a refusal leaves it alone.
Record Sentinel() {
  Record r;
  r.operation = "sentinel";
  r.steps = 77;
  r.disks.resize(1);
  r.disks[0].path = "kept";
  return r;
}

// One disk, two runs: small enough to cut at every length.
Record SmallRecord(Bytes& data) {
  Record r;
  r.operation = "move";
  r.step = 2;
  r.steps = 3;
  r.partitionNumber = 5;
  r.newStart = 4096;
  r.fsKind = "fat32";
  Disk disk;
  disk.originKind = 1;
  disk.originFirst = 64769;
  disk.originSecond = 1234;
  disk.path = "/dev/sdz";
  disk.sectorSize = 512;
  disk.sectorCount = 100;
  disk.tableId = "dos:0xdeadbeef";
  disk.runs = {{0, 1, 512}, {10, 1, 0}};
  r.disks.push_back(disk);
  data.assign(1024, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return r;
}

// A replay that writes nowhere, counting its writes in `writes`.
Common::Error CountedReplay(const std::string& path, const Disk& disk, int& writes) {
  return Common::Resume::ReplayDisk(
      path, disk,
      [&](uint64_t, uint64_t, const void*) {
        ++writes;
        return Common::Error();
      },
      [] { return Common::Error(); });
}

class ResumeRecordTest : public ::testing::Test {
 protected:
  TestSupport::TempDir temp_{"resume-record"};
  std::string Folder() const { return temp_ / "state"; }
  // Completes `record` over `data` in a writer of `version`: its path, or
  // "" where the writer refused it (the part file discarded).
  std::string Written(const Record& record, const Bytes& data, uint32_t version, const std::string& name) {
    RecordWriter writer;
    writer.Begin(Folder(), name, version);
    writer.Append(data.data(), data.size());
    try {
      return writer.Complete(record);
    } catch (const Common::Error&) {
      writer.Discard();
      return "";
    }
  }
};

TEST_F(ResumeRecordTest, RoundTripOfSeveralDisksReadsBackAndReplaysExactlyTheRuns) {
  constexpr uint64_t kBuffer = Common::Resume::kAppendBuffer;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    RecordWriter writer;
    writer.Begin(Folder(), "change-" + std::to_string(seed));
    Bytes area;  // the data area as it must read
    // Appends no run lists, of sizes about the writer's buffer and at
    // random, before, between and after the runs' bytes: each lands on
    // either side of where the buffer was last written out.
    const auto appendLoose = [&](int count) {
      const uint64_t edges[] = {1, 511, kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer + 7};
      for (int i = 0; i < count; ++i) {
        const uint64_t size = random() % 3 == 0 ? edges[random() % 6] : 1 + random() % (kBuffer / 3);
        Bytes bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        EXPECT_EQ(writer.Append(bytes.data(), bytes.size()), area.size());
        area.insert(area.end(), bytes.begin(), bytes.end());
      }
    };
    appendLoose(6);
    Made made = MakeRecord(random, writer, 1 + static_cast<int>(seed % 3) + 1, &area);
    appendLoose(4);
    // A long run spanning several pieces of the reader and the replay.
    {
      Disk& disk = made.record.disks[0];
      disk.sectorCount += 6000;
      made.images[0].resize(disk.sectorCount * disk.sectorSize, 0xA5);
      Bytes bytes((5000 + seed) * disk.sectorSize);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      disk.runs.push_back(SectorRun{disk.sectorCount - 5000 - seed, 5000 + seed, writer.Append(bytes.data(), bytes.size())});
      area.insert(area.end(), bytes.begin(), bytes.end());
      Bytes back(bytes.size());
      writer.Read(disk.runs.back().dataOffset, back.data(), back.size());
      EXPECT_EQ(back, bytes);
    }
    // Runs whose bytes follow one another in the data area, as a change
    // that writes its sectors in order leaves them, together longer than
    // a piece of the replay, with one apart in the middle.
    {
      Disk& disk = made.record.disks[0];
      const uint64_t lengths[] = {1, 3, 1500, 2, 900, 5, 7};
      uint64_t at = disk.sectorCount;
      for (uint64_t length : lengths) disk.sectorCount += length + 1;
      made.images[0].resize(disk.sectorCount * disk.sectorSize, 0x3C);
      for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        if (i == 5) appendLoose(1);
        Bytes bytes(lengths[i] * disk.sectorSize);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        disk.runs.push_back(SectorRun{at, lengths[i], writer.Append(bytes.data(), bytes.size())});
        area.insert(area.end(), bytes.begin(), bytes.end());
        at += lengths[i] + 1;
      }
    }
    appendLoose(3);
    // Any stretch reads back as appended, wherever it lies: the last bytes,
    // across the buffer's edges, at random.
    std::vector<std::pair<uint64_t, uint64_t>> reads{{0, area.size()}, {area.size() - 1, 1}, {area.size(), 0}};
    for (uint64_t edge = kBuffer; edge < area.size(); edge += kBuffer) reads.emplace_back(edge - 3, 6);
    for (int i = 0; i < 64; ++i) {
      const uint64_t at = random() % area.size();
      reads.emplace_back(at, random() % (area.size() - at + 1));
    }
    for (const auto& r : reads) {
      Bytes back(r.second);
      writer.Read(r.first, back.data(), back.size());
      ASSERT_TRUE(std::equal(back.begin(), back.end(), area.begin() + static_cast<std::ptrdiff_t>(r.first)))
          << r.first << "+" << r.second;
    }
    const std::string path = writer.Complete(made.record);
    EXPECT_EQ(path, Folder() + "/change-" + std::to_string(seed) + ".resume");
    {
      const Bytes file = FileBytes(path);
      ASSERT_GE(file.size(), 16 + area.size());
      EXPECT_TRUE(std::equal(area.begin(), area.end(), file.begin() + 16)) << "the data area differs";
    }

    Record read = Sentinel();
    const Common::Error error = Common::Resume::ReadRecord(path, read);
    ASSERT_FALSE(error.Failed()) << Text(error);
    EXPECT_TRUE(Same(read, made.record));
    const Bytes file = FileBytes(path);
    Record parsed;
    ASSERT_FALSE(Common::Resume::ParseRecord(file.data(), file.size(), parsed).Failed());
    EXPECT_TRUE(Same(parsed, made.record));

    // The file as described holds the same fields.
    const DescribedFile described = Decode(file);
    EXPECT_EQ(described.operation, made.record.operation);
    EXPECT_EQ(described.step, made.record.step);
    EXPECT_EQ(described.steps, made.record.steps);
    EXPECT_EQ(described.partition, made.record.partitionNumber);
    EXPECT_EQ(described.newSize, made.record.newSize);
    EXPECT_EQ(described.headDigest, made.record.headDigest);
    ASSERT_EQ(described.disks.size(), made.record.disks.size());

    for (size_t d = 0; d < read.disks.size(); ++d) {
      SCOPED_TRACE(d);
      const DescribedDisk& want = described.disks[d];
      EXPECT_EQ(want.path, made.record.disks[d].path);
      EXPECT_EQ(want.tableId, made.record.disks[d].tableId);
      EXPECT_EQ(want.originSecond, made.record.disks[d].originSecond);
      Bytes expected = made.images[d];
      for (const auto& run : want.runs)
        std::copy(run.second.begin(), run.second.end(), expected.begin() + run.first * want.sectorSize);
      Bytes image = made.images[d];
      std::map<uint64_t, uint64_t> written;  // first sector -> count, each piece
      int flushes = 0;
      const uint32_t sector = read.disks[d].sectorSize;
      const Common::Error replayed = Common::Resume::ReplayDisk(
          path, read.disks[d],
          [&](uint64_t first, uint64_t count, const void* bytes) {
            EXPECT_EQ(flushes, 0);
            EXPECT_LE((first + count) * sector, image.size());
            EXPECT_LE(count * sector, std::max<uint64_t>(Common::Resume::kReplayPiece, sector));
            std::memcpy(image.data() + first * sector, bytes, count * sector);
            written[first] += count;
            return Common::Error();
          },
          [&] {
            ++flushes;
            return Common::Error();
          });
      ASSERT_FALSE(replayed.Failed()) << Text(replayed);
      EXPECT_EQ(flushes, 1);
      EXPECT_TRUE(image == expected);
      uint64_t sectors = 0, runSectors = 0;
      for (const auto& w : written) sectors += w.second;
      for (const SectorRun& run : read.disks[d].runs) runSectors += run.count;
      EXPECT_EQ(sectors, runSectors);  // nothing written twice, nothing else
      // Idempotent: a second replay over the result gives the same.
      ASSERT_FALSE(Common::Resume::ReplayDisk(
                       path, read.disks[d],
                       [&](uint64_t first, uint64_t count, const void* bytes) {
                         std::memcpy(image.data() + first * sector, bytes, count * sector);
                         return Common::Error();
                       },
                       [] { return Common::Error(); })
                       .Failed());
      EXPECT_TRUE(image == expected);
    }
  }
}

TEST_F(ResumeRecordTest, ReplayStopsAtTheFirstFailedWriteAndAnswersIt) {
  Bytes data;
  const Record small = SmallRecord(data);
  RecordWriter writer;
  writer.Begin(Folder(), "stop");
  writer.Append(data.data(), data.size());
  const std::string path = writer.Complete(small);
  int writes = 0, flushes = 0;
  const Common::Error failure(COMMON_LINE_TAG, 0x40003, "disk gone");
  const Common::Error answer = Common::Resume::ReplayDisk(
      path, small.disks[0],
      [&](uint64_t, uint64_t, const void*) { return ++writes == 1 ? failure : Common::Error(); },
      [&] {
        ++flushes;
        return Common::Error();
      });
  EXPECT_EQ(answer.Record(), failure.Record());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(flushes, 0);
  // A failed flush is answered too.
  const Common::Error flushFailure(COMMON_LINE_TAG, 0x40003, "no barrier");
  EXPECT_EQ(Common::Resume::ReplayDisk(
                path, small.disks[0], [](uint64_t, uint64_t, const void*) { return Common::Error(); },
                [&] { return flushFailure; })
                .Record(),
            flushFailure.Record());
  // A disk whose runs the file cannot hold writes nothing.
  Disk wrong = small.disks[0];
  wrong.runs.push_back(SectorRun{50, 4, 0});
  writes = 0;
  EXPECT_TRUE(CountedReplay(path, wrong, writes).Failed());
  EXPECT_EQ(writes, 0);
}

// ---- moves in place, resumed from every mark ---------------------------

using CachedDisk = TestSupport::CachedBytesDisk;

// `disk` is a CachedDisk, or any other with its Write, Read and Flush.
template <typename Image>
Common::Error Replay(const std::string& path, Image& disk, bool keepMarks = true) {
  Record record;
  const Common::Error read = Common::Resume::ReadRecord(path, record);
  if (read.Failed()) return read;
  return Common::Resume::ReplayDisk(
      path, record.disks[0],
      [&](uint64_t first, uint64_t count, const void* bytes) { return disk.Write(first, count, bytes); },
      [&] { return disk.Flush(); },
      [&](uint64_t first, uint64_t count, void* bytes) { return disk.Read(first, count, bytes); }, keepMarks);
}

// Whether the record at `path` would change nothing on `disk`.
template <typename Image>
bool ChangesNothing(const std::string& path, const Image& disk) {
  Record record;
  EXPECT_FALSE(Common::Resume::ReadRecord(path, record).Failed());
  if (record.disks.empty()) return false;
  bool nothing = false;
  const Common::Error checked = Common::Resume::ReplayChangesNothing(
      path, record.disks[0], [&](uint64_t first, uint64_t count, void* bytes) { return disk.Read(first, count, bytes); },
      nothing);
  EXPECT_FALSE(checked.Failed()) << Text(checked);
  return nothing;
}

TEST_F(ResumeRecordTest, AShiftInPlaceResumedFromAnyCutGivesTheUncutResult) {
  // Shifts by less than one batch (the batch shrinks to the distance) and
  // by more, down and up the disk, over targets with gaps; then one run
  // of held bytes, after the moves where it lands on a source of the last
  // batch, else with that batch behind one barrier.
  struct Case {
    const char* name;
    int64_t delta;
    uint64_t batch;
    bool heldOnSource;
  } cases[] = {
      {"down by less than a batch", -24, 64, true},
      {"down by more than a batch", -100, 32, true},
      {"up by less than a batch", 24, 64, true},
      {"up by more than a batch", 100, 32, true},
      {"down, the held run apart", -100, 32, false},
      {"up, the held run apart", 24, 64, false},
  };
  const uint64_t sectors = 600;
  const std::vector<std::pair<uint64_t, uint64_t>> used = {{150, 90}, {250, 3}, {260, 140}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    for (const auto& run : used) targets.emplace_back(run.first + c.delta, run.second);
    const std::vector<Common::Resume::Move> moves = Common::Resume::PlanMoves(targets, c.delta, c.batch);
    ASSERT_FALSE(moves.empty());
    Bytes original(sectors * CachedDisk::kSector);
    std::mt19937_64 random(static_cast<uint64_t>(c.delta + 1000));
    for (auto& b : original) b = static_cast<uint8_t>(random());
    // The held run: new bytes over a source that is no target, read by
    // the last batch down the disk, the first one up it.
    const uint64_t heldAt = !c.heldOnSource ? 5 : c.delta < 0 ? used[2].first + used[2].second - 1 : used[0].first;
    Bytes held(CachedDisk::kSector, 0x5a);
    Bytes expected = original;
    for (const auto& run : used)
      for (uint64_t s = run.first; s < run.first + run.second; ++s)
        std::memcpy(&expected[(s + c.delta) * CachedDisk::kSector], &original[s * CachedDisk::kSector],
                    CachedDisk::kSector);
    std::memcpy(&expected[heldAt * CachedDisk::kSector], held.data(), held.size());
    // No batch holds more than the batch nor writes a sector it reads,
    // and the moves cover the targets exactly once.
    std::map<uint64_t, int> covered;
    for (const auto& m : moves) {
      EXPECT_EQ(m.source, m.target - static_cast<uint64_t>(c.delta));
      for (uint64_t s = m.target; s < m.target + m.count; ++s) ++covered[s];
    }
    uint64_t targetSectors = 0;
    for (const auto& t : targets) targetSectors += t.second;
    EXPECT_EQ(covered.size(), targetSectors);
    for (const auto& e : covered) EXPECT_EQ(e.second, 1);
    size_t batches = 0;
    for (size_t i = 0, begin = 0; i < moves.size(); ++i) {
      if (!moves[i].barrier) continue;
      std::set<uint64_t> written, read;
      uint64_t sectorsIn = 0;
      for (size_t j = begin; j <= i; ++j) {
        sectorsIn += moves[j].count;
        for (uint64_t k = 0; k < moves[j].count; ++k) {
          written.insert(moves[j].target + k);
          read.insert(moves[j].source + k);
        }
      }
      EXPECT_LE(sectorsIn, c.batch);
      for (uint64_t sector : written) EXPECT_EQ(read.count(sector), 0u) << "batch " << batches << " sector " << sector;
      begin = i + 1;
      ++batches;
    }
    EXPECT_GE(batches, 2u);

    RecordWriter writer;
    writer.Begin(Folder(), "shift", Common::Resume::kMoveVersion);
    writer.Append(held.data(), held.size());
    Record record;
    record.version = Common::Resume::kMoveVersion;
    record.operation = "resize";
    record.steps = 1;
    Disk disk;
    disk.sectorSize = CachedDisk::kSector;
    disk.sectorCount = sectors;
    disk.runs = {{heldAt, 1, 0}};
    disk.moves = moves;
    record.disks.push_back(disk);
    std::string pristine;
    try {
      pristine = writer.Complete(record);
    } catch (const Common::Error& error) {
      FAIL() << Text(error);
    }
    Record back;
    ASSERT_FALSE(Common::Resume::ReadRecord(pristine, back).Failed());
    EXPECT_EQ(back.version, Common::Resume::kMoveVersion);
    EXPECT_EQ(back.mark, 0u);
    ASSERT_EQ(back.disks.size(), 1u);
    ASSERT_EQ(back.disks[0].moves.size(), moves.size());
    for (size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(back.disks[0].moves[i].target, moves[i].target);
      EXPECT_EQ(back.disks[0].moves[i].source, moves[i].source);
      EXPECT_EQ(back.disks[0].moves[i].count, moves[i].count);
      EXPECT_EQ(back.disks[0].moves[i].barrier, moves[i].barrier);
    }
    const Bytes pristineBytes = FileBytes(pristine);
    // As the format's description reads it.
    const DescribedFile described = Decode(pristineBytes);
    EXPECT_EQ(described.version, 2u);
    EXPECT_EQ(described.mark, 0u);
    ASSERT_EQ(described.disks.size(), 1u);
    ASSERT_EQ(described.disks[0].moves.size(), moves.size());
    for (size_t i = 0; i < moves.size(); ++i)
      EXPECT_EQ(described.disks[0].moves[i],
                (std::array<uint64_t, 4>{moves[i].target, moves[i].source, moves[i].count, moves[i].barrier ? 1u : 0u}));

    // The uncut replay, and how many writes it makes.
    CachedDisk uncut;
    uncut.landed = original;
    uint64_t firstWrites = 0;
    {
      const std::string path = temp_ / "uncut.resume";
      PutFile(path, pristineBytes.data(), pristineBytes.size());
      EXPECT_FALSE(ChangesNothing(path, uncut));
      ASSERT_FALSE(Replay(path, uncut).Failed());
      firstWrites = uncut.writes;
      // The record as a cut after its replay would bring it back: known
      // finished, on this disk only.
      EXPECT_TRUE(ChangesNothing(path, uncut));
      CachedDisk before;
      before.landed = original;
      EXPECT_FALSE(ChangesNothing(path, before));
      // The mark after the last batch, or before it where the held run
      // shared its barrier.
      size_t lastBatch = 0;
      for (size_t i = 0; i + 1 < moves.size(); ++i)
        if (moves[i].barrier) lastBatch = i + 1;
      Record done;
      ASSERT_FALSE(Common::Resume::ReadRecord(path, done).Failed());
      EXPECT_EQ(done.mark, c.heldOnSource ? moves.size() : lastBatch);
      EXPECT_EQ(Decode(FileBytes(path)).mark, done.mark);
      // Done once, a second replay finds nothing left to move and writes
      // the same bytes.
      ASSERT_FALSE(Replay(path, uncut).Failed());
    }
    ASSERT_TRUE(uncut.pending.empty());
    ASSERT_TRUE(uncut.landed == expected);
    const uint64_t total = firstWrites;
    ASSERT_GT(total, 0u);

    // Cut after every write, with none, all, every other and the last of
    // the unflushed writes landed; and right after a barrier with the
    // newest mark torn as well. Then resumed from what the file holds.
    int resumed = 0;
    for (uint64_t cut = 0; cut <= total; ++cut) {
      for (int pick = 0; pick < 5; ++pick) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " pick " + std::to_string(pick));
        const std::string path = temp_ / "cut.resume";
        PutFile(path, pristineBytes.data(), pristineBytes.size());
        CachedDisk disk;
        disk.landed = original;
        disk.cutAt = cut;
        const bool cutShort = Replay(path, disk).Failed();
        const size_t unflushed = disk.pending.size();
        // A mark torn as it was written: nothing came after it.
        if (pick == 4 && (unflushed != 0 || !cutShort)) continue;
        disk.Land([&](size_t i) {
          switch (pick) {
            case 0: return false;
            case 1: return true;
            case 2: return i % 2 == 0;
            case 3: return i + 1 == unflushed;
            default: return false;
          }
        });
        if (pick == 4) {
          // The slot the last mark went to, torn: the other one holds the
          // mark before it.
          Bytes file = FileBytes(path);
          Record now;
          ASSERT_FALSE(Common::Resume::ReadRecord(path, now).Failed());
          if (now.mark == 0) continue;
          const uint64_t slots = file.size() - 48 - 128;
          bool torn = false;
          for (int i = 0; i < 2 && !torn; ++i) {
            uint8_t* slot = &file[slots + 64 * i];
            if (Le(slot + 16, 8) == now.mark) {
              slot[20] ^= 0xff;
              torn = true;
            }
          }
          ASSERT_TRUE(torn);
          PutFile(path, file.data(), file.size());
          Record older;
          ASSERT_FALSE(Common::Resume::ReadRecord(path, older).Failed());
          EXPECT_LT(older.mark, now.mark);
        }
        // Known finished exactly where the cut left the uncut result.
        EXPECT_EQ(ChangesNothing(path, disk), disk.landed == expected);
        disk.writes = 0;
        disk.cutAt = UINT64_MAX;
        ASSERT_FALSE(Replay(path, disk).Failed());
        ASSERT_TRUE(disk.pending.empty());
        EXPECT_TRUE(disk.landed == expected);
        EXPECT_TRUE(ChangesNothing(path, disk));
        ++resumed;
      }
    }
    EXPECT_GT(resumed, static_cast<int>(total));
    writer.Discard();
    Common::Resume::RemoveRecord(pristine);
  }
}

TEST_F(ResumeRecordTest, MovesAreRefusedWhereTheyCannotBeCarriedOut) {
  Bytes data;
  Record small = SmallRecord(data);
  small.version = Common::Resume::kMoveVersion;
  small.disks[0].moves = {{60, 70, 5, true}};
  // Each fault, refused by the writer before anything is written.
  struct Fault {
    const char* name;
    std::function<void(Record&)> make;
  } faults[] = {
      {"a move in a first-version record", [](Record& r) { r.version = Common::Resume::kVersion; }},
      {"an empty move", [](Record& r) { r.disks[0].moves[0].count = 0; }},
      {"a target past the disk", [](Record& r) { r.disks[0].moves[0].target = 98; }},
      {"a source past the disk", [](Record& r) { r.disks[0].moves[0].source = 99; }},
      {"a target over a run", [](Record& r) { r.disks[0].moves[0].target = 8; }},
      {"two moves over one sector", [](Record& r) { r.disks[0].moves.insert(r.disks[0].moves.begin(), {62, 80, 1, false}); }},
      {"no barrier after the last move", [](Record& r) { r.disks[0].moves[0].barrier = false; }},
      {"a move reading its own target", [](Record& r) { r.disks[0].moves[0].source = 62; }},
      {"a move reading what its batch writes",
       [](Record& r) { r.disks[0].moves = {{60, 70, 5, false}, {80, 62, 2, true}}; }},
      {"a move reading what an earlier batch wrote",
       [](Record& r) { r.disks[0].moves = {{60, 70, 5, true}, {80, 61, 2, true}}; }},
      {"moves on two disks", [](Record& r) {
         r.disks.push_back(r.disks[0]);
         r.disks[1].originSecond = 99;
         r.disks[1].runs.clear();
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Record bad = small;
    f.make(bad);
    RecordWriter writer;
    writer.Begin(Folder(), "fault", Common::Resume::kMoveVersion);
    writer.Append(data.data(), data.size());
    EXPECT_THROW(writer.Complete(bad), Common::Error);
    writer.Discard();
  }
  // Copies of their own distance first, then a shift that overwrites
  // their sources: sound.
  {
    Record copies = small;
    copies.disks[0].moves = {{20, 70, 5, false}, {30, 90, 3, true}, {60, 70, 5, true}};
    const std::string path = Written(copies, data, Common::Resume::kMoveVersion, "copies");
    ASSERT_NE(path, "");
    Record back;
    ASSERT_FALSE(Common::Resume::ReadRecord(path, back).Failed());
    EXPECT_EQ(back.disks[0].moves.size(), 3u);
    Common::Resume::RemoveRecord(path);
  }
  // A sound one reads back; a first-version writer refuses it, and a
  // replay that cannot read the disk writes nothing.
  {
    RecordWriter writer;
    writer.Begin(Folder(), "first", Common::Resume::kVersion);
    writer.Append(data.data(), data.size());
    EXPECT_THROW(writer.Complete(small), Common::Error);
    writer.Discard();
  }
  RecordWriter writer;
  writer.Begin(Folder(), "sound", Common::Resume::kMoveVersion);
  writer.Append(data.data(), data.size());
  const std::string path = writer.Complete(small);
  Record back;
  ASSERT_FALSE(Common::Resume::ReadRecord(path, back).Failed());
  EXPECT_EQ(back.version, Common::Resume::kMoveVersion);
  int writes = 0;
  EXPECT_TRUE(CountedReplay(path, back.disks[0], writes).Failed());
  EXPECT_EQ(writes, 0);
  // The file's digest leaves the mark slots out, but covers everything
  // else: a changed byte of the header or data is refused.
  const Bytes sound = FileBytes(path);
  const uint64_t slots = sound.size() - 48 - 128;
  for (uint64_t at : {uint64_t{20}, slots - 1, sound.size() - 40}) {
    Bytes tampered = sound;
    tampered[at] ^= 1;
    PutFile(path, tampered.data(), tampered.size());
    Record left = Sentinel();
    EXPECT_TRUE(Common::Resume::ReadRecord(path, left).Failed()) << at;
    EXPECT_EQ(left.operation, "sentinel");
  }
  // Both slots damaged: the mark reads as no move done.
  Bytes noMark = sound;
  noMark[slots + 8] ^= 1;
  noMark[slots + 64 + 8] ^= 1;
  PutFile(path, noMark.data(), noMark.size());
  ASSERT_FALSE(Common::Resume::ReadRecord(path, back).Failed());
  EXPECT_EQ(back.mark, 0u);
  // An unknown version is refused by its name.
  Bytes later = sound;
  later[8] = Common::Resume::kPatchVersion + 1;
  PutFile(path, later.data(), later.size());
  const Common::Error unknown = Common::Resume::ReadRecord(path, back);
  EXPECT_TRUE(unknown.Failed());
  EXPECT_NE(Text(unknown).find("version"), std::string::npos) << Text(unknown);
  Common::Resume::RemoveRecord(path);
}

// Fills (version 3): sectors of one byte value, written by a replay with
// the runs after the moves, and refused by writer and reader where they
// cannot be written: in an older record, empty, past the disk (a huge
// length too), over a run or a move's target. The sound record reads back
// as written and replays to the image it describes.
TEST_F(ResumeRecordTest, FillsReplayWithTheRunsAndAreRefusedWhereTheyCannotBe) {
  Bytes data;
  Record small = SmallRecord(data);
  small.version = Common::Resume::kFillVersion;
  small.disks[0].moves = {{60, 70, 5, true}};
  small.disks[0].fills = {{20, 8, 0xFF}, {30, 2, 0}};
  struct Fault {
    const char* name;
    uint32_t version;
    std::function<void(Record&)> make;
  } faults[] = {
      {"a fill in a second-version record", Common::Resume::kMoveVersion,
       [](Record& r) { r.version = Common::Resume::kMoveVersion; }},
      {"an empty fill", Common::Resume::kFillVersion, [](Record& r) { r.disks[0].fills[0].count = 0; }},
      {"a fill past the disk", Common::Resume::kFillVersion, [](Record& r) { r.disks[0].fills[1].first = 99; }},
      {"a fill of a huge length", Common::Resume::kFillVersion,
       [](Record& r) { r.disks[0].fills[0].count = UINT64_MAX - 10; }},
      {"a fill over a run", Common::Resume::kFillVersion, [](Record& r) { r.disks[0].fills[1].first = 9; }},
      {"a fill over a move's target", Common::Resume::kFillVersion, [](Record& r) { r.disks[0].fills[1].first = 64; }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Record bad = small;
    f.make(bad);
    EXPECT_EQ(Written(bad, data, f.version, "fault"), "");
  }
  const std::string path = Written(small, data, Common::Resume::kFillVersion, "filled");
  ASSERT_NE(path, "");
  Record back;
  ASSERT_FALSE(Common::Resume::ReadRecord(path, back).Failed());
  EXPECT_EQ(back.version, Common::Resume::kFillVersion);
  ASSERT_EQ(back.disks[0].fills.size(), 2u);
  EXPECT_EQ(back.disks[0].fills[0].byte, 0xFF);
  EXPECT_EQ(back.disks[0].fills[1].count, 2u);
  const DescribedFile described = Decode(FileBytes(path));
  ASSERT_EQ(described.disks.size(), 1u);
  EXPECT_EQ(described.disks[0].fills, (std::vector<std::array<uint64_t, 3>>{{20, 8, 0xFF}, {30, 2, 0}}));
  // The image the record describes: the move, the runs, the fills.
  Bytes image(100 * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes expected = image;
  std::memmove(&expected[60 * 512], &image[70 * 512], 5 * 512);
  std::memcpy(&expected[0], &data[512], 512);
  std::memcpy(&expected[10 * 512], &data[0], 512);
  std::memset(&expected[20 * 512], 0xFF, 8 * 512);
  std::memset(&expected[30 * 512], 0, 2 * 512);
  const Common::Error replayed = Common::Resume::ReplayDisk(
      path, back.disks[0],
      [&](uint64_t first, uint64_t count, const void* bytes) {
        std::memcpy(&image[first * 512], bytes, count * 512);
        return Common::Error();
      },
      [] { return Common::Error(); },
      [&](uint64_t first, uint64_t count, void* bytes) {
        std::memcpy(bytes, &image[first * 512], count * 512);
        return Common::Error();
      });
  ASSERT_FALSE(replayed.Failed()) << Text(replayed);
  EXPECT_TRUE(image == expected);
  // What it writes is there now: the replay changes nothing more.
  bool nothing = false;
  ASSERT_FALSE(Common::Resume::ReplayChangesNothing(path, back.disks[0],
                                                    [&](uint64_t first, uint64_t count, void* bytes) {
                                                      std::memcpy(bytes, &image[first * 512], count * 512);
                                                      return Common::Error();
                                                    },
                                                    nothing)
                   .Failed());
  EXPECT_TRUE(nothing);
  Common::Resume::RemoveRecord(path);
}

// ---- patches: held sectors kept as their changes -----------------------

// The changes that turn `before` into `after`: maximal runs of differing
// bytes, those closer than `gap` joined.
std::vector<std::pair<uint32_t, uint32_t>> Differences(const uint8_t* before, const uint8_t* after, size_t size,
                                                       size_t gap) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (size_t i = 0; i < size;) {
    if (before[i] == after[i]) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    for (size_t j = end; j < size && j - end <= gap; ++j)
      if (before[j] != after[j]) end = j + 1;
    runs.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(end - i));
    i = end;
  }
  return runs;
}

// A disk image in memory whose writes can be cut: write `cutAt` lands
// only its first `tornSectors` (all of them, where it has no more) and
// fails, nothing is written after it, and of the writes before it only
// those `lands` picks reach the disk (no barrier came between them).
struct CutImage {
  Bytes bytes;
  uint32_t sectorSize = 512;
  int cutAt = 0;  // none
  uint64_t tornSectors = 0;
  std::function<bool()> lands;
  int writes = 0;
  Common::Error Write(uint64_t first, uint64_t count, const void* from) {
    ++writes;
    if (cutAt != 0 && writes > cutAt) return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite);
    if (cutAt != 0 && writes < cutAt && lands && !lands()) return Common::Error();
    const uint64_t n = cutAt != 0 && writes == cutAt ? std::min(count, tornSectors) : count;
    std::memcpy(&bytes[first * sectorSize], from, n * sectorSize);
    if (cutAt != 0 && writes == cutAt) return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite);
    return Common::Error();
  }
  Common::Error Read(uint64_t first, uint64_t count, void* to) const {
    std::memcpy(to, &bytes[first * sectorSize], count * sectorSize);
    return Common::Error();
  }
  Common::Error Flush() { return Common::Error(); }
};

// Seeded held pieces, some longer than a replay's piece so that a change
// can run across two of its writes, with few, many and no changed bytes
// (MFT records' sequence numbers and runs, a sector rewritten whole, a
// piece held as the disk has it), beside a run and a fill: replayed whole,
// then cut at every write (the cut write torn after some of its sectors)
// and replayed again, each against the image the pieces describe. The
// file is read back by the format's own description as well.
TEST_F(ResumeRecordTest, PatchesReplayToTheNewSectorsFromEveryCut) {
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t pieceSectors;
    double changedShare;  // of a piece's bytes, scattered
    uint32_t gap;         // unchanged bytes a change may take in
  } cases[] = {
      {"few changes in small pieces", 512, 2, 0.01, 8},
      {"few changes in pieces over two replay pieces", 512, 2100, 0.01, 8},
      {"many changes", 512, 9, 0.6, 0},
      {"every byte changed", 4096, 3, 1.0, 0},
      {"no byte changed", 512, 4, 0.0, 8},
      {"changes across a replay piece's end, large sectors", 4096, 300, 0.002, 64},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937_64 random(seed * 7919 + c.pieceSectors);
      const uint64_t pieces = 3;
      const uint64_t sectors = 8 + pieces * (c.pieceSectors + 2);
      CutImage old;
      old.sectorSize = c.sectorSize;
      old.bytes.resize(sectors * c.sectorSize);
      for (uint8_t& b : old.bytes) b = static_cast<uint8_t>(random());
      Bytes wanted = old.bytes;
      Bytes unused;
      Record record = SmallRecord(unused);
      record.version = Common::Resume::kPatchVersion;
      Disk& disk = record.disks[0];
      disk.sectorSize = c.sectorSize;
      disk.sectorCount = sectors;
      Bytes data(c.sectorSize, 0x5A);  // one run: sector 1
      disk.runs = {{1, 1, 0}};
      disk.fills = {{3, 2, 0xEE}};
      std::memcpy(&wanted[c.sectorSize], data.data(), c.sectorSize);
      std::memset(&wanted[3 * c.sectorSize], 0xEE, 2 * c.sectorSize);
      std::uniform_real_distribution<double> share(0.0, 1.0);
      for (uint64_t p = 0; p < pieces; ++p) {
        Common::Resume::Patch patch;
        patch.first = 8 + p * (c.pieceSectors + 2);
        patch.count = c.pieceSectors;
        const size_t at = patch.first * c.sectorSize, size = patch.count * c.sectorSize;
        for (size_t i = 0; i < size; ++i)
          if (share(random) < c.changedShare) wanted[at + i] = static_cast<uint8_t>(old.bytes[at + i] + 1 + random() % 255);
        // A change over the replay piece's end, where the piece has one.
        const size_t edge = Common::Resume::kReplayPiece;
        if (c.changedShare > 0 && size > edge + 8)
          for (size_t i = edge - 3; i < edge + 3; ++i) wanted[at + i] = static_cast<uint8_t>(~old.bytes[at + i]);
        patch.dataOffset = data.size();
        for (const auto& run : Differences(&old.bytes[at], &wanted[at], size, c.gap)) {
          patch.changes.push_back({run.first, run.second});
          data.insert(data.end(), wanted.begin() + at + run.first, wanted.begin() + at + run.first + run.second);
        }
        if (c.changedShare == 0) EXPECT_TRUE(patch.changes.empty());
        disk.patches.push_back(patch);
      }
      const std::string path = Written(record, data, Common::Resume::kPatchVersion, "patched");
      ASSERT_NE(path, "");
      Record back;
      ASSERT_FALSE(Common::Resume::ReadRecord(path, back).Failed());
      ASSERT_EQ(back.version, Common::Resume::kPatchVersion);
      ASSERT_EQ(back.disks[0].patches.size(), pieces);
      // The file as described: each change's bytes are the new ones.
      const DescribedFile described = Decode(FileBytes(path));
      ASSERT_EQ(described.disks.size(), 1u);
      ASSERT_EQ(described.disks[0].patches.size(), pieces);
      for (const DescribedDisk::Patch& patch : described.disks[0].patches)
        for (const auto& change : patch.changes)
          EXPECT_TRUE(std::equal(change.second.begin(), change.second.end(),
                                 wanted.begin() + patch.first * c.sectorSize + change.first));
      CutImage whole = old;
      EXPECT_EQ(ChangesNothing(path, whole), old.bytes == wanted);
      ASSERT_FALSE(Replay(path, whole).Failed());
      ASSERT_TRUE(whole.bytes == wanted);
      EXPECT_TRUE(ChangesNothing(path, whole));
      const int writes = whole.writes;
      for (int cut = 1; cut <= writes; ++cut) {
        SCOPED_TRACE("cut at write " + std::to_string(cut));
        CutImage image = old;
        image.cutAt = cut;
        image.tornSectors = random() % 3;
        image.lands = [&random] { return random() % 2 == 0; };
        EXPECT_TRUE(Replay(path, image).Failed());
        image.cutAt = 0;
        ASSERT_FALSE(Replay(path, image).Failed());
        ASSERT_TRUE(image.bytes == wanted);
      }
      Common::Resume::RemoveRecord(path);
    }
  }
}

// Damaged patches: refused by the writer, and by the reader of a file
// that holds them (made by a writer of the record's next sound form, its
// header block then changed and signed again), which leaves the record
// and the disk as they were; a replay that cannot read the disk writes
// nothing. A third-version record replays as before.
TEST_F(ResumeRecordTest, DamagedPatchesAreRefusedAndWriteNothing) {
  Bytes data;
  Record small = SmallRecord(data);
  small.version = Common::Resume::kPatchVersion;
  small.disks[0].fills = {{20, 2, 0}};
  small.disks[0].patches = {{40, 2, 100, {{3, 4}, {600, 10}}}, {50, 1, 900, {}}};
  // `entry`: the fault lies in the entry itself (not in how it meets
  // another), so a replay handed it checks it again.
  struct Fault {
    const char* name;
    bool entry;
    std::function<void(Record&)> make;
  } faults[] = {
      {"a patch in a third-version record", false, [](Record& r) { r.version = Common::Resume::kFillVersion; }},
      {"an empty patch", true, [](Record& r) { r.disks[0].patches[1].count = 0; }},
      {"a patch past the disk", true, [](Record& r) { r.disks[0].patches[1].first = 100; }},
      {"a patch of a huge length", true, [](Record& r) { r.disks[0].patches[0].count = UINT64_MAX - 30; }},
      {"a patch over a run", false, [](Record& r) { r.disks[0].patches[1].first = 10; }},
      {"a patch over a fill", false, [](Record& r) { r.disks[0].patches[0].first = 19; }},
      {"two patches over one sector", false, [](Record& r) { r.disks[0].patches[1].first = 41; }},
      {"a change past its piece", true, [](Record& r) { r.disks[0].patches[0].changes[1].offset = 1020; }},
      {"a change of a huge length", true,
       [](Record& r) { r.disks[0].patches[0].changes[1].length = UINT32_MAX; }},
      {"a change beginning past its piece", true,
       [](Record& r) { r.disks[0].patches[0].changes[1] = {1025, 1}; }},
      {"an empty change", true, [](Record& r) { r.disks[0].patches[0].changes[0].length = 0; }},
      {"overlapping changes", true, [](Record& r) { r.disks[0].patches[0].changes[1].offset = 6; }},
      {"changes out of order", true, [](Record& r) { r.disks[0].patches[0].changes = {{600, 10}, {3, 4}}; }},
      {"change bytes past the record", true, [](Record& r) { r.disks[0].patches[0].dataOffset = 1015; }},
      {"change bytes beginning past the record", true,
       [](Record& r) { r.disks[0].patches[0].dataOffset = 1025; }},
  };
  const std::string soundPath = Written(small, data, Common::Resume::kPatchVersion, "sound");
  ASSERT_NE(soundPath, "");
  const Bytes sound = FileBytes(soundPath);
  Record back;
  ASSERT_FALSE(Common::Resume::ReadRecord(soundPath, back).Failed());
  ASSERT_EQ(back.disks[0].patches.size(), 2u);
  EXPECT_EQ(back.disks[0].patches[0].changes.size(), 2u);
  EXPECT_EQ(back.disks[0].patches[0].changes[1].offset, 600u);
  EXPECT_EQ(back.disks[0].patches[1].dataOffset, 900u);
  // A file of `r` over the sound one's data area, made as the format
  // describes it (the writer would refuse a damaged one): every field of
  // the fourth version, under `r`'s version, signed again.
  const auto encode = [&data](const Record& r) {
    Tweaks tweaks;
    tweaks.version = Common::Resume::kPatchVersion;
    Bytes file = Encode(r, data, tweaks);
    file[8] = static_cast<uint8_t>(r.version);
    Bytes digested(file.begin(), file.end() - 48 - 128);
    digested.insert(digested.end(), file.end() - 48, file.end() - 32);
    const auto sum = Sha256(digested.data(), digested.size());
    std::copy(sum.begin(), sum.end(), file.end() - 32);
    return file;
  };
  {
    Record parsed;
    const Bytes file = encode(small);
    ASSERT_FALSE(Common::Resume::ParseRecord(file.data(), file.size(), parsed).Failed());
    EXPECT_TRUE(file == sound);
  }
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Record bad = small;
    f.make(bad);
    EXPECT_EQ(Written(bad, data, bad.version, "fault"), "");
    // The same entry in a file, made as the format describes it.
    const Bytes file = encode(bad);
    Record left = Sentinel();
    const Common::Error parsed = Common::Resume::ParseRecord(file.data(), file.size(), left);
    EXPECT_TRUE(parsed.Failed());
    EXPECT_EQ(left.operation, "sentinel");
    const std::string path = Folder() + "/damaged.resume";
    PutFile(path, file.data(), file.size());
    const Common::Error read = Common::Resume::ReadRecord(path, left);
    ASSERT_TRUE(read.Failed());
    EXPECT_NE(Text(read).find("damaged.resume"), std::string::npos) << Text(read);
    EXPECT_EQ(left.operation, "sentinel");
    // A replay given the damaged entry by hand checks it again and
    // writes nothing.
    int writes = 0;
    const Common::Error replayed = Common::Resume::ReplayDisk(
        soundPath, bad.disks[0],
        [&](uint64_t, uint64_t, const void*) {
          ++writes;
          return Common::Error();
        },
        [] { return Common::Error(); }, [](uint64_t, uint64_t, void*) { return Common::Error(); });
    if (f.entry) {
      EXPECT_TRUE(replayed.Failed());
      EXPECT_EQ(writes, 0);
    }
    std::remove(path.c_str());
  }
  // Without a way to read the disk, a replay of patches writes nothing.
  int writes = 0;
  EXPECT_TRUE(CountedReplay(soundPath, back.disks[0], writes).Failed());
  EXPECT_EQ(writes, 0);
  Common::Resume::RemoveRecord(soundPath);
  // A record of the version before, with a run and a fill, replays as it did.
  Record third = small;
  third.version = Common::Resume::kFillVersion;
  third.disks[0].patches.clear();
  const std::string thirdPath = Written(third, data, Common::Resume::kFillVersion, "third");
  ASSERT_NE(thirdPath, "");
  ASSERT_FALSE(Common::Resume::ReadRecord(thirdPath, back).Failed());
  EXPECT_EQ(back.version, Common::Resume::kFillVersion);
  CutImage image;
  image.bytes.assign(100 * 512, 0x11);
  Bytes expected = image.bytes;
  std::memcpy(&expected[0], &data[512], 512);
  std::memcpy(&expected[10 * 512], &data[0], 512);
  std::memset(&expected[20 * 512], 0, 2 * 512);
  ASSERT_FALSE(Replay(thirdPath, image).Failed());
  EXPECT_TRUE(image.bytes == expected);
  Common::Resume::RemoveRecord(thirdPath);
}

TEST_F(ResumeRecordTest, EveryTamperedByteIsRefusedAndLeavesTheRecordAlone) {
  std::mt19937_64 random(20240614);
  RecordWriter writer;
  writer.Begin(Folder(), "tamper");
  Made made = MakeRecord(random, writer, 2);
  const std::string path = writer.Complete(made.record);
  const Bytes file = FileBytes(path);
  const std::string copy = temp_ / "tampered.resume";
  std::vector<size_t> positions = {0, 8, 12, 15, 16, file.size() - 49, file.size() - 48, file.size() - 40,
                                   file.size() - 33, file.size() - 32, file.size() - 1};
  for (int i = 0; i < 60; ++i) positions.push_back(random() % file.size());
  for (size_t at : positions) {
    SCOPED_TRACE(at);
    Bytes bad = file;
    bad[at] ^= static_cast<uint8_t>(1 + random() % 255);
    Record record = Sentinel();
    const Common::Error parsed = Common::Resume::ParseRecord(bad.data(), bad.size(), record);
    EXPECT_TRUE(parsed.Failed());
    EXPECT_TRUE(Same(record, Sentinel()));
    PutFile(copy, bad.data(), bad.size());
    const Common::Error read = Common::Resume::ReadRecord(copy, record);
    EXPECT_TRUE(read.Failed());
    EXPECT_NE(Text(read).find(copy), std::string::npos) << Text(read);
    EXPECT_TRUE(Same(record, Sentinel()));
  }
  // A flipped data or header byte is the digest's to find.
  Bytes bad = file;
  bad[20] ^= 1;
  PutFile(copy, bad.data(), bad.size());
  Record record;
  EXPECT_NE(Text(Common::Resume::ReadRecord(copy, record)).find("digest"), std::string::npos);
}

TEST_F(ResumeRecordTest, EveryTruncationOfASmallRecordIsRefused) {
  Bytes data;
  const Record small = SmallRecord(data);
  RecordWriter writer;
  writer.Begin(Folder(), "small");
  EXPECT_EQ(writer.Append(data.data(), 512), 0u);
  EXPECT_EQ(writer.Append(data.data() + 512, 512), 512u);
  const std::string path = writer.Complete(small);
  const Bytes file = FileBytes(path);
  EXPECT_EQ(file, Encode(small, data));
  const std::string cut = temp_ / "cut.resume";
  for (size_t length = 0; length < file.size(); ++length) {
    SCOPED_TRACE(length);
    // A heap copy of exactly the length, so a read past it is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length + 1]);
    std::memcpy(bytes.get(), file.data(), length);
    Record record = Sentinel();
    EXPECT_TRUE(Common::Resume::ParseRecord(bytes.get(), length, record).Failed());
    EXPECT_TRUE(Same(record, Sentinel()));
    PutFile(cut, file.data(), length);
    EXPECT_TRUE(Common::Resume::ReadRecord(cut, record).Failed());
    EXPECT_TRUE(Same(record, Sentinel()));
  }
}

// Files laid out as described but saying what no record may say, each
// refused by the reader with the fault named, and each refused by the
// writer when asked to complete such a record.
TEST_F(ResumeRecordTest, MalformedFieldsAreRefusedByReaderAndWriter) {
  Bytes data;
  const Record small = SmallRecord(data);
  struct Case {
    const char* name;
    std::function<void(Record&, Tweaks&)> change;
    const char* text;
    bool writerSees;  // a field of the record, not of the file's layout
  };
  const Case cases[] = {
      {"magic", [](Record&, Tweaks& t) { t.magicFirst = 'X'; }, "does not begin", false},
      {"reserved", [](Record&, Tweaks& t) { t.reserved = 1; }, "does not begin", false},
      {"version", [](Record&, Tweaks& t) { t.version = Common::Resume::kPatchVersion + 1; }, "version", false},
      {"header before the data", [](Record&, Tweaks& t) { t.headerOffsetDelta = -1030; }, "header block", false},
      {"header length", [](Record&, Tweaks& t) { t.headerLengthDelta = 1; }, "header block", false},
      {"bytes after the runs", [](Record&, Tweaks& t) { t.extraHeader = {0}; }, "header block", false},
      {"disk count", [](Record&, Tweaks& t) { t.diskCount = 0xFFFFFFFFu; }, "counts more", false},
      {"disk count one more", [](Record&, Tweaks& t) { t.diskCount = 2; }, "ends inside", false},
      {"run count", [](Record&, Tweaks& t) { t.firstRunCount = 0x10000000u; }, "counts more", false},
      {"run count one more", [](Record&, Tweaks& t) { t.firstRunCount = 3; }, "counts more", false},
      {"text past the block", [](Record&, Tweaks& t) { t.operationLength = 0xFFFFFFF0u; }, "ends inside", false},
      {"long text", [](Record& r, Tweaks&) { r.disks[0].path.assign(4097, 'a'); }, "too long", true},
      {"NUL in a path", [](Record& r, Tweaks&) { r.disks[0].path = std::string("/dev/sd\0a", 9); }, "NUL", true},
      {"not UTF-8", [](Record& r, Tweaks&) { r.fsKind = "\xc0\xaf"; }, "UTF-8", true},
      {"surrogate", [](Record& r, Tweaks&) { r.disks[0].tableId = "\xed\xa0\x80"; }, "UTF-8", true},
      {"operation", [](Record& r, Tweaks&) { r.operation = "format"; }, "operation", true},
      {"step", [](Record& r, Tweaks&) { r.step = 4; }, "step", true},
      {"sector size 256", [](Record& r, Tweaks&) { r.disks[0].sectorSize = 256; }, "sector size", true},
      {"sector size 1000", [](Record& r, Tweaks&) { r.disks[0].sectorSize = 1000; }, "sector size", true},
      {"sector size 128 KiB", [](Record& r, Tweaks&) { r.disks[0].sectorSize = 131072; }, "sector size", true},
      {"empty run", [](Record& r, Tweaks&) { r.disks[0].runs[0].count = 0; }, "outside its disk", true},
      {"run past the disk", [](Record& r, Tweaks&) { r.disks[0].runs[1].first = 100; }, "outside its disk", true},
      {"run wrapping", [](Record& r, Tweaks&) { r.disks[0].runs[1].first = UINT64_MAX; }, "outside its disk", true},
      {"run bytes wrap",
       [](Record& r, Tweaks&) {
         r.disks[0].sectorCount = UINT64_MAX;
         r.disks[0].runs[1].count = (UINT64_MAX / 512) + 2;
       },
       "data area", true},
      {"run bytes past the data",
       [](Record& r, Tweaks&) { r.disks[0].runs[0].dataOffset = 513; }, "data area", true},
      {"data offset wrapping",
       [](Record& r, Tweaks&) { r.disks[0].runs[0].dataOffset = UINT64_MAX - 100; }, "data area", true},
      {"overlap", [](Record& r, Tweaks&) { r.disks[0].runs[0] = {10, 1, 512}; }, "overlap", true},
      {"overlap inside",
       [](Record& r, Tweaks&) {
         r.disks[0].runs = {{20, 1, 0}, {19, 2, 0}};
       },
       "overlap", true},
      {"same storage twice",
       [](Record& r, Tweaks&) {
         r.disks.push_back(r.disks[0]);
         r.disks[1].path = "/dev/other";
         r.disks[1].runs = {{50, 1, 0}};
       },
       "same storage", true},
  };
  // A name with a placeholder's braces is named as it is.
  const std::string file = temp_ / "bad{1}.resume";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = small;
    Tweaks tweaks;
    c.change(record, tweaks);
    const Bytes bytes = Encode(record, data, tweaks);
    Record out = Sentinel();
    const Common::Error parsed = Common::Resume::ParseRecord(bytes.data(), bytes.size(), out);
    EXPECT_TRUE(parsed.Failed());
    EXPECT_NE(Text(parsed).find(c.text), std::string::npos) << Text(parsed);
    EXPECT_TRUE(Same(out, Sentinel()));
    PutFile(file, bytes.data(), bytes.size());
    const Common::Error read = Common::Resume::ReadRecord(file, out);
    EXPECT_TRUE(read.Failed());
    EXPECT_NE(Text(read).find("'" + file + "'"), std::string::npos) << Text(read);
    EXPECT_NE(Text(read).find(c.text), std::string::npos) << Text(read);
    EXPECT_TRUE(Same(out, Sentinel()));
    if (!c.writerSees) continue;
    RecordWriter writer;
    writer.Begin(Folder(), "refused");
    writer.Append(data.data(), data.size());
    const Common::Error refused = TestSupport::ErrorOf([&] { writer.Complete(record); });
    EXPECT_TRUE(refused.Failed());
    EXPECT_NE(Text(refused).find(c.text), std::string::npos) << Text(refused);
    writer.Discard();
    EXPECT_TRUE(Names(Folder()).empty());
  }
  // The untouched layout reads: the cases fail for their own fault.
  const Bytes good = Encode(small, data);
  Record out;
  EXPECT_FALSE(Common::Resume::ParseRecord(good.data(), good.size(), out).Failed());
  EXPECT_TRUE(Same(out, small));
  // Longest text allowed, highest sector size allowed, a run ending at
  // the disk's last sector.
  Record edge = small;
  edge.disks[0].path.assign(4096, 'p');
  edge.disks[0].runs = {{99, 1, 0}};
  EXPECT_FALSE(Common::Resume::ParseRecord(Encode(edge, data).data(), Encode(edge, data).size(), out).Failed());
  edge.disks[0].sectorSize = 65536;
  Bytes big(65536, 1);
  EXPECT_FALSE(Common::Resume::ParseRecord(Encode(edge, big).data(), Encode(edge, big).size(), out).Failed());
}

TEST_F(ResumeRecordTest, FilesOfTheWriterAndTheFolder) {
  Bytes data;
  const Record small = SmallRecord(data);
  const std::string folder = temp_ / "deep/state";
  {
    // Discard leaves nothing; the folders are made private.
    RecordWriter writer;
    writer.Begin(folder, "gone");
    writer.Append(data.data(), data.size());
    EXPECT_EQ(Names(folder), std::vector<std::string>{"gone.part"});
    EXPECT_TRUE(Common::Resume::ListRecords(folder).empty());
    // The running change holds its part file: another cannot take it.
    const int other = open((folder + "/gone.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
    writer.Discard();
    EXPECT_TRUE(Names(folder).empty());
    writer.Discard();
  }
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((temp_ / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // A writer that goes without Complete leaves nothing either.
    RecordWriter writer;
    writer.Begin(folder, "dropped");
    writer.Append(data.data(), data.size());
  }
  EXPECT_TRUE(Names(folder).empty());
  // Complete leaves only the record; a second Complete or Discard keeps it.
  std::string path;
  {
    RecordWriter writer;
    writer.Begin(folder, "kept");
    writer.Append(data.data(), data.size());
    path = writer.Complete(small);
    EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Complete(small); }).Failed());
    writer.Discard();
  }
  EXPECT_EQ(Names(folder), std::vector<std::string>{"kept.resume"});
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same name again is refused while its file is there; so are names
  // that would leave the folder.
  {
    RecordWriter writer;
    writer.Begin(folder, "open");
    RecordWriter twin;
    EXPECT_TRUE(TestSupport::ErrorOf([&] { twin.Begin(folder, "open"); }).Failed());
    EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Begin(folder, "other"); }).Failed());
    for (const char* name : {"", ".", "..", "../escape", "a/b"})
      EXPECT_TRUE(TestSupport::ErrorOf([&] { twin.Begin(folder, name); }).Failed()) << name;
    // Held-back bytes come back; a read beyond them is refused.
    EXPECT_EQ(writer.Append("abcdef", 6), 0u);
    EXPECT_EQ(writer.Append("ghi", 3), 6u);
    char back[5] = {};
    writer.Read(4, back, 4);
    EXPECT_EQ(std::string(back), "efgh");
    EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Read(6, back, 4); }).Failed());
    EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Read(UINT64_MAX, back, 2); }).Failed());
    // ListRecords sees complete records only, sorted, not part files,
    // folders or names that only end so.
    std::filesystem::create_directory(folder + "/dir.resume");
    PutFile(folder + "/.resume", data.data(), 1);
    PutFile(folder + "/b.resume.part", data.data(), 1);
    PutFile(folder + "/a.resume", data.data(), 1);
    EXPECT_EQ(Common::Resume::ListRecords(folder),
              (std::vector<std::string>{folder + "/a.resume", folder + "/kept.resume"}));
  }
  EXPECT_TRUE(Common::Resume::ListRecords(temp_ / "none").empty());
  // Removal, then removal again of what is gone.
  EXPECT_FALSE(Common::Resume::RemoveRecord(path).Failed());
  EXPECT_FALSE(Common::Resume::RemoveRecord(path).Failed());
  EXPECT_EQ(Common::Resume::ListRecords(folder), std::vector<std::string>{folder + "/a.resume"});
  // Reading what is not a record file.
  Record record;
  EXPECT_TRUE(Common::Resume::ReadRecord(path, record).Failed());
  EXPECT_TRUE(Common::Resume::ReadRecord(folder + "/dir.resume", record).Failed());
  const Common::Error fifo = [&] {
    const std::string name = folder + "/pipe.resume";
    EXPECT_EQ(mkfifo(name.c_str(), 0600), 0);
    return Common::Resume::ReadRecord(name, record);
  }();
  EXPECT_TRUE(fifo.Failed());
  // A folder that is a file cannot take records.
  RecordWriter writer;
  EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Begin(folder + "/a.resume", "x"); }).Failed());
}

// Writes of files past `bytes` fail (EFBIG) while it lives, as a full
// disk fails them; the signal such a write raises is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
  bool set_ = false;
};

// Appended bytes wait in memory and are written behind the appends, so a
// write that fails shows first in a later Append (at the earliest the one
// that fills the buffer it fails in), or only in Complete; wherever it
// shows, every call after it fails the same, every byte an Append took
// still reads back, and Complete leaves no file at all: the change keeps
// the old state.
TEST_F(ResumeRecordTest, AFailedWriteFailsEveryLaterCallAndLeavesNoFile) {
  constexpr uint64_t kBuffer = Common::Resume::kAppendBuffer;
  Bytes data;
  const Record small = SmallRecord(data);
  struct Case {
    const char* name;
    uint64_t limit;                // file bytes that can be written
    std::vector<uint64_t> appends;
    int failing;                   // the first Append that can fail; -1: only Complete
  } cases[] = {
      {"the buffer written out when full", 16 + kBuffer / 2, {kBuffer / 4, kBuffer / 4, kBuffer / 4, kBuffer / 4, 10}, 3},
      {"a long append past a full buffer", 16 + kBuffer, {100, 3 * kBuffer}, 1},
      {"a long append straight after another", 16 + kBuffer + 2000, {kBuffer, kBuffer + 5}, 1},
      {"what Complete writes out", 16 + kBuffer + 1000, {kBuffer, 5000}, -1},
      {"the header after the buffer", 16 + 3000 + 10, {3000}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "limited-" + std::to_string(&c - cases);
    std::mt19937_64 random(static_cast<uint64_t>(&c - cases) + 1);
    RecordWriter writer;
    writer.Begin(Folder(), name);
    Bytes area;
    uint32_t failed = 0;
    {
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.Set());
      for (size_t i = 0; i < c.appends.size(); ++i) {
        Bytes bytes(c.appends[i]);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        const uint32_t code = TestSupport::CodeOf([&] { writer.Append(bytes.data(), bytes.size()); });
        if (failed == 0 && code == 0) area.insert(area.end(), bytes.begin(), bytes.end());
        if (failed == 0 && code != 0) {
          EXPECT_GE(static_cast<int>(i), c.failing);
          EXPECT_GE(c.failing, 0);
          failed = code;
        } else {
          // Once one has failed, every later one fails the same.
          EXPECT_EQ(code, failed) << "append " << i;
        }
      }
      // Every byte an Append took reads back, from the file or from memory.
      Bytes back(area.size());
      writer.Read(0, back.data(), back.size());
      EXPECT_TRUE(back == area);
      EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Read(area.size(), back.data(), 1); }).Failed());
      // The read waited for the writes behind: a failure among them is known now.
      const uint32_t later = TestSupport::CodeOf([&] { writer.Append(data.data(), 1); });
      if (c.failing >= 0) {
        EXPECT_EQ(later, Common::kErrFileWrite);
        if (failed != 0) EXPECT_EQ(failed, Common::kErrFileWrite);
      } else {
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(later, 0u);
      }
      EXPECT_EQ(Names(Folder()), std::vector<std::string>{name + ".part"});
      const Common::Error completed = TestSupport::ErrorOf([&] { writer.Complete(small); });
      EXPECT_EQ(completed.Code(), Common::kErrFileWrite) << Text(completed);
      EXPECT_NE(Text(completed).find(name + ".part"), std::string::npos) << Text(completed);
    }
    EXPECT_TRUE(Names(Folder()).empty());
    EXPECT_TRUE(Common::Resume::ListRecords(Folder()).empty());
    EXPECT_TRUE(TestSupport::ErrorOf([&] { writer.Append(data.data(), 1); }).Failed());
  }
}

// The disks' barriers run while the record's bytes are flushed, and before
// its name says complete (a flush of the folder's file system, the
// record's own included, may carry the rename to the drive: a record
// named complete before its disks' writes hold would replay over writes a
// cut lost); a failed barrier leaves no file and passes its own failure on.
TEST_F(ResumeRecordTest, BarriersAlongsideCompleteComeBeforeTheRename) {
  Bytes data;
  const Record small = SmallRecord(data);
  const std::string folder = temp_ / "state";
  struct Case {
    const char* name;
    bool fails;
  } cases[] = {{"flushed", false}, {"unflushed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter writer;
    writer.Begin(folder, c.name);
    writer.Append(data.data(), data.size());
    std::vector<std::string> seen;
    int calls = 0;
    const auto barriers = [&] {
      ++calls;
      seen = Names(folder);
      if (c.fails) throw Common::Error(COMMON_LINE_TAG, 0x7E57, "the disk cannot flush");
    };
    const Common::Error error = TestSupport::ErrorOf([&] { writer.Complete(small, barriers); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, std::vector<std::string>{std::string(c.name) + ".part"});
    if (c.fails) {
      EXPECT_EQ(error.Code(), 0x7E57u);
      EXPECT_TRUE(Names(folder).empty());
    } else {
      EXPECT_FALSE(error.Failed());
      EXPECT_EQ(Names(folder), std::vector<std::string>{std::string(c.name) + ".resume"});
      Record back;
      EXPECT_FALSE(Common::Resume::ReadRecord(folder + "/" + c.name + ".resume", back).Failed());
      EXPECT_FALSE(Common::Resume::RemoveRecord(folder + "/" + c.name + ".resume").Failed());
    }
  }
}

// The fuzz target's seeds (fuzz/make_resume_record_seeds.py) are valid
// records behind its mode byte, so its mutations start from what parses.
TEST(ResumeRecordSeeds, CommittedFuzzSeedsParse) {
  const std::string folder = std::string(CORVANE_SOURCE_DIR) + "/fuzz/seeds/fuzz_resume_record";
  const std::vector<std::string> names = Names(folder);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes seed = FileBytes(folder + "/" + name);
    ASSERT_GE(seed.size(), 1u);
    Record record;
    const Common::Error error = Common::Resume::ParseRecord(seed.data() + 1, seed.size() - 1, record);
    EXPECT_FALSE(error.Failed()) << Text(error);
    const Bytes file(seed.begin() + 1, seed.end());
    const DescribedFile described = Decode(file);
    EXPECT_EQ(described.operation, record.operation);
    EXPECT_EQ(described.disks.size(), record.disks.size());
  }
}

}  // namespace resume_record_test

namespace resume_record_test {

// Runs this test binary again as a child under strace, `variable` set to
// `folder` (the child's cue), tracing `calls` into `log` with strace's
// `options` besides; the child runs only `test` and must end with `status`.
// False (with the reason) where strace cannot run here.
bool TraceChild(const std::string& variable, const std::string& folder, const std::string& calls,
                const std::string& log, const std::string& test, std::string& why,
                const std::vector<std::string>& options = {}, int status = 0) {
  if (TestSupport::RunProgram({"strace", "-V"}).status != 0) {
    why = "strace cannot be run here";
    return false;
  }
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    why = "this program's path cannot be read";
    return false;
  }
  // The leak checker cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  std::vector<std::string> argv{"env", "ASAN_OPTIONS=" + asanOptions, variable + "=" + folder, "strace", "-f", "-qq",
                                "-y", "-e", "trace=" + calls, "-o", log};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(std::string(self, static_cast<size_t>(length)));
  argv.push_back("--gtest_filter=" + test);
  const TestSupport::RunResult run = TestSupport::RunProgram(argv);
  EXPECT_EQ(run.status, status) << run.out << run.err;
  if (std::ifstream probe(log); !probe) {
    why = "strace wrote no trace";
    return false;
  }
  return run.status == status;
}

// A fresh temporary folder with a private state folder in it and the path
// for a trace beside it.
struct TraceScratch {
  explicit TraceScratch(const char* name) : temp(name), folder(temp.Path() + "/state"), log(temp.Path() + "/trace") {
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  TestSupport::TempDir temp;
  std::string folder, log;
};

}  // namespace resume_record_test

// The engine drops a finished record without flushing its folder; a process
// that ends so must still flush it, or a cut could bring the record back over
// what another program writes next. The child drops a record and ends; its
// trace must show the folder flushed after the removal.
TEST(ResumeRecordRemoval, AFolderLeftUnflushedIsFlushedWhenTheProcessEnds) {
  if (const char* folder = std::getenv("CORVANE_DROP_AND_END")) {
    const Common::Error dropped = Common::Resume::DropRecord(std::string(folder) + "/dropped.resume");
    if (dropped.Failed() || !Common::Resume::RemovalsUnflushed()) std::_Exit(3);
    std::exit(0);
  }
  TestSupport::TempDir temp{"resume-drop"};
  const std::string folder = temp.Path() + "/state";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  { std::ofstream(folder + "/dropped.resume") << "CVRESUME"; }
  const std::string log = temp.Path() + "/trace";
  std::string why;
  if (!resume_record_test::TraceChild("CORVANE_DROP_AND_END", folder, "unlink,unlinkat,fsync", log,
                                      "ResumeRecordRemoval.AFolderLeftUnflushedIsFlushedWhenTheProcessEnds", why)) {
    if (!HasFailure()) GTEST_SKIP() << why;
    return;
  }
  std::ifstream lines(log);
  const std::string real = std::filesystem::canonical(folder).string();
  bool removed = false, flushedAfter = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dropped.resume") != std::string::npos && line.find("unlink") != std::string::npos) removed = true;
    if (removed && line.find("fsync(") != std::string::npos && line.find("<" + real + ">") != std::string::npos)
      flushedAfter = true;
  }
  EXPECT_TRUE(removed) << log;
  EXPECT_TRUE(flushedAfter) << "the folder was not flushed after the removal before the process ended";
  EXPECT_FALSE(std::filesystem::exists(folder + "/dropped.resume"));
}

// A listing's flush goes on beside the change (FlushListingBeside), but
// nothing may be written to a disk before it holds: FlushRemovals, which
// the gate runs before every write, waits for it and flushes again where it
// failed. The child begins the flush, calls FlushRemovals and then writes
// its stand-in for a disk; the folder's flush is held up (or made to fail)
// by strace, and must still have returned, successfully, before the write.
TEST(ResumeRecordRemoval, AListingsFlushBesideTheChangeHoldsBeforeTheNextWrite) {
  if (const char* folder = std::getenv("CORVANE_LIST_AND_WRITE")) {
    // A barrier of the disk first, whatever it answers: strace counts each
    // thread's calls, and this thread's flush of the folder must not be its
    // first.
    const int fd = open((std::string(folder) + "/../disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::_Exit(6);
    (void)fsync(fd);
    Common::Resume::FlushListingBeside(folder);
    if (!Common::Resume::RemovalsUnflushed()) std::_Exit(3);
    if (Common::Resume::FlushRemovals().Failed()) std::_Exit(4);
    if (Common::Resume::RemovalsUnflushed()) std::_Exit(5);
    if (pwrite(fd, "x", 1, 0) != 1) std::_Exit(6);
    close(fd);
    std::exit(0);
  }
  struct Case {
    const char* name;
    const char* inject;
    int status;  // the child's: 4 when FlushRemovals fails, and nothing is written
    int flushes;  // of the folder, at least
  } cases[] = {
      {"a slow flush", "inject=fsync:delay_exit=300000", 0, 1},
      {"a first flush that fails", "inject=fsync:error=EIO:when=1", 0, 2},
      {"every flush failing", "inject=fsync:error=EIO", 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const resume_record_test::TraceScratch scratch("resume-listing");
    const std::string& folder = scratch.folder;
    const std::string& log = scratch.log;
    std::string why;
    if (!resume_record_test::TraceChild("CORVANE_LIST_AND_WRITE", folder, "fsync,pwrite64", log,
                                        "ResumeRecordRemoval.AListingsFlushBesideTheChangeHoldsBeforeTheNextWrite",
                                        why, {"-e", c.inject}, c.status)) {
      if (!HasFailure()) GTEST_SKIP() << why;
      return;
    }
    // Each thread's calls by its id: a flush on the helper thread shows as
    // begun on one line and returned on a later one.
    const std::string real = std::filesystem::canonical(folder).string();
    std::ifstream lines(log);
    std::set<std::string> flushing;
    int flushes = 0, returned = 0, writes = 0, writesBeforeReturned = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::string pid = line.substr(0, line.find(' '));
      const bool folderFlush = line.find("fsync(") != std::string::npos && line.find("<" + real + ">") != std::string::npos;
      if (folderFlush) ++flushes;
      if (folderFlush && line.find("<unfinished") != std::string::npos) {
        flushing.insert(pid);
        continue;
      }
      const bool resumed = line.find("<... fsync resumed>") != std::string::npos && flushing.erase(pid) != 0;
      if ((folderFlush || resumed) && line.find("= 0") != std::string::npos) ++returned;
      if (line.find("pwrite64(") != std::string::npos && line.find("disk.img>") != std::string::npos) {
        ++writes;
        if (returned == 0) ++writesBeforeReturned;
      }
    }
    EXPECT_GE(flushes, c.flushes) << log;
    EXPECT_EQ(writesBeforeReturned, 0) << "the disk was written before its listing's flush held";
    EXPECT_EQ(writes, c.status == 0 ? 1 : 0);
    EXPECT_EQ(returned > 0, c.status == 0);
  }
}

// The record's bytes are sent on to the drive while the change still
// appends, so the flush that completes the record finds little left. The
// child appends 1 MiB in pieces and completes; its trace must show the
// part file's data area handed to writeback before the completing flush,
// and the record must read back whole. A second record ends with bytes
// the writer still held in memory at Complete: every write of its file
// must come before its flush, and its complete name after, or a cut could
// leave a record named complete over bytes the drive never took.
TEST(ResumeRecordWriteback, AppendedBytesAreSentOnBeforeTheCompletingFlush) {
  using resume_record_test::Bytes;
  using resume_record_test::Disk;
  using resume_record_test::Record;
  using resume_record_test::SectorRun;
  if (const char* folder = std::getenv("CORVANE_APPEND_AND_COMPLETE")) {
    try {
      Common::Resume::RecordWriter writer;
      writer.Begin(folder, "appended");
      Record record;
      record.operation = "resize";
      record.steps = 1;
      record.fsKind = "ext3";
      Disk disk;
      disk.originKind = 1;
      disk.originFirst = 2049;
      disk.path = "/dev/sdz";
      disk.sectorSize = 512;
      disk.sectorCount = 1u << 20;
      disk.tableId = "dos:0x1234abcd";
      Bytes piece(64u << 10);
      for (uint64_t n = 0; n < 16; ++n) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 13 + n);
        const uint64_t offset = writer.Append(piece.data(), piece.size());
        disk.runs.push_back(SectorRun{n * 256, 128, offset});
      }
      record.disks.push_back(disk);
      writer.Complete(record);
      Common::Resume::RecordWriter tailed;
      tailed.Begin(folder, "tailed");
      record.disks[0].runs.clear();
      for (uint64_t n = 0; n < 19; ++n) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7 + n);
        const uint64_t offset = tailed.Append(piece.data(), piece.size() - 512 * (n % 3));
        record.disks[0].runs.push_back(SectorRun{n * 256, 128 - n % 3, offset});
      }
      tailed.Complete(record);
    } catch (...) {
      std::_Exit(3);
    }
    std::exit(0);
  }
  const resume_record_test::TraceScratch scratch("resume-writeback");
  const std::string& folder = scratch.folder;
  const std::string& log = scratch.log;
  std::string why;
  if (!resume_record_test::TraceChild("CORVANE_APPEND_AND_COMPLETE", folder, "sync_file_range,fdatasync,pwrite64,rename", log,
                                      "ResumeRecordWriteback.AppendedBytesAreSentOnBeforeTheCompletingFlush", why)) {
    if (!HasFailure()) GTEST_SKIP() << why;
    return;
  }
  // The ranges sent on before the part file's (then the record's) flush.
  std::ifstream lines(log);
  std::map<uint64_t, uint64_t> sent;
  bool flushed = false, sentAfterFlush = false;
  int tailWrites = 0, tailWritesAfterFlush = 0, tailRenamedBeforeFlush = 0, tailRenamed = 0;
  bool tailFlushed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("tailed.") != std::string::npos && line.find("resumed>") == std::string::npos) {
      if (line.find("fdatasync(") != std::string::npos) tailFlushed = true;
      if (line.find("pwrite64(") != std::string::npos) {
        ++tailWrites;
        if (tailFlushed) ++tailWritesAfterFlush;
      }
      if (line.find("rename(") != std::string::npos) {
        ++tailRenamed;
        if (!tailFlushed) ++tailRenamedBeforeFlush;
      }
      continue;
    }
    if (line.find("appended.") == std::string::npos) continue;
    if (line.find("fdatasync(") != std::string::npos) flushed = true;
    const size_t at = line.find("sync_file_range(");
    if (at == std::string::npos) continue;
    if (flushed) sentAfterFlush = true;
    const size_t comma = line.find(", ", at);
    ASSERT_NE(comma, std::string::npos) << line;
    char* end = nullptr;
    const uint64_t offset = std::strtoull(line.c_str() + comma + 2, &end, 10);
    const uint64_t bytes = std::strtoull(end + 2, nullptr, 10);
    EXPECT_NE(line.find("SYNC_FILE_RANGE_WRITE"), std::string::npos) << line;
    EXPECT_EQ(line.find("WAIT"), std::string::npos) << "a start that waits holds the change up: " << line;
    sent[offset] = bytes;
  }
  EXPECT_TRUE(flushed) << "the record was never flushed";
  EXPECT_FALSE(sentAfterFlush);
  // Together the ranges cover the data area, front to back without gaps.
  uint64_t covered = 16;
  for (const auto& range : sent) {
    EXPECT_EQ(range.first, covered);
    covered = range.first + range.second;
  }
  EXPECT_EQ(covered, 16 + (1u << 20));
  Record back;
  const Common::Error read = Common::Resume::ReadRecord(folder + "/appended.resume", back);
  ASSERT_FALSE(read.Failed());
  ASSERT_EQ(back.disks.size(), 1u);
  EXPECT_EQ(back.disks[0].runs.size(), 16u);
  EXPECT_FALSE(Common::Resume::RemoveRecord(folder + "/appended.resume").Failed());
  EXPECT_TRUE(tailFlushed) << "the second record was never flushed";
  EXPECT_GE(tailWrites, 3) << "the start, the bytes and the header block";
  EXPECT_EQ(tailWritesAfterFlush, 0) << "a write of the record came after its flush";
  EXPECT_EQ(tailRenamed, 1);
  EXPECT_EQ(tailRenamedBeforeFlush, 0) << "the record was named complete before its flush";
  const Common::Error tailRead = Common::Resume::ReadRecord(folder + "/tailed.resume", back);
  ASSERT_FALSE(tailRead.Failed()) << resume_record_test::Text(tailRead);
  ASSERT_EQ(back.disks.size(), 1u);
  EXPECT_EQ(back.disks[0].runs.size(), 19u);
  Bytes piece(64u << 10);
  for (size_t n = 0; n < back.disks[0].runs.size(); ++n) {
    const SectorRun& run = back.disks[0].runs[n];
    Bytes bytes(run.count * 512);
    std::ifstream file(folder + "/tailed.resume", std::ios::binary);
    file.seekg(static_cast<std::streamoff>(16 + run.dataOffset));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7 + n);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), piece.begin())) << "run " << n;
  }
  EXPECT_FALSE(Common::Resume::RemoveRecord(folder + "/tailed.resume").Failed());
}
