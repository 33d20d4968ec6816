// The device table: a snapshot of the block devices taken at Initialize,
// one open handle per device kept until ReleaseHandles, and the image-file
// form that tests use instead of the machine's disks.
#include "hostlibs/hallorn/hallorn.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
constexpr const char* kManifestSetting = "HALLORN_MANIFEST";

// md control requests the image form answers.
constexpr unsigned long kGetArrayInfo = 0x80480911ul;
constexpr unsigned long kGetDiskInfo = 0x80140912ul;

struct MdSlot {
  uint32_t major;
  uint32_t minor;
};

struct Failure {
  std::string path;
  uint64_t first;
  uint64_t count;
  int err;
};

struct Entry {
  DeviceId id;
  bool image = false;
  std::vector<MdSlot> mdSlots;  // image form of an md array
  bool isMd = false;
  bool direct = false;  // an image opened with O_DIRECT
  uint32_t mdFailFrom = kNoIndex;
  std::string file;      // what is opened: the node, or the image file
  uint64_t byteOffset = 0;  // where the device starts in that file
  mutable int fd = -1;        // open handle, -1 when none
  mutable bool writable = false;
  // Bytes written through the page cache since writeback last started.
  mutable uint64_t unstarted = 0;
  // Written since the last sync: a flush must reach the storage even when
  // the handle that wrote is closed by then.
  mutable bool unsynced = false;
  uint32_t disk = kNoIndex;  // a volume's: the index of the disk holding it
};

struct Table {
  std::map<uint32_t, Entry> disks;
  std::map<uint32_t, Entry> volumes;
  bool imagesOnly = false;
};

// How much an image takes in the page cache before its writeback starts.
constexpr uint64_t kWritebackEvery = 4u << 20;

std::mutex g_mutex;
std::unique_ptr<Table> g_table;
// Changed under `g_mutex`, read without it: every request asks for it, and
// the object itself holds nothing.
std::atomic<DeviceTable*> g_instance{nullptr};
uint32_t g_nextIndex = 1;  // never reused, not even after HallornReset
bool g_rebootRequired = false;
std::vector<Failure> g_failures;
struct WriteFailure {
  std::string path;
  uint64_t skip;
  int err;
};
std::vector<WriteFailure> g_writeFailures;
uint64_t g_transfers = 0;
uint64_t g_writes = 0;
uint64_t g_syncs = 0;
// Moves on with every change of the table's entries (never back), so an
// identity handed out under one version is still the table's own while the
// version stays.
uint64_t g_tableVersion = 1;

struct RecordedRead {
  std::string path;
  uint64_t first;
  uint64_t count;
};
bool g_recording = false;
// The image or node of the last transfer or flush that failed on its
// device; empty once taken.
std::string g_lastFailed;
std::vector<RecordedRead> g_reads;

// The process's holds of one disk's BSD lock. Kept apart from the table,
// whose handles a new Initialize closes, on a descriptor of its own, which
// a transfer's reopening for writing does not touch.
struct DiskLock {
  int fd = -1;
  uint32_t shared = 0;
  uint32_t exclusive = 0;
};
std::mutex g_lockMutex;
std::map<std::string, DiskLock> g_locks;
constexpr auto kLockPoll = std::chrono::milliseconds(20);

void CloseHandle(const Entry& entry) {
  if (entry.fd >= 0) close(entry.fd);
  entry.fd = -1;
}

void CloseAll(Table& table) {
  for (auto& e : table.disks) CloseHandle(e.second);
  for (auto& e : table.volumes) CloseHandle(e.second);
}

uint32_t LittleU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

Fdisk::Locus DefaultLocus(uint64_t lastSector, uint32_t heads, uint32_t sectors) {
  Fdisk::Locus locus{static_cast<uint8_t>(sectors), static_cast<uint8_t>(heads - 1), 0};
  locus.cylinder = lastSector / heads / sectors;
  return locus;
}

bool ParseU32(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The manifest is read without streams: the first stream of a process
// builds its locale, which costs an image command more than its whole
// manifest. Words are split where the "C" locale's isspace splits them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (true) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size()) return words;
    const size_t from = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    words.emplace_back(line, from, at - from);
  }
}

// The items between commas; a last one only when it is not empty.
std::vector<std::string> CommaItems(const std::string& text) {
  std::vector<std::string> items;
  size_t from = 0;
  while (from < text.size()) {
    const size_t comma = text.find(',', from);
    if (comma == std::string::npos) {
      items.emplace_back(text, from);
      break;
    }
    items.emplace_back(text, from, comma - from);
    from = comma + 1;
  }
  return items;
}

bool ParseSlots(const std::string& text, std::vector<MdSlot>& slots) {
  for (const std::string& item : CommaItems(text)) {
    const size_t colon = item.find(':');
    MdSlot slot{};
    if (colon == std::string::npos || !ParseU32(item.substr(0, colon), slot.major) ||
        !ParseU32(item.substr(colon + 1), slot.minor))
      return false;
    slots.push_back(slot);
  }
  return true;
}

// The index a device had in the table before, so that a table built again
// keeps it; a new one for a device not seen before.
const Table* g_previous = nullptr;

