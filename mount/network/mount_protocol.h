#pragma once
// The network and system side of the NFS browser: servers found by a
// broadcast of the MOUNT program, one server's export list, names checked
// both ways through short-lived caches, private mount directories, and the
// mount and unmount programs with a remembered option per export. Free
// functions over process-wide caches; nothing here holds a lock across a
// network call or a program run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace NfsDetails {

constexpr uint32_t kErrMountFailed = 0x59003C;
constexpr uint32_t kErrMountExitCode = 0x59003D;
constexpr uint32_t kErrNotReady = 0x4000B;

struct ServerRecord {
  std::string address;  // dotted IPv4
  std::string hostName; // verified, or empty
  std::vector<std::string> exports;
};

// Every server that answers the broadcast and exports something, in
// address order.
void DiscoverServers(std::vector<ServerRecord>& servers);
bool QueryExports(const std::string& address, std::vector<std::string>& exports);
bool LookupAddress(const std::string& name, std::string& address);
bool LookupName(const std::string& address, std::string& name);
// The reverse name, when it resolves forward to the very same address.
bool VerifiedHostName(const std::string& address, std::string& name);
Common::Error MakeMountDirectory(std::string& path);
// Removes a directory MakeMountDirectory made, when nothing is in it.
void RemoveMountDirectory(const std::string& path);
Common::Error MountExport(const std::string& address, const std::string& exportPath, const std::string& mountPoint);
Common::Error UnmountExport(const std::string& mountPoint);
// True for exit status 0; the program is looked up on the path, no shell.
bool RunProgram(const std::vector<std::string>& arguments, int* status);
Common::Error ErrorFromErrno(uint64_t lineTag);

// What the mount options are remembered as: 1 the command failed, 2 the
// mount point was not readable afterwards, 3 it worked.
bool RememberedOption(const std::string& source, int& state, std::string& option);
// The option texts are appended with this to every mount command: a share
// of any host that answers must not bring set-user-id programs or devices.
extern const char* const kMountHardening;

// Test seams. The clock (seconds) of the caches; null restores time().
using Clock = int64_t (*)();
void SetClockForTesting(Clock clock);
// The addresses that answer the broadcast, in place of the broadcast (the
// loopback gets no broadcast replies). The collector's own work runs on
// each one. Null restores the broadcast. The environment variable
// CORVANE_NFS_RESPONDERS (addresses separated by ',') does the same for a
// whole process; set to an empty text it means no server answers.
using Responders = void (*)(std::vector<std::string>& addresses);
void SetRespondersForTesting(Responders responders);
// Forgets every cache entry.
void ClearCachesForTesting();
// The ports of the probe and of the MOUNT program (0 asks the port
// mapper); the real ones are 111 and 0.
void SetPortsForTesting(uint16_t probePort, uint16_t mountPort);

}  // namespace NfsDetails
