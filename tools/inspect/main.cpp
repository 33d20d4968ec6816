// corvane-inspect [--json] [--os] IMAGE[:SECTORSIZE]...
//
// Runs the engine over image files as the machine's disks (master, local
// computer, director, drivers) and prints what it sees. The device table is
// pointed at a private manifest of the images, so no real disk is read.
// With --json each image becomes one object in the shape `sfdisk --json`
// prints, so the two can be compared field for field; an Apple map in the
// same shape, its partitions numbered by entry index as parted numbers them.
// With --os it prints the records the OS detection gives instead.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "common/text.h"
#include "common/trace.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tools/inspect/os_records.h"

namespace {

using Fdisk::WiseObject;
using Common::JsonString;

struct Image {
  std::string path;      // as the user gave it: sfdisk prints it so
  std::string absolute;  // what the manifest names
  uint32_t sectorSize = 512;
  uint32_t order = 0;    // (major << 16) + minor given in the manifest
};

// One partition-table entry in sfdisk's terms.
struct Row {
  uint32_t number = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t type = 0;
  bool bootable = false;
  // GPT only.
  std::string typeGuid;
  std::string uuid;
  std::string name;
  std::string attrs;
  // Apple map only.
  std::string typeName;
};

struct Table {
  std::string label;  // empty: the engine found no table
  uint32_t signature = 0;
  std::string diskGuid;  // GPT
  uint64_t firstLba = 0;
  uint64_t lastLba = 0;
  uint32_t entryCount = 0;  // GPT array entries
  std::vector<Row> rows;
};

int Usage() {
  std::cerr << "usage: corvane-inspect [--json] [--os] IMAGE[:SECTORSIZE]...\n"
               "  SECTORSIZE is 512 (default), 2048 or 4096\n";
  return 2;
}

bool ParseImage(const std::string& arg, uint32_t place, Image& image, std::string& problem) {
  image.path = arg;
  const size_t colon = arg.rfind(':');
  if (colon != std::string::npos) {
    const std::string size = arg.substr(colon + 1);
    if (size == "512" || size == "2048" || size == "4096") {
      image.path = arg.substr(0, colon);
      image.sectorSize = static_cast<uint32_t>(std::stoul(size));
    } else if (!size.empty() && size.find_first_not_of("0123456789") == std::string::npos) {
      problem = "sector size must be 512, 2048 or 4096: " + arg;
      return false;
    }
  }
  if (image.path.empty()) {
    problem = "empty image path";
    return false;
  }
  // The manifest is split at white space and "#" starts its comments.
  if (image.path.find_first_of(" \t\r\n#") != std::string::npos) {
    problem = "image paths with white space or '#' are not supported: " + image.path;
    return false;
  }
  // A path that does not resolve is reported with the image's reason.
  char* resolved = realpath(image.path.c_str(), nullptr);
  image.absolute = resolved != nullptr ? resolved : image.path;
  free(resolved);
  image.order = (8u << 16) + 16u * place;
  return true;
}

// Why `image` cannot be served as a disk; empty when it can. Nothing is
// opened that could block (a FIFO) or be written.
std::string Unreadable(const Image& image) {
  struct stat st {};
  if (stat(image.path.c_str(), &st) != 0) return strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_size == 0) return "it is empty";
  if (static_cast<uint64_t>(st.st_size) < image.sectorSize)
    return "it is shorter than one sector (" + std::to_string(st.st_size) + " of " +
           std::to_string(image.sectorSize) + " bytes)";
  // The open itself decides, so a reader who may read anything (root) is
  // not turned away by the mode bits.
  const int fd = open(image.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  std::vector<char> sector(image.sectorSize);
  const ssize_t got = pread(fd, sector.data(), sector.size(), 0);
  const int error = errno;
  close(fd);
  if (got < 0) return strerror(error);
  if (static_cast<size_t>(got) != sector.size()) return "its first sector cannot be read whole";
  return "";
}

// The manifest lives in a private temporary folder, removed on exit.
class TemporaryManifest {
 public:
  bool Write(const std::vector<Image>& images) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/corvane-inspect.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) return false;
    dir_ = buffer.data();
    path_ = dir_ + "/manifest";
    std::ofstream out(path_);
    for (const Image& image : images) {
      // Read-only (flags=16): looking at an image never writes to it, not
      // even the signature a loading computer gives a disk without one.
      out << image.absolute << " " << image.sectorSize << " major=8 minor=" << (image.order & 0xFFFF)
          << " model=image flags=16\n";
    }
    out.close();
    return static_cast<bool>(out);
  }
  ~TemporaryManifest() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

