#include "hostlibs/host/install_loader_command.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/probes.h"
#include "common/text.h"
#include "component/entry/boot_access.h"
#include "hostlibs/host/boot_commands.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/loader_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/ramdisk_list.h"

namespace Host {

namespace {

const CommandSyntax kInstallLoaderSyntax{
    "install-loader",
    "--files FOLDER [--kernel NAME] [--ramdisk NAME [--ramdisk-list FILE]] [--run NAME]... [--add NAME]... "
    "[--config FILE] [--echo TEXT]... [--folder NAME] [--final-name NAME] [--target-disk N --target-partition P] "
    "[--boot-active | --boot-disk N --boot-partition P] [--flags HEX] [--commit] | --recover --disk N --partition P "
    "[--folder NAME] [--commit] | --rollback [--commit]",
    "Install the maker's loader on the BIOS machine: its files go into a container file of the loader folder on a "
    "FAT or NTFS volume of at least 1,000,000 sectors, and sector 0 of BIOS disk 0x80 is pointed at it. --recover "
    "points sector 0 again at the loader of the volume's loader folder, after the volume moved or was copied. "
    "--rollback writes back the sector 0 the installed loader replaced, if the partition table is unchanged. On a "
    "machine folder with a variable store (UEFI) the files are copied into the loader folder (UefiBoot) and "
    "pelmora.efi goes on the EFI system partition with a boot entry made the next boot (--config: the menu template).",
    {{"--files", "FOLDER", "the local folder holding pelmora.sys (UEFI: pelmora.efi) and the files named below"},
     {"--kernel", "NAME", "the loader's kernel"},
     {"--ramdisk", "NAME", "the loader's ramdisk"},
     {"--ramdisk-list", "FILE",
      "a local file naming files added to the ramdisk, one a line: NAME (in FOLDER), a tab, its path inside the "
      "ramdisk (none: /etc/config); they go in a cpio archive after the ramdisk"},
     {"--run", "NAME", "a program the loader runs (repeatable)", true},
     {"--add", "NAME", "a further file of the loader folder (repeatable)", true},
     {"--config", "FILE", "the local file that becomes pelmora.cfg instead of the generated script"},
     {"--echo", "TEXT", "a line the loader prints (repeatable)", true},
     {"--folder", "NAME", "the loader folder (default pelmora, at most 8 characters kept)"},
     {"--final-name", "NAME", "the container file's name once written"},
     {"--target-disk", "N", "the disk of the loader's volume, as view numbers them"},
     {"--target-partition", "P", "the loader's volume, by the number view shows"},
     {"--boot-active", nullptr, "the loader boots the active partition"},
     {"--boot-disk", "N", "the disk of the partition the loader boots"},
     {"--boot-partition", "P", "the partition the loader boots"},
     {"--flags", "HEX", "the activation flags in hexadecimal"},
     {"--recover", nullptr, "point sector 0 again at an installed loader"},
     {"--disk", "N", "with --recover: the disk of the loader's volume"},
     {"--partition", "P", "with --recover: the loader's volume"},
     {"--rollback", nullptr, "write back the sector 0 the installed loader replaced"},
     {"--commit", nullptr, "write; without it nothing is written"}}};

// The disk and partition flags as a reference the plug-in finds again.
bool Reference(Session& session, const ChosenDisk& chosen, const ParsedFlags& flags, const char* diskFlag,
               const char* partitionFlag, ComponentManagement::LoaderVolumeRef& ref) {
  uint64_t disk = 0, number = 0;
  if (!NumberFlag(kInstallLoaderSyntax, flags, diskFlag, disk, session.err) ||
      !NumberFlag(kInstallLoaderSyntax, flags, partitionFlag, number, session.err))
    return false;
  if (disk >= chosen.disks.size()) {
    ReportError(session, session.subject, "the view has no disk " + std::to_string(disk));
    return false;
  }
  const DiskListing& listing = chosen.disks[disk];
  const auto partitions = NumberPartitions(listing);
  const auto found = partitions.find(static_cast<uint32_t>(number));
  if (found == partitions.end()) {
    ReportError(session, listing.image, "disk " + std::to_string(disk) + " has no partition " + std::to_string(number));
    return false;
  }
  ref.given = true;
  ref.diskSum = SectorZeroSum(listing.image);
  ref.diskSectors = listing.sectors;
  ref.partitionStart = found->second->start;
  return true;
}

// The plug-in opens local folders by their whole path.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool TakesLoader(const Extent& p) {
  return p.size >= 1000000 && (p.fileSystem.find("FAT") != std::string::npos || p.fileSystem.find("NTFS") != std::string::npos);
}

// Sector 0 of BIOS disk 0x80 back as the installed loader found it.
int Rollback(Session& session, ComponentManagement::BootAccess& access, bool commit) {
  const Common::Error failed = access.RollbackLoader(commit);
  if (failed.Failed()) {
    ReportError(session, session.subject, Chain(failed));
    return kFailed;
  }
  std::fprintf(session.out, commit ? "install-loader: sector 0 written back\n"
                                   : "install-loader: would write sector 0 back (nothing written; add --commit)\n");
  return 0;
}

}  // namespace

