#include "hostlibs/host/view_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/sizes.h"

namespace Host {

using xml_parser::tag;
using Common::JsonString;

namespace {

std::string Text(const tag* t) {
  if (!t || t->texts.empty()) return std::string();
  return xml_parser::ToUtf8Text(t->texts.front());
}

// A decimal element; false when absent or not a whole number.
bool Number(const tag* t, uint64_t& value) { return ParseDecimal(Text(t), value); }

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

// The engine's error in an optional "Error" element, as one line; empty
// when the element holds none or the no-error record. A chain that does not
// decode is said to be so rather than taken for no error.
std::string ErrorText(const tag* optional) {
  if (Text(Child(optional, {"is_init"})) != "1") return std::string();
  const tag* value = Child(optional, {"value"});
  Common::Error error;
  try {
    Serialization::TextToValue(value && !value->texts.empty() ? value->texts.front() : std::u16string(), error);
  } catch (const Common::Error&) {
    return "an error record that does not decode";
  }
  return error.Failed() ? DescribeError(error) : std::string();
}

// The file-system record of a volume; a volume without one keeps none.
void ReadFileSystem(const tag* record, Extent& extent) {
  extent.fileSystem = Text(Child(record, {"FSType"}));
  if (!record) return;
  extent.haveFileSystem = true;
  extent.fsLabel = Text(Child(record, {"Label"}));
  Number(Child(record, {"BlockSize"}), extent.blockSize);
  Number(Child(record, {"BlockCount"}), extent.blocks);
  Number(Child(record, {"FreeBlockCount"}), extent.freeBlocks);
  extent.fsError = ErrorText(Child(record, {"Error", "optional"}));
}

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
  // Compared in place, lengths first: a lookup makes no string of the name.
  for (const char* name : path) {
    if (!from) return nullptr;
    const size_t length = std::strlen(name);
    const tag* found = nullptr;
    for (const auto& child : from->children)
      if (child->name.size() == length && std::memcmp(child->name.data(), name, length) == 0) {
        found = child.get();
        break;
      }
    from = found;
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
    disk.model = Text(Child(record, {"DeviceModel"}));
    uint64_t signature = 0;
    if (disk.label == "dos" && Number(Child(record, {"NTSignature"}), signature)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(signature));
      disk.identifier = hex;
    }
    byId[disk.id] = disks.size();
    disks.push_back(std::move(disk));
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
        ReadFileSystem(Pointee(Child(volume, {"VolumeFileSystem"})), extent);
        extent.primary = Text(Child(volume, {"IsPrimary"})) == "1";
        uint64_t number = 0;
        if (Number(Child(volume, {"PartitionNumber"}), number) && number <= UINT32_MAX)
          extent.number = static_cast<uint32_t>(number);
        const std::string scheme = Text(Child(space, {"PsType"}));
        if (scheme == "PS_MBR") {
          uint64_t code = 0;
          Number(Child(volume, {"MbrSpecificPartitionType"}), code);
          char hex[8];
          std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(code));
          extent.typeCode = hex;
          extent.kind = extent.primary ? "primary" : "logical";
          extent.bootable = Text(Child(volume, {"IsActive"})) == "1";
        } else if (scheme == "PS_GPT") {
          extent.typeCode = Text(Child(volume, {"TypeShort"}));
          extent.name = Text(Child(volume, {"HumanName"}));
          extent.uuid = Text(Child(volume, {"VolumeGuid"}));
        } else {
          extent.typeCode = Text(Child(volume, {"TypeShort"}));
        }
        disk.partitions.push_back(std::move(extent));
      } else {
        extent.inExtended = Text(Child(space, {"InExtended"})) == "1";
        disk.free.push_back(std::move(extent));
      }
    }
  }
  for (DiskListing& disk : disks) {
    std::stable_sort(disk.partitions.begin(), disk.partitions.end(), ByStart);
    std::stable_sort(disk.free.begin(), disk.free.end(), ByStart);
  }
  return disks;
}