const char* SchemeName(uint32_t type) {
  switch (type) {
    case Fdisk::PS::Type::kRaw: return "raw";
    case Fdisk::PS::Type::kMbr: return "MBR";
    case Fdisk::PS::Type::kApple: return "Apple";
    case Fdisk::PS::Type::kGpt: return "GPT";
    case Fdisk::PS::Type::kLdm: return "LDM";
    case Fdisk::PS::Type::kMD: return "MD";
    case Fdisk::PS::Type::kLvm: return "LVM";
    default: return "unknown";
  }
}

std::string Hex(uint32_t value, bool prefix) {
  std::ostringstream out;
  out << (prefix ? "0x" : "") << std::hex << value;
  return out.str();
}

std::string Hex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// sfdisk's device names: a "p" between a path ending in a digit and the number.
std::string NodeName(const std::string& path, uint32_t number) {
  const bool digit = !path.empty() && path.back() >= '0' && path.back() <= '9';
  return path + (digit ? "p" : "") + std::to_string(number);
}

// The rows of one table set in MBR numbering: primaries and the extended
// container by slot, logical partitions in chain order from 5.
Table RowsOf(const Fdisk::Mbr::Partitions& set) {
  Table table;
  table.label = "dos";
  table.signature = set.GetDiskSignature();
  const auto& entries = set.Entries();
  for (size_t i = 1; i < entries.size(); ++i) {
    const Fdisk::Mbr::Entry& entry = entries[i];
    if (!entry.IsUsed()) continue;
    const bool inMbr = entry.IsInMbr();
    // Links inside the chain are EBR plumbing, not partitions.
    if (entry.IsLink() && !inMbr) continue;
    Row row;
    row.number = inMbr && entry.GetSlot() >= 0 ? static_cast<uint32_t>(entry.GetSlot()) + 1 : entry.GetNumbers()[0];
    row.start = entry.GetStart();
    row.size = entry.GetCount();
    row.type = entry.GetRaw()[Fdisk::Mbr::kEntryType];
    row.bootable = (entry.GetRaw()[Fdisk::Mbr::kEntryBootIndicator] & 0x80) != 0;
    table.rows.push_back(row);
  }
  std::sort(table.rows.begin(), table.rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  return table;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// sfdisk's spelling of the attribute bits it names.
std::string GptAttributes(uint64_t bits) {
  static const char* const kNamed[] = {"RequiredPartition", "NoBlockIOProtocol", "LegacyBIOSBootable"};
  std::string out;
  for (uint32_t bit = 0; bit < 3; ++bit) {
    if ((bits >> bit) & 1) out += std::string(out.empty() ? "" : " ") + kNamed[bit];
  }
  std::string guidBits;
  for (uint32_t bit = 48; bit < 64; ++bit) {
    if ((bits >> bit) & 1) guidBits += (guidBits.empty() ? "" : ",") + std::to_string(bit);
  }
  if (!guidBits.empty()) out += std::string(out.empty() ? "" : " ") + "GUID:" + guidBits;
  return out;
}

// An Apple map's partitions in map order, numbered by entry index as parted
// numbers them; the map's own entry and the free entries are no partitions.
Table RowsOf(const Fdisk::ApplePT::ApplePartitionsBase& map) {
  Table table;
  table.label = "mac";
  table.signature = map.GetDiskSignature();
  uint32_t index = 0;
  for (const Fdisk::ApplePT::ApplePartitionEntry& entry : map.GetEntries()) {
    ++index;
    if (entry.IsFree() || Fdisk::ApplePT::SameTypeName(entry.type, Fdisk::ApplePT::kPartitionMapType)) continue;
    Row row;
    row.number = index;
    row.start = entry.start;
    row.size = entry.count;
    row.typeName.assign(entry.type, strnlen(entry.type, Fdisk::ApplePT::kTypeNameSize));
    row.name.assign(entry.name, strnlen(entry.name, Fdisk::ApplePT::kTypeNameSize));
    table.rows.push_back(row);
  }
  return table;
}

// A GPT's entries in start order, each numbered by its place in the array
// as sgdisk and Linux number them.
Table RowsOf(const Fdisk::Gpt::GptPartitions& set) {
  Table table;
  table.label = "gpt";
  table.diskGuid = Upper(set.GetDiskGuid().ToString());
  table.firstLba = set.GetFirstUsableLba();
  table.lastLba = set.GetLastUsableLba();
  table.entryCount = set.GetHeader().entryCount;
  for (const Fdisk::Gpt::GptEntry& entry : set.GetEntries()) {
    Row row;
    row.number = entry.slot;
    row.start = entry.start;
    row.size = entry.end >= entry.start ? entry.end - entry.start + 1 : 0;
    row.typeGuid = Upper(entry.type.ToString());
    row.uuid = Upper(entry.unique.ToString());
    std::u16string name;
    for (const char16_t unit : entry.name) {
      if (unit == 0) break;
      name += unit;
    }
    Common::Utf16ToUtf8(row.name, name);
    row.attrs = GptAttributes(entry.attributes);
    table.rows.push_back(row);
  }
  std::sort(table.rows.begin(), table.rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  return table;
}

void PrintJson(std::ostream& out, const Image& image, const Table& table, const std::string& indent) {
  const std::string i1 = indent + "   ", i2 = i1 + "   ", i3 = i2 + "   ", i4 = i3 + "   ";
  out << indent << "{\n" << i1 << "\"partitiontable\": {\n";
  out << i2 << "\"label\": " << JsonString(table.label.empty() ? "none" : table.label) << ",\n";
  if (table.label == "dos") out << i2 << "\"id\": " << JsonString(Hex8(table.signature)) << ",\n";
  if (table.label == "gpt") out << i2 << "\"id\": " << JsonString(table.diskGuid) << ",\n";
  out << i2 << "\"device\": " << JsonString(image.path) << ",\n";
  out << i2 << "\"unit\": \"sectors\",\n";
  if (table.label == "gpt") {
    out << i2 << "\"firstlba\": " << table.firstLba << ",\n";
    out << i2 << "\"lastlba\": " << table.lastLba << ",\n";
    // sfdisk names the array's length only when it is not the usual 128.
    if (table.entryCount != 128) out << i2 << "\"table-length\": \"" << table.entryCount << "\",\n";
  }
  out << i2 << "\"sectorsize\": " << image.sectorSize;
  if (!table.rows.empty()) {
    out << ",\n" << i2 << "\"partitions\": [\n";
    for (size_t r = 0; r < table.rows.size(); ++r) {
      const Row& row = table.rows[r];
      out << (r == 0 ? i3 + "{\n" : std::string("{\n"));
      out << i4 << "\"node\": " << JsonString(NodeName(image.path, row.number)) << ",\n";
      out << i4 << "\"start\": " << row.start << ",\n";
      out << i4 << "\"size\": " << row.size << ",\n";
      if (table.label == "mac") {
        out << i4 << "\"type\": " << JsonString(row.typeName) << ",\n";
        out << i4 << "\"name\": " << JsonString(row.name);
      } else if (table.label == "gpt") {
        out << i4 << "\"type\": " << JsonString(row.typeGuid) << ",\n";
        out << i4 << "\"uuid\": " << JsonString(row.uuid);
        if (!row.name.empty()) out << ",\n" << i4 << "\"name\": " << JsonString(row.name);
        if (!row.attrs.empty()) out << ",\n" << i4 << "\"attrs\": " << JsonString(row.attrs);
      } else {
        out << i4 << "\"type\": " << JsonString(Hex(row.type, false));
      }
      if (row.bootable) out << ",\n" << i4 << "\"bootable\": true";
      out << "\n" << i3 << "}" << (r + 1 < table.rows.size() ? "," : "\n");
    }
    out << i2 << "]";
  }
  out << "\n" << i1 << "}\n" << indent << "}";
}

class Inspector {
 public:
  explicit Inspector(std::vector<Image> images) : images_(std::move(images)) {}

  Common::Error Open() {
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    Fdisk::Master* master = Fdisk::GetMaster();
    stage_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master->GetRealStage());
    if (!stage_) return Common::Error(COMMON_LINE_TAG, 0x10047F);
    const Common::Error opened = stage_->OpenLocalComputer(nullptr);
    if (opened.Failed()) return opened;
    computer_ = stage_->GetLocalComputerImpl().Lock();
    if (!computer_) return Common::Error(COMMON_LINE_TAG, 0x10047F);
    return Common::Error();
  }

  ~Inspector() {
    computer_.reset();
    stage_.reset();
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
  }

  // The disk id of each image, through the order number the manifest gave it.
  std::map<uint32_t, const Image*> DisksByNumber() const {
    std::map<uint32_t, const Image*> found;
    for (const auto& entry : computer_->GetDisks()) {
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      if (!disk || !disk->GetProperties().Has(Fdisk::DiskKeys::kDiskOrderNumber.name)) continue;
      const uint32_t order = disk->GetProperties().Get(Fdisk::DiskKeys::kDiskOrderNumber);
      for (const Image& image : images_) {
        if (image.order == order) found[entry.first.GetNumber()] = &image;
      }
    }
    return found;
  }

  // The disk id a driver's lower key stands for: the raw portion under it.
  static bool DiskOfKey(const Fdisk::PS::PortionMap& lower, const Fdisk::PS::PortionMap& raw, uint32_t key,
                        uint32_t& disk) {
    for (const Fdisk::PS::PortionMap* layer : {&lower, &raw}) {
      const auto portion = layer->find(key);
      if (portion == layer->end()) continue;
      const Fdisk::PS::RawLocation* location = Fdisk::PS::FindRawLocation(portion->second.GetLocation());
      if (location != nullptr) {
        disk = location->GetDiskId().GetNumber();
        return true;
      }
      const auto extents = portion->second.GetLocation().GetExtents();
      if (!extents.empty()) {
        disk = extents.begin()->GetDisk();
        return true;
      }
    }
    return false;
  }

  // The partition table the engine holds for each disk, by disk id; a GPT
  // wins over the protective MBR in front of it.
  std::map<uint32_t, Table> Tables() const {
    std::map<uint32_t, Table> tables;
    Fdisk::PS::DirectorImpl& director = computer_->GetDirector();
    Fdisk::PS::PortionMap raw;
    if (const Fdisk::PS::Driver* rawDriver = director.GetRawDriver()) raw = rawDriver->GetPortions();
    for (const uint32_t id : director.GetDriverOrder()) {
      const Fdisk::PS::Driver* driver = director.LookupDriver(id);
      uint32_t disk = 0;
      if (const auto* mbr = dynamic_cast<const Fdisk::PS::MbrDriver*>(driver)) {
        for (const auto& set : mbr->GetTableSets()) {
          if (set.second && DiskOfKey(mbr->LowerPortions(), raw, set.first, disk) && tables[disk].label != "gpt")
            tables[disk] = RowsOf(*set.second);
        }
      } else if (const auto* gpt = dynamic_cast<const Fdisk::PS::GptDriver*>(driver)) {
        for (const auto& set : gpt->GetTables()) {
          if (set.second && DiskOfKey(gpt->LowerPortions(), raw, set.first, disk)) tables[disk] = RowsOf(*set.second);
        }
      } else if (const auto* apple = dynamic_cast<const Fdisk::PS::AppleDriver*>(driver)) {
        for (const auto& map : apple->GetMaps()) {
          if (map.second && DiskOfKey(apple->LowerPortions(), raw, map.first, disk)) tables[disk] = RowsOf(*map.second);
        }
      }
    }
    return tables;
  }

  // The sector device of engine disk `disk`, through its raw portion.
  WiseObject<Fdisk::SimpleDisk> DeviceOf(uint32_t disk) const {
    const Fdisk::PS::Driver* rawDriver = computer_->GetDirector().GetRawDriver();
    if (rawDriver == nullptr) return WiseObject<Fdisk::SimpleDisk>();
    for (const auto& portion : rawDriver->GetPortions()) {
      const Fdisk::PS::RawLocation* raw = Fdisk::PS::FindRawLocation(portion.second.GetLocation());
      if (raw != nullptr && raw->GetDiskId().GetNumber() == disk) return portion.second.GetDisk().Lock();
    }
    return WiseObject<Fdisk::SimpleDisk>();
  }

  // Why the engine took no table of a kind that is there, in one line;
  // empty when it took what there is. Reading again is read-only.
  std::string NotTaken(uint32_t disk, const std::map<uint32_t, Table>& tables) const {
    const WiseObject<Fdisk::SimpleDisk> device = DeviceOf(disk);
    if (!device) return "";
    const auto table = tables.find(disk);
    const std::string label = table != tables.end() ? table->second.label : "";
    if (label.empty()) {
      Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      const Common::Error loaded = set.Load();
      // No boot signature in sector 0: there is no MBR to take.
      if (!loaded.Failed() || loaded.Code() == Fdisk::Mbr::Codes::kMbrNotFound) return "";
      return "MBR table not taken: " + Reason(loaded);
    }
    if (label != "dos") return "";
    const bool protective = std::any_of(table->second.rows.begin(), table->second.rows.end(),
                                        [](const Row& row) { return row.type == 0xEE; });
    if (!protective) return "";
    Fdisk::Gpt::GptPartitions gpt{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    const Common::Error loaded = gpt.Load();
    if (loaded.Failed()) return "GPT not taken (the disk stays an MBR disk): " + Reason(loaded);
    // A sound table the driver turned away: its GUIDs repeat ones it holds.
    return "GPT not taken (the disk stays an MBR disk): A disk with a duplicated GPT GIUD has been found. (0x108805)";
  }

  static std::string Reason(const Common::Error& error) {
    std::string text;
    Common::Utf16ToUtf8(text, error.Text());
    return text + " (" + Hex(error.Code(), true) + ")";
  }

  int PrintJsonAll(std::ostream& out) const {
    const auto disks = DisksByNumber();
    const auto tables = Tables();
    std::vector<std::pair<const Image*, Table>> results;
    for (const Image& image : images_) {
      Table table;
      bool seen = false;
      for (const auto& disk : disks) {
        if (disk.second != &image) continue;
        seen = true;
        const auto set = tables.find(disk.first);
        if (set != tables.end()) table = set->second;
      }
      if (!seen) {
        std::cerr << "corvane-inspect: the engine shows no disk for " << image.path << "\n";
        return 1;
      }
      results.emplace_back(&image, table);
    }
    const bool array = results.size() > 1;
    if (array) out << "[\n";
    for (size_t i = 0; i < results.size(); ++i) {
      PrintJson(out, *results[i].first, results[i].second, array ? "   " : "");
      out << (i + 1 < results.size() ? ",\n" : "\n");
    }
    if (array) out << "]\n";
    return 0;
  }

  int PrintOs(bool json, std::ostream& out) const {
    std::map<uint32_t, std::string> images;
    const std::map<uint32_t, const Image*> numbered = DisksByNumber();
    for (const auto& entry : computer_->GetDisks()) {
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      const auto shown = numbered.find(entry.first.GetNumber());
      if (disk && shown != numbered.end()) images[disk->GetHandle().GetNumber()] = shown->second->path;
    }
    return Inspect::PrintOsRecords(computer_, images, json, out);
  }

  int PrintText(std::ostream& out) const {
    const auto disks = DisksByNumber();
    const auto tables = Tables();
    Fdisk::PS::DirectorImpl& director = computer_->GetDirector();
    const Fdisk::PS::LayersSnapshot layers = director.GetLayers();
    for (const auto& disk : disks) {
      const Image& image = *disk.second;
      out << "disk " << image.path << " (sector size " << image.sectorSize << ", engine disk " << disk.first
          << ")\n";
      for (const uint32_t id : director.GetDriverOrder()) {
        const auto layer = layers.find(id);
        if (layer == layers.end()) continue;
        const Fdisk::PS::Driver* driver = director.LookupDriver(id);
        std::vector<std::string> lines;
        for (const auto& portion : layer->second) {
          const Fdisk::PS::Portion::Location& location = portion.second.GetLocation();
          for (const Fdisk::Platform::DiskRange& range : location.GetExtents()) {
            if (range.GetDisk() != disk.first) continue;
            std::ostringstream line;
            line << "    " << (portion.second.IsFree() ? "free    " : "portion ") << "start " << range.GetBegin()
                 << " size " << (range.GetEnd() - range.GetBegin()) << " (" << SchemeName(location.GetType())
                 << ")";
            lines.push_back(line.str());
          }
        }
        if (lines.empty()) continue;
        out << "  layer " << SchemeName(driver != nullptr ? static_cast<uint32_t>(driver->GetType()) : 0u) << "\n";
        for (const std::string& line : lines) out << line << "\n";
      }
      const auto set = tables.find(disk.first);
      if (set != tables.end() && set->second.label == "dos") {
        const Table& table = set->second;
        out << "  MBR table, disk signature " << Hex8(table.signature) << "\n";
        for (const Row& row : table.rows) {
          out << "    " << NodeName(image.path, row.number) << " start " << row.start << " size " << row.size
              << " type " << Hex(row.type, true) << (row.bootable ? " active" : "") << "\n";
        }
      } else if (set != tables.end() && set->second.label == "gpt") {
        const Table& table = set->second;
        out << "  GPT table, disk GUID " << table.diskGuid << ", usable " << table.firstLba << "-" << table.lastLba
            << "\n";
        for (const Row& row : table.rows) {
          out << "    " << NodeName(image.path, row.number) << " start " << row.start << " size " << row.size
              << " type " << row.typeGuid << " uuid " << row.uuid
              << (row.name.empty() ? "" : " name " + JsonString(row.name))
              << (row.attrs.empty() ? "" : " attrs " + row.attrs) << "\n";
        }
      } else if (set != tables.end() && set->second.label == "mac") {
        const Table& table = set->second;
        out << "  Apple map, disk signature " << table.signature << "\n";
        for (const Row& row : table.rows) {
          out << "    " << NodeName(image.path, row.number) << " start " << row.start << " size " << row.size
              << " type " << row.typeName << " name " << JsonString(row.name) << "\n";
        }
      }
      const std::string refused = NotTaken(disk.first, tables);
      if (!refused.empty()) out << "  " << refused << "\n";
    }
    return 0;
  }

 private:
  std::vector<Image> images_;
  WiseObject<Fdisk::StageImpl> stage_;
  WiseObject<Fdisk::ComputerImpl> computer_;
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool os = false;
  std::vector<Image> images;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    if (arg == "--os") {
      os = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return Usage(), 0;
    if (arg.size() > 1 && arg[0] == '-') return Usage();
    paths.push_back(arg);
  }
  if (paths.empty()) return Usage();
  // An image that cannot be a disk is named with its reason; the others
  // are still shown, and the run ends non-zero.
  bool failed = false;
  for (const std::string& arg : paths) {
    Image image;
    std::string problem;
    if (!ParseImage(arg, static_cast<uint32_t>(images.size() + 1), image, problem)) {
      std::cerr << "corvane-inspect: " << problem << "\n";
      return 2;
    }
    const std::string reason = Unreadable(image);
    if (!reason.empty()) {
      std::cerr << "corvane-inspect: " << image.path << ": cannot be read as a disk: " << reason << "\n";
      failed = true;
      continue;
    }
    images.push_back(image);
  }
  if (images.empty()) return 1;

  TemporaryManifest manifest;
  if (!manifest.Write(images)) {
    std::cerr << "corvane-inspect: cannot write the temporary manifest\n";
    return 1;
  }
  setenv("HALLORN_MANIFEST", manifest.Path().c_str(), 1);
  // The engine's warnings reach the event-trace library's sinks (and the
  // file CORVANE_TRACE_FILE names), as they do inside the plug-in.
  (void)Common::AttachHostTraceSinks();
  try {
    Inspector inspector(images);
    const Common::Error opened = inspector.Open();
    if (opened.Failed()) {
      std::cerr << "corvane-inspect: " << Fdisk::Log::ErrorToString(opened) << "\n";
      return 1;
    }
    const int shown = os     ? inspector.PrintOs(json, std::cout)
                      : json ? inspector.PrintJsonAll(std::cout)
                             : inspector.PrintText(std::cout);
    return shown != 0 ? shown : failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "corvane-inspect: " << e.what() << "\n";
    return 1;
  }
}
