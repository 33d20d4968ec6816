#include "hostlibs/host/view_records.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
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
#include "hostlibs/host/file_system_names.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/sizes.h"

namespace Host {

using Common::AppendJsonString;
using Common::JsonString;

namespace {

std::string Text(Element t) { return t.Text(); }

// Whether the element's text is `expected`, compared where it stands.
bool TextIs(Element t, std::string_view expected) {
  std::string scratch;
  return t.TextView(scratch) == expected;
}

// A decimal element; false when absent or not a whole number.
bool Number(Element t, uint64_t& value) {
  std::string scratch;
  return ParseDecimal(t.TextView(scratch), value);
}

// The first child named `name`. The packet writer puts a pointer's parts
// and a vector's items first, so the first child is looked at before the
// others are searched.
template <size_t N>
bool NameIs(Element t, const char (&name)[N]) {
  const std::string_view here = t.Name();
  return here.size() == N - 1 && std::memcmp(here.data(), name, N - 1) == 0;
}
template <size_t N>
Element Named(Element parent, const char (&name)[N]) {
  const Element first = parent.FirstChild();
  if (first && NameIs(first, name)) return first;
  return parent.Child(name);
}

// The record a "shared_ptr" element points at, or none for a null pointer.
Element Pointee(Element holder) {
  const Element raw = Named(Named(holder, "shared_ptr"), "raw_ptr");
  const Element first = raw.FirstChild();
  const bool markFirst = first && NameIs(first, "ptr_mark");
  const Element mark = markFirst ? first : raw.Child("ptr_mark");
  if (!mark || TextIs(mark, "0")) return Element();
  // The value after a leading mark is the first of its name.
  if (markFirst)
    if (const Element next = mark.NextSibling(); next && NameIs(next, "ptr_value")) return next;
  return raw.Child("ptr_value");
}

// Each record of a vector of pointers ("vector" > "item" > "shared_ptr").
template <class Visit>
void EachPointee(Element holder, Visit&& visit) {
  const Element vector = Named(holder, "vector");
  for (Element item = vector.FirstChild(); item; item = item.NextSibling()) {
    if (!NameIs(item, "item")) continue;
    if (const Element record = Pointee(item)) visit(record);
  }
}

std::vector<Element> Pointees(Element holder) {
  std::vector<Element> records;
  EachPointee(holder, [&records](Element record) { records.push_back(record); });
  return records;
}

// The element's text into `to`, through `scratch` where it is decoded.
void AssignText(std::string& to, Element t, std::string& scratch) { to.assign(t.TextView(scratch)); }

// A text most records repeat and that is decoded, not a span of the packet
// (a type's long name has spaces): its UTF-8 is that of its wide form, and is
// made again only when the wide form changes.
struct RepeatedText {
  bool made = false;
  std::u16string wide;
  std::string text;
};
void AssignRepeated(std::string& to, Element t, RepeatedText& last) {
  std::u16string wide = t.WideText();
  if (!last.made || wide != last.wide) {
    last.text = xml_parser::ToUtf8Text(wide);
    last.wide = std::move(wide);
    last.made = true;
  }
  to = last.text;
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
// decode is said to be so rather than taken for no error. `last` keeps the
// record decoded before and its line: most volumes carry the same one.
struct DecodedError {
  bool decoded = false;
  std::u16string record;
  std::string line;
};
std::string ErrorText(Element optional, DecodedError& last) {
  if (!TextIs(optional.Child("is_init"), "1")) return std::string();
  std::u16string record = optional.Child("value").WideText();
  if (last.decoded && record == last.record) return last.line;
  Common::Error error;
  std::string line;
  try {
    Serialization::TextToValue(record, error);
    if (error.Failed()) line = DescribeError(error);
  } catch (const Common::Error&) {
    line = "an error record that does not decode";
  }
  last.decoded = true;
  last.record = std::move(record);
  last.line = line;
  return line;
}

// The file-system record of a volume; a volume without one keeps none.
void ReadFileSystem(Element record, Extent& extent, DecodedError& lastError, std::string& scratch) {
  AssignText(extent.fileSystem, record.Child("FSType"), scratch);
  if (!record) return;
  extent.haveFileSystem = true;
  AssignText(extent.fsLabel, record.Child("Label"), scratch);
  Number(record.Child("BlockSize"), extent.blockSize);
  Number(record.Child("BlockCount"), extent.blocks);
  Number(record.Child("FreeBlockCount"), extent.freeBlocks);
  Number(record.Child("Size"), extent.fsBytes);
  extent.fsError = ErrorText(Child(record, {"Error", "optional"}), lastError);
}

}  // namespace

bool ParsePacket(Bytes packet, Packet& tree, std::string& why) {
  uint32_t line = 0;
  uint32_t column = 0;
  if (!tree.Read(std::move(packet), line, column)) {
    why = "the reply is not a well-formed packet (line " + std::to_string(line) + ", column " +
          std::to_string(column) + ")";
    return false;
  }
  return true;
}

Element Child(Element from, std::initializer_list<std::string_view> path) {
  for (std::string_view name : path) from = from.Child(name);
  return from;
}

Element ReplyView(const Packet& reply, const char* routine) {
  return Child(reply.Root(), {std::string("reply_DiskManagerEx_") + routine, "view"});
}

std::vector<DiskListing> ListDisks(Element view, std::string_view computerField) {
  std::vector<DiskListing> disks;
  const Element computer = Pointee(view.Child(computerField));
  if (!computer) return disks;
  std::vector<Element> spaces;
  std::vector<Element> diskRecords;
  for (Element group : Pointees(computer.Child("Groups"))) {
    for (Element space : Pointees(group.Child("Spaces"))) spaces.push_back(space);
    for (Element disk : Pointees(group.Child("Disks"))) diskRecords.push_back(disk);
  }
  for (Element disk : Pointees(computer.Child("Disks"))) diskRecords.push_back(disk);

  std::map<std::string, size_t, std::less<>> byId;
  for (Element record : diskRecords) {
    DiskListing disk;
    disk.id = Text(record.Child("ID"));
    if (byId.count(disk.id)) continue;
    uint64_t bytes = 0;
    Number(record.Child("SectorSize"), disk.sectorSize);
    Number(record.Child("Size"), bytes);
    if (disk.sectorSize) disk.sectors = bytes / disk.sectorSize;
    disk.label = Label(Text(record.Child("BaseSchema")));
    disk.model = Text(record.Child("DeviceModel"));
    disk.deviceName = Text(record.Child("DeviceName"));
    uint64_t signature = 0;
    if (disk.label == "dos" && Number(record.Child("NTSignature"), signature)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(signature));
      disk.identifier = hex;
    }
    byId[disk.id] = disks.size();
    disks.push_back(std::move(disk));
  }