namespace {

// Columns padded to their widest cell; the columns `left` names are
// aligned left, the rest right. The last column is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows, const std::string& left) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string pad(widths[c] - row[c].size(), ' ');
      const bool last = c + 1 == row.size();
      line += " ";
      if (left.size() > c && left[c] == 'l')
        line += row[c] + (last ? "" : pad);
      else
        line += pad + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string Decimal(uint64_t value) { return std::to_string(value); }

// A file system the engine recognised; the figures of "FS_NONE" are the
// raw sectors', not a file system's.
bool Recognised(const Extent& p) { return p.haveFileSystem && p.fileSystem != "FS_NONE"; }

// "130816x4096 (120000 free)": blocks, their size in bytes and the free
// ones; "-" where no file system was recognised.
std::string BlocksCell(const Extent& p) {
  if (!Recognised(p)) return "-";
  return Decimal(p.blocks) + "x" + Decimal(p.blockSize) + " (" + Decimal(p.freeBlocks) + " free)";
}

std::string LabelCell(const Extent& p) { return Recognised(p) ? JsonString(p.fsLabel) : "-"; }

// Blocks in use; null when the record's counts contradict each other.
std::string UsedBlocks(const Extent& p) {
  return p.freeBlocks <= p.blocks ? Decimal(p.blocks - p.freeBlocks) : std::string("null");
}
uint64_t End(const Extent& e) { return e.size ? e.start + e.size - 1 : e.start; }

}  // namespace

std::string DisksAsText(const std::vector<DiskListing>& disks) {
  std::string out;
  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskListing& d = disks[n];
    const uint64_t bytes = d.sectors * d.sectorSize;
    if (n) out += "\n";
    out += "disk " + Decimal(n) + ": " + (d.image.empty() ? std::string() : d.image + ": ") + HumanSize(bytes) +
           ", " + Decimal(bytes) + " bytes, " + Decimal(d.sectors) + " sectors of " + Decimal(d.sectorSize) +
           " bytes\n";
    out += "label: " + d.label + (d.identifier.empty() ? std::string() : ", identifier: " + d.identifier) + "\n";
    const std::map<uint32_t, const Extent*> numbered = NumberPartitions(d);
    if (!numbered.empty()) {
      const bool dos = d.label == "dos";
      const bool gpt = d.label == "gpt";
      std::vector<std::vector<std::string>> rows;
      if (dos)
        rows.push_back({"Nr", "Device", "Boot", "Start", "End", "Sectors", "Size", "Id", "Type", "Kind", "File system",
                        "Blocks", "Label"});
      else if (gpt)
        rows.push_back({"Nr", "Device", "Start", "End", "Sectors", "Size", "Type", "Type-GUID", "Name", "UUID",
                        "File system", "Blocks", "Label"});
      else
        rows.push_back({"Nr", "Device", "Start", "End", "Sectors", "Size", "Type", "File system", "Blocks", "Label"});
      for (const auto& [number, p] : numbered) {
        std::vector<std::string> row = {Decimal(number),
                                        d.image.empty() ? std::string("-") : PartitionDeviceName(d.image, number)};
        if (dos) row.push_back(p->bootable ? "*" : "");
        for (const std::string& cell : {Decimal(p->start), Decimal(End(*p)), Decimal(p->size),
                                        HumanSize(p->size * d.sectorSize)})
          row.push_back(cell);
        if (dos) {
          row.insert(row.end(), {p->typeCode, p->type, p->kind});
        } else if (gpt) {
          row.insert(row.end(), {p->type, p->typeCode, p->name.empty() ? "-" : p->name, p->uuid});
        } else {
          row.push_back(p->type.empty() ? p->typeCode : p->type);
        }
        row.push_back(p->fileSystem.empty() ? "-" : p->fileSystem);
        row.push_back(BlocksCell(*p));
        row.push_back(LabelCell(*p));
        rows.push_back(row);
      }
      out += Table(rows, dos ? "llrrrrrllllll" : gpt ? "llrrrrlllllll" : "llrrrrllll");
      // What the engine met reading a file system, below the table.
      for (const auto& [number, p] : numbered)
        if (!p->fsError.empty()) out += "  " + Decimal(number) + ": file system: " + p->fsError + "\n";
    }
    if (!d.free.empty()) {
      std::vector<std::vector<std::string>> rows = {{"Free", "Start", "End", "Sectors", "Size", "Where"}};
      for (size_t k = 0; k < d.free.size(); ++k) {
        const Extent& f = d.free[k];
        rows.push_back({Decimal(k), Decimal(f.start), Decimal(End(f)), Decimal(f.size), HumanSize(f.size * d.sectorSize),
                        f.inExtended ? "in extended" : "-"});
      }
      out += Table(rows, "lrrrrl");
    }
  }
  return out;
}