uint32_t IndexFor(const std::map<uint32_t, Entry> Table::*list, const DeviceId& id) {
  if (g_previous != nullptr)
    for (const auto& e : g_previous->*list)
      if (e.second.id.Major == id.Major && e.second.id.Minor == id.Minor && e.second.id.DevName == id.DevName)
        return e.first;
  return g_nextIndex++;
}

// The primary entries of a DOS partition table in the image's sector 0,
// each inside the disk.
void AddImagePartitions(Table& table, const Entry& disk, uint32_t diskIndex) {
  std::vector<uint8_t> sector(disk.id.SectorSize);
  const int fd = open(disk.id.DevName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = pread(fd, sector.data(), sector.size(), 0);
  close(fd);
  if (got != static_cast<ssize_t>(sector.size()) || sector[510] != 0x55 || sector[511] != 0xAA) return;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t* p = &sector[446 + 16 * i];
    const uint32_t start = LittleU32(p + 8);
    uint64_t length = LittleU32(p + 12);
    if (p[4] == 0 || length == 0) continue;
    // As the kernel does: an entry that starts past the disk is left out and
    // one that runs past its end is cut there.
    if (start >= disk.id.Length) continue;
    length = std::min<uint64_t>(length, disk.id.Length - start);
    Entry part;
    part.image = true;
    part.id = disk.id;
    part.id.DevName = disk.id.DevName + "#" + std::to_string(i + 1);
    if (!disk.id.Name.empty()) part.id.Name = disk.id.Name + std::to_string(i + 1);
    part.id.Minor = disk.id.Minor + i + 1;
    part.id.Start = start;
    part.id.Length = length;
    part.id.LastSector = length - 1;
    part.file = disk.file;
    part.byteOffset = static_cast<uint64_t>(start) * disk.id.SectorSize;
    part.disk = diskIndex;
    table.volumes.emplace(IndexFor(&Table::volumes, part.id), part);
  }
}

