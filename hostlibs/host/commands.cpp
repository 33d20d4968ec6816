#include "hostlibs/host/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/view_records.h"

namespace Host {

namespace {

using GetPluginVersionFunction = int32_t (*)();

int Info(Session& session, int, char**) {
  auto getVersion = reinterpret_cast<GetPluginVersionFunction>(
      RequireExport(session, "ComponentGetPluginVersion"));
  if (!getVersion) return kFailed;
  RequestContext context("ComponentGetPluginVersion");
  int32_t version;
  {
    ScopedRequestContext installed(context);
    version = getVersion();
  }
  std::fprintf(session.out, "plugin version %d\n", static_cast<int>(version));
  if (version != kSupportedPluginVersion) {
    std::fprintf(session.err, "unsupported plugin version %d (this host speaks %d)\n",
                 static_cast<int>(version), static_cast<int>(kSupportedPluginVersion));
    return kFailed;
  }
  return 0;
}

}  // namespace

bool LoadComponents(Session& session, PluginComponents& components) {
  std::string why;
  if (components.Load(session.plugin, why)) return true;
  std::fprintf(session.err, "%s\n", why.c_str());
  return false;
}

namespace {

// The interfaces a host may ask a component for, by the names the interface
// maps are keyed with. The disk manager's routine interface is reached only
// through its stub, so its map must not answer for it.
const char* const kInterfaceNames[] = {
    "PN6Common13DynamicCasterE",
    "PN19ComponentManagement9ComponentE",
    "PN16DiskManagementEx18DiskManagerMounterE",
    "PN16DiskManagementEx15SectoriaManagerE",
    "PN16RebootManagement13RebootManagerE",
    "PN16DiskManagementEx13DiskManagerExE",
};

int Components(Session& session, int argc, char** argv) {
  if (argc > 0) {
    std::fprintf(session.err, "components: unexpected argument: %s\n", argv[0]);
    return kBadUsage;
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  for (Core::ComponentList::Entry& entry : components.List()) {
    ComponentManagement::Component& c = *entry.first;
    std::fprintf(session.out, "%" PRIu32 " \"%s\" %" PRIu64 ".%" PRIu64 " %s\n", c.GetId(),
                 c.GetDescription().c_str(), c.GetMajorVersion(), c.GetMinorVersion(),
                 entry.second ? "stub" : "no stub");
    std::string answered;
    for (const char* name : kInterfaceNames) {
      if (c.Cast(name)) answered += std::string(answered.empty() ? "" : " ") + name;
    }
    std::fprintf(session.out, "  casts: %s\n", answered.c_str());
  }
  std::fprintf(session.out, "add-ons %zu\n", components.Addons().size());
  return 0;
}

// Whole unsigned decimal number; false for anything else.
bool ParseNumber(const char* text, uint64_t& value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = path + ": read error";
    return false;
  }
  return true;
}

const Core::ComponentStub* StubOf(Session& session, PluginComponents& components, uint32_t id) {
  Core::ComponentList::Entry* entry = components.Find(id);
  if (!entry || !entry->second) {
    std::fprintf(session.err, "the plug-in registered no stub for component %" PRIu32 "\n", id);
    return nullptr;
  }
  return entry->second.get();
}

void KeepPacket(Session& session, const char* what, const Bytes& packet) {
  if (session.packetFolder.empty()) return;
  char name[32];
  // Text packets may open with a byte-order mark.
  size_t first = packet.size() >= 3 && packet[0] == 0xEF && packet[1] == 0xBB && packet[2] == 0xBF ? 3 : 0;
  const bool binary = packet.size() > first && packet[first] != '<';
  std::snprintf(name, sizeof name, "/%02u-%s.%s", static_cast<unsigned>(session.packetsKept), what,
                binary ? "bxml" : "xml");
  const std::string path = session.packetFolder + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f && std::fwrite(packet.data(), 1, packet.size(), f) == packet.size();
  if (f && std::fclose(f) != 0) f = nullptr;
  if (!ok || !f) std::fprintf(session.err, "%s: cannot keep the packet: %s\n", path.c_str(), std::strerror(errno));
}

void PrintReply(Session& session, const Bytes& reply) {
  std::fwrite(reply.data(), 1, reply.size(), session.out);
  if (!reply.empty() && reply.back() != '\n') std::fputc('\n', session.out);
}

}  // namespace

CallResult Call(Session& session, PluginComponents& components, const RoutineName& routine, const Bytes& request,
                uint64_t version) {
  const uint32_t id =
      std::strcmp(routine.component, "SectoriaManager") == 0 ? kSectoriaManagerId : kDiskManagerId;
  const Core::ComponentStub* stub = StubOf(session, components, id);
  if (!stub) return {kFailed, {}};
  RequestContext context(std::string(routine.component) + "." + routine.routine, version, session.err);
  InterruptToCancel interrupt(context, session.err);
  RoutineOutcome outcome = CallRoutine(*stub, routine.number, request, context);
  KeepPacket(session, "request", request);
  if (outcome.replies) KeepPacket(session, "reply", outcome.reply);
  ++session.packetsKept;
  if (!outcome.exception.empty()) {
    std::fprintf(session.err, "%s: %s\n", routine.routine, outcome.exception.c_str());
    return {kFailed, std::move(outcome)};
  }
  if (outcome.refused.Failed()) {
    std::fprintf(session.err, "%s: the request was refused: %s\n", routine.routine,
                 DescribeError(outcome.refused).c_str());
    return {kFailed, std::move(outcome)};
  }
  if (outcome.result.Failed()) {
    std::fprintf(session.err, "%s: %s\n", routine.routine, DescribeError(outcome.result).c_str());
    return {kFailed, std::move(outcome)};
  }
  return {0, std::move(outcome)};
}

namespace {

// call COMPONENT ROUTINE [--request FILE] [--bxml] [--version N] [--commit]
int CallCommand(Session& session, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(session.err, "call: needs a component and a routine (for example: call DiskManagerEx GetView)\n");
    return kBadUsage;
  }
  // A number is sent as given, so a host can see how a stub answers one it
  // does not know.
  RoutineName byNumber{nullptr, 0, nullptr};
  const RoutineName* routine = FindRoutine(argv[0], argv[1]);
  uint64_t number = 0;
  if (!routine && (std::strcmp(argv[0], "DiskManagerEx") == 0 || std::strcmp(argv[0], "SectoriaManager") == 0) &&
      ParseNumber(argv[1], number) && number <= UINT32_MAX) {
    byNumber = {std::strcmp(argv[0], "DiskManagerEx") == 0 ? "DiskManagerEx" : "SectoriaManager",
                static_cast<uint32_t>(number), argv[1]};
    routine = &byNumber;
  }
  if (!routine) {
    std::fprintf(session.err, "call: no routine %s of component %s\n", argv[1], argv[0]);
    return kBadUsage;
  }
  std::string requestFile;
  bool binary = false;
  uint64_t version = 1;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--request") == 0 && i + 1 < argc) {
      requestFile = argv[++i];
    } else if (std::strcmp(argv[i], "--bxml") == 0) {
      binary = true;
    } else if (std::strcmp(argv[i], "--commit") == 0) {
      // Read before the plug-in loads (AsksToCommit): the images are served
      // writable, for a routine that writes.
    } else if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], version)) {
        std::fprintf(session.err, "call: --version needs a number, not %s\n", argv[i]);
        return kBadUsage;
      }
    } else {
      std::fprintf(session.err, "call: bad argument: %s\n", argv[i]);
      return kBadUsage;
    }
  }
  // Without a file the request carries no arguments: each keeps its default.
  std::string text = RequestText(*routine, "");
  std::string why;
  if (!requestFile.empty() && !ReadWholeFile(requestFile, text, why)) {
    std::fprintf(session.err, "call: %s\n", why.c_str());
    return kFailed;
  }
  Bytes request(text.begin(), text.end());
  if (binary && !ToBinaryPacket(text, request, why)) {
    std::fprintf(session.err, "call: %s: %s\n", requestFile.empty() ? "request" : requestFile.c_str(),
                 why.c_str());
    return kFailed;
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  CallResult r = Call(session, components, *routine, request, version);
  // A failed routine still answers with its reply packet.
  if (r.outcome.replies) PrintReply(session, r.outcome.reply);
  return r.status;
}

