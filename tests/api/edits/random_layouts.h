#pragma once
// Random partition layouts as sfdisk scripts, drawn from one seeded stream
// so that a seed always gives the same image: dos tables with primaries in
// chosen slots, gaps and an extended partition holding up to 60 logicals,
// and gpt tables of up to 127 entries scattered over a 128-entry array.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace RandomLayouts {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // Both ends included; `high` below `low` gives `low`.
  uint64_t Between(uint64_t low, uint64_t high) {
    if (high <= low) return low;
    return std::uniform_int_distribution<uint64_t>(low, high)(engine_);
  }
  bool Chance(uint64_t in, uint64_t of) { return Between(1, of) <= in; }
  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[Between(0, items.size() - 1)];
  }
  template <class T>
  void Shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[Between(0, i - 1)]);
  }
  uint8_t Byte() { return static_cast<uint8_t>(engine_()); }
  // A version-4 GUID in lower case.
  std::string Guid() {
    uint8_t b[16];
    for (uint8_t& byte : b) byte = Byte();
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
  }

 private:
  std::mt19937_64 engine_;
};

inline const std::vector<std::string>& DosTypes() {
  static const std::vector<std::string> types{"83", "7", "c", "b", "82", "8e", "fd", "17", "1c", "6", "e"};
  return types;
}

inline const std::vector<std::string>& GptTypes() {
  static const std::vector<std::string> types{
      "0fc63daf-8483-4772-8e79-3d69d8477de4",  // Linux data
      "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",  // basic data
      "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f",  // Linux swap
      "e6d6d379-f507-44c2-a23c-238f2a3df928",  // Linux LVM
      "a19d880f-05fc-4d3b-a006-743f0f84911e",  // Linux RAID
  };
  return types;
}

// A gap before a partition: none, a few odd sectors, whole MiBs, or a
// random stretch of what is left.
inline uint64_t Gap(Random& random, uint64_t room) {
  switch (random.Between(0, 3)) {
    case 0:
      return 0;
    case 1:
      return std::min(room, random.Between(1, 100));
    case 2:
      return std::min(room, random.Between(1, 8) * 2048);
    default:
      return random.Between(0, room / 10);
  }
}

// A size of at most `most` sectors, now and then a tiny one.
inline uint64_t Size(Random& random, uint64_t most) {
  if (most <= 1) return most;
  if (random.Chance(1, 8)) return random.Between(1, std::min<uint64_t>(most, 64));
  return random.Between(1, most);
}

inline std::string Line(const std::string& image, uint32_t number, uint64_t start, uint64_t size,
                        const std::string& type) {
  std::ostringstream line;
  line << image << number << " : start=" << start << ", size=" << size << ", type=" << type;
  return line.str();
}

// How many partitions: mostly a handful, now and then up to `most`. The
// engine's cost grows fast with the partitions of a disk, so the long
// tables are drawn seldom to keep a run's time bounded.
inline uint64_t Count(Random& random, uint64_t most) {
  const uint64_t draw = random.Between(0, 199);
  if (draw < 180) return random.Between(0, std::min<uint64_t>(most, 12));
  if (draw < 197) return random.Between(std::min<uint64_t>(most, 13), most / 3);
  return random.Between(most / 3 + 1, most);
}

struct Layout {
  uint64_t bytes = 0;
  std::string script;
};

// 64 to 256 MiB, now and then with an odd number of sectors on top.
inline uint64_t DiskBytes(Random& random) {
  uint64_t bytes = random.Between(64, 256) << 20;
  if (random.Chance(1, 4)) bytes += random.Between(1, 2047) * 512;
  return bytes;
}

// sfdisk puts each logical's EBR in the MiB before it, so logicals keep at
// least that much apart.
constexpr uint64_t kEbrRoom = 2048;

