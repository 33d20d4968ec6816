#include "hostlibs/host/view_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"

namespace Host {

using xml_parser::tag;
using Common::JsonString;

namespace {

std::string Text(const tag* t) {
  if (!t || t->texts.empty()) return std::string();
  return xml_parser::ToUtf8Text(t->texts.front());
}

// A decimal element; false when absent or not a whole number.
bool Number(const tag* t, uint64_t& value) {
  const std::string text = Text(t);
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

// The record a "shared_ptr" element points at, or null for a null pointer.
const tag* Pointee(const tag* holder) {
  const tag* mark = Child(holder, {"shared_ptr", "raw_ptr", "ptr_mark"});
  if (!mark || Text(mark) == "0") return nullptr;
  return Child(holder, {"shared_ptr", "raw_ptr", "ptr_value"});
}

// The records of a vector of pointers ("vector" > "item" > "shared_ptr").
std::vector<const tag*> Pointees(const tag* holder) {
  std::vector<const tag*> records;
  const tag* vector = Child(holder, {"vector"});
  if (!vector) return records;
  for (const auto& item : vector->children) {
    if (item->name != "item") continue;
    if (const tag* record = Pointee(item.get())) records.push_back(record);
  }
  return records;
}

std::string Label(const std::string& scheme) {
  if (scheme == "PS_MBR") return "dos";
  std::string label = scheme.rfind("PS_", 0) == 0 ? scheme.substr(3) : scheme;
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return label.empty() ? "none" : label;
}

bool ByStart(const Extent& a, const Extent& b) { return a.start < b.start; }

}  // namespace

bool ParsePacket(const Bytes& packet, std::unique_ptr<tag>& root, std::string& why) {
  buf_ifile<unsigned char> in(packet.data(), static_cast<uint32_t>(packet.size()));
  uint32_t line = 0;
  uint32_t column = 0;
  if (!xml_parser::ParseDocument(root, in, line, column) || !root) {
    why = "the reply is not a well-formed packet (line " + std::to_string(line) + ", column " +
          std::to_string(column) + ")";
    return false;
  }
  return true;
}

const tag* Child(const tag* from, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    if (!from) return nullptr;
    from = from->FindChild(name);
  }
  return from;
}

const tag* ReplyView(const tag& root, const char* routine) {
  return Child(&root, {(std::string("reply_DiskManagerEx_") + routine).c_str(), "view"});
}

std::vector<DiskListing> ListDisks(const tag& view) {
  std::vector<DiskListing> disks;
  const tag* computer = Pointee(Child(&view, {"Target"}));
  if (!computer) return disks;
  std::vector<const tag*> spaces;
  std::vector<const tag*> diskRecords;
  for (const tag* group : Pointees(Child(computer, {"Groups"}))) {
    for (const tag* space : Pointees(Child(group, {"Spaces"}))) spaces.push_back(space);
    for (const tag* disk : Pointees(Child(group, {"Disks"}))) diskRecords.push_back(disk);
  }
  for (const tag* disk : Pointees(Child(computer, {"Disks"}))) diskRecords.push_back(disk);

  std::map<std::string, size_t> byId;
  for (const tag* record : diskRecords) {
    DiskListing disk;
    disk.id = Text(Child(record, {"ID"}));
    if (byId.count(disk.id)) continue;
    uint64_t bytes = 0;
    Number(Child(record, {"SectorSize"}), disk.sectorSize);
    Number(Child(record, {"Size"}), bytes);
    if (disk.sectorSize) disk.sectors = bytes / disk.sectorSize;
    disk.label = Label(Text(Child(record, {"BaseSchema"})));
    byId[disk.id] = disks.size();
    disks.push_back(disk);
  }

  // A space lies on the disks its extents name; a volume spanning disks is
  // listed on each with its own extent there.
  for (const tag* space : spaces) {
    const tag* volume = Pointee(Child(space, {"SpaceVolume"}));
    for (const tag* sub : Pointees(Child(space, {"SubDisks"}))) {
      auto found = byId.find(Text(Child(sub, {"DiskID"})));
      if (found == byId.end()) continue;
      DiskListing& disk = disks[found->second];
      uint64_t start = 0;
      uint64_t size = 0;
      if (!disk.sectorSize || !Number(Child(sub, {"Start"}), start) || !Number(Child(sub, {"Size"}), size)) continue;
      Extent extent;
      extent.id = Text(Child(space, {"ID"}));
      extent.start = start / disk.sectorSize;
      extent.size = size / disk.sectorSize;
      if (volume) {
        extent.type = Text(Child(volume, {"TypeLong"}));
        extent.fileSystem = Text(Child(Pointee(Child(volume, {"VolumeFileSystem"})), {"FSType"}));
        extent.primary = Text(Child(volume, {"IsPrimary"})) == "1";
        disk.partitions.push_back(extent);
      } else {
        extent.inExtended = Text(Child(space, {"InExtended"})) == "1";
        disk.free.push_back(extent);
      }
    }
  }
  for (DiskListing& disk : disks) {
    std::stable_sort(disk.partitions.begin(), disk.partitions.end(), ByStart);
    std::stable_sort(disk.free.begin(), disk.free.end(), ByStart);
  }
  return disks;
}

std::string DisksAsText(const std::vector<DiskListing>& disks) {
  std::string out;
  char line[160];
  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskListing& d = disks[n];
    std::snprintf(line, sizeof line, "disk %zu: %s, %llu sectors of %llu bytes\n", n, d.label.c_str(),
                  static_cast<unsigned long long>(d.sectors), static_cast<unsigned long long>(d.sectorSize));
    out += line;
    for (const Extent& p : d.partitions) {
      std::snprintf(line, sizeof line, "  partition start=%llu size=%llu", static_cast<unsigned long long>(p.start),
                    static_cast<unsigned long long>(p.size));
      out += line;
      if (!p.type.empty()) out += " type=\"" + p.type + "\"";
      if (!p.fileSystem.empty()) out += " filesystem=" + p.fileSystem;
      out += "\n";
    }
    for (size_t k = 0; k < d.free.size(); ++k) {
      std::snprintf(line, sizeof line, "  free %zu: start=%llu size=%llu", k,
                    static_cast<unsigned long long>(d.free[k].start), static_cast<unsigned long long>(d.free[k].size));
      out += line;
      out += d.free[k].inExtended ? " logical\n" : "\n";
    }
  }
  return out;
}