// The GetView request of the local computer: a view record and a computer
// identifier at their defaults, every field present so that the disk
// manager reads them without falling back, and fills both in.
Bytes GetViewRequest() {
  const std::string none = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";
  const std::string nullId = "00000000-0000-0000-0000-000000000000";
  const std::string noLogin = "<LoginCredentials><UserName/><Password/></LoginCredentials>";
  const std::string text = RequestText(
      *FindRoutine("DiskManagerEx", "GetView"),
      "<view><Script/><SourceArchiveUri/><Target>" + none + "</Target><Source>" + none + "</Source><ID>" + nullId +
          "</ID><CryptoInformation/>" + noLogin + "<VerifyBefore>0</VerifyBefore><VerifyAfter>0</VerifyAfter></view>" +
          "<compID><ID>" + nullId + "</ID><ArchiveUri/><SliceID>" + nullId + "</SliceID>" + noLogin + "</compID>");
  return Bytes(text.begin(), text.end());
}

}  // namespace

const xml_parser::tag* GetView(Session& session, PluginComponents& components,
                               std::unique_ptr<xml_parser::tag>& reply) {
  CallResult r = Call(session, components, *FindRoutine("DiskManagerEx", "GetView"), GetViewRequest(), 1);
  if (r.status != 0) return nullptr;
  std::string why;
  if (!ParsePacket(r.outcome.reply, reply, why)) {
    std::fprintf(session.err, "GetView: %s\n", why.c_str());
    return nullptr;
  }
  const xml_parser::tag* view = ReplyView(*reply, "GetView");
  if (!view) std::fprintf(session.err, "GetView: the reply holds no view record\n");
  return view;
}

