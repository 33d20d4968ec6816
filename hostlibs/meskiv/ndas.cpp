// The NDAS devices of the stand-in: a script of known devices, each
// connected at most once, under one lock.
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/meskiv/meskiv.h"

namespace {

constexpr uint32_t kAlreadyConnected = 0x40013;
constexpr uint32_t kNoSuchDevice = 0x40011;

struct Known {
  std::vector<std::string> nodes;
  bool connected = false;
  std::string parameter;
};

std::mutex g_ndasLock;
bool g_ndasLoaded = false;
std::map<std::string, Known> g_ndas;
uint32_t g_connects = 0;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

void LoadLocked(const char* script) {
  g_ndas.clear();
  g_ndasLoaded = true;
  if (script == nullptr) return;
  for (const std::string& entry : Split(script, ',')) {
    const size_t equals = entry.find('=');
    std::string id = entry.substr(0, equals);
    Known known;
    if (!id.empty() && id[0] == '*') {
      id.erase(0, 1);
      known.connected = true;
    }
    if (id.empty()) continue;
    if (equals != std::string::npos) known.nodes = Split(entry.substr(equals + 1), '+');
    g_ndas[id] = known;
  }
}

void EnsureLoadedLocked() {
  if (!g_ndasLoaded) LoadLocked(getenv("MESKIV_NDAS_DEVICES"));
}

}  // namespace

uint32_t HostServices::Ndas::Connect(const std::string& id, const std::string& parameter) {
  std::lock_guard<std::mutex> hold(g_ndasLock);
  EnsureLoadedLocked();
  ++g_connects;
  const auto found = g_ndas.find(id);
  if (found == g_ndas.end()) return kNoSuchDevice;
  if (found->second.connected) return kAlreadyConnected;
  found->second.connected = true;
  found->second.parameter = parameter;
  return 0;
}

bool HostServices::Ndas::ConnectedDevices(std::vector<Device>& devices) {
  std::lock_guard<std::mutex> hold(g_ndasLock);
  EnsureLoadedLocked();
  devices.clear();
  for (const auto& entry : g_ndas)
    if (entry.second.connected) devices.push_back(Device{entry.first, entry.second.parameter, entry.second.nodes});
  return true;
}

extern "C" {

MESKIV_API void MeskivSetNdasDevices(const char* devices) {
  std::lock_guard<std::mutex> hold(g_ndasLock);
  if (devices == nullptr) {
    g_ndasLoaded = false;
    return;
  }
  LoadLocked(devices);
}

MESKIV_API uint32_t MeskivNdasConnectCount(void) {
  std::lock_guard<std::mutex> hold(g_ndasLock);
  return g_connects;
}
}