// One manifest line; false when it is refused.
bool AddImageLine(Table& table, const std::string& line, uint32_t place, uint32_t* index) {
  const std::vector<std::string> words = Words(line);
  if (words.size() < 2) return false;
  const std::string& path = words[0];
  const std::string& sizeText = words[1];
  Entry entry;
  entry.image = true;
  DeviceId& id = entry.id;
  id.DevName = path;
  entry.file = path;
  if (!ParseU32(sizeText, id.SectorSize) ||
      (id.SectorSize != 512 && id.SectorSize != 2048 && id.SectorSize != 4096))
    return false;
  id.Major = 8;
  id.Minor = 16 * place;
  id.Model = "Hallorn image";
  uint32_t heads = 255, sectors = 63;
  for (size_t w = 2; w < words.size(); ++w) {
    const std::string& field = words[w];
    const size_t eq = field.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    uint32_t number = 0;
    const bool numeric = ParseU32(value, number);
    if (key == "model") id.Model = value;
    else if (key == "mount") id.MountPoint = value;
    else if (key == "name") id.Name = value;
    else if (key == "md") {
      if (!ParseSlots(value, entry.mdSlots)) return false;
      entry.isMd = true;
    } else if (!numeric) return false;
    else if (key == "major") id.Major = number;
    else if (key == "minor") id.Minor = number;
    else if (key == "host") id.Host = number;
    else if (key == "bus") id.Bus = number;
    else if (key == "target") id.Target = number;
    else if (key == "lun") id.Lun = number;
    else if (key == "flags2") id.Flags2 = static_cast<uint16_t>(number);
    else if (key == "type") id.InterfaceType = number;
    else if (key == "removable") id.IsRemovable = number != 0;
    else if (key == "flags") id.Flags = static_cast<uint16_t>(number);
    else if (key == "heads" && number >= 1 && number <= 256) heads = number;
    // A track holds up to 255 sectors: the locus keeps them in one byte.
    else if (key == "sectors" && number >= 1 && number <= 255) sectors = number;
    else if (key == "mdfail") entry.mdFailFrom = number;
    else if (key == "direct") entry.direct = number != 0;
    else return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t count = static_cast<uint64_t>(st.st_size) / id.SectorSize;
  if (count == 0) return false;
  // Numbers and names are unique per disk: a line that repeats one is refused.
  for (const auto& e : table.disks)
    if ((e.second.id.Major == id.Major && e.second.id.Minor == id.Minor) || e.second.id.DevName == id.DevName)
      return false;
  id.LastSector = count - 1;
  id.Length = count;
  id.MaxLocus = DefaultLocus(id.LastSector, heads, sectors);
  if (id.IsRemovable) id.Flags |= DeviceId::kFlagRemovable;
  const uint32_t newIndex = IndexFor(&Table::disks, id);
  table.disks.emplace(newIndex, entry);
  if (!entry.isMd) AddImagePartitions(table, table.disks[newIndex], newIndex);
  if (index != nullptr) *index = newIndex;
  return true;
}

bool ReadManifest(Table& table, const char* manifest) {
  FILE* in = std::fopen(manifest, "re");
  if (in == nullptr) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  uint32_t place = 1;
  bool ok = true;
  for (ssize_t got; (got = getline(&buffer, &capacity, in)) >= 0;) {
    std::string line(buffer, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t hash = line.find('#');
    if (hash == 0) continue;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (AddImageLine(table, line, place, nullptr)) ++place;
    else ok = false;
  }
  std::free(buffer);
  std::fclose(in);
  return ok;
}

std::string ReadSysText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

uint64_t ReadSysNumber(const std::string& path) {
  const std::string text = ReadSysText(path);
  return text.empty() ? 0 : strtoull(text.c_str(), nullptr, 10);
}

bool ReadDevNumbers(const std::string& dir, uint32_t& major, uint32_t& minor) {
  const std::string text = ReadSysText(dir + "/dev");
  return sscanf(text.c_str(), "%u:%u", &major, &minor) == 2;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

std::map<std::string, std::string> ReadMounts() {
  std::map<std::string, std::string> mounts;
  std::ifstream in("/proc/self/mounts");
  std::string device, point, rest;
  while (in >> device >> point && std::getline(in, rest)) mounts.emplace(device, point);
  return mounts;
}

// The real block devices; each keeps the index it had in an earlier table.
void ReadSysBlock(Table& table) {
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) return;
  const std::map<std::string, std::string> mounts = ReadMounts();
  std::vector<std::string> names;
  while (dirent* d = readdir(dir))
    if (d->d_name[0] != '.') names.push_back(d->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string base = "/sys/block/" + name;
    Entry entry;
    DeviceId& id = entry.id;
    if (!ReadDevNumbers(base, id.Major, id.Minor)) continue;
    id.DevName = "/dev/" + name;
    std::replace(id.DevName.begin() + 5, id.DevName.end(), '!', '/');
    entry.file = id.DevName;
    id.SectorSize = static_cast<uint32_t>(ReadSysNumber(base + "/queue/logical_block_size"));
    if (id.SectorSize == 0) id.SectorSize = 512;
    const uint64_t bytes = ReadSysNumber(base + "/size") * 512;
    const uint64_t count = bytes / id.SectorSize;
    id.Length = count;
    id.LastSector = count == 0 ? 0 : count - 1;
    id.IsRemovable = ReadSysNumber(base + "/removable") != 0;
    id.Model = Trim(ReadSysText(base + "/device/model"));
    if (auto m = mounts.find(id.DevName); m != mounts.end()) id.MountPoint = m->second;
    if (id.IsRemovable) id.Flags |= DeviceId::kFlagRemovable;
    if (count == 0) id.Flags |= DeviceId::kFlagNoMedia;
    if (ReadSysNumber(base + "/ro") != 0) id.Flags |= DeviceId::kFlagReadOnly;
    if (name.compare(0, 4, "loop") == 0 || name.compare(0, 3, "ram") == 0 || name.compare(0, 4, "zram") == 0)
      id.Flags |= DeviceId::kFlagVirtual;
    if (name.compare(0, 2, "sr") == 0 || id.Major == 11) id.Flags |= DeviceId::kFlagOptical;
    if (name.compare(0, 2, "fd") == 0 || id.Major == 2) id.Flags |= DeviceId::kFlagFloppy;
    uint32_t heads = 255, sectors = 63;
    const int fd = open(id.DevName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      hd_geometry geo{};
      if (ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0 && geo.sectors <= 63) {
        heads = geo.heads;
        sectors = geo.sectors;
      }
      close(fd);
    }
    id.MaxLocus = DefaultLocus(id.LastSector, heads, sectors);
    const uint32_t diskIndex = IndexFor(&Table::disks, id);
    table.disks.emplace(diskIndex, entry);
    // Partitions are the subfolders that carry a start.
    if (DIR* sub = opendir(base.c_str())) {
      std::vector<std::string> parts;
      while (dirent* d = readdir(sub))
        if (d->d_name[0] != '.' && access((base + "/" + d->d_name + "/start").c_str(), F_OK) == 0)
          parts.push_back(d->d_name);
      closedir(sub);
      std::sort(parts.begin(), parts.end());
      for (const std::string& part : parts) {
        const std::string pdir = base + "/" + part;
        Entry pe;
        pe.id = id;
        pe.id.MountPoint.clear();
        if (!ReadDevNumbers(pdir, pe.id.Major, pe.id.Minor)) continue;
        pe.id.DevName = "/dev/" + part;
        pe.file = pe.id.DevName;
        const uint64_t factor = id.SectorSize / 512;
        pe.id.Start = ReadSysNumber(pdir + "/start") / (factor ? factor : 1);
        pe.id.Length = ReadSysNumber(pdir + "/size") / (factor ? factor : 1);
        pe.id.LastSector = pe.id.Length == 0 ? 0 : pe.id.Length - 1;
        pe.disk = diskIndex;
        if (auto m = mounts.find(pe.id.DevName); m != mounts.end()) pe.id.MountPoint = m->second;
        table.volumes.emplace(IndexFor(&Table::volumes, pe.id), pe);
      }
    }
  }
}

const std::map<uint32_t, Entry>& KindMap(const Table& table, uint32_t kind) {
  return kind == DeviceTable::kDisks ? table.disks : table.volumes;
}

bool SameDevice(const Entry& entry, const DeviceId& id) {
  return entry.id.Major == id.Major && entry.id.Minor == id.Minor && entry.id.DevName == id.DevName;
}

const Entry* FindEntry(const DeviceId& id, std::map<uint32_t, Entry>** owner = nullptr) {
  if (!g_table) return nullptr;
  // The place the identity was handed out from, when it still holds it.
  if (id.TableIndex != kNoIndex) {
    auto* map = id.TableKind == DeviceTable::kDisks ? &g_table->disks : &g_table->volumes;
    const auto hinted = map->find(id.TableIndex);
    if (hinted != map->end() && SameDevice(hinted->second, id)) {
      if (owner) *owner = map;
      return &hinted->second;
    }
  }
  for (auto* map : {&g_table->disks, &g_table->volumes})
    for (auto& e : *map)
      if (e.second.id.DevName == id.DevName && e.second.id.Major == id.Major && e.second.id.Minor == id.Minor) {
        if (owner) *owner = map;
        return &e.second;
      }
  return nullptr;
}

bool FailureHits(const Entry& entry, uint64_t first, uint64_t count, int& err) {
  for (const Failure& f : g_failures)
    if (f.path == entry.id.DevName && first < f.first + f.count && f.first < first + count) {
      err = f.err;
      return true;
    }
  return false;
}

// Counts one write against the injected write failures of its image.
bool WriteFailureHits(const Entry& entry, int& err) {
  for (WriteFailure& f : g_writeFailures)
    if (f.path == entry.id.DevName && f.skip-- == 0) {
      f.skip = 0;
      err = f.err;
      return true;
    }
  return false;
}

// One handle per device: read-only until the first write asks for more.
bool EnsureOpen(const Entry& entry, bool forWrite, int& err) {
  // A read-only device (or an image named so) never gets a writing handle.
  if (forWrite && (entry.id.Flags & DeviceId::kFlagReadOnly) != 0) {
    err = EROFS;
    return false;
  }
  if (entry.fd >= 0 && (!forWrite || entry.writable)) return true;
  CloseHandle(entry);
  const int mode = (forWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  const char* file = entry.file.c_str();
  const bool direct = !entry.image || entry.direct;
  int fd = open(file, mode | (direct ? O_DIRECT : 0));
  // Not every device takes direct I/O.
  if (fd < 0 && errno == EINVAL && !entry.image) fd = open(file, mode);
  if (fd < 0) {
    err = errno;
    return false;
  }
  entry.fd = fd;
  entry.writable = forWrite;
  return true;
}

// Whole-buffer pread/pwrite; a direct handle needs an aligned buffer, so an
// unaligned one goes through a bounce buffer.
bool MoveBytes(const Entry& entry, bool write, uint64_t offset, uint8_t* buffer, uint64_t bytes, int& err) {
  std::unique_ptr<uint8_t, decltype(&free)> bounce(nullptr, &free);
  uint8_t* io = buffer;
  if ((!entry.image || entry.direct) && (reinterpret_cast<uintptr_t>(buffer) % 4096) != 0) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) {
      err = ENOMEM;
      return false;
    }
    bounce.reset(static_cast<uint8_t*>(p));
    io = bounce.get();
    if (write) memcpy(io, buffer, bytes);
  }
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = write ? pwrite(entry.fd, io + done, bytes - done, static_cast<off_t>(offset + done))
                            : pread(entry.fd, io + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  if (!write && io != buffer) memcpy(buffer, io, bytes);
  return true;
}

}  // namespace

struct HallornTableAccess {
  static DeviceTable* Make() { return new DeviceTable(); }
};

DeviceTable* DeviceTable::instance() {
  return g_instance.load(std::memory_order_acquire);
}

void DeviceTable::Initialize(InitCode& code) {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::unique_ptr<Table> fresh(new Table());
  code = kInitOk;
  const char* manifest = getenv(kManifestSetting);
  g_previous = g_table.get();
  if (manifest != nullptr) {
    fresh->imagesOnly = true;
    if (!ReadManifest(*fresh, manifest)) code = kInitBadManifest;
  } else {
    ReadSysBlock(*fresh);
    if (fresh->disks.empty()) code = kInitNoDevices;
  }
  g_previous = nullptr;
  if (g_table) CloseAll(*g_table);
  g_table = std::move(fresh);
  ++g_tableVersion;
  if (g_instance.load() == nullptr) g_instance.store(HallornTableAccess::Make(), std::memory_order_release);
}

bool DeviceTable::rebootRequired() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_rebootRequired;
}

