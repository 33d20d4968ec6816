#include "hostlibs/host/operation_commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/signature_probe.h"

namespace Host {

namespace {

// The interface version the change requests speak: the type byte of a
// change context travels from version 4 on.
constexpr uint64_t kContextVersion = 5;

struct Target {
  uint64_t disk = 0;
  uint64_t partition = 0;
  bool commit = false;
  bool force = false;
  // set-type
  std::string type;
  // set-active
  bool off = false;
};

// Which flags a command takes beyond --disk, --partition, --commit and
// --force.
enum Extra { kNoExtra, kTypeFlag, kOffFlag };

void Refuse(Session& session, const char* command, const std::string& what, const std::string& reason) {
  std::fprintf(session.err, "corvane_host: %s: %s: %s\n", command, what.c_str(), reason.c_str());
}

bool WholeNumber(const char* text, uint64_t& value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool ParseTarget(Session& session, const char* command, Extra extra, int argc, char** argv, Target& t) {
  bool haveDisk = false;
  bool havePartition = false;
  bool haveCommit = false;
  bool haveForce = false;
  bool haveType = false;
  bool haveOff = false;
  auto once = [&](bool& seen, const char* flag) {
    if (seen) {
      std::fprintf(session.err, "corvane_host: %s: %s given twice\n", command, flag);
      return false;
    }
    seen = true;
    return true;
  };
  for (int i = 0; i < argc; ++i) {
    const char* flag = argv[i];
    if (std::strcmp(flag, "--commit") == 0) {
      if (!once(haveCommit, flag)) return false;
      t.commit = true;
    } else if (std::strcmp(flag, "--force") == 0) {
      if (!once(haveForce, flag)) return false;
      t.force = true;
    } else if (extra == kOffFlag && std::strcmp(flag, "--off") == 0) {
      if (!once(haveOff, flag)) return false;
      t.off = true;
    } else if (std::strcmp(flag, "--disk") == 0 || std::strcmp(flag, "--partition") == 0 ||
               (extra == kTypeFlag && std::strcmp(flag, "--type") == 0)) {
      const bool disk = flag[2] == 'd';
      const bool type = flag[2] == 't';
      if (!once(disk ? haveDisk : type ? haveType : havePartition, flag)) return false;
      if (i + 1 >= argc) {
        std::fprintf(session.err, "corvane_host: %s: %s needs a value\n", command, flag);
        return false;
      }
      const char* value = argv[++i];
      if (type) {
        t.type = value;
      } else if (!WholeNumber(value, disk ? t.disk : t.partition) || (!disk && t.partition == 0)) {
        std::fprintf(session.err, "corvane_host: %s: %s needs a number%s, not %s\n", command, flag,
                     disk ? "" : " from 1", value);
        return false;
      }
    } else {
      std::fprintf(session.err, "corvane_host: %s: unknown flag %s\n", command, flag);
      return false;
    }
  }
  const char* missing = !haveDisk ? "--disk" : !havePartition ? "--partition" : nullptr;
  if (!missing && extra == kTypeFlag && !haveType) missing = "--type";
  if (missing) {
    std::fprintf(session.err, "corvane_host: %s: missing %s\n", command, missing);
    return false;
  }
  return true;
}

// The partition numbered `number` the way Linux names it: on dos the
// primaries 1 to 4, the logicals from 5 in chain order; on gpt the entry's
// index + 1. Null when the disk has none of that number.
const Extent* FindByNumber(const DiskListing& disk, uint64_t number) {
  uint64_t primary = 0;
  uint64_t logical = 4;
  for (const Extent& p : disk.partitions) {
    const uint64_t n = disk.label == "dos" && !p.primary ? ++logical : ++primary;
    if (n == number) return &p;
  }
  return nullptr;
}

std::string OptionalField(const char* name, const std::string& value, bool set) {
  std::string element = std::string("<") + name + "><optional><is_init>" + (set ? "1" : "0") + "</is_init>";
  if (set) element += "<value>" + value + "</value>";
  return element + "</optional></" + name + ">";
}

std::string Escaped(const std::string& text) {
  std::string out;
  xml_parser::EscapeText(out, std::u16string(text.begin(), text.end()), false);
  return out;
}

std::string ContextElement(const char* opcode, const std::string& impl) {
  const std::string code = std::string("<OperationCode>") + opcode + "</OperationCode>";
  return "<context><Context><operationCode>" + code + "</operationCode><impl><Opcode>" + code + "</Opcode>" + impl +
         "</impl></Context></context>";
}

std::string DeleteContext(const std::string& volumeId) {
  // No wipe: the engine's delete carries none.
  return ContextElement("OPERATION_DELETE_VOLUME",
                        "<VolumeID>" + Escaped(volumeId) + "</VolumeID>" + OptionalField("WipePassCount", "", false));
}

// The one change a command asks for: a field of the change context and its
// value; every other field stays unset, so the engine makes only that change.
struct Change {
  const char* field;
  std::string value;
};

std::string ChangeContext(const std::string& spaceId, const Change& change) {
  static const char* const kFields[] = {
      "Letter",   "Offset",  "Size",     "FileSystemType", "BlockSize",         "SectorSize",
      "PartitionType", "Label", "LayoutType", "HumanReadableName", "Primary", "Active",
      "Boot",     "System",  "HiddenType", "TargetSpaceId", "SourceSpaceId", "ResultPartitionId",
      "Space",    "Retained", "OperatingSystemID", "PreferableSpace", "ExactSpace",
      "MbrSpecificPartitionType", "SpacePerINode"};
  std::string impl;
  for (const char* field : kFields) {
    if (std::strcmp(field, "TargetSpaceId") == 0)
      impl += OptionalField(field, Escaped(spaceId), true);
    else
      impl += OptionalField(field, change.value, std::strcmp(field, change.field) == 0);
  }
  return ContextElement("OPERATION_CHANGE_VOLUME", impl);
}

// An MBR type byte as two hex digits, with or without 0x; false otherwise.
bool MbrTypeByte(const std::string& text, uint8_t& type) {
  std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 2) return false;
  unsigned value = 0;
  for (char c : digits) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  type = static_cast<uint8_t>(value);
  return true;
}

// The partition's description in the command's answer.
std::string Describe(const DiskListing& disk, uint64_t diskIndex, uint64_t number, const Extent& p) {
  (void)disk;
  char text[160];
  std::snprintf(text, sizeof text, "partition %" PRIu64 " of disk %" PRIu64 " (start=%" PRIu64 " size=%" PRIu64 ")",
                number, diskIndex, p.start, p.size);
  return text;
}

// What each command does, as said before and after the commit.
struct Operation {
  const char* command;
  const char* willDo;  // "delete", "hide", ...
  const char* done;    // "deleted", "hidden", ...
};

// The disk's image: the path its view record carries.
std::string ImageOf(const DiskListing& disk) { return disk.id; }

int Run(Session& session, const Operation& op, const Target& t,
        std::string (*makeContext)(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                                   std::string& why)) {
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  std::unique_ptr<xml_parser::tag> viewReply;
  const xml_parser::tag* view = GetView(session, components, viewReply);
  if (!view) return kFailed;
  const std::vector<DiskListing> disks = ListDisks(*view);
  if (t.disk >= disks.size()) {
    Refuse(session, op.command, "disk " + std::to_string(t.disk),
           "no such disk (the view has " + std::to_string(disks.size()) + ")");
    return kFailed;
  }
  const DiskListing& disk = disks[t.disk];
  const Extent* partition = FindByNumber(disk, t.partition);
  if (!partition) {
    Refuse(session, op.command, ImageOf(disk), "no partition " + std::to_string(t.partition));
    return kFailed;
  }
  std::string detail;
  std::string why;
  const std::string context = makeContext(t, disk, *partition, detail, why);
  if (context.empty()) {
    Refuse(session, op.command, ImageOf(disk), why);
    return kFailed;
  }
  const RoutineName& apply = *FindRoutine("DiskManagerEx", "Apply");
  const std::string applyText = RequestWithView(apply, *view, context);
  CallResult applied = Call(session, components, apply, Bytes(applyText.begin(), applyText.end()), kContextVersion);
  if (applied.status != 0) return applied.status;
  std::unique_ptr<xml_parser::tag> applyReply;
  if (!ParsePacket(applied.outcome.reply, applyReply, why)) {
    Refuse(session, op.command, ImageOf(disk), "Apply: " + why);
    return kFailed;
  }
  const xml_parser::tag* queued = ReplyView(*applyReply, "Apply");
  if (!queued) {
    Refuse(session, op.command, ImageOf(disk), "Apply: the reply holds no view record");
    return kFailed;
  }
  const std::string what = Describe(disk, t.disk, t.partition, *partition) + detail;
  if (!t.commit) {
    std::fprintf(session.out, "%s: will %s %s\n", op.command, op.willDo, what.c_str());
    std::fprintf(session.err, "%s: queued only; nothing was written (--commit writes it)\n", op.command);
    return 0;
  }
  if (!SignaturesAllowWrite(session, op.command, disk, ImageOf(disk), 0, 0, t.force)) return kFailed;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, *queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "%s: %s %s\n", op.command, op.done, what.c_str());
  return 0;
}

std::string MakeDelete(const Target&, const DiskListing&, const Extent& p, std::string&, std::string&) {
  return DeleteContext(p.id);
}

std::string MakeSetType(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                        std::string& why) {
  uint8_t type = 0;
  if (disk.label != "dos") {
    why = "the engine's change of a partition carries an MBR type byte only, so a " + disk.label +
          " partition's type cannot be set";
    return std::string();
  }
  if (!MbrTypeByte(t.type, type)) {
    why = "--type " + t.type + " is no MBR type byte (two hex digits, such as 83 or 0x07)";
    return std::string();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, " to type 0x%02x", type);
  detail = hex;
  return ChangeContext(p.id, {"MbrSpecificPartitionType", std::to_string(type)});
}

std::string MakeSetActive(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                          std::string& why) {
  if (disk.label != "dos") {
    why = "only a dos partition has an active flag";
    return std::string();
  }
  if (!p.primary) {
    why = "only a primary partition can be active";
    return std::string();
  }
  detail = t.off ? " (active flag cleared)" : " (active; the flag leaves every other partition)";
  return ChangeContext(p.id, {"Active", t.off ? "0" : "1"});
}

std::string MakeHide(const Target&, const DiskListing&, const Extent& p, std::string&, std::string&) {
  return ChangeContext(p.id, {"HiddenType", "HM_NORMAL"});
}

std::string MakeShow(const Target&, const DiskListing&, const Extent& p, std::string&, std::string&) {
  return ChangeContext(p.id, {"HiddenType", "HM_NONE"});
}

int RunParsed(Session& session, int argc, char** argv, const Operation& op, Extra extra,
            std::string (*make)(const Target&, const DiskListing&, const Extent&, std::string&, std::string&)) {
  Target t;
  if (!ParseTarget(session, op.command, extra, argc, argv, t)) return kBadUsage;
  return Run(session, op, t, make);
}

}  // namespace