inline Layout Dos(Random& random, const std::string& image, bool withExtended) {
  Layout layout;
  layout.bytes = DiskBytes(random);
  const uint64_t sectors = layout.bytes / 512;
  std::ostringstream script;
  char id[16];
  std::snprintf(id, sizeof id, "0x%08llx", static_cast<unsigned long long>(random.Between(1, 0xFFFFFFFFu)));
  script << "label: dos\nlabel-id: " << id << "\nunit: sectors\n\n";

  std::vector<char> items(random.Between(0, withExtended ? 3 : 4), 0);
  if (withExtended) items.push_back(1);
  random.Shuffle(items);
  std::vector<uint32_t> slots{1, 2, 3, 4};
  random.Shuffle(slots);
  const int64_t bootable = random.Chance(1, 3) ? static_cast<int64_t>(random.Between(0, 3)) : -1;
  std::vector<std::string> logicals;
  uint64_t cursor = random.Chance(1, 5) ? random.Between(1, 2047) : 2048;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t left = items.size() - i;
    if (i > 0) cursor += Gap(random, (sectors - cursor) / (left + 1));
    if (cursor + left >= sectors) break;
    const uint64_t room = sectors - cursor;
    const uint64_t share = room / left;
    uint64_t size = 0;
    if (items[i]) {
      // The container takes the larger part, so that 60 logicals can fit.
      size = random.Between(share, room - (left - 1) * std::min<uint64_t>(share, 65536));
      size = std::max<uint64_t>(size, std::min<uint64_t>(room, kEbrRoom + 1));
      script << Line(image, slots[i], cursor, size, random.Chance(1, 2) ? "5" : "f") << "\n";
      const uint64_t end = cursor + size;
      const uint64_t wanted = Count(random, 60);
      uint64_t at = cursor;
      for (uint64_t n = 0; n < wanted; ++n) {
        const uint64_t start = at + kEbrRoom + (random.Chance(1, 2) ? 0 : random.Between(1, 3000));
        if (start >= end) break;
        const uint64_t length = Size(random, std::max<uint64_t>(1, (end - start) / (wanted - n)));
        if (start + length > end) break;
        logicals.push_back(Line(image, static_cast<uint32_t>(5 + logicals.size()), start, length,
                                random.Pick(DosTypes())));
        at = start + length;
      }
    } else {
      size = Size(random, share);
      std::string line = Line(image, slots[i], cursor, size, random.Pick(DosTypes()));
      if (static_cast<int64_t>(i) == bootable) line += ", bootable";
      script << line << "\n";
    }
    cursor += size;
  }
  for (const std::string& line : logicals) script << line << "\n";
  layout.script = script.str();
  return layout;
}

inline Layout Gpt(Random& random, const std::string& image) {
  Layout layout;
  layout.bytes = DiskBytes(random);
  const uint64_t sectors = layout.bytes / 512;
  const uint64_t first = random.Chance(1, 4) ? 34 : 2048;
  // The backup array of 128 entries and its header end the disk.
  const uint64_t end = sectors - 33;
  std::ostringstream script;
  script << "label: gpt\nlabel-id: " << random.Guid() << "\nfirst-lba: " << first
         << "\ntable-length: 128\nunit: sectors\n\n";
  std::vector<uint32_t> slots(128);
  std::iota(slots.begin(), slots.end(), 1u);
  random.Shuffle(slots);
  const uint64_t count = Count(random, 127);
  uint64_t cursor = first;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t left = count - i;
    cursor += Gap(random, (end - cursor) / (left + 1) / 4);
    if (cursor + 1 > end) break;
    const uint64_t size = Size(random, std::max<uint64_t>(1, (end - cursor) / left));
    std::string line = Line(image, slots[i], cursor, size, random.Pick(GptTypes())) + ", uuid=" + random.Guid();
    if (random.Chance(1, 3)) line += ", name=\"part " + std::to_string(slots[i]) + "\"";
    script << line << "\n";
    cursor += size;
  }
  layout.script = script.str();
  return layout;
}

}  // namespace RandomLayouts