std::map<uint32_t, DeviceId> DeviceTable::Disks() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::map<uint32_t, DeviceId> out;
  if (g_table)
    for (const auto& e : g_table->disks) out.emplace(e.first, e.second.id).first->second.TableIndex = e.first;
  for (auto& e : out) e.second.TableKind = kDisks;
  return out;
}

std::map<uint32_t, DeviceId> DeviceTable::Volumes() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::map<uint32_t, DeviceId> out;
  if (g_table)
    for (const auto& e : g_table->volumes) out.emplace(e.first, e.second.id).first->second.TableIndex = e.first;
  for (auto& e : out) e.second.TableKind = kVolumes;
  return out;
}

bool DeviceTable::IndexByName(const DeviceId& id, uint32_t kind, uint32_t& index) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table) return false;
  for (const auto& e : KindMap(*g_table, kind))
    if (e.second.id.DevName == id.DevName) {
      index = e.first;
      return true;
    }
  return false;
}

bool DeviceTable::IndexByNumber(const DeviceId& id, uint32_t kind, uint32_t& index) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table) return false;
  for (const auto& e : KindMap(*g_table, kind))
    if (e.second.id.Major == id.Major && e.second.id.Minor == id.Minor) {
      index = e.first;
      return true;
    }
  return false;
}