  // A space lies on the disks its extents name; a volume spanning disks is
  // listed on each with its own extent there. The disks share the spaces
  // about evenly as a rule: room for that share is made once.
  if (!disks.empty())
    for (DiskListing& disk : disks) disk.partitions.reserve(spaces.size() / disks.size());
  std::string scratch;
  std::string schemeScratch;
  DecodedError lastError;
  RepeatedText lastType;
  for (Element space : spaces) {
    const Element volume = Pointee(space.Child("SpaceVolume"));
    EachPointee(space.Child("SubDisks"), [&](Element sub) {
      const auto found = byId.find(sub.Child("DiskID").TextView(scratch));
      if (found == byId.end()) return;
      DiskListing& disk = disks[found->second];
      uint64_t start = 0;
      uint64_t size = 0;
      if (!disk.sectorSize || !Number(sub.Child("Start"), start) || !Number(sub.Child("Size"), size)) return;
      Extent& extent = volume ? disk.partitions.emplace_back() : disk.free.emplace_back();
      AssignText(extent.id, space.Child("ID"), scratch);
      extent.start = start / disk.sectorSize;
      extent.size = size / disk.sectorSize;
      if (!volume) {
        extent.inExtended = TextIs(space.Child("InExtended"), "1");
        return;
      }
      AssignRepeated(extent.type, volume.Child("TypeLong"), lastType);
      ReadFileSystem(Pointee(volume.Child("VolumeFileSystem")), extent, lastError, scratch);
      extent.primary = TextIs(volume.Child("IsPrimary"), "1");
      uint64_t number = 0;
      if (Number(volume.Child("PartitionNumber"), number) && number <= UINT32_MAX)
        extent.number = static_cast<uint32_t>(number);
      const std::string_view scheme = space.Child("PsType").TextView(schemeScratch);
      if (scheme == "PS_MBR") {
        uint64_t code = 0;
        Number(volume.Child("MbrSpecificPartitionType"), code);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(code));
        extent.typeCode = hex;
        extent.kind = extent.primary ? "primary" : "logical";
        extent.bootable = TextIs(volume.Child("IsActive"), "1");
      } else if (scheme == "PS_GPT") {
        AssignText(extent.typeCode, volume.Child("TypeShort"), scratch);
        AssignText(extent.name, volume.Child("HumanName"), scratch);
        AssignText(extent.uuid, volume.Child("VolumeGuid"), scratch);
      } else {
        AssignText(extent.typeCode, volume.Child("TypeShort"), scratch);
      }
    });
  }
  // The view lists them by start as a rule: a sort is only done when needed.
  for (DiskListing& disk : disks) {
    if (!std::is_sorted(disk.partitions.begin(), disk.partitions.end(), ByStart))
      std::stable_sort(disk.partitions.begin(), disk.partitions.end(), ByStart);
    if (!std::is_sorted(disk.free.begin(), disk.free.end(), ByStart))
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

// A JSON text gathered in a small block and handed to the string a block at
// a time: a view's answer is hundreds of kilobytes of short pieces, each
// then one copy rather than a call that checks and grows the string.
class JsonText {
 public:
  explicit JsonText(size_t expected) { text_.reserve(expected); }
  template <size_t N>
  void Put(const char (&piece)[N]) {
    static_assert(N - 1 <= kBlock, "a piece fits a block");
    Room(N - 1);
    std::memcpy(block_ + used_, piece, N - 1);
    used_ += N - 1;
  }
  void Put(const char* piece, size_t length) {
    if (length > kBlock) {
      Flush();
      text_.append(piece, length);
      return;
    }
    Room(length);
    std::memcpy(block_ + used_, piece, length);
    used_ += length;
  }
  void Decimal(uint64_t value) {
    constexpr size_t kDigits = 20;  // UINT64_MAX
    Room(kDigits);
    used_ = static_cast<size_t>(std::to_chars(block_ + used_, block_ + used_ + kDigits, value).ptr - block_);
  }
  void Bool(bool value) {
    if (value)
      Put("true");
    else
      Put("false");
  }
  // A quoted text; `last` keeps the one quoted before at this place, as
  // most partitions of a disk repeat their type and file system.
  struct Quoted {
    std::string text;
    std::string quoted;
  };
  void String(const std::string& text, Quoted& last) {
    if (text.empty()) return Put("\"\"");
    if (last.quoted.empty() || last.text != text) {
      last.text = text;
      last.quoted.clear();
      AppendJsonString(last.quoted, text);
    }
    Put(last.quoted.data(), last.quoted.size());
  }
  void String(const std::string& text) { String(text, scratch_); }
  std::string Take() {
    Flush();
    return std::move(text_);
  }

 private:
  static constexpr size_t kBlock = 2048;
  void Room(size_t length) {
    if (kBlock - used_ < length) Flush();
  }
  void Flush() {
    text_.append(block_, used_);
    used_ = 0;
  }
  std::string text_;
  char block_[kBlock];
  size_t used_ = 0;
  Quoted scratch_;
};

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

// A volume the engine takes for no kind it knows, or one it met an error
// reading.
bool Unread(const Extent& p) {
  return p.kind != "extended" && (p.fileSystem.empty() || p.fileSystem == "FS_NONE" || !p.fsError.empty());
}

// The kind as blkid users name it: libblkid's where the engine does not
// read it, else the engine's in blkid's words.
PlainFileSystemName PlainName(const Extent& p) {
  if (Unread(p) && !p.probed.type.empty()) return {p.probed.type, p.probed.version};
  return PlainNameOf(p.fileSystem == "FS_NONE" ? std::string() : p.fileSystem, p.blocks);
}

std::string FileSystemCell(const Extent& p) {
  if (p.kind == "extended" && p.fileSystem.empty()) return "-";
  const PlainFileSystemName name = PlainName(p);
  return name.type == "vfat" && !name.version.empty() ? name.type + " (" + name.version + ")" : name.type;
}

// "Invalid format" is how the engine says it found no kind it knows: the
// listing names the kind itself, or none.
bool SaysNoKind(const std::string& error) { return error.find("0x70005") != std::string::npos; }

// What the engine can do with a volume of a kind it does not write.
std::string Support(const Extent& p) {
  if (Unread(p)) return p.probed.type.empty() ? std::string() : "not supported here";
  return ReadOnlyHere(p.fileSystem) ? "read-only here" : std::string();
}

// What the host can tell from libblkid's figures of a volume the engine
// takes for none.
std::string HostReason(const Extent& p, uint64_t sectorSize) {
  if (Unread(p) && EngineReadsType(p.probed.type) && p.probed.blockSize && p.probed.blockSize < sectorSize)
    return "block size below the sector size (" + Decimal(p.probed.blockSize) + " < " + Decimal(sectorSize) + ")";
  return std::string();
}

// Why the engine does not take a volume: its own reason where it gave one,
// else the host's.
std::string SupportReason(const Extent& p, uint64_t sectorSize) {
  if (!p.fsError.empty() && !SaysNoKind(p.fsError)) return p.fsError;
  return HostReason(p, sectorSize);
}

// "ext4, label "data", UUID 1b2c... (not supported here): block size ..."
std::string SupportNote(const Extent& p, uint64_t sectorSize) {
  const std::string support = Support(p);
  if (support.empty()) return std::string();
  std::string note = FileSystemCell(p);
  const std::string label = Unread(p) ? p.probed.label : p.fsLabel;
  if (!label.empty()) note += ", label " + JsonString(label);
  if (Unread(p) && !p.probed.uuid.empty()) note += ", UUID " + p.probed.uuid;
  note += " (" + support + ")";
  const std::string reason = SupportReason(p, sectorSize);
  if (!reason.empty()) note += ": " + reason;
  return note;
}

// The engine's error as the listing shows it below the table: not where
// the note holds it, nor its "Invalid format" where the volume holds no
// kind the engine reads or the note says why.
bool ShowsError(const Extent& p, uint64_t sectorSize) {
  if (p.fsError.empty()) return false;
  if (!Support(p).empty() && SupportReason(p, sectorSize) == p.fsError) return false;
  if (!SaysNoKind(p.fsError)) return true;
  return Unread(p) && !p.probed.type.empty() && EngineReadsType(p.probed.type) && HostReason(p, sectorSize).empty();
}

uint64_t End(const Extent& e) { return e.size ? e.start + e.size - 1 : e.start; }

}  // namespace

void ProbeUnreadFileSystems(std::vector<DiskListing>& disks) {
  for (DiskListing& d : disks) {
    if (d.image.empty() || d.label == "ldm") continue;
    for (Extent& p : d.partitions)
      if (Unread(p)) (void)ProbeFileSystem(d.image, p.start * d.sectorSize, p.size * d.sectorSize, p.probed);
  }
}

std::string DisksAsText(const std::vector<DiskListing>& disks) {
  std::string out;
  for (size_t n = 0; n < disks.size(); ++n) {
    if (n) out += "\n";
    out += DiskAsText(disks[n], n);
  }
  return out;
}

std::string DiskAsText(const DiskListing& d, size_t n) {
  std::string out;
  const uint64_t bytes = d.sectors * d.sectorSize;
  const std::string& named = d.image.empty() ? d.servedFile : d.image;
  out += "disk " + Decimal(n) + ": " + (named.empty() ? std::string() : named + ": ") + HumanSize(bytes) +
         ", " + Decimal(bytes) + " bytes, " + Decimal(d.sectors) + " sectors of " + Decimal(d.sectorSize) +
         " bytes\n";
  out += "label: " + d.label + (d.identifier.empty() ? std::string() : ", identifier: " + d.identifier) + "\n";
  for (const std::string& line : d.interrupted) out += "  " + line + "\n";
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
      row.push_back(FileSystemCell(*p));
      row.push_back(BlocksCell(*p));
      row.push_back(LabelCell(*p));
      rows.push_back(row);
    }
    out += Table(rows, dos ? "llrrrrrllllll" : gpt ? "llrrrrlllllll" : "llrrrrllll");
    // What the engine met reading a file system, below the table.
    for (const auto& [number, p] : numbered) {
      const std::string note = SupportNote(*p, d.sectorSize);
      if (!note.empty()) out += "  " + Decimal(number) + ": " + note + "\n";
      if (ShowsError(*p, d.sectorSize)) out += "  " + Decimal(number) + ": file system: " + p->fsError + "\n";
    }
    for (const auto& [number, p] : numbered)
      if (!p->interrupted.empty()) out += "  " + Decimal(number) + ": " + p->interrupted + "\n";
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
  return out;
}