int InstallLoader(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kInstallLoaderSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  const bool recover = flags.Has("--recover");
  const bool rollback = flags.Has("--rollback");
  // The flags only an install takes.
  static const char* const kInstallOnly[] = {"--files", "--kernel", "--ramdisk", "--ramdisk-list", "--run", "--add",
                                             "--config", "--echo", "--final-name", "--target-disk",
                                             "--target-partition", "--boot-active", "--boot-disk",
                                             "--boot-partition", "--flags"};
  const char* const mode = rollback ? "--rollback" : "--recover";
  if (rollback || recover) {
    for (const char* name : kInstallOnly)
      if (flags.Has(name)) return BadUsage(kInstallLoaderSyntax, session.err, std::string(name) + " does not go with " + mode);
  }
  if (rollback) {
    for (const char* name : {"--folder", "--recover", "--disk", "--partition"})
      if (flags.Has(name)) return BadUsage(kInstallLoaderSyntax, session.err, std::string(name) + " does not go with " + mode);
  } else if (recover) {
    if (!RequireFlags(kInstallLoaderSyntax, flags, {"--disk", "--partition"}, session.err)) return kBadUsage;
  } else {
    if (!RequireFlags(kInstallLoaderSyntax, flags, {"--files"}, session.err)) return kBadUsage;
    for (const char* name : {"--disk", "--partition"})
      if (flags.Has(name)) return BadUsage(kInstallLoaderSyntax, session.err, std::string(name) + " needs --recover");
    if (flags.Has("--target-disk") != flags.Has("--target-partition"))
      return BadUsage(kInstallLoaderSyntax, session.err, "--target-disk and --target-partition go together");
    if (flags.Has("--boot-disk") != flags.Has("--boot-partition"))
      return BadUsage(kInstallLoaderSyntax, session.err, "--boot-disk and --boot-partition go together");
    if (!ExclusiveFlags(kInstallLoaderSyntax, flags, {"--boot-active", "--boot-disk"}, session.err)) return kBadUsage;
  }
  std::vector<std::pair<std::string, std::string>> ramdiskFiles;
  if (flags.Has("--ramdisk-list")) {
    std::string why;
    if (!ReadRamdiskList(flags.Value("--ramdisk-list"), ramdiskFiles, why)) return BadUsage(kInstallLoaderSyntax, session.err, why);
  }
  uint32_t activationFlags = 0;
  if (flags.Has("--flags")) {
    char* end = nullptr;
    const std::string& text = flags.Value("--flags");
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul)
      return BadUsage(kInstallLoaderSyntax, session.err, "--flags takes a hexadecimal number");
    activationFlags = static_cast<uint32_t>(value);
  }

  // On a UEFI host the plug-in would make the boot entry in the host's own
  // variables.
  struct stat vars {};
  if (!recover && !rollback && flags.Has("--commit") && Common::ProbeRoot().empty() &&
      stat("/sys/firmware/efi/vars", &vars) == 0 && S_ISDIR(vars.st_mode))
    return BadUsage(kInstallLoaderSyntax, session.err,
                    "installing on a UEFI machine needs --machine DIR: this host never writes the machine's own "
                    "variables");
  PluginComponents components;
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return kFailed;
  ChosenDisk chosen;
  if (!ChooseDisk(session, components, 0, chosen)) return kFailed;
  // Disk 0x80 is the first image until the machine folder numbers them.
  if (!chosen.disks.empty()) session.subject = chosen.disks.front().image;
  if (rollback) return Rollback(session, *access, flags.Has("--commit"));
  ComponentManagement::LoaderVolumeRef target;
  if (recover && !Reference(session, chosen, flags, "--disk", "--partition", target)) return kFailed;
  if (!recover && flags.Has("--target-disk") &&
      !Reference(session, chosen, flags, "--target-disk", "--target-partition", target))
    return kFailed;
  if (!target.given) {
    bool any = false;
    for (const DiskListing& disk : chosen.disks)
      for (const Extent& p : disk.partitions) any = any || TakesLoader(p);
    if (!any) {
      ReportError(session, session.subject, "Target location not defined");
      return kFailed;
    }
  }
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "install-loader: would %s (nothing written; add --commit)\n",
                 recover ? "point sector 0 at the installed loader again" : "install the loader");
    return 0;
  }
  ComponentManagement::LoaderInstallResult result;
  Common::Error failed;
  if (recover) {
    failed = access->RecoverLoader(target, flags.Value("--folder"), result);
  } else {
    ComponentManagement::LoaderInstallRequest request;
    request.filesFolder = Absolute(flags.Value("--files"));
    request.kernel = flags.Value("--kernel");
    request.ramdisk = flags.Value("--ramdisk");
    request.ramdiskFiles = ramdiskFiles;
    request.run = flags.Values("--run");
    request.add = flags.Values("--add");
    request.echo = flags.Values("--echo");
    if (flags.Has("--config")) request.configFile = Absolute(flags.Value("--config"));
    request.folder = flags.Value("--folder");
    request.finalName = flags.Value("--final-name");
    request.target = target;
    request.bootActive = flags.Has("--boot-active");
    if (flags.Has("--boot-disk") &&
        !Reference(session, chosen, flags, "--boot-disk", "--boot-partition", request.boot))
      return kFailed;
    request.flags = activationFlags;
    failed = access->InstallLoader(request, result);
  }
  if (failed.Failed()) {
    ReportError(session, session.subject, Chain(failed));
    return kFailed;
  }
  std::fprintf(session.out, "install-loader: %s %s in %s\n", recover ? "recovered" : "installed",
               result.container.c_str(), result.folderPath.c_str());
  return 0;
}

}  // namespace Host
