/*
 * Makes a new VMDK image through the plug-in, and checks the images a run is to work on. Creation
 * turns the arguments into an adapter code and an option mask, has the plug-in plan the files, and
 * makes them only with --commit. The check opens each image, gathers the files behind it, compares
 * them across images when the run will write, and then locks them in the caller's
 * MockComputerImages. Both reach the plug-in through the same lookup and keep `components` in
 * scope while they use the interface.
 */
#include "hostlibs/host/create_vmdk_command.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "component/entry/interface_map.h"
#include "component/entry/virtual_disk_access.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/vmdk_images.h"

namespace Host {
namespace {

// The VMDK layer's adapter codes and creation flags.
constexpr uint32_t kAdapterScsi = 1;
constexpr uint32_t kAdapterIde = 3;
// From here on the values are bits, combined in `option`; the adapter codes above are plain
// values, of which one is passed.
constexpr uint32_t kFlat = 0x1;
constexpr uint32_t kEsx2 = 0x2;
constexpr uint32_t kVmfs = 0x4;
constexpr uint32_t kSplit = 0x8;
// BusLogic and LSI Logic share the SCSI adapter code; this bit alone tells them apart.
constexpr uint32_t kLsiLogic = 0x10;

const CommandSyntax kSyntax{
    "create-vmdk",
    "PATH --size SIZE [--adapter ide|buslogic|lsilogic] [--flat] [--split] [--vmfs|--esx2] [--commit]",
    "Make a new VMDK image of zeros; without --commit list the files it would make.",
    {{"--size", "SIZE", "the capacity (sectors of 512 bytes, or with a unit: 2G)"},
     {"--adapter", "KIND", "ide, buslogic or lsilogic (default ide)"},
     {"--flat", nullptr, "preallocated data files instead of sparse ones"},
     {"--split", nullptr, "data files below 2 GB each"},
     {"--vmfs", nullptr, "an ESX image: a descriptor and one flat data file"},
     {"--esx2", nullptr, "an ESX 2 image: one file with its marker"},
     {"--commit", nullptr, "make the files"}},
    1,
    1};

// Null when the plug-in cannot be loaded or lacks the interface. The result belongs to what
// `components` loaded, so the caller must keep that object alive while using it.
ComponentManagement::VirtualDiskAccess* FindAccess(Session& session, PluginComponents& components) {
  if (!LoadComponents(session, components)) return nullptr;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::VirtualDiskAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::VirtualDiskAccess>()))
                       : nullptr;
  if (!access) ReportError(session, session.subject, "the plug-in offers no access to virtual disks");
  return access;
}

}  // namespace

int CreateVmdkCommand(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(kSyntax, flags, {"--size"}, session.err) ||
      !ExclusiveFlags(kSyntax, flags, {"--vmfs", "--esx2"}, session.err))
    return kBadUsage;
  // The syntax takes exactly one PATH, so the first positional is there. It also becomes the
  // subject of later error lines.
  const std::string path = flags.Positional()[0];
  session.subject = path;
  uint64_t sectors = 0;
  std::string why;
  if (!ParseSectors(flags.Value("--size"), 512, false, false, sectors, why))
    return BadUsage(kSyntax, session.err, "--size: " + why);
  uint32_t adapter = kAdapterIde;
  uint32_t option = 0;
  if (flags.Has("--adapter")) {
    const std::string& kind = flags.Value("--adapter");
    if (kind == "buslogic") {
      adapter = kAdapterScsi;
    } else if (kind == "lsilogic") {
      adapter = kAdapterScsi;
      option |= kLsiLogic;
    } else if (kind != "ide") {
      return BadUsage(kSyntax, session.err, "--adapter " + kind + ": not ide, buslogic or lsilogic");
    }
  }
  // The bits add up: --adapter lsilogic --flat --split gives 0x10 + 0x1 + 0x8 = 0x19. The bits of
  // --vmfs and --esx2 never meet here, since ExclusiveFlags has refused the pair.
  if (flags.Has("--flat")) option |= kFlat;
  if (flags.Has("--split")) option |= kSplit;
  if (flags.Has("--vmfs")) option |= kVmfs;
  if (flags.Has("--esx2")) option |= kEsx2;

  PluginComponents components;
  ComponentManagement::VirtualDiskAccess* access = FindAccess(session, components);
  if (!access) return kFailed;
  std::vector<std::string> files;
  // The plan runs in both modes: it fills the list to print, and its failure stops a committed run
  // before CreateVirtualDisk is called.
  const Common::Error planned = access->PlanVirtualDisk(path, sectors, option, files);
  if (planned.Failed()) {
    ReportError(session, path, ErrorLine(session, planned));
    return kFailed;
  }
  if (flags.Has("--commit")) {
    const Common::Error made = access->CreateVirtualDisk(path, sectors, adapter, option);
    if (made.Failed()) {
      ReportError(session, path, ErrorLine(session, made));
      return kFailed;
    }
  }
  // A committed run gets here only after the creation succeeded. Standard output carries nothing
  // but paths; the dry run's note goes to the error stream.
  for (const std::string& file : files) std::fprintf(session.out, "%s\n", file.c_str());
  if (!flags.Has("--commit"))
    std::fprintf(session.err, "create-vmdk: nothing was made (--commit makes these files)\n");
  return 0;
}

