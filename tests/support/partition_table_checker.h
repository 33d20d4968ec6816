/*
 * Read takes sector 0 of an image and hands the open file to the MBR or the GPT reader, and both
 * fill the same Table. A broken rule is added to the table's problems as text, and reading goes on
 * where the next step still has something to work with, so one call can report several. Read then
 * sorts the entries by start and looks for shared sectors, which needs the entries and EBRs
 * gathered first. The two digest functions at the end open the image by themselves and use no
 * Table.
 */
#pragma once
// Reads an image's partition table straight from its bytes, with nothing of
// the engine: the MBR with its EBR chain, or the protective MBR with both
// GPT headers and entry arrays. It names every way the table breaks the
// format: entries off the disk or overlapping, logicals outside their
// container and primaries inside it, a chain that loops or leaves its
// container, headers and arrays whose CRCs do not hold, two GPT copies that
// disagree. It also fingerprints a sector range, so a test can tell that
// the bytes of a partition nobody edited stayed as they were.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace TableCheck {

// Sector numbers become byte offsets through this value, so the primary GPT header is sought at
// byte 512 whatever sector size the image was made for.
constexpr uint32_t kSector = 512;

// One data partition: a primary or logical MBR entry, or a used GPT entry.
struct DataEntry {
  // Counted from the start of the disk, for logicals too, whose field on disk counts from their
  // EBR.
  uint64_t start = 0;
  uint64_t size = 0;
  // MBR: the type byte in lower-case hex without leading zeros, as sfdisk
  // prints it; GPT: the type GUID in lower case.
  std::string type;
  // GPT: the unique GUID in lower case; empty for MBR.
  std::string uuid;
  bool logical = false;
  bool active = false;

  // One past the last sector: start 2048 and size 4096 give 6144, so a partition starting at 6144
  // touches this one without overlapping it.
  uint64_t End() const { return start + size; }
};

struct Table {
  // "dos", "gpt", or empty when sector 0 holds no table.
  std::string label;
  // Whole sectors of the image; a trailing part of a sector is not counted.
  uint64_t sectors = 0;
  // In the order of their start.
  std::vector<DataEntry> entries;
  // The two fields below hold a container only when this is true.
  bool extended = false;
  uint64_t extendedStart = 0;
  uint64_t extendedSize = 0;
  // In chain order. Read checks each as a range of one sector, so a partition lying over an EBR is
  // reported.
  std::vector<uint64_t> ebrs;
  // Also empty for an image whose sector 0 lacks 0x55AA, so a test that expects a table has to
  // look at the label as well.
  std::vector<std::string> problems;
};

