#include "hostlibs/host/commands.h"

#include <cstdint>
#include <cstring>

#include "hostlibs/host/request_context.h"

namespace Host {

namespace {

constexpr int32_t kSupportedPluginVersion = 1;

using GetPluginVersionFunction = int32_t (*)();

int Info(Session& session, int, char**) {
  auto getVersion = reinterpret_cast<GetPluginVersionFunction>(
      RequireExport(session, "ComponentGetPluginVersion"));
  if (!getVersion) return 1;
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
    return 1;
  }
  return 0;
}

}  // namespace

const Command kCommands[] = {
    {"info", "load the plug-in and show its interface version", Info},
    {nullptr, nullptr, nullptr},
};

const Command* FindCommand(const char* name) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (std::strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

void* RequireExport(Session& session, const char* name) {
  void* address = session.plugin.Find(name);
  if (!address) std::fprintf(session.out, "not exported: %s\n", name);
  return address;
}

}  // namespace Host
