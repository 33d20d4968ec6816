#include "hostlibs/host/boot_commands.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/guid.h"
#include "common/probes.h"
#include "common/text.h"
#include "component/entry/boot_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

namespace {

const CommandSyntax kBootEntriesSyntax{
    "boot-entries",
    "[--json] [--add --disk N --partition P --loader PATH [--description TEXT] [--at-front]] [--remove NUM] "
    "[--first NUM] [--next NUM] [--clear-next] [--fake] [--commit]",
    "List the machine's firmware boot entries (BootOrder, BootNext, every Boot####) and change them.",
    {{"--json", nullptr, "one JSON document"},
     {"--add", nullptr, "add an entry for a loader on a partition, last in BootOrder"},
     {"--disk", "N", "--add: the disk, as view numbers them from 0"},
     {"--partition", "P", "--add: the partition, by the number view shows"},
     {"--loader", "PATH", "--add: the loader's path on the partition (\\EFI\\...\\x.efi)"},
     {"--description", "TEXT", "--add: the entry's description (default: the loader's path)"},
     {"--at-front", nullptr, "--add: first in BootOrder"},
     {"--remove", "NUM", "remove entry NUM (hexadecimal) from BootOrder and the firmware"},
     {"--first", "NUM", "put entry NUM first in BootOrder"},
     {"--next", "NUM", "boot entry NUM next, once"},
     {"--clear-next", nullptr, "boot no entry next"},
     {"--fake", nullptr, "--next, --clear-next: a tagged entry at the head of BootOrder instead of BootNext"},
     {"--commit", nullptr, "write the change; without it nothing is written"}}};

std::string Hex4(uint16_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", n);
  return text;
}

bool ParseNumber(const std::string& text, uint16_t& number) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  number = static_cast<uint16_t>(value);
  return true;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  Common::Utf16ToUtf8(out, text);
  return out;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// HD(number,GPT,guid,start,size) or HD(number,MBR,0xsignature,start,size).
std::string HardDriveText(const ComponentManagement::BootEntryRecord& e) {
  if (!e.hasHardDrive) return std::string();
  char bounds[64];
  std::snprintf(bounds, sizeof bounds, ",0x%" PRIx64 ",0x%" PRIx64 ")", e.partitionStart, e.partitionSize);
  std::string id;
  if (e.scheme == 8) {
    std::string guid = Common::Guid::FromBytes(e.signature).ToString();
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    id = "GPT," + guid;
  } else if (e.scheme == 2) {
    char sig[16];
    std::snprintf(sig, sizeof sig, "0x%x",
                  e.signature[0] | e.signature[1] << 8 | e.signature[2] << 16 | uint32_t(e.signature[3]) << 24);
    id = std::string("MBR,") + sig;
  } else {
    id = "?";
  }
  return "HD(" + std::to_string(e.partitionNumber) + "," + id + bounds;
}

void PrintText(FILE* out, const ComponentManagement::BootVariables& v) {
  if (v.haveNext) std::fprintf(out, "BootNext: %s\n", Hex4(v.next).c_str());
  if (v.haveOrder) {
    std::string order;
    for (size_t i = 0; i < v.order.size(); ++i) order += (i ? "," : "") + Hex4(v.order[i]);
    std::fprintf(out, "BootOrder: %s\n", order.c_str());
  }
  for (const auto& e : v.entries) {
    if (e.readError.Failed()) {
      std::fprintf(out, "%s  (does not read as a load option)\n", e.variable.c_str());
      continue;
    }
    std::string path = HardDriveText(e);
    if (e.hasFilePath) path += (path.empty() ? "" : "/") + std::string("File(") + Utf8(e.filePath) + ")";
    std::fprintf(out, "%s%s %s\t%s", e.variable.c_str(), (e.attributes & 1) ? "*" : " ", Utf8(e.description).c_str(),
                 path.c_str());
    if (!e.optionalData.empty()) std::fprintf(out, " optional %s", HexBytes(e.optionalData).c_str());
    if (e.fakeNext) std::fprintf(out, " [fake BootNext]");
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "BIOS vendor Hewlett-Packard: %s\n", v.notHewlettPackard ? "no" : "yes");
}

void PrintJson(FILE* out, const ComponentManagement::BootVariables& v) {
  std::string order;
  for (size_t i = 0; i < v.order.size(); ++i) order += (i ? "," : "") + JsonText(Hex4(v.order[i]));
  std::fprintf(out, "{\"boot_order\": %s, \"boot_next\": %s, \"hewlett_packard\": %s, \"entries\": [",
               v.haveOrder ? ("[" + order + "]").c_str() : "null", v.haveNext ? JsonText(Hex4(v.next)).c_str() : "null",
               v.notHewlettPackard ? "false" : "true");
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto& e = v.entries[i];
    std::fprintf(out, "%s{\"number\": %s, \"variable\": %s, \"readable\": %s, \"attributes\": %u, "
                      "\"description\": %s, \"hard_drive\": %s, \"file\": %s, \"optional_data\": %s, "
                      "\"fake_next\": %s}",
                 i ? ", " : "", JsonText(Hex4(e.number)).c_str(), JsonText(e.variable).c_str(),
                 e.readError.Failed() ? "false" : "true", e.attributes, JsonText(Utf8(e.description)).c_str(),
                 e.hasHardDrive ? JsonText(HardDriveText(e)).c_str() : "null",
                 e.hasFilePath ? JsonText(Utf8(e.filePath)).c_str() : "null", JsonText(HexBytes(e.optionalData)).c_str(),
                 e.fakeNext ? "true" : "false");
  }
  std::fprintf(out, "]}\n");
}