int DeleteVolume(Session& session, int argc, char** argv) {
  return RunParsed(session, argc, argv, {"delete-volume", "delete", "deleted"}, kNoExtra, MakeDelete);
}

int SetType(Session& session, int argc, char** argv) {
  return RunParsed(session, argc, argv, {"set-type", "set the type of", "set the type of"}, kTypeFlag, MakeSetType);
}

int SetActive(Session& session, int argc, char** argv) {
  return RunParsed(session, argc, argv, {"set-active", "mark", "marked"}, kOffFlag, MakeSetActive);
}

int Hide(Session& session, int argc, char** argv) {
  return RunParsed(session, argc, argv, {"hide", "hide", "hid"}, kNoExtra, MakeHide);
}

int Show(Session& session, int argc, char** argv) {
  return RunParsed(session, argc, argv, {"show", "show", "showed"}, kNoExtra, MakeShow);
}

bool SignaturesAllowWrite(Session& session, const char* command, const DiskListing& disk,
                          const std::string& imagePath, uint64_t start, uint64_t size, bool force) {
  if (force) return true;
  std::vector<Signature> found;
  std::string why;
  // A signature whose magic lies inside a partition the view shows belongs
  // to that partition; the engine knows it is there.
  auto shown = [&](const Signature& s) {
    for (const Extent& p : disk.partitions)
      if (s.offset >= p.start * disk.sectorSize && s.offset < (p.start + p.size) * disk.sectorSize) return true;
    return false;
  };
  if (!ProbeSignatures(imagePath, 0, 0, found, why)) {
    Refuse(session, command, imagePath, why);
    return false;
  }
  for (const Signature& s : found) {
    if (shown(s)) continue;
    Refuse(session, command, imagePath, "holds " + DescribeSignature(s) + " (use --force to write over it)");
    return false;
  }
  if (size == 0) return true;
  if (!ProbeSignatures(imagePath, start * disk.sectorSize, size * disk.sectorSize, found, why)) {
    Refuse(session, command, imagePath, why);
    return false;
  }
  if (!found.empty()) {
    Refuse(session, command, imagePath,
           "the new partition's range holds " + DescribeSignature(found.front()) + " (use --force to write over it)");
    return false;
  }
  return true;
}

}  // namespace Host
