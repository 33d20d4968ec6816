// corvane_host [--lib PATH] [--image PATH[:SECTORSIZE]]... [--packets DIR] [COMMAND [ARGS...]]
// Stand-in of the host application: loads the plug-in the way the real host
// does and drives it through its exports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/image_manifest.h"
#include "hostlibs/host/plugin_library.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to, "usage: corvane_host [--lib PATH] [--image PATH[:SECTORSIZE]]... [--packets DIR] [COMMAND [ARGS...]]\ncommands:\n");
  for (const Host::Command* c = Host::kCommands; c->name; ++c) {
    std::fprintf(to, "  %-13s %s%s\n", c->name, c->summary,
                 c == Host::kCommands ? " (default)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string libraryPath;
  std::vector<Host::ImageSpec> images;
  std::string packetFolder;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "--lib needs a path\n");
        Usage(stderr);
        return 2;
      }
      libraryPath = argv[++i];
    } else if (std::strcmp(argv[i], "--packets") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "--packets needs a folder\n");
        return 2;
      }
      packetFolder = argv[++i];
    } else if (std::strcmp(argv[i], "--image") == 0) {
      Host::ImageSpec image;
      std::string why = "--image needs a path";
      if (i + 1 >= argc || !Host::ParseImageSpec(argv[++i], image, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
      }
      images.push_back(image);
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    } else {
      break;
    }
  }

  const Host::Command* command = Host::kCommands;
  if (i < argc) {
    command = Host::FindCommand(argv[i]);
    if (!command) {
      std::fprintf(stderr, "unknown command: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
    ++i;
  }

  // Named images replace the machine's disks before the plug-in can see any;
  // only a command that is told to commit may write to them.
  // Without them, and without a manifest of the caller's, the device table
  // serves no disk at all: this host never reaches the machine's own disks.
  Host::ImageManifest manifest;
  if (images.empty() && !std::getenv("HALLORN_MANIFEST")) setenv("HALLORN_MANIFEST", "", 1);
  if (!images.empty()) {
    std::string why;
    if (!manifest.Install(images, Host::AsksToCommit(argc - i, argv + i), why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
  }

  if (libraryPath.empty()) libraryPath = Host::DefaultPluginPath();
  Host::PluginLibrary plugin;
  std::string why;
  if (!plugin.Open(libraryPath, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::printf("loaded %s\n", plugin.Path().c_str());
  std::fflush(stdout);

  Host::Session session{plugin, stdout, stderr, packetFolder};
  const int status = command->handler(session, argc - i, argv + i);
  std::fflush(stdout);
  return status;
}