bool DeviceTable::DiskIndexOf(uint32_t volume, uint32_t& disk) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table) return false;
  const auto found = g_table->volumes.find(volume);
  if (found == g_table->volumes.end() || g_table->disks.count(found->second.disk) == 0) return false;
  disk = found->second.disk;
  return true;
}

namespace {
// Under `g_mutex`, with a table.
bool CopyId(uint32_t index, uint32_t kind, DeviceId& id) {
  const auto& map = KindMap(*g_table, kind);
  const auto found = map.find(index);
  if (found == map.end()) return false;
  id = found->second.id;
  id.TableIndex = index;
  id.TableKind = kind;
  return true;
}
}  // namespace

bool DeviceTable::IdByIndex(uint32_t index, uint32_t kind, DeviceId& id) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_table && CopyId(index, kind, id);
}

bool DeviceTable::IdByIndex(uint32_t index, uint32_t kind, DeviceId& id, uint64_t& version) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table) return false;
  if (version == g_tableVersion && id.TableIndex == index && id.TableKind == kind) return true;
  if (!CopyId(index, kind, id)) return false;
  version = g_tableVersion;
  return true;
}

namespace {
// What a stat tells of an image file's state.
struct FileState {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;

  bool operator==(const FileState& o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedSeconds == o.modifiedSeconds &&
           modifiedNanoseconds == o.modifiedNanoseconds && changedSeconds == o.changedSeconds &&
           changedNanoseconds == o.changedNanoseconds;
  }
};

// The last state seen of each file and the stamp it was given. A state
// not seen just before gets a stamp never given out: states are told
// apart by number, not by a digest that two of them could share.
struct StampedState {
  FileState state;
  uint64_t stamp = 0;
};
std::map<std::pair<uint64_t, uint64_t>, StampedState> g_stamped;
uint64_t g_lastStamp = 0;

// The image file of the table at each device and inode, for the table of
// version g_filesVersion.
std::map<std::pair<uint64_t, uint64_t>, std::string> g_fileOf;
uint64_t g_filesVersion = 0;

// The coarsest step the file system's times can have, judged from one
// time: the largest power of ten of nanoseconds dividing it, two seconds
// when it falls on a whole second (FAT's step).
int64_t TimeStepNanoseconds(int64_t nanoseconds) {
  if (nanoseconds == 0) return 2000000000;
  int64_t step = 1;
  while (step < 100000000 && nanoseconds % (step * 10) == 0) step *= 10;
  return step;
}

// True when every change after now gets a change time other than
// `changed`: the kernel stamps changes from its coarse clock, rounded down
// to the file system's step, so a change within the step of the last one
// could carry its time again.
bool ChangeTimeSettled(int64_t seconds, int64_t nanoseconds) {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  const int64_t step = TimeStepNanoseconds(nanoseconds);
  const int64_t kBillion = 1000000000;
  // The earliest time a later change is told apart at: changed + step.
  int64_t settledSeconds = seconds + step / kBillion;
  int64_t settledNanoseconds = nanoseconds + step % kBillion;
  if (settledNanoseconds >= kBillion) {
    ++settledSeconds;
    settledNanoseconds -= kBillion;
  }
  const int64_t nowSeconds = now.tv_sec, nowNanoseconds = now.tv_nsec;
  return nowSeconds > settledSeconds || (nowSeconds == settledSeconds && nowNanoseconds >= settledNanoseconds);
}
}  // namespace