namespace {

// A run that commits may write each image it names. A file one image
// writes and another reads as its parent, or that two images write (two
// descriptors of one data file), would change the other image under the
// engine's view of it. Refused before anything is held or written.
bool NoFileChangesAnotherImage(Session& session, const std::vector<MockComputerImages::ImageFile>& files) {
  struct Uses {
    std::string written;  // the first image writing the file
    std::string path;
  };
  // Keyed by device and inode instead of by path, so that two spellings of a path, or a hard link,
  // still count as one file.
  std::map<std::pair<dev_t, ino_t>, Uses> written;
  for (const auto& file : files) {
    struct stat st {};
    if (!file.written || ::stat(file.path.c_str(), &st) != 0) continue;
    Uses& uses = written[{st.st_dev, st.st_ino}];
    // A fresh entry has an empty `written` and takes this image as its owner. One image listing a
    // file twice is no conflict.
    if (uses.written.empty()) {
      uses = Uses{file.image, file.path};
    } else if (uses.written != file.image) {
      ReportError(session, file.image,
                  "it writes " + file.path + ", which " + uses.written +
                      " writes too in this run; a change to one would change the other (name one of them)");
      return false;
    }
  }
  // This needs the finished map, because a parent may be listed before the image that writes it:
  // with child.vmdk named first and its parent base.vmdk second, the parent's owner is known only
  // after the first loop.
  for (const auto& file : files) {
    struct stat st {};
    if (file.written || ::stat(file.path.c_str(), &st) != 0) continue;
    const auto found = written.find({st.st_dev, st.st_ino});
    if (found == written.end() || found->second.written == file.image) continue;
    ReportError(session, found->second.written,
                "it is the parent of " + file.image +
                    " in this run; a change to it would change that image too (name one image of a chain)");
    return false;
  }
  return true;
}

}  // namespace

bool CheckVmdkImages(Session& session, const std::vector<std::string>& paths, MockComputerImages& images) {
  PluginComponents components;
  ComponentManagement::VirtualDiskAccess* access = FindAccess(session, components);
  if (!access) return false;
  std::vector<MockComputerImages::ImageFile> all;
  for (const std::string& path : paths) {
    // The call hands back the capacity as well; only its error matters here.
    uint64_t sectors = 0;
    Common::Error opened = access->CheckVirtualDisk(path, sectors);
    std::vector<ComponentManagement::VirtualDiskAccess::ImageFile> files;
    if (!opened.Failed()) opened = access->ListVirtualDiskFiles(path, files);
    if (opened.Failed()) {
      ReportError(session, path, ErrorLine(session, opened));
      return false;
    }
    // Each file keeps the path of the image that brought it in, which is how the comparison tells
    // an image's own files from another's.
    for (const auto& file : files) all.push_back(MockComputerImages::ImageFile{path, file.path, file.written});
  }
  // A run that only reads may name a parent along with its child, so the comparison is limited to
  // runs that commit. The lock below is taken in either case.
  if (session.commitRun && !NoFileChangesAnotherImage(session, all)) return false;
  std::string why;
  if (images.LockFiles(all, why)) return true;
  std::fprintf(session.err, "corvane_host: %s\n", why.c_str());
  return false;
}

}  // namespace Host