namespace {

// view [--json]
int View(Session& session, int argc, char** argv) {
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      std::fprintf(session.err, "view: bad argument: %s\n", argv[i]);
      return kBadUsage;
    }
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  std::unique_ptr<xml_parser::tag> reply;
  const xml_parser::tag* view = GetView(session, components, reply);
  if (!view) return kFailed;
  const std::vector<DiskListing> disks = ListDisks(*view);
  const std::string listing = json ? DisksAsJson(disks) : DisksAsText(disks);
  std::fputs(listing.c_str(), session.out);
  return 0;
}

struct CreateVolumeArguments {
  uint64_t disk = 0;
  uint64_t free = 0;
  uint64_t size = 0;  // 0: the whole free space
  bool commit = false;
  bool logical = false;
};

bool ParseCreateVolume(Session& session, int argc, char** argv, CreateVolumeArguments& a) {
  bool haveDisk = false;
  bool haveFree = false;
  for (int i = 0; i < argc; ++i) {
    const char* option = argv[i];
    uint64_t* target = nullptr;
    if (std::strcmp(option, "--commit") == 0) {
      a.commit = true;
      continue;
    }
    if (std::strcmp(option, "--logical") == 0) {
      a.logical = true;
      continue;
    }
    if (std::strcmp(option, "--disk") == 0) {
      target = &a.disk;
      haveDisk = true;
    } else if (std::strcmp(option, "--free") == 0) {
      target = &a.free;
      haveFree = true;
    } else if (std::strcmp(option, "--size") == 0) {
      target = &a.size;
    } else {
      std::fprintf(session.err, "create-volume: bad argument: %s\n", option);
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(session.err, "create-volume: %s needs a number\n", option);
      return false;
    }
    if (!ParseNumber(argv[++i], *target)) {
      std::fprintf(session.err, "create-volume: %s needs a number, not %s\n", option, argv[i]);
      return false;
    }
    if (target == &a.size && a.size == 0) {
      std::fprintf(session.err, "create-volume: --size needs a positive number of sectors\n");
      return false;
    }
  }
  if (!haveDisk || !haveFree) {
    std::fprintf(session.err, "create-volume: needs --disk N and --free K\n");
    return false;
  }
  return true;
}

// After a failed commit the disks, read again, tell whether the asked
// partition was written: "on disk: ..." or "not on disk: ...".
void ReportWhatIsOnDisk(Session& session, PluginComponents& components, uint64_t diskIndex, uint64_t start,
                        uint64_t size) {
  std::unique_ptr<xml_parser::tag> reply;
  const xml_parser::tag* view = GetView(session, components, reply);
  if (!view) return;
  const std::vector<DiskListing> disks = ListDisks(*view);
  bool written = false;
  if (diskIndex < disks.size())
    for (const Extent& p : disks[diskIndex].partitions) written = written || (p.start == start && p.size == size);
  std::fprintf(session.out, "%s: create-volume start=%" PRIu64 " size=%" PRIu64 "\n",
               written ? "on disk" : "not on disk", start, size);
}