uint64_t DeviceTable::SourceStamp(uint64_t fileDevice, uint64_t inode) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table) return 0;
  const auto key = std::make_pair(fileDevice, inode);
  struct stat st {};
  const auto holds = [&](const std::string& file) {
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == fileDevice &&
           static_cast<uint64_t>(st.st_ino) == inode;
  };
  // Which image file of the table is which, so that a stamp stats one file
  // and not every disk's: rebuilt when the table changes or a file moved.
  if (g_filesVersion != g_tableVersion) {
    g_fileOf.clear();
    g_filesVersion = g_tableVersion;
  }
  const auto known = g_fileOf.find(key);
  if (known == g_fileOf.end() || !holds(known->second)) {
    g_fileOf.clear();
    for (const auto& e : g_table->disks) {
      const Entry& entry = e.second;
      struct stat other {};
      if (!entry.image || stat(entry.file.c_str(), &other) != 0 || !S_ISREG(other.st_mode)) continue;
      g_fileOf.emplace(std::make_pair(static_cast<uint64_t>(other.st_dev), static_cast<uint64_t>(other.st_ino)),
                       entry.file);
    }
    const auto found = g_fileOf.find(key);
    if (found == g_fileOf.end() || !holds(found->second)) return 0;
  }
  FileState state;
  state.device = fileDevice;
  state.inode = inode;
  state.size = static_cast<uint64_t>(st.st_size);
  state.modifiedSeconds = st.st_mtim.tv_sec;
  state.modifiedNanoseconds = st.st_mtim.tv_nsec;
  state.changedSeconds = st.st_ctim.tv_sec;
  state.changedNanoseconds = st.st_ctim.tv_nsec;
  if (!ChangeTimeSettled(state.changedSeconds, state.changedNanoseconds)) return 0;
  StampedState& stamped = g_stamped[key];
  if (stamped.stamp == 0 || !(stamped.state == state)) {
    stamped.state = state;
    stamped.stamp = ++g_lastStamp;
  }
  return stamped.stamp;
}

namespace {
// Called with the table's lock held.
HallornStatus FailedOn(const Entry& entry) {
  g_lastFailed = entry.image ? entry.file : entry.id.DevName;
  return kHallornIoFailed;
}

// Called with the table's lock held. The open handle is synced; with none,
// writes made through a handle closed since (a release between the writes
// and the barrier) are synced through a new one: closing flushes neither
// an image's page cache nor a drive's write cache.
bool SyncEntry(const Entry& entry, int& err) {
  if (entry.fd < 0 && !entry.unsynced) return true;
  int fd = entry.fd;
  if (fd < 0) fd = open(entry.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  const bool synced = fsync(fd) == 0;
  if (!synced) err = errno;
  if (fd != entry.fd) close(fd);
  if (!synced) return false;
  ++g_syncs;
  entry.unsynced = false;
  return true;
}
}  // namespace

HallornStatus DeviceId::TransferRaw(uint32_t op, uint64_t first, void* buffer, uint64_t count, int& err) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++g_transfers;
  const Entry* entry = FindEntry(*this);
  if (entry == nullptr) return kHallornGone;
  const bool read = op == static_cast<uint32_t>(Fdisk::DiskOp::Read);
  const bool write = op == static_cast<uint32_t>(Fdisk::DiskOp::Write);
  if (op == static_cast<uint32_t>(Fdisk::DiskOp::Release)) {
    CloseHandle(*entry);
    return kHallornOk;
  }
  if (op == static_cast<uint32_t>(Fdisk::DiskOp::Flush)) {
    if (!SyncEntry(*entry, err)) return FailedOn(*entry);
    return kHallornOk;
  }
  if (!read && !write) return kHallornBadOperation;
  if (write) ++g_writes;
  // No sectors is nothing to do (the overlay view ends a one-sector request
  // with such a rest).
  if (count == 0) return kHallornOk;
  const uint64_t last = entry->id.LastSector;
  if (buffer == nullptr || first > last || count - 1 > last - first) return kHallornOutOfRange;
  const uint64_t size = entry->id.SectorSize;
  if (count > UINT64_MAX / size) return kHallornOutOfRange;
  if (read && g_recording) g_reads.push_back(RecordedRead{entry->id.DevName, first, count});
  if (FailureHits(*entry, first, count, err)) return FailedOn(*entry);
  if (write && WriteFailureHits(*entry, err)) return FailedOn(*entry);
  if (!EnsureOpen(*entry, write, err)) return FailedOn(*entry);
  if (write) entry->unsynced = true;
  if (!MoveBytes(*entry, write, entry->byteOffset + first * size, static_cast<uint8_t*>(buffer), count * size, err))
    return FailedOn(*entry);
  if (write && entry->image && !entry->direct) {
    // The device takes an image's writes while the caller works on, so its
    // next flush waits for less; flushes alone still decide what is
    // durable, and a failed writeback shows there.
    entry->unstarted += count * size;
    if (entry->unstarted >= kWritebackEvery) {
      entry->unstarted = 0;
      sync_file_range(entry->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  return kHallornOk;
}

namespace {

bool Unsupported(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ENOTTY; }

// Clears the byte range without moving its bytes where the file or device
// can: false with `err` set when it failed, false with `err` 0 when this
// kind of storage cannot.
bool ZeroInPlace(const Entry& entry, uint64_t offset, uint64_t bytes, int& err) {
  err = 0;
  if (!entry.image) {
    uint64_t range[2] = {offset, bytes};
    if (ioctl(entry.fd, BLKZEROOUT, range) == 0) return true;
    if (!Unsupported(errno)) err = errno;
    return false;
  }
  // A sparse image stays sparse: its range is given back. An allocated one
  // keeps its allocation, so later writes there cannot run out of room.
  struct stat st {};
  const bool sparse = fstat(entry.fd, &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size);
  const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  const int order[2] = {sparse ? punch : FALLOC_FL_ZERO_RANGE, sparse ? FALLOC_FL_ZERO_RANGE : punch};
  for (const int mode : order) {
    int rc;
    do {
      rc = fallocate(entry.fd, mode, static_cast<off_t>(offset), static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (!Unsupported(errno)) {
      err = errno;
      return false;
    }
  }
  return false;
}

}  // namespace

HallornStatus DeviceId::ZeroRaw(uint64_t first, uint64_t count, int& err) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++g_transfers;
  const Entry* entry = FindEntry(*this);
  if (entry == nullptr) return kHallornGone;
  ++g_writes;
  if (count == 0) return kHallornOk;
  const uint64_t last = entry->id.LastSector;
  if (first > last || count - 1 > last - first) return kHallornOutOfRange;
  const uint64_t size = entry->id.SectorSize;
  if (count > UINT64_MAX / size) return kHallornOutOfRange;
  // Injected failures meet a clearing as they meet the write it stands for.
  if (FailureHits(*entry, first, count, err)) return FailedOn(*entry);
  if (WriteFailureHits(*entry, err)) return FailedOn(*entry);
  if (!EnsureOpen(*entry, true, err)) return FailedOn(*entry);
  const uint64_t offset = entry->byteOffset + first * size;
  const uint64_t bytes = count * size;
  entry->unsynced = true;
  if (ZeroInPlace(*entry, offset, bytes, err)) return kHallornOk;
  if (err != 0) return FailedOn(*entry);
  // Neither the file system nor the device clears a range: zeros are
  // written, a bounded aligned buffer at a time.
  constexpr uint64_t kZeroChunk = 1u << 20;
  const uint64_t chunk = std::min<uint64_t>(bytes, std::max<uint64_t>(kZeroChunk / size, 1) * size);
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, chunk) != 0) {
    err = ENOMEM;
    return FailedOn(*entry);
  }
  const std::unique_ptr<uint8_t, decltype(&free)> zeros(static_cast<uint8_t*>(raw), &free);
  std::memset(raw, 0, chunk);
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t n = std::min(chunk, bytes - done);
    if (!MoveBytes(*entry, true, offset + done, zeros.get(), n, err)) return FailedOn(*entry);
    done += n;
  }
  return kHallornOk;
}

void DeviceId::ReleaseHandles() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (const Entry* entry = FindEntry(*this)) CloseHandle(*entry);
}

