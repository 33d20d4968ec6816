// corvane_host [GLOBAL FLAGS] [COMMAND [ARGS...]]
// Stand-in of the host application: loads the plug-in the way the real host
// does and drives it through its exports. Standard output holds only the
// command's answer; what was loaded, the engine's trace, progress and
// errors go to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "hostlibs/host/build_version.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/image_manifest.h"
#include "hostlibs/host/create_vmdk_command.h"
#include "hostlibs/host/heap_stretch.h"
#include "hostlibs/host/vmdk_images.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/plugin_library.h"
#include "hostlibs/host/bios_order.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/resume_records.h"

// The host reads its own table only when it has a text of its own to show:
// a view without an error shows none.
bool Common::LoadMessagesAtStart = false;

namespace {

const char kGlobalFlags[] =
    "global flags:\n"
    "  --lib PATH                   the plug-in to load (default: lib/libCorvaneEx.so beside bin/)\n"
    "  --image PATH[:SECTORSIZE]    serve an image file as a disk (512, 2048 or 4096; may repeat)\n"
    "                               (then ':removable' or ':cdrom': a removable disk or an optical drive)\n"
    "  --packets DIR                keep every request and reply packet in DIR\n"
    "  --state-dir DIR              where the records that let a data move cut short be finished are kept\n"
    "                               (default: $CORVANE_STATE_DIR, else /var/lib/corvane); view and resume read\n"
    "                               them there\n"
    "  --machine DIR                a machine folder for the firmware's boot variables and memory:\n"
    "                               DIR/sys/firmware/efi/vars and DIR/dev/mem\n"
    "  --bios-order N,M,...         with --machine and --commit: the disks (by their place among the --image\n"
    "                               flags) as the BIOS orders them, the first drive 0x80, written to\n"
    "                               DIR/proc/cmdline and DIR/dev/mem; nothing is written without --commit\n"
    "  --allow-restart              restart the machine or switch it off when the engine asks for it (never\n"
    "                               when every disk is an image file); without it the host only says so\n"
    "  -v, --verbose                show the engine's trace entries and whole error chains\n"
    "  --version                    show the plug-in's interface version and this build's\n"
    "  -h, --help                   show this help (COMMAND --help: the command's)\n";

const char kExitStatuses[] =
    "exit status:\n"
    "  0  done\n"
    "  1  failed: the plug-in or the engine, or an image that cannot be a disk; a commit cancelled (Ctrl-C)\n"
    "     before it took effect (\"cancelled, nothing changed\" on standard error)\n"
    "  2  a bad command line\n"
    "  3  the engine asks to restart the machine or switch it off: the work is finished only then (with\n"
    "     nothing written when the restart has to come first); said on standard error\n";

void Usage(FILE* to) {
  std::fprintf(to, "usage: corvane_host [GLOBAL FLAGS] [COMMAND [ARGS...]]\n%scommands:\n", kGlobalFlags);
  for (const Host::Command* c = Host::kCommands; c->name; ++c) {
    std::fprintf(to, "  %-15s %s%s\n", c->name, c->summary, c == Host::kCommands ? " (default)" : "");
  }
  std::fprintf(to, "%s", kExitStatuses);
}

int BadGlobal(const std::string& message) {
  std::fprintf(stderr, "corvane_host: %s\n", message.c_str());
  return Host::kBadUsage;
}

// Why the image cannot be a disk; empty when it can be one. A FIFO is not
// opened: that would wait for a writer.
std::string WhyNotADisk(const Host::ImageSpec& image) {
  struct stat st;
  if (stat(image.path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "a directory, not a disk image";
  if (S_ISFIFO(st.st_mode)) return "a FIFO, not a disk image";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size == 0) return "empty, not a disk image";
  // A VMDK descriptor is text, often shorter than a sector.
  if (static_cast<uint64_t>(st.st_size) < image.sectorSize && !Host::IsVmdkDescriptor(image.path))
    return "shorter than one sector (" + std::to_string(st.st_size) + " bytes, sectors of " +
           std::to_string(image.sectorSize) + ")";
  const int fd = open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char byte;
  const ssize_t n = pread(fd, &byte, 1, 0);
  const int readError = errno;
  close(fd);
  if (n != 1) return n < 0 ? std::strerror(readError) : "cannot be read";
  return std::string();
}

using GetPluginVersionFunction = int32_t (*)();

int PrintVersion(Host::PluginLibrary& plugin) {
  auto version = plugin.FindFunction<GetPluginVersionFunction>("ComponentGetPluginVersion");
  if (!version) {
    std::fprintf(stderr, "corvane_host: %s: not exported: ComponentGetPluginVersion\n", plugin.Path().c_str());
    return Host::kFailed;
  }
  std::printf("corvane_host %s\nplug-in %s: interface version %d (this host speaks %d)\n", Host::BuildVersion(),
              plugin.Path().c_str(), static_cast<int>(version()), static_cast<int>(Host::kSupportedPluginVersion));
  return 0;
}

// After an interrupt in a run given --commit, the last line says what the
// disks hold, as the engine answered the commits: "finished" (the run's
// status) when every one took effect, "cancelled, nothing changed" (status
// 1) when the engine stopped before any did. A commit that failed
// otherwise keeps its own error as the last word.
int SayWhatTheCommitLeft(Host::Session& session, int status) {
  while (Host::TakeHeldInterrupt()) {
  }
  if (Host::InterruptsTaken() == 0) return status;
  const Host::CommitTally& commits = session.commits;
  const char* line = nullptr;
  if (commits.started == 0 || (commits.cancelled > 0 && commits.finished == 0 && commits.cancelled == commits.started)) {
    line = "cancelled, nothing changed";
    if (status == 0) status = Host::kFailed;
  } else if (commits.finished == commits.started) {
    line = "finished";
  } else if (commits.cancelled > 0) {
    line = "cancelled after part of the change was written: view shows what the disks hold";
    if (status == 0) status = Host::kFailed;
  }
  if (line) {
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Host::KeepLargeBlocksInTheHeap();
  std::string libraryPath;
  std::vector<Host::ImageSpec> images;
  std::string packetFolder;
  bool verbose = false;
  bool allowRestart = false;
  bool version = false;
  // The folder the engine itself falls back on, so that both agree.
  const char* stateSetting = std::getenv("CORVANE_STATE_DIR");
  std::string stateFolder = stateSetting && *stateSetting ? stateSetting : Common::Resume::kDefaultFolder;
  bool haveLib = false;
  bool havePackets = false;
  bool haveState = false;
  bool haveMachine = false;
  std::string machineFolder;
  std::string biosOrder;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // "--state-dir=DIR" reads as "--state-dir DIR".
    std::string inlineValue;
    bool hasInline = false;
    if (arg.rfind("--state-dir=", 0) == 0) {
      inlineValue = arg.substr(std::strlen("--state-dir="));
      arg = "--state-dir";
      hasInline = true;
    }
    if (arg == "--state-dir") {
      if (haveState) return BadGlobal("flag given twice: " + arg);
      if (!hasInline && i + 1 >= argc) return BadGlobal(arg + " needs a value (DIR)");
      stateFolder = hasInline ? inlineValue : argv[++i];
      if (stateFolder.empty()) return BadGlobal(arg + " needs a folder, not an empty value");
      haveState = true;
    } else if (arg == "--lib" || arg == "--packets") {
      bool& seen = arg == "--lib" ? haveLib : havePackets;
      if (seen) return BadGlobal("flag given twice: " + arg);
      if (i + 1 >= argc) return BadGlobal(arg + (arg == "--lib" ? " needs a value (PATH)" : " needs a value (DIR)"));
      seen = true;
      (arg == "--lib" ? libraryPath : packetFolder) = argv[++i];
    } else if (arg == "--image") {
      Host::ImageSpec image;
      std::string why = "--image needs a value (PATH[:SECTORSIZE])";
      if (i + 1 >= argc || !Host::ParseImageSpec(argv[++i], image, why)) return BadGlobal(why);
      images.push_back(image);
    } else if (arg == "--machine") {
      if (haveMachine) return BadGlobal("flag given twice: " + arg);
      if (i + 1 >= argc) return BadGlobal(arg + " needs a value (DIR)");
      char resolved[PATH_MAX];
      struct stat st;
      const char* dir = argv[++i];
      if (realpath(dir, resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        return BadGlobal(std::string(arg) + ": " + dir + " is not a folder");
      // The plug-in finds the machine's files below it.
      setenv("CORVANE_PROBE_ROOT", resolved, 1);
      machineFolder = resolved;
      haveMachine = true;
    } else if (arg == "--bios-order") {
      if (!biosOrder.empty()) return BadGlobal("flag given twice: " + arg);
      if (i + 1 >= argc || !*argv[i + 1]) return BadGlobal(arg + " needs a value (N,M,...)");
      biosOrder = argv[++i];
    } else if (arg == "-v" || arg == "--verbose") {
      if (verbose) return BadGlobal("flag given twice: " + arg);
      verbose = true;
    } else if (arg == "--allow-restart") {
      if (allowRestart) return BadGlobal("flag given twice: " + arg);
      allowRestart = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg[0] == '-') {
      std::fprintf(stderr, "corvane_host: unknown flag: %s (corvane_host --help lists them)\n", arg.c_str());
      return Host::kBadUsage;
    } else {
      break;
    }
  }

  const Host::Command* command = Host::kCommands;
  if (!version && i < argc) {
    command = Host::FindCommand(argv[i]);
    if (!command) {
      std::fprintf(stderr, "corvane_host: unknown command: %s (corvane_host --help lists them)\n", argv[i]);
      return Host::kBadUsage;
    }
    ++i;
  }

  // A run given --commit takes its interrupts itself from here on: none of
  // them ends it once a commit has begun, and the run says at its end what
  // the commit left.
  const bool commitRun = !version && Host::AsksToCommit(argc - i, argv + i) &&
                         (Host::ChangesDisks(*command, argc - i, argv + i) || std::strcmp(command->name, "resume") == 0);
  if (commitRun) Host::HoldInterrupts();

  if (!biosOrder.empty()) {
    std::vector<size_t> order;
    std::string why;
    if (!haveMachine) return BadGlobal("--bios-order needs --machine DIR: this host never writes the machine's own");
    if (!Host::ParseBiosOrder(biosOrder, images.size(), order, why)) return BadGlobal(why);
    // The plug-in reads the order when it first opens the machine.
    if (commitRun && !Host::WriteBiosOrder(machineFolder, images, order, why)) {
      std::fprintf(stderr, "corvane_host: %s: %s\n", machineFolder.c_str(), why.c_str());
      return Host::kFailed;
    }
  }

  // The engine's trace goes to standard error only when asked for; a trace
  // file the caller named is left as it is.
  if (!verbose && !std::getenv("CORVANE_TRACE_FILE")) setenv("CORVANE_TRACE_FILE", "/dev/null", 1);

  // An image that cannot be a disk is named and left out; the others are
  // still served, and the run ends with status 1.
  int status = 0;
  std::vector<Host::ImageSpec> served;
  for (const Host::ImageSpec& image : images) {
    const std::string why = WhyNotADisk(image);
    if (why.empty()) {
      served.push_back(image);
      continue;
    }
    std::fprintf(stderr, "corvane_host: %s: %s\n", image.path.c_str(), why.c_str());
    status = Host::kFailed;
  }

  // Named images replace the machine's disks before the plug-in can see any;
  // only a command that is told to commit may write to them.
  // Without them, and without a manifest of the caller's, the device table
  // serves no disk at all: this host never reaches the machine's own disks.
  Host::ImageManifest manifest;
  if (served.empty() && (!images.empty() || !std::getenv("HALLORN_MANIFEST"))) setenv("HALLORN_MANIFEST", "", 1);
  // A VMDK among them: the mock computer serves every image of the run, and
  // the device table none.
  Host::MockComputerImages mockImages;
  bool anyVmdk = false;
  for (const Host::ImageSpec& image : served) anyVmdk = anyVmdk || Host::IsVmdkImage(image.path);
  if (anyVmdk) {
    setenv("HALLORN_MANIFEST", "", 1);
    std::string why;
    if (libraryPath.empty()) libraryPath = Host::DefaultPluginPath();
    if (!mockImages.Install(libraryPath, served, !version && Host::AsksToCommit(argc - i, argv + i), why)) {
      std::fprintf(stderr, "corvane_host: %s\n", why.c_str());
      return Host::kFailed;
    }
    libraryPath = mockImages.PluginLink();
  } else if (!served.empty()) {
    std::string why;
    if (!manifest.Install(served, !version && Host::AsksToCommit(argc - i, argv + i), why)) {
      std::fprintf(stderr, "corvane_host: %s\n", why.c_str());
      return Host::kFailed;
    }
  }

  // With a manifest in force the device table serves image files only,
  // never the machine's own disks: no restart or power-off concerns them.
  const bool imagesOnly = std::getenv("HALLORN_MANIFEST") != nullptr;

  if (libraryPath.empty()) libraryPath = Host::DefaultPluginPath();
  Host::PluginLibrary plugin;
  std::string why;
  if (!plugin.Open(libraryPath, why)) {
    std::fprintf(stderr, "corvane_host: %s\n", why.c_str());
    return Host::kFailed;
  }
  if (version) return PrintVersion(plugin);
  std::fprintf(stderr, "loaded %s\n", plugin.Path().c_str());

  Host::Session session{plugin, stdout, stderr, packetFolder, 0, "", false, {}, {}, false, {}, {}, {}, false, {}, false, false, {}};
  session.command = command->name;
  session.verbose = verbose;
  session.allowRestart = allowRestart;
  session.stateFolder = stateFolder;
  session.changing = Host::ChangesDisks(*command, argc - i, argv + i);
  session.addressedDisks = Host::DisksNamed(argc - i, argv + i);
  session.commitRun = commitRun;
  for (const Host::ImageSpec& image : served) session.images.push_back(image.path);
  if (anyVmdk) {
    std::vector<std::string> vmdks;
    for (const Host::ImageSpec& image : served)
      if (Host::IsVmdkImage(image.path)) vmdks.push_back(image.path);
    if (!Host::CheckVmdkImages(session, vmdks, mockImages)) return Host::kFailed;
  }
  int answered = command->handler(session, argc - i, argv + i);
  // The answer is out before the machine may go down.
  std::fflush(stdout);
  if (commitRun && answered != 0 && session.commits.started > 0) Host::NameChangesLeft(session);
  if (commitRun) answered = SayWhatTheCommitLeft(session, answered);
  const int finished = Host::AnswerRestart(session, answered, imagesOnly);
  return finished != 0 ? finished : status;
}