std::string DisksAsJson(const std::vector<DiskListing>& disks) {
  size_t partitions = 0;
  for (const DiskListing& d : disks) partitions += d.partitions.size() + d.free.size();
  // About 500 bytes a partition: one growth of the text, not a dozen.
  JsonText out(256 + disks.size() * 256 + partitions * 768);
  JsonText::Quoted kind, type, typeName, fileSystem;
  out.Put("{\"disks\": [");
  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskListing& d = disks[n];
    if (n)
      out.Put(",\n  {\"disk\": ");
    else
      out.Put("\n  {\"disk\": ");
    out.Decimal(n);
    out.Put(", \"image\": ");
    out.String(d.image);
    if (!d.servedFile.empty()) {
      out.Put(", \"file\": ");
      out.String(d.servedFile);
    }
    out.Put(", \"sectorsize\": ");
    out.Decimal(d.sectorSize);
    out.Put(", \"sectors\": ");
    out.Decimal(d.sectors);
    out.Put(", \"label\": ");
    out.String(d.label);
    out.Put(", \"id\": ");
    out.String(d.identifier);
    if (!d.interrupted.empty()) {
      out.Put(", \"interrupted\": [");
      for (size_t i = 0; i < d.interrupted.size(); ++i) {
        if (i) out.Put(", ");
        out.String(d.interrupted[i]);
      }
      out.Put("]");
    }
    out.Put(",\n   \"partitions\": [");
    // A partition's node is the disk's name and its number: the disk's part
    // quoted once (an escape stays within its character), the number after.
    std::string node = PartitionDeviceName(d.image, 0);
    node.pop_back();
    std::string nodeQuoted;
    AppendJsonString(nodeQuoted, node);
    nodeQuoted.pop_back();
    bool first = true;
    for (const auto& [number, p] : NumberPartitions(d)) {
      if (first)
        out.Put("\n    {\"number\": ");
      else
        out.Put(",\n    {\"number\": ");
      out.Decimal(number);
      out.Put(", \"node\": ");
      out.Put(nodeQuoted.data(), nodeQuoted.size());
      out.Decimal(number);
      out.Put("\", \"kind\": ");
      out.String(p->kind, kind);
      out.Put(", \"start\": ");
      out.Decimal(p->start);
      out.Put(", \"end\": ");
      out.Decimal(End(*p));
      out.Put(", \"size\": ");
      out.Decimal(p->size);
      out.Put(", \"bytes\": ");
      out.Decimal(p->size * d.sectorSize);
      out.Put(", \"type\": ");
      out.String(p->typeCode, type);
      out.Put(", \"typename\": ");
      out.String(p->type, typeName);
      out.Put(", \"name\": ");
      out.String(p->name);
      out.Put(", \"uuid\": ");
      out.String(p->uuid);
      out.Put(", \"bootable\": ");
      out.Bool(p->bootable);
      out.Put(", \"filesystem\": ");
      out.String(p->fileSystem, fileSystem);
      // Beside the engine's identifier, the kind in blkid's words.
      const PlainFileSystemName plain = PlainName(*p);
      out.Put(", \"fstype\": ");
      out.String(p->kind == "extended" && p->fileSystem.empty() ? std::string() : plain.type);
      out.Put(", \"fsversion\": ");
      out.String(plain.version);
      if (!p->probed.type.empty()) {
        out.Put(", \"fslabel\": ");
        out.String(p->probed.label);
        out.Put(", \"fsuuid\": ");
        out.String(p->probed.uuid);
      }
      out.Put(", \"fssupport\": ");
      out.String(Support(*p));
      out.Put(", \"fsreason\": ");
      out.String(Support(*p).empty() ? std::string() : SupportReason(*p, d.sectorSize));
      out.Put(",\n     \"label\": ");
      out.String(p->fsLabel);
      out.Put(", \"blocksize\": ");
      out.Decimal(p->blockSize);
      out.Put(", \"blocks\": ");
      out.Decimal(p->blocks);
      out.Put(", \"freeblocks\": ");
      out.Decimal(p->freeBlocks);
      // Blocks in use; null when the record's counts contradict each other.
      out.Put(", \"usedblocks\": ");
      if (p->freeBlocks <= p->blocks)
        out.Decimal(p->blocks - p->freeBlocks);
      else
        out.Put("null");
      out.Put(", \"fserror\": ");
      out.String(p->fsError);
      // Only where a cut interrupted a data move.
      if (!p->interrupted.empty()) {
        out.Put(", \"interrupted\": ");
        out.String(p->interrupted);
      }
      out.Put(", \"id\": ");
      out.String(p->id);
      out.Put("}");
      first = false;
    }
    if (!first) out.Put("\n   ");
    out.Put("],\n   \"free\": [");
    for (size_t i = 0; i < d.free.size(); ++i) {
      const Extent& f = d.free[i];
      if (i)
        out.Put(",\n    {\"free\": ");
      else
        out.Put("\n    {\"free\": ");
      out.Decimal(i);
      out.Put(", \"start\": ");
      out.Decimal(f.start);
      out.Put(", \"end\": ");
      out.Decimal(End(f));
      out.Put(", \"size\": ");
      out.Decimal(f.size);
      out.Put(", \"bytes\": ");
      out.Decimal(f.size * d.sectorSize);
      out.Put(", \"extended\": ");
      out.Bool(f.inExtended);
      out.Put("}");
    }
    if (!d.free.empty()) out.Put("\n   ");
    out.Put("]}");
  }
  if (!disks.empty()) out.Put("\n");
  out.Put("]}\n");
  return out.Take();
}
std::string TargetComputerId(Element view) {
  const Element computer = Pointee(view.Child("Target"));
  return computer ? Text(computer.Child("ID")) : std::string();
}