HallornStatus DeviceId::RereadRaw(int& err) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  const Entry* entry = FindEntry(*this);
  if (entry == nullptr) return kHallornGone;
  if (entry->image) return kHallornOk;
  const int fd = open(DevName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return kHallornIoFailed;
  }
  const int rc = ioctl(fd, BLKRRPART, nullptr);
  err = errno;
  close(fd);
  if (rc == 0) return kHallornOk;
  if (err == EBUSY) g_rebootRequired = true;
  return err == EBUSY ? kHallornBusy : kHallornIoFailed;
}

HallornStatus DeviceId::LockRaw(bool exclusive, uint32_t waitMilliseconds, std::string& disk, int& err) const {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    const Entry* entry = FindEntry(*this);
    if (entry == nullptr) return kHallornGone;
    // A partition is locked through the disk that holds it.
    if (entry->disk != kNoIndex) {
      const auto holder = g_table->disks.find(entry->disk);
      if (holder == g_table->disks.end()) return kHallornGone;
      entry = &holder->second;
    }
    disk = entry->file;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_lockMutex);
      DiskLock& lock = g_locks[disk];
      if (lock.exclusive > 0 || (!exclusive && lock.shared > 0)) {
        ++(exclusive ? lock.exclusive : lock.shared);
        return kHallornOk;
      }
      if (lock.fd < 0) lock.fd = open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (lock.fd < 0) {
        err = errno;
        g_locks.erase(disk);
        return kHallornIoFailed;
      }
      if (flock(lock.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        ++(exclusive ? lock.exclusive : lock.shared);
        return kHallornOk;
      }
      err = errno;
      // A refused conversion has dropped the shared lock this process held.
      if (lock.shared > 0) (void)flock(lock.fd, LOCK_SH | LOCK_NB);
      if (err != EWOULDBLOCK && err != EINTR) {
        if (lock.shared == 0) {
          close(lock.fd);
          g_locks.erase(disk);
        }
        return kHallornIoFailed;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        if (lock.shared == 0) {
          close(lock.fd);
          g_locks.erase(disk);
        }
        err = EWOULDBLOCK;
        return kHallornBusy;
      }
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

void DeviceId::UnlockRaw(const std::string& disk, bool exclusive) {
  std::lock_guard<std::mutex> guard(g_lockMutex);
  const auto found = g_locks.find(disk);
  if (found == g_locks.end()) return;
  DiskLock& lock = found->second;
  uint32_t& holds = exclusive ? lock.exclusive : lock.shared;
  if (holds == 0) return;
  if (--holds > 0 || lock.exclusive > 0) return;
  if (lock.shared > 0) {
    // Back to the readers' lock; the change is atomic in that direction.
    (void)flock(lock.fd, LOCK_SH);
    return;
  }
  close(lock.fd);
  g_locks.erase(found);
}

bool DeviceAccess::Open(DeviceFile& file) const {
  file.Close();
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_table && g_table->imagesOnly) {
      for (const auto& e : g_table->disks)
        if (e.second.id.DevName == node_) {
          file.emulated_ = true;
          file.node_ = node_;
          return true;
        }
      errno = ENOENT;
      return false;
    }
  }
  const int fd = open(node_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  file.fd_ = fd;
  file.node_ = node_;
  return true;
}