std::string DisksAsJson(const std::vector<DiskListing>& disks) {
  // Appended piece by piece: a chain of + would copy each line once per piece.
  std::string out = "{\"disks\": [";
  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskListing& d = disks[n];
    out += n ? ",\n  " : "\n  ";
    out += "{\"disk\": ";
    out += Decimal(n);
    out += ", \"image\": ";
    out += JsonString(d.image);
    out += ", \"sectorsize\": ";
    out += Decimal(d.sectorSize);
    out += ", \"sectors\": ";
    out += Decimal(d.sectors);
    out += ", \"label\": ";
    out += JsonString(d.label);
    out += ", \"id\": ";
    out += JsonString(d.identifier);
    out += ",\n   \"partitions\": [";
    bool first = true;
    for (const auto& [number, p] : NumberPartitions(d)) {
      out += first ? "\n    " : ",\n    ";
      out += "{\"number\": ";
      out += Decimal(number);
      out += ", \"node\": ";
      out += JsonString(PartitionDeviceName(d.image, number));
      out += ", \"kind\": ";
      out += JsonString(p->kind);
      out += ", \"start\": ";
      out += Decimal(p->start);
      out += ", \"end\": ";
      out += Decimal(End(*p));
      out += ", \"size\": ";
      out += Decimal(p->size);
      out += ", \"bytes\": ";
      out += Decimal(p->size * d.sectorSize);
      out += ", \"type\": ";
      out += JsonString(p->typeCode);
      out += ", \"typename\": ";
      out += JsonString(p->type);
      out += ", \"name\": ";
      out += JsonString(p->name);
      out += ", \"uuid\": ";
      out += JsonString(p->uuid);
      out += ", \"bootable\": ";
      out += p->bootable ? "true" : "false";
      out += ", \"filesystem\": ";
      out += JsonString(p->fileSystem);
      out += ",\n     \"label\": ";
      out += JsonString(p->fsLabel);
      out += ", \"blocksize\": ";
      out += Decimal(p->blockSize);
      out += ", \"blocks\": ";
      out += Decimal(p->blocks);
      out += ", \"freeblocks\": ";
      out += Decimal(p->freeBlocks);
      out += ", \"usedblocks\": ";
      out += UsedBlocks(*p);
      out += ", \"fserror\": ";
      out += JsonString(p->fsError);
      out += ", \"id\": ";
      out += JsonString(p->id);
      out += "}";
      first = false;
    }
    out += first ? "" : "\n   ";
    out += "],\n   \"free\": [";
    for (size_t i = 0; i < d.free.size(); ++i) {
      const Extent& f = d.free[i];
      out += i ? ",\n    " : "\n    ";
      out += "{\"free\": ";
      out += Decimal(i);
      out += ", \"start\": ";
      out += Decimal(f.start);
      out += ", \"end\": ";
      out += Decimal(End(f));
      out += ", \"size\": ";
      out += Decimal(f.size);
      out += ", \"bytes\": ";
      out += Decimal(f.size * d.sectorSize);
      out += ", \"extended\": ";
      out += f.inExtended ? "true" : "false";
      out += "}";
    }
    out += d.free.empty() ? "" : "\n   ";
    out += "]}";
  }
  out += disks.empty() ? "" : "\n";
  out += "]}\n";
  return out;
}
std::vector<GroupListing> ListGroups(const tag& view) {
  std::vector<GroupListing> groups;
  const tag* computer = Pointee(Child(&view, {"Target"}));
  if (!computer) return groups;
  for (const tag* group : Pointees(Child(computer, {"Groups"}))) {
    if (Text(Child(group, {"Scheme"})) != "PS_LDM") continue;
    GroupListing listing;
    listing.id = Text(Child(group, {"ID"}));
    listing.guid = Text(Child(group, {"DiskGroupGuid"}));
    for (const tag* space : Pointees(Child(group, {"Spaces"}))) {
      uint64_t bytes = 0, sectorSize = 0;
      Number(Child(space, {"Size"}), bytes);
      for (const tag* sub : Pointees(Child(space, {"SubDisks"})))
        if (Number(Child(sub, {"SectorSize"}), sectorSize) && sectorSize) break;
      const uint64_t sectors = sectorSize ? bytes / sectorSize : 0;
      const tag* volume = Pointee(Child(space, {"SpaceVolume"}));
      if (!volume) {
        listing.freeSectors += sectors;
        listing.freeIds.push_back(Text(Child(space, {"ID"})));
        continue;
      }
      GroupVolume v;
      v.id = Text(Child(space, {"ID"}));
      v.layout = Text(Child(volume, {"VolumeLayoutType"}));
      v.guid = Text(Child(volume, {"VolumeGuid"}));
      v.sectors = sectors;
      listing.volumes.push_back(std::move(v));
    }
    groups.push_back(std::move(listing));
  }
  return groups;
}