namespace Detail {

// Little-endian, taken from the highest byte down: 00 08 00 00 gives 0x0800, which is 2048. More
// than 8 bytes would not fit the result.
inline uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// pread may return less than asked, hence the loop. A return of 0 is the end of the file, so a
// range that runs past the image fails rather than passing as zeros.
inline bool ReadSectors(int fd, uint64_t first, uint64_t count, std::vector<uint8_t>& out) {
  out.assign(count * kSector, 0);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(first * kSector + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The mixed-endian text form: three little-endian fields, then eight bytes
// as they lie.
inline std::string GuidText(const uint8_t* p) {
  // 36 characters and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long long>(Le(p, 4)), static_cast<unsigned long long>(Le(p + 4, 2)),
                static_cast<unsigned long long>(Le(p + 6, 2)), p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return text;
}

// Through memcmp: the tests compile unoptimised, and a byte-at-a-time loop
// over every 4 KiB block of an image's digest set the time of the power-cut
// tests that digest each state.
inline bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// The three types in use for a container: the CHS one, the LBA one and the Linux one.
inline bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

inline std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Half-open, as the checks compute it: start 2048 and size 4096 print as [2048, 6144).
inline std::string Range(uint64_t start, uint64_t size) {
  return "[" + std::to_string(start) + ", " + std::to_string(start + size) + ")";
}

// No two of the ranges share a sector.
inline void CheckOverlaps(std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> ranges,
                          std::vector<std::string>& problems) {
  // With the starts in order, the inner loop can stop at the first range that begins at or after
  // the end of range i, since later ones begin no earlier.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size(); ++i)
    for (size_t j = i + 1; j < ranges.size() && ranges[j].first.first < ranges[i].first.second; ++j)
      problems.push_back(ranges[i].second + " overlaps " + ranges[j].second);
}

// Two bases are in play: a logical's start counts from its own EBR, a link's start from the
// container. With the container at 8192, a link field of 4096 leads to the EBR at 12288, and a
// data field of 2048 in that EBR puts the logical at 14336.
inline void ReadEbrChain(int fd, Table& table) {
  const uint64_t first = table.extendedStart;
  const uint64_t end = first + table.extendedSize;
  std::set<uint64_t> seen;
  std::vector<uint8_t> ebr;
  for (uint64_t at = first;;) {
    // Tested before the read, so a sector outside the container is not taken for an EBR. A
    // container of size 0 already ends here on the first pass.
    if (at < first || at >= end) {
      table.problems.push_back("EBR link to " + std::to_string(at) + " leaves the container " +
                               Range(first, table.extendedSize));
      return;
    }
    // The insertion fails for a sector visited before; this is what ends a chain that links back
    // into itself.
    if (!seen.insert(at).second) {
      table.problems.push_back("the EBR chain loops back to " + std::to_string(at));
      return;
    }
    if (!ReadSectors(fd, at, 1, ebr)) {
      table.problems.push_back("EBR at " + std::to_string(at) + " cannot be read");
      return;
    }
    if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
      table.problems.push_back("EBR at " + std::to_string(at) + " lacks 0x55AA");
      return;
    }
    table.ebrs.push_back(at);
    // An EBR has the MBR's layout of four 16-byte entries from byte 446. Within an entry the
    // status is byte 0, the type byte 4, the start bytes 8 to 11 and the size bytes 12 to 15.
    const uint8_t* data = &ebr[446];
    const uint8_t* link = &ebr[462];
    if (!AllZero(&ebr[478], 32)) table.problems.push_back("EBR at " + std::to_string(at) + " fills its third or fourth entry");
    if (data[4] != 0) {
      DataEntry entry;
      entry.start = at + Le(data + 8, 4);
      entry.size = Le(data + 12, 4);
      entry.type = Hex(data[4]);
      entry.logical = true;
      entry.active = data[0] == 0x80;
      const std::string name = "logical " + Range(entry.start, entry.size);
      if (IsExtendedType(data[4])) table.problems.push_back("EBR at " + std::to_string(at) + " has a container as its data entry");
      if (data[0] != 0 && data[0] != 0x80) table.problems.push_back(name + " has status byte " + Hex(data[0]));
      if (entry.size == 0) table.problems.push_back(name + " is empty");
      // A start field of 0 would put the logical on its own EBR.
      if (entry.start <= at) table.problems.push_back(name + " does not lie behind its EBR at " + std::to_string(at));
      if (entry.start < first || entry.End() > end)
        table.problems.push_back(name + " lies outside its container " + Range(first, table.extendedSize));
      // Kept even when a check above failed, so the later overlap check still sees it.
      table.entries.push_back(entry);
    } else if (at != first || !AllZero(data, 16)) {
      // Only the first EBR may stand empty, for a container without logicals.
      table.problems.push_back("EBR at " + std::to_string(at) + " holds no logical");
    }
    // An empty type in the second entry is the regular end of the chain.
    if (link[4] == 0) {
      if (!AllZero(link, 16)) table.problems.push_back("EBR at " + std::to_string(at) + " has a typeless link with fields");
      return;
    }
    // A wrong link type, a backward link or a span past the container is reported but the link is
    // still followed; the checks at the top of the loop decide whether its target can be read.
    if (!IsExtendedType(link[4]))
      table.problems.push_back("EBR at " + std::to_string(at) + " links with type " + Hex(link[4]));
    const uint64_t next = first + Le(link + 8, 4);
    const uint64_t span = Le(link + 12, 4);
    if (next <= at) table.problems.push_back("EBR at " + std::to_string(at) + " links backwards to " + std::to_string(next));
    if (next + span > end)
      table.problems.push_back("EBR at " + std::to_string(at) + " links to " + Range(next, span) +
                               " past its container " + Range(first, table.extendedSize));
    // A chain that only runs forward does not trip the loop check and could take as many steps as
    // the container has sectors, so the walk is capped.
    if (seen.size() > 4096) {
      table.problems.push_back("the EBR chain does not end");
      return;
    }
    at = next;
  }
}

inline void ReadDos(int fd, const std::vector<uint8_t>& mbr, Table& table) {
  table.label = "dos";
  // Held back until the four slots are read, because the container may stand in a later slot than
  // a primary that overlaps it.
  std::vector<DataEntry> primaries;
  int containers = 0;
  for (int slot = 0; slot < 4; ++slot) {
    const uint8_t* raw = &mbr[446 + 16 * slot];
    // Type 0 marks an unused slot; its other fields are not looked at.
    if (raw[4] == 0) continue;
    const uint64_t start = Le(raw + 8, 4);
    const uint64_t size = Le(raw + 12, 4);
    const std::string name = "slot " + std::to_string(slot + 1) + " " + Range(start, size);
    if (raw[0] != 0 && raw[0] != 0x80) table.problems.push_back(name + " has status byte " + Hex(raw[0]));
    if (size == 0) table.problems.push_back(name + " is empty");
    if (start == 0) table.problems.push_back(name + " covers the MBR");
    if (start + size > table.sectors) table.problems.push_back(name + " runs past the disk's end");
    if (IsExtendedType(raw[4])) {
      // Only the first container is kept and walked; a second one is reported and its chain left
      // unread.
      if (++containers > 1) {
        table.problems.push_back(name + " is a second extended partition");
        continue;
      }
      table.extended = true;
      table.extendedStart = start;
      table.extendedSize = size;
      continue;
    }
    DataEntry entry;
    entry.start = start;
    entry.size = size;
    entry.type = Hex(raw[4]);
    entry.active = raw[0] == 0x80;
    primaries.push_back(entry);
  }
  // The container is not among the entries, so Read's overlap check cannot see a primary inside it
  // and the test is made here. Two ranges meet when each starts before the other ends: a container
  // [8192, 28672) and a primary [2048, 6144) do not, as 8192 is not below 6144.
  if (table.extended) {
    for (const DataEntry& primary : primaries)
      if (primary.start < table.extendedStart + table.extendedSize && table.extendedStart < primary.End())
        table.problems.push_back("primary " + Range(primary.start, primary.size) + " overlaps the container " +
                                 Range(table.extendedStart, table.extendedSize));
    ReadEbrChain(fd, table);
  }
  table.entries.insert(table.entries.end(), primaries.begin(), primaries.end());
  // This is the disk-end check for logicals; a primary past the end was already reported with its
  // slot, so it gets a second line here.
  for (const DataEntry& entry : table.entries)
    if (entry.End() > table.sectors)
      table.problems.push_back(Range(entry.start, entry.size) + " runs past the disk's end");
}

struct GptHeader {
  // Set once the fields and the entry array have been read. A CRC that does not hold is reported
  // but leaves this true, so the two copies are still compared.
  bool valid = false;
  uint64_t my = 0, alternate = 0, firstUsable = 0, lastUsable = 0, entriesLba = 0;
  uint32_t count = 0, entrySize = 0, entriesCrc = 0;
  std::string diskGuid;
  std::vector<uint8_t> entries;
};

// The inner call with Z_NULL returns zlib's starting value. It is the same CRC-32 that GPT uses.
inline uint32_t Crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

inline GptHeader ReadGptHeader(int fd, uint64_t lba, const std::string& which, Table& table) {
  GptHeader header;
  std::vector<uint8_t> raw;
  if (!ReadSectors(fd, lba, 1, raw)) {
    table.problems.push_back(which + " GPT header cannot be read");
    return header;
  }
  if (std::string(raw.begin(), raw.begin() + 8) != "EFI PART") {
    table.problems.push_back(which + " GPT header lacks its signature");
    return header;
  }
  const uint32_t size = static_cast<uint32_t>(Le(&raw[12], 4));
  // 92 bytes reach to the end of the array CRC at byte 88, the last field read below; more than a
  // sector would run past the buffer.
  if (size < 92 || size > kSector) {
    table.problems.push_back(which + " GPT header has size " + std::to_string(size));
    return header;
  }
  // The header's CRC is taken over its stated size with the CRC field itself, bytes 16 to 19, as
  // zeros, so a copy is cleared and raw keeps the stored value for the comparison.
  std::vector<uint8_t> zeroed(raw.begin(), raw.begin() + size);
  std::fill(zeroed.begin() + 16, zeroed.begin() + 20, 0);
  if (Crc(zeroed.data(), zeroed.size()) != Le(&raw[16], 4)) table.problems.push_back(which + " GPT header CRC does not hold");
  header.my = Le(&raw[24], 8);
  header.alternate = Le(&raw[32], 8);
  header.firstUsable = Le(&raw[40], 8);
  header.lastUsable = Le(&raw[48], 8);
  header.diskGuid = GuidText(&raw[56]);
  header.entriesLba = Le(&raw[72], 8);
  header.count = static_cast<uint32_t>(Le(&raw[80], 4));
  header.entrySize = static_cast<uint32_t>(Le(&raw[84], 4));
  header.entriesCrc = static_cast<uint32_t>(Le(&raw[88], 4));
  if (header.my != lba) table.problems.push_back(which + " GPT header names itself at " + std::to_string(header.my));
  // Checked before the array is allocated: at most 4 MiB, with the product in 64 bits so that a
  // large count cannot wrap to a small one. The usual 128 entries of 128 bytes come to 16384.
  if (header.entrySize < 128 || header.entrySize % 8 != 0 || uint64_t{header.count} * header.entrySize > (4u << 20)) {
    table.problems.push_back(which + " GPT header has " + std::to_string(header.count) + " entries of " +
                             std::to_string(header.entrySize) + " bytes");
    return header;
  }
  const uint64_t bytes = uint64_t{header.count} * header.entrySize;
  // Rounded up: 16384 bytes take 32 sectors, 16512 bytes take 33.
  const uint64_t arraySectors = (bytes + kSector - 1) / kSector;
  // Sectors 0 and 1 belong to the MBR and the primary header, so an array cannot start below 2.
  if (header.entriesLba < 2 || header.entriesLba + arraySectors > table.sectors ||
      !ReadSectors(fd, header.entriesLba, arraySectors, header.entries)) {
    table.problems.push_back(which + " GPT entry array at " + std::to_string(header.entriesLba) + " cannot be read");
    return header;
  }
  // Whole sectors were read, but the CRC covers the entries alone: for 129 entries of 128 bytes
  // the last 384 of 16896 bytes are cut off.
  header.entries.resize(bytes);
  if (Crc(header.entries.data(), header.entries.size()) != header.entriesCrc)
    table.problems.push_back(which + " GPT entry array CRC does not hold");
  header.valid = true;
  return header;
}

inline void ReadGpt(int fd, const std::vector<uint8_t>& mbr, Table& table) {
  table.label = "gpt";
  // One 0xEE entry starting at sector 1 is enough, in whichever slot; its size is not checked.
  bool protective = false;
  for (int slot = 0; slot < 4; ++slot)
    if (mbr[446 + 16 * slot + 4] == 0xEE) protective = protective || Le(&mbr[446 + 16 * slot + 8], 4) == 1;
  if (!protective) table.problems.push_back("the protective MBR entry does not start at sector 1");
  // The backup header is looked for in the image's last sector, not where the primary says it is;
  // a 16 MiB image has 32768 sectors, so that is 32767.
  const uint64_t last = table.sectors - 1;
  const GptHeader primary = ReadGptHeader(fd, 1, "primary", table);
  const GptHeader backup = ReadGptHeader(fd, last, "backup", table);
  // ReadGptHeader has already recorded why, and the table keeps its label but gets no entries.
  if (!primary.valid || !backup.valid) return;
  if (primary.alternate != last) table.problems.push_back("primary GPT header names its backup at " + std::to_string(primary.alternate));
  if (backup.alternate != 1) table.problems.push_back("backup GPT header names its primary at " + std::to_string(backup.alternate));
  // The headers' own place, the other's place and the array's place rightly differ between the
  // copies, so they are left out here.
  if (primary.firstUsable != backup.firstUsable || primary.lastUsable != backup.lastUsable ||
      primary.diskGuid != backup.diskGuid || primary.count != backup.count || primary.entrySize != backup.entrySize ||
      primary.entriesCrc != backup.entriesCrc || primary.entries != backup.entries)
    table.problems.push_back("the two GPT copies disagree");
  const uint64_t arraySectors = (uint64_t{primary.count} * primary.entrySize + kSector - 1) / kSector;
  // An array of 32 sectors at sector 2 ends before 34, so 34 is the lowest first usable sector
  // that passes.
  if (primary.entriesLba + arraySectors > primary.firstUsable)
    table.problems.push_back("primary GPT entry array runs into the usable range");
  // The array may end right at the header: with the header at 32767, 32 sectors from 32735 just
  // fit, and the last usable sector is then 32734 at most.
  if (backup.entriesLba <= primary.lastUsable || backup.entriesLba + arraySectors > last)
    table.problems.push_back("backup GPT entry array lies outside the space between the usable range and its header");
  // A first usable sector one past the last one is an empty range and passes.
  if (primary.firstUsable > primary.lastUsable + 1) table.problems.push_back("the GPT usable range is reversed");
  std::set<std::string> uniques;
  for (uint32_t i = 0; i < primary.count; ++i) {
    const uint8_t* raw = &primary.entries[uint64_t{i} * primary.entrySize];
    // A type GUID of zeros marks an unused entry, and used ones may follow it, so the loop goes
    // on.
    if (AllZero(raw, 16)) continue;
    DataEntry entry;
    const uint64_t first = Le(raw + 32, 8);
    const uint64_t lastLba = Le(raw + 40, 8);
    entry.start = first;
    // The last sector on disk is inclusive: 2048 to 4095 is a size of 2048. A reversed pair gets
    // size 0 instead of wrapping to a huge number.
    entry.size = lastLba >= first ? lastLba - first + 1 : 0;
    entry.type = GuidText(raw);
    entry.uuid = GuidText(raw + 16);
    const std::string name = "GPT entry " + std::to_string(i + 1) + " " + Range(entry.start, entry.size);
    if (lastLba < first) table.problems.push_back(name + " ends before it starts");
    if (first < primary.firstUsable || lastLba > primary.lastUsable)
      table.problems.push_back(name + " lies outside the usable range [" + std::to_string(primary.firstUsable) + ", " +
                               std::to_string(primary.lastUsable) + "]");
    // The set is not touched for a zero GUID, as the first test already settles it.
    if (AllZero(raw + 16, 16) || !uniques.insert(entry.uuid).second)
      table.problems.push_back(name + " has a zero or repeated unique GUID " + entry.uuid);
    table.entries.push_back(entry);
  }
}

}  // namespace Detail

// Failure to read comes back as a table with an empty label and one problem.
inline Table Read(const std::string& image) {
  Table table;
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  std::vector<uint8_t> mbr;
  if (fd < 0 || fstat(fd, &st) != 0 || !Detail::ReadSectors(fd, 0, 1, mbr)) {
    table.problems.push_back("cannot read " + image);
    if (fd >= 0) close(fd);
    return table;
  }
  // Taken from the file's length, which Linux gives as 0 for a block device, so the image has to
  // be a regular file.
  table.sectors = static_cast<uint64_t>(st.st_size) / kSector;
  if (mbr[510] == 0x55 && mbr[511] == 0xAA) {
    bool gpt = false;
    // A single 0xEE in one of the slots decides for GPT, and the MBR's other entries are then not
    // checked.
    for (int slot = 0; slot < 4; ++slot) gpt = gpt || mbr[446 + 16 * slot + 4] == 0xEE;
    if (gpt)
      Detail::ReadGpt(fd, mbr, table);
    else
      Detail::ReadDos(fd, mbr, table);
  }
  close(fd);
  // ReadDos puts logicals ahead of primaries and GPT slots need not follow the disk's order, so
  // the order is made here.
  std::sort(table.entries.begin(), table.entries.end(),
            [](const DataEntry& a, const DataEntry& b) { return a.start < b.start; });
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> ranges;
  for (const DataEntry& entry : table.entries)
    ranges.push_back({{entry.start, entry.End()},
                      std::string(entry.logical ? "logical " : "") + Detail::Range(entry.start, entry.size)});
  for (uint64_t ebr : table.ebrs) ranges.push_back({{ebr, ebr + 1}, "EBR at " + std::to_string(ebr)});
  Detail::CheckOverlaps(ranges, table.problems);
  return table;
}

// SHA-256 over the range's 4 KiB blocks that hold anything but zeros, each
// with its offset in the range: two ranges get the same value exactly when
// their bytes are the same, and the holes of a sparse image are skipped
// rather than read. Empty when the image cannot be read.
inline std::string RangeDigest(const std::string& image, uint64_t firstSector, uint64_t sectors) {
  constexpr uint64_t kBlock = 4096;
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const uint64_t begin = firstSector * kSector;
  const uint64_t end = begin + sectors * kSector;
  std::vector<uint8_t> block(kBlock);
  bool failed = false;
  for (uint64_t next = begin; next < end && !failed;) {
    // Jumps to the next data at or after this offset. When only hole is left the call fails and
    // the loop ends as a normal finish, so an all-hole range gets the digest of no input, not an
    // empty string.
    const off_t data = lseek(fd, static_cast<off_t>(next), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= end) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    const uint64_t stop = std::min<uint64_t>(end, hole < 0 ? end : static_cast<uint64_t>(hole));
    // Data may begin inside a block, so the position is rounded down to the 4 KiB grid counted
    // from begin: data 6144 bytes in is read from 4096 in. The digest then does not depend on
    // where the file system places its extents.
    uint64_t at = std::max(next, begin + (static_cast<uint64_t>(data) - begin) / kBlock * kBlock);
    for (; at < stop; at += kBlock) {
      // The last block may be short: 9 sectors are 4608 bytes, read as 4096 and 512.
      const size_t want = static_cast<size_t>(std::min(kBlock, end - at));
      const ssize_t n = pread(fd, block.data(), want, static_cast<off_t>(at));
      // A read shorter than asked fails the whole digest instead of hashing part of a block.
      if (n != static_cast<ssize_t>(want)) {
        failed = true;
        break;
      }
      // Zeros that were written out count the same as a hole, so a copy that fills its holes keeps
      // its digest.
      if (Detail::AllZero(block.data(), want)) continue;
      uint8_t offset[8];
      // Low byte first and counted from the range's start: 4096 gives 00 10 and six zeros. Without
      // the offset, a block moved between stretches of zeros would leave the digest unchanged.
      for (int i = 0; i < 8; ++i) offset[i] = static_cast<uint8_t>((at - begin) >> (8 * i));
      EVP_DigestUpdate(md.get(), offset, sizeof offset);
      EVP_DigestUpdate(md.get(), block.data(), want);
    }
    // Past the last block hashed, so another extent starting within that block does not get it
    // hashed twice.
    next = at;
  }
  close(fd);
  if (failed) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

// The image's length and the digest of all its bytes, holes skipped: what
// a refusal must leave as it was. A 9 GiB image that is nearly all hole
// took sha256sum most of a minute to read whole. A failure starts with
// "cannot", which callers refuse so that two failures do not compare equal.
inline std::string ImageState(const std::string& image) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return "cannot stat " + image;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const std::string digest = RangeDigest(image, 0, (length + kSector - 1) / kSector);
  // A finished digest is 64 hex digits, so an empty one can only mean failure.
  if (digest.empty()) return "cannot read " + image;
  // The length is needed beside the digest, which skips zeros: all-zero images of 1 MiB and 2 MiB
  // have the same digest.
  return std::to_string(length) + " " + digest;
}

}  // namespace TableCheck