std::vector<GroupListing> ListGroups(Element view) {
  std::vector<GroupListing> groups;
  const Element computer = Pointee(view.Child("Target"));
  if (!computer) return groups;
  for (Element group : Pointees(computer.Child("Groups"))) {
    if (!TextIs(group.Child("Scheme"), "PS_LDM")) continue;
    GroupListing listing;
    listing.id = Text(group.Child("ID"));
    listing.guid = Text(group.Child("DiskGroupGuid"));
    for (Element space : Pointees(group.Child("Spaces"))) {
      uint64_t bytes = 0, sectorSize = 0;
      Number(space.Child("Size"), bytes);
      for (Element sub : Pointees(space.Child("SubDisks")))
        if (Number(sub.Child("SectorSize"), sectorSize) && sectorSize) break;
      const uint64_t sectors = sectorSize ? bytes / sectorSize : 0;
      const Element volume = Pointee(space.Child("SpaceVolume"));
      if (!volume) {
        listing.freeSectors += sectors;
        listing.freeIds.push_back(Text(Child(space, {"ID"})));
        continue;
      }
      GroupVolume v;
      v.id = Text(space.Child("ID"));
      v.layout = Text(volume.Child("VolumeLayoutType"));
      v.guid = Text(volume.Child("VolumeGuid"));
      v.sectors = sectors;
      listing.volumes.push_back(std::move(v));
    }
    groups.push_back(std::move(listing));
  }
  return groups;
}