std::vector<SubDiskListing> VolumeSubDisks(const tag& view, const std::string& spaceId) {
  std::vector<SubDiskListing> out;
  const tag* computer = Pointee(Child(&view, {"Target"}));
  if (!computer) return out;
  for (const tag* group : Pointees(Child(computer, {"Groups"})))
    for (const tag* space : Pointees(Child(group, {"Spaces"}))) {
      if (Text(Child(space, {"ID"})) != spaceId) continue;
      for (const tag* sub : Pointees(Child(space, {"SubDisks"}))) {
        SubDiskListing s;
        s.diskId = Text(Child(sub, {"DiskID"}));
        uint64_t plex = 0;
        Number(Child(sub, {"PlexIndex"}), plex);
        s.plex = static_cast<uint32_t>(plex);
        Number(Child(sub, {"Start"}), s.start);
        Number(Child(sub, {"Size"}), s.size);
        out.push_back(std::move(s));
      }
      return out;
    }
  return out;
}

bool FindGroupVolume(const std::vector<GroupListing>& groups, const std::string& spaceId, const GroupListing*& group,
                     const GroupVolume*& volume) {
  for (const GroupListing& g : groups)
    for (const GroupVolume& v : g.volumes)
      if (v.id == spaceId) {
        group = &g;
        volume = &v;
        return true;
      }
  return false;
}

std::string GroupsAsText(const std::vector<GroupListing>& groups) {
  std::string out;
  for (size_t n = 0; n < groups.size(); ++n) {
    const GroupListing& g = groups[n];
    out += "\nGroup " + Decimal(n) + ": " + g.guid + ", free " + Decimal(g.freeSectors) + " sectors\n";
    std::vector<std::vector<std::string>> rows{{"Volume", "Layout", "Sectors", "GUID"}};
    for (size_t v = 0; v < g.volumes.size(); ++v)
      rows.push_back({Decimal(v), g.volumes[v].layout, Decimal(g.volumes[v].sectors), g.volumes[v].guid});
    if (!g.volumes.empty()) out += Table(rows, "rlrl");
  }
  return out;
}