// The boot variables' errors carry no text of their own: say what each means.
std::string BootFailure(const Session& session, const Common::Error& error) {
  const char* what = nullptr;
  switch (error.Code()) {
    case 0x12F0006: what = "no usable efivars directory (sys/firmware/efi/vars)"; break;
    case 0x12F0008: what = "no such boot entry or variable"; break;
    case 0x12F000A: what = "a variable's record file cannot be opened"; break;
    case 0x12F000B: what = "a variable's record is not 2084 bytes or goes past its limits"; break;
    case 0x12F000D: what = "the entry lacks a description, a loader path or its partition"; break;
    case 0x12F0005: what = "a boot entry does not read as a load option"; break;
    default: break;
  }
  const std::string line = ErrorLine(session, error);
  return what ? std::string(what) + " (" + line + ")" : line;
}

// The partition's fields for its node, from the view.
bool DescribePartition(Session& session, PluginComponents& components, uint64_t diskNumber, uint64_t partitionNumber,
                       ComponentManagement::NewBootEntry& entry) {
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, diskNumber, chosen);
  if (!disk) return false;
  const Extent* p = partitionNumber <= UINT32_MAX ? FindPartition(*disk, static_cast<uint32_t>(partitionNumber)) : nullptr;
  if (!p || p->kind == "extended") {
    ReportError(session, session.subject, "no partition " + std::to_string(partitionNumber));
    return false;
  }
  entry.partitionNumber = static_cast<uint32_t>(partitionNumber);
  entry.partitionStart = p->start;
  entry.partitionSize = p->size;
  if (disk->label == "gpt") {
    Common::Guid guid;
    if (!Common::Guid::FromString(guid, p->uuid.c_str())) {
      ReportError(session, session.subject, "partition " + std::to_string(partitionNumber) + " has no unique GUID");
      return false;
    }
    entry.gpt = true;
    guid.ToBytes(entry.partitionGuid);
  } else if (disk->label == "dos") {
    entry.gpt = false;
    entry.mbrSignature = static_cast<uint32_t>(std::strtoul(disk->identifier.c_str(), nullptr, 16));
  } else {
    ReportError(session, session.subject, "a boot entry names a partition of a dos or gpt disk, not " + disk->label);
    return false;
  }
  return true;
}

}  // namespace

ComponentManagement::BootAccess* FindBootAccess(Session& session, PluginComponents& components) {
  if (!LoadComponents(session, components)) return nullptr;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::BootAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::BootAccess>()))
                       : nullptr;
  if (!access) ReportError(session, session.subject, "the plug-in offers no access to boot entries");
  return access;
}

