// corvane_host [--lib PATH] [COMMAND [ARGS...]]
// Stand-in of the host application: loads the plug-in the way the real host
// does and drives it through its exports.
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_library.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to, "usage: corvane_host [--lib PATH] [COMMAND [ARGS...]]\ncommands:\n");
  for (const Host::Command* c = Host::kCommands; c->name; ++c) {
    std::fprintf(to, "  %-10s %s%s\n", c->name, c->summary,
                 c == Host::kCommands ? " (default)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string libraryPath;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "--lib needs a path\n");
        Usage(stderr);
        return 2;
      }
      libraryPath = argv[++i];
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

  if (libraryPath.empty()) libraryPath = Host::DefaultPluginPath();
  Host::PluginLibrary plugin;
  std::string why;
  if (!plugin.Open(libraryPath, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::printf("loaded %s\n", plugin.Path().c_str());
  std::fflush(stdout);

  Host::Session session{plugin, stdout, stderr};
  const int status = command->handler(session, argc - i, argv + i);
  std::fflush(stdout);
  return status;
}