std::string DisksAsJson(const std::vector<DiskListing>& disks) {
  std::string out;
  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskListing& d = disks[n];
    out += "{\"disk\": " + std::to_string(n) + ", \"sectorsize\": " + std::to_string(d.sectorSize) +
           ", \"sectors\": " + std::to_string(d.sectors) + ", \"label\": " + JsonString(d.label) +
           ", \"partitions\": [";
    for (size_t i = 0; i < d.partitions.size(); ++i) {
      const Extent& p = d.partitions[i];
      out += std::string(i ? ", " : "") + "{\"start\": " + std::to_string(p.start) +
             ", \"size\": " + std::to_string(p.size) + ", \"type\": " + JsonString(p.type) +
             ", \"filesystem\": " + JsonString(p.fileSystem) + ", \"id\": " + JsonString(p.id) + "}";
    }
    out += "], \"free\": [";
    for (size_t i = 0; i < d.free.size(); ++i) {
      out += std::string(i ? ", " : "") + "{\"start\": " + std::to_string(d.free[i].start) +
             ", \"size\": " + std::to_string(d.free[i].size) +
             ", \"extended\": " + (d.free[i].inExtended ? "true" : "false") + "}";
    }
    out += "]}\n";
  }
  return out;
}

namespace {

std::string Unset(const char* name) {
  return std::string("<") + name + "><optional><is_init>0</is_init></optional></" + name + ">";
}

std::string Set(const char* name, const std::string& value) {
  return std::string("<") + name + "><optional><is_init>1</is_init><value>" + value + "</value></optional></" +
         name + ">";
}

}  // namespace

std::string CreateVolumeContextElement(const std::string& spaceId, uint64_t sectorSize, uint64_t sizeBytes,
                                       bool primary) {
  // Every field of the create context in its order; the file system, the
  // letter and the label stay unset, so the engine creates a bare partition.
  const char* const kOpcode = "<OperationCode>OPERATION_CREATE_VOLUME</OperationCode>";
  std::string impl = std::string("<Opcode>") + kOpcode + "</Opcode>";
  impl += Unset("Letter") + Unset("Offset");
  impl += sizeBytes ? Set("Size", std::to_string(sizeBytes)) : Unset("Size");
  impl += Unset("FileSystemType") + Unset("BlockSize") + Set("SectorSize", std::to_string(sectorSize));
  impl += Unset("PartitionType") + Unset("Label") + Unset("LayoutType") + Unset("HumanReadableName");
  impl += primary ? Set("Primary", "1") : Unset("Primary");
  impl += Unset("Active") + Unset("Boot") + Unset("System") + Unset("HiddenType");
  // The identifier comes from the view's own packet.
  std::string id;
  xml_parser::EscapeText(id, std::u16string(spaceId.begin(), spaceId.end()), false);
  impl += Set("TargetSpaceId", id);
  for (const char* name : {"SourceSpaceId", "ResultPartitionId", "Space", "Retained", "OperatingSystemID",
                           "PreferableSpace", "ExactSpace", "MbrSpecificPartitionType", "SpacePerINode"})
    impl += Unset(name);
  return std::string("<context><Context><operationCode>") + kOpcode + "</operationCode><impl>" + impl +
         "</impl></Context></context>";
}

std::string RequestWithView(const RoutineName& routine, const tag& view, const std::string& more) {
  buf_ofile<unsigned char> out;
  xml_parser::WriteElement(view, out, -1);
  const std::vector<unsigned char>& bytes = out.Data();
  return RequestText(routine, std::string(bytes.begin(), bytes.end()) + more);
}

bool CreatedExtent(const tag& replyRoot, uint64_t& offset, uint64_t& size, std::string& partitionId) {
  const tag* impl = Child(&replyRoot, {"reply_DiskManagerEx_Apply", "context", "Context", "impl"});
  const tag* isOffset = Child(impl, {"Offset", "optional", "is_init"});
  const tag* isSize = Child(impl, {"Size", "optional", "is_init"});
  if (Text(isOffset) != "1" || Text(isSize) != "1") return false;
  partitionId = Text(Child(impl, {"ResultPartitionId", "optional", "value"}));
  return Number(Child(impl, {"Offset", "optional", "value"}), offset) &&
         Number(Child(impl, {"Size", "optional", "value"}), size);
}

}  // namespace Host