// create-volume --disk N --free K [--size SECTORS] [--logical] [--commit]
int CreateVolume(Session& session, int argc, char** argv) {
  CreateVolumeArguments a;
  if (!ParseCreateVolume(session, argc, argv, a)) return kBadUsage;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  std::unique_ptr<xml_parser::tag> viewReply;
  const xml_parser::tag* view = GetView(session, components, viewReply);
  if (!view) return kFailed;
  const std::vector<DiskListing> disks = ListDisks(*view);
  if (a.disk >= disks.size()) {
    std::fprintf(session.err, "create-volume: the view has no disk %" PRIu64 " (%zu disks)\n", a.disk, disks.size());
    return kFailed;
  }
  const DiskListing& disk = disks[a.disk];
  if (a.free >= disk.free.size()) {
    std::fprintf(session.err, "create-volume: disk %" PRIu64 " has no free space %" PRIu64 " (%zu free spaces)\n",
                 a.disk, a.free, disk.free.size());
    return kFailed;
  }
  const Extent& space = disk.free[a.free];
  if (a.size > space.size) {
    std::fprintf(session.err,
                 "create-volume: --size %" PRIu64 " is larger than free space %" PRIu64 " (%" PRIu64 " sectors)\n",
                 a.size, a.free, space.size);
    return kFailed;
  }
  // On a dos table the engine would otherwise make a logical volume in a new
  // container; inside the extended partition, or once every slot of the MBR
  // is taken (the extended partition holds one), a logical one is the only
  // kind left to ask for. --logical asks for it in any case.
  size_t slots = 0;
  bool extended = false;
  for (const Extent& p : disk.partitions) {
    slots += p.primary ? 1 : 0;
    extended = extended || !p.primary;
  }
  for (const Extent& f : disk.free) extended = extended || f.inExtended;
  slots += extended ? 1 : 0;
  const bool primary = disk.label == "dos" && !space.inExtended && slots < 4 && !a.logical;
  const std::string context = CreateVolumeContextElement(space.id, disk.sectorSize, a.size * disk.sectorSize, primary);
  const std::string applyText = RequestWithView(*FindRoutine("DiskManagerEx", "Apply"), *view, context);
  CallResult applied = Call(session, components, *FindRoutine("DiskManagerEx", "Apply"),
                            Bytes(applyText.begin(), applyText.end()), 1);
  if (applied.status != 0) return applied.status;
  std::unique_ptr<xml_parser::tag> applyReply;
  std::string why;
  if (!ParsePacket(applied.outcome.reply, applyReply, why)) {
    std::fprintf(session.err, "Apply: %s\n", why.c_str());
    return kFailed;
  }
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string partition;
  const xml_parser::tag* queued = ReplyView(*applyReply, "Apply");
  if (!queued || !CreatedExtent(*applyReply, offset, size, partition)) {
    std::fprintf(session.err, "Apply: the reply holds no view record or no new partition\n");
    return kFailed;
  }
  std::fprintf(session.out, "new partition start=%" PRIu64 " size=%" PRIu64 " id=%s\n", offset / disk.sectorSize,
               size / disk.sectorSize, partition.c_str());
  if (!a.commit) {
    std::fprintf(session.err, "create-volume: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  const std::string performText = RequestWithView(*FindRoutine("DiskManagerEx", "Perform"), *queued, "");
  CallResult performed = Call(session, components, *FindRoutine("DiskManagerEx", "Perform"),
                              Bytes(performText.begin(), performText.end()), 1);
  if (performed.status != 0) {
    ReportWhatIsOnDisk(session, components, a.disk, offset / disk.sectorSize, size / disk.sectorSize);
    return performed.status;
  }
  std::fprintf(session.out, "committed\n");
  return 0;
}

}  // namespace

const Command kCommands[] = {
    {"info", "load the plug-in and show its interface version", Info},
    {"components", "register the plug-in's components and list them", Components},
    {"call", "COMPONENT ROUTINE [--request FILE] [--bxml] [--version N] [--commit]: send one request, print the reply",
     CallCommand},
    {"view", "[--json]: show the disks with their partitions and free spaces", View},
    {"create-volume", "--disk N --free K [--size SECTORS] [--logical] [--commit]: create a volume in a free space",
     CreateVolume},
    {"delete-volume", "--disk N --partition P [--force] [--commit]: delete a partition", DeleteVolume},
    {"set-type", "--disk N --partition P --type T [--force] [--commit]: set a partition's type", SetType},
    {"set-active", "--disk N --partition P [--off] [--force] [--commit]: set or clear the active flag", SetActive},
    {"hide", "--disk N --partition P [--force] [--commit]: hide a partition", Hide},
    {"show", "--disk N --partition P [--force] [--commit]: show a hidden partition", Show},
    {nullptr, nullptr, nullptr},
};

const Command* FindCommand(const char* name) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (std::strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

bool AsksToCommit(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--commit") == 0) return true;
  }
  return false;
}

void* RequireExport(Session& session, const char* name) {
  void* address = session.plugin.Find(name);
  if (!address) std::fprintf(session.out, "not exported: %s\n", name);
  return address;
}

}  // namespace Host