int BootEntries(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kBootEntriesSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!ExclusiveFlags(kBootEntriesSyntax, flags, {"--add", "--remove", "--first", "--next", "--clear-next"},
                      session.err))
    return kBadUsage;
  const bool adding = flags.Has("--add");
  for (const char* name : {"--disk", "--partition", "--loader", "--description", "--at-front"})
    if (flags.Has(name) && !adding) return BadUsage(kBootEntriesSyntax, session.err, std::string(name) + " needs --add");
  if (flags.Has("--fake") && !flags.Has("--next") && !flags.Has("--clear-next"))
    return BadUsage(kBootEntriesSyntax, session.err, "--fake needs --next or --clear-next");
  if (adding && !RequireFlags(kBootEntriesSyntax, flags, {"--disk", "--partition", "--loader"}, session.err))
    return kBadUsage;
  uint16_t number = 0;
  for (const char* name : {"--remove", "--first", "--next"})
    if (flags.Has(name) && !ParseNumber(flags.Value(name), number))
      return BadUsage(kBootEntriesSyntax, session.err,
                      std::string(name) + " needs an entry number in hexadecimal (0 to FFFF), not " + flags.Value(name));
  const bool changing = adding || flags.Has("--remove") || flags.Has("--first") || flags.Has("--next") ||
                        flags.Has("--clear-next");
  if (changing && Common::ProbeRoot().empty())
    return BadUsage(kBootEntriesSyntax, session.err,
                    "changing boot entries needs --machine DIR: this host never writes the machine's own variables");
  if (flags.Has("--commit") && !changing)
    return BadUsage(kBootEntriesSyntax, session.err, "--commit needs a change to make");

  session.subject = Common::ProbeRoot().empty() ? std::string("/sys/firmware/efi/vars") : Common::ProbeRoot();
  PluginComponents components;
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return kFailed;

  if (changing) {
    ComponentManagement::NewBootEntry entry;
    if (adding) {
      uint64_t disk = 0, partition = 0;
      if (!NumberFlag(kBootEntriesSyntax, flags, "--disk", disk, session.err) ||
          !NumberFlag(kBootEntriesSyntax, flags, "--partition", partition, session.err))
        return kBadUsage;
      const std::string machine = session.subject;
      if (!DescribePartition(session, components, disk, partition, entry)) return kFailed;
      session.subject = machine;
      std::string loader = flags.Value("--loader");
      std::string description = flags.Has("--description") ? flags.Value("--description") : loader;
      Common::Utf8ToUtf16(entry.loader, loader);
      Common::Utf8ToUtf16(entry.description, description);
      entry.atFront = flags.Has("--at-front");
    }
    if (!flags.Has("--commit")) {
      std::fprintf(session.err, "corvane_host: boot-entries: nothing written (add --commit to write it)\n");
      return 0;
    }
    Common::Error error;
    uint16_t added = 0;
    if (adding)
      error = access->AddBootEntry(entry, added);
    else if (flags.Has("--remove"))
      error = access->RemoveBootEntry(number);
    else if (flags.Has("--first"))
      error = access->MoveBootEntryFirst(number);
    else if (flags.Has("--next"))
      error = access->SetBootNext(number, flags.Has("--fake"));
    else
      error = access->ClearBootNext(flags.Has("--fake"));
    if (error.Failed()) {
      ReportError(session, session.subject, BootFailure(session, error));
      return kFailed;
    }
    if (adding) std::fprintf(session.out, "Boot%s\n", Hex4(added).c_str());
    return 0;
  }

  ComponentManagement::BootVariables variables;
  const Common::Error error = access->ReadBootVariables(variables);
  if (error.Failed()) {
    ReportError(session, session.subject, BootFailure(session, error));
    return kFailed;
  }
  if (flags.Has("--json"))
    PrintJson(session.out, variables);
  else
    PrintText(session.out, variables);
  return 0;
}

}  // namespace Host