std::string WithGroupsJson(const std::string& disksJson, const std::vector<GroupListing>& groups) {
  if (groups.empty() || disksJson.size() < 2) return disksJson;
  std::string out = disksJson.substr(0, disksJson.size() - 2);  // "}\n"
  out += ",\n \"groups\": [";
  for (size_t n = 0; n < groups.size(); ++n) {
    const GroupListing& g = groups[n];
    out += n ? ",\n  " : "\n  ";
    out += "{\"group\": " + Decimal(n) + ", \"guid\": " + JsonString(g.guid) + ", \"free\": " + Decimal(g.freeSectors) +
           ", \"volumes\": [";
    for (size_t v = 0; v < g.volumes.size(); ++v) {
      out += v ? ", " : "";
      out += "{\"layout\": " + JsonString(g.volumes[v].layout) + ", \"sectors\": " + Decimal(g.volumes[v].sectors) +
             ", \"guid\": " + JsonString(g.volumes[v].guid) + "}";
    }
    out += "]}";
  }
  out += "\n]}\n";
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

std::string PreferableSpaceField(bool set, const std::vector<std::pair<std::string, uint64_t>>& disks) {
  if (!set) return Unset("PreferableSpace");
  // Each entry is a record of its own version, which the reader needs to
  // take its fields.
  std::string list = "<list>";
  for (const auto& [disk, bytes] : disks)
    list += "<item version=\"5\"><DiskID>" + EscapedText(disk) + "</DiskID>" +
            (bytes ? Set("Size", std::to_string(bytes)) : Unset("Size")) + "</item>";
  return Set("PreferableSpace", list + "</list>");
}

std::string CreateVolumeContextElement(const CreateVolumeRequest& request) {
  // Every field of the create context in its order; the letter stays unset,
  // and without a file system the engine creates a bare partition.
  const std::string kOpcode = "<OperationCode>" +
                              (request.opcode.empty() ? std::string("OPERATION_CREATE_VOLUME") : request.opcode) +
                              "</OperationCode>";
  std::string impl = std::string("<Opcode>") + kOpcode + "</Opcode>";
  impl += Unset("Letter");
  impl += request.haveOffset ? Set("Offset", std::to_string(request.offsetBytes)) : Unset("Offset");
  impl += request.sizeBytes ? Set("Size", std::to_string(request.sizeBytes)) : Unset("Size");
  impl += request.fileSystem.empty() ? Unset("FileSystemType") : Set("FileSystemType", request.fileSystem);
  impl += Unset("BlockSize") + Set("SectorSize", std::to_string(request.sectorSize));
  impl += Unset("PartitionType");
  impl += request.haveLabel ? Set("Label", EscapedText(request.label)) : Unset("Label");
  impl += request.layout.empty() ? Unset("LayoutType") : Set("LayoutType", request.layout);
  impl += Unset("HumanReadableName");
  impl += request.primary ? Set("Primary", "1") : Unset("Primary");
  impl += Unset("Active") + Unset("Boot") + Unset("System") + Unset("HiddenType");
  // The identifier comes from the view's own packet.
  impl += Set("TargetSpaceId", EscapedText(request.spaceId));
  impl += request.sourceSpaceId.empty() ? Unset("SourceSpaceId")
                                        : Set("SourceSpaceId", EscapedText(request.sourceSpaceId));
  for (const char* name : {"ResultPartitionId", "Space", "Retained", "OperatingSystemID"}) impl += Unset(name);
  impl += PreferableSpaceField(!request.disks.empty(), request.disks);
  impl += Unset("ExactSpace");
  impl += request.haveMbrType ? Set("MbrSpecificPartitionType", std::to_string(request.mbrType))
                              : Unset("MbrSpecificPartitionType");
  impl += Unset("SpacePerINode");
  return std::string("<context><Context><operationCode>") + kOpcode + "</operationCode><impl>" + impl +
         "</impl></Context></context>";
}

std::string EscapedText(const std::string& text) {
  // The user's text was checked to be UTF-8 when it was read.
  std::u16string wide;
  (void)Common::Utf8ToUtf16(wide, text);
  std::string out;
  xml_parser::EscapeText(out, wide, false);
  return out;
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

bool CreatedLabel(const tag& replyRoot, std::string& label) {
  const tag* impl = Child(&replyRoot, {"reply_DiskManagerEx_Apply", "context", "Context", "impl"});
  if (Text(Child(impl, {"Label", "optional", "is_init"})) != "1") return false;
  label = Text(Child(impl, {"Label", "optional", "value"}));
  return true;
}

SystemsListing ListOperatingSystems(const tag& view) {
  SystemsListing systems;
  const tag* computer = Pointee(Child(&view, {"Target"}));
  if (!computer) return systems;
  for (const tag* system : Pointees(Child(computer, {"OperatingSystems"})))
    systems.ids.push_back(Text(Child(system, {"ID"})));
  if (Text(Child(computer, {"OnlineOperatingSystemID", "optional", "is_init"})) == "1")
    systems.online = Text(Child(computer, {"OnlineOperatingSystemID", "optional", "value"}));
  return systems;
}

}  // namespace Host