std::vector<SubDiskListing> VolumeSubDisks(Element view, const std::string& spaceId) {
  std::vector<SubDiskListing> out;
  const Element computer = Pointee(view.Child("Target"));
  if (!computer) return out;
  for (Element group : Pointees(computer.Child("Groups")))
    for (Element space : Pointees(group.Child("Spaces"))) {
      if (!TextIs(space.Child("ID"), spaceId)) continue;
      for (Element sub : Pointees(space.Child("SubDisks"))) {
        SubDiskListing s;
        s.diskId = Text(sub.Child("DiskID"));
        uint64_t plex = 0;
        Number(sub.Child("PlexIndex"), plex);
        s.plex = static_cast<uint32_t>(plex);
        Number(sub.Child("Start"), s.start);
        Number(sub.Child("Size"), s.size);
        out.push_back(std::move(s));
      }
      return out;
    }
  return out;
}

bool GroupHoldsDisk(Element view, const std::string& groupId, const std::string& diskId) {
  const Element computer = Pointee(view.Child("Target"));
  if (!computer) return false;
  for (Element group : Pointees(computer.Child("Groups"))) {
    if (!TextIs(group.Child("ID"), groupId)) continue;
    for (Element space : Pointees(group.Child("Spaces")))
      for (Element sub : Pointees(space.Child("SubDisks")))
        if (TextIs(sub.Child("DiskID"), diskId)) return true;
    return false;
  }
  return false;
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

std::string WithGroupsJson(std::string disksJson, const std::vector<GroupListing>& groups) {
  if (groups.empty() || disksJson.size() < 2) return disksJson;
  // The disks' text is a view's largest: extended where it stands.
  std::string out = std::move(disksJson);
  out.resize(out.size() - 2);  // "}\n"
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
  for (const char* name : {"ResultPartitionId", "Space", "Retained"}) impl += Unset(name);
  impl += request.operatingSystemId.empty() ? Unset("OperatingSystemID")
                                            : Set("OperatingSystemID", EscapedText(request.operatingSystemId));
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

std::string RequestWithView(const RoutineName& routine, Element view, const std::string& more) {
  // The full tree's writer, so that the request is spelled as before.
  buf_ofile<unsigned char> out;
  if (const std::unique_ptr<xml_parser::tag> copy = view.ToTag()) xml_parser::WriteElement(*copy, out, -1);
  const std::vector<unsigned char>& bytes = out.Data();
  return RequestText(routine, std::string(bytes.begin(), bytes.end()) + more);
}

bool CreatedExtent(const Packet& reply, uint64_t& offset, uint64_t& size, std::string& partitionId) {
  const Element impl = Child(reply.Root(), {"reply_DiskManagerEx_Apply", "context", "Context", "impl"});
  if (!TextIs(Child(impl, {"Offset", "optional", "is_init"}), "1") ||
      !TextIs(Child(impl, {"Size", "optional", "is_init"}), "1"))
    return false;
  partitionId = Text(Child(impl, {"ResultPartitionId", "optional", "value"}));
  return Number(Child(impl, {"Offset", "optional", "value"}), offset) &&
         Number(Child(impl, {"Size", "optional", "value"}), size);
}

bool CreatedLabel(const Packet& reply, std::string& label) {
  const Element impl = Child(reply.Root(), {"reply_DiskManagerEx_Apply", "context", "Context", "impl"});
  if (!TextIs(Child(impl, {"Label", "optional", "is_init"}), "1")) return false;
  label = Text(Child(impl, {"Label", "optional", "value"}));
  return true;
}

std::vector<Element> OperatingSystemRecords(Element view) {
  const Element computer = Pointee(view.Child("Target"));
  return computer ? Pointees(computer.Child("OperatingSystems")) : std::vector<Element>();
}

SystemsListing ListOperatingSystems(Element view) {
  SystemsListing systems;
  const Element computer = Pointee(view.Child("Target"));
  if (!computer) return systems;
  for (const Element system : Pointees(computer.Child("OperatingSystems")))
    systems.ids.push_back(Text(system.Child("ID")));
  if (TextIs(Child(computer, {"OnlineOperatingSystemID", "optional", "is_init"}), "1"))
    systems.online = Text(Child(computer, {"OnlineOperatingSystemID", "optional", "value"}));
  return systems;
}

}  // namespace Host