int DeviceFile::Control(unsigned long request, void* data) {
  if (!emulated_) {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    return ioctl(fd_, request, data);
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  const Entry* entry = nullptr;
  if (g_table)
    for (const auto& e : g_table->disks)
      if (e.second.id.DevName == node_) entry = &e.second;
  if (entry == nullptr) {
    errno = ENODEV;
    return -1;
  }
  if (!entry->isMd || data == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  uint8_t* bytes = static_cast<uint8_t*>(data);
  auto put = [&](size_t offset, uint32_t value) { memcpy(bytes + offset, &value, 4); };
  if (request == kGetArrayInfo) {
    memset(bytes, 0, 72);
    uint32_t present = 0, raid = 0;
    for (const MdSlot& s : entry->mdSlots)
      if (s.major != 0 || s.minor != 0) ++present;
    raid = static_cast<uint32_t>(entry->mdSlots.size());
    put(0, 0);          // major_version
    put(4, 90);         // minor_version
    put(16, 1);         // level
    put(24, present);   // nr_disks
    put(28, raid);      // raid_disks
    return 0;
  }
  if (request == kGetDiskInfo) {
    uint32_t number = 0;
    memcpy(&number, bytes, 4);
    if (number >= entry->mdFailFrom) {
      errno = EINVAL;
      return -1;
    }
    // Past the listed slots the kernel answers an empty slot.
    const MdSlot slot = number < entry->mdSlots.size() ? entry->mdSlots[number] : MdSlot{0, 0};
    put(4, slot.major);
    put(8, slot.minor);
    put(12, slot.major != 0 || slot.minor != 0 ? number : 0xFFFFFFFFu);
    put(16, 0);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

void DeviceFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  emulated_ = false;
  node_.clear();
}

extern "C" {

uint32_t HallornAddImage(const char* manifestLine) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (manifestLine == nullptr) return kNoIndex;
  if (!g_table) {
    g_table.reset(new Table());
    g_table->imagesOnly = true;
    if (g_instance.load() == nullptr) g_instance.store(HallornTableAccess::Make(), std::memory_order_release);
  }
  if (!g_table->imagesOnly) return kNoIndex;
  ++g_tableVersion;
  uint32_t index = kNoIndex;
  const uint32_t place = static_cast<uint32_t>(g_table->disks.size()) + 1;
  // The default minor follows the line's place; skip places already taken.
  for (uint32_t p = place; p < place + 64; ++p)
    if (AddImageLine(*g_table, manifestLine, p, &index)) return index;
  return kNoIndex;
}

int HallornRemoveImage(const char* path) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_table || path == nullptr) return 0;
  ++g_tableVersion;
  int removed = 0;
  const std::string prefix = std::string(path) + "#";
  for (auto it = g_table->disks.begin(); it != g_table->disks.end();) {
    if (it->second.id.DevName == path) {
      CloseHandle(it->second);
      it = g_table->disks.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  for (auto it = g_table->volumes.begin(); it != g_table->volumes.end();) {
    if (it->second.id.DevName.compare(0, prefix.size(), prefix) == 0) {
      CloseHandle(it->second);
      it = g_table->volumes.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void HallornFailSectors(const char* path, uint64_t first, uint64_t count, int err) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (path != nullptr) g_failures.push_back(Failure{path, first, count, err});
}

void HallornFailWritesAfter(const char* path, uint64_t skip, int err) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (path != nullptr) g_writeFailures.push_back(WriteFailure{path, skip, err});
}

void HallornClearFailures(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_failures.clear();
  g_writeFailures.clear();
}

void HallornSetRebootRequired(int required) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_rebootRequired = required != 0;
}

void HallornReset(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_table) CloseAll(*g_table);
  g_table.reset();
  ++g_tableVersion;
  delete g_instance.exchange(nullptr);
  g_failures.clear();
  g_writeFailures.clear();
  g_rebootRequired = false;
}

uint64_t HallornTransferCount(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_transfers;
}

uint64_t HallornWriteCount(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_writes;
}

uint64_t HallornSyncCount(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_syncs;
}

void HallornRecordReads(int on) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_recording = on != 0;
  if (g_recording) g_reads.clear();
}

size_t HallornTakeLastFailedDevice(char* out, size_t size) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string taken = std::move(g_lastFailed);
  g_lastFailed.clear();
  if (out != nullptr && size != 0) {
    const size_t n = std::min(size - 1, taken.size());
    std::memcpy(out, taken.data(), n);
    out[n] = '\0';
  }
  return taken.size();
}

uint64_t HallornReadsOfSector(const char* path, uint64_t sector) {
  std::lock_guard<std::mutex> guard(g_mutex);
  uint64_t reads = 0;
  for (const RecordedRead& read : g_reads)
    if (path != nullptr && read.path == path && sector >= read.first && sector - read.first < read.count) ++reads;
  return reads;
}
}
