/*
 * Runs libblkid over a byte range of a file and turns its answers into plain records. OpenProbe
 * prepares a superblock probe inside a Probe, whose destructor cleans up on each return path;
 * Value then reads single results out of it. ProbeSignatures loops to collect what may be several
 * signatures, while ProbeFileSystem wants one unambiguous file system.
 */
#include "hostlibs/host/signature_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostlibs/blkid_calls.h"

namespace Host {

namespace {

// The probe and the descriptor it reads, released together.
struct Probe {
  // Function pointers to libblkid; a non-empty `why` in it means the library cannot be used, which
  // OpenProbe checks before the first call.
  const BlkidCalls::Calls& lib = BlkidCalls::Get();
  int fd = -1;
  blkid_probe probe = nullptr;
  ~Probe() {
    // The probe goes before the descriptor it reads from.
    if (probe) lib.freeProbe(probe);
    if (fd >= 0) close(fd);
  }
};

// A value libblkid does not have comes back as an empty string, which the callers test for.
std::string Value(const Probe& p, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (p.lib.lookupValue(p.probe, name, &data, &length) != 0 || !data) return std::string();
  // The length counts the terminating zero.
  return std::string(data, length && data[length - 1] == '\0' ? length - 1 : length);
}

}  // namespace

namespace {

// A read-only probe of the stretch, superblocks only.
bool OpenProbe(Probe& p, const std::string& path, uint64_t offset, uint64_t size, int flags, std::string& why) {
  if (!p.lib.why.empty()) {
    why = path + ": " + p.lib.why;
    return false;
  }
  // Read-only: looking never writes.
  p.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (p.fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  p.probe = p.lib.newProbe();
  if (!p.probe ||
      p.lib.setDevice(p.probe, p.fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) != 0) {
    why = path + ": libblkid cannot probe it";
    return false;
  }
  // Partition tables and topology are switched off, so a probe step reports superblock findings
  // alone.
  p.lib.enablePartitions(p.probe, 0);
  p.lib.enableTopology(p.probe, 0);
  p.lib.enableSuperblocks(p.probe, 1);
  p.lib.setSuperblocksFlags(p.probe, flags);
  return true;
}

}  // namespace

bool ProbeSignatures(const std::string& path, uint64_t offset, uint64_t size, std::vector<Signature>& found,
                     std::string& why, SignatureKinds kinds) {
  found.clear();
  Probe p;
  if (!OpenProbe(p, path, offset, size, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_MAGIC, why))
    return false;
  // With kEvery no filter is set, so swap and encrypted volumes are reported too.
  if (kinds == SignatureKinds::kFileSystemsAndRaid)
    p.lib.filterUsage(p.probe, BLKID_FLTR_ONLYIN, BLKID_USAGE_FILESYSTEM | BLKID_USAGE_RAID);
  // Each call reports the next signature, so disagreeing ones all show.
  for (;;) {
    // libblkid returns 0 for a finding, 1 when nothing more is left and a negative number on
    // error. An error can come after some findings, so `found` may be partly filled when false is
    // returned.
    const int r = p.lib.doProbe(p.probe);
    if (r == 1) break;
    if (r < 0) {
      why = path + ": libblkid failed to probe it";
      return false;
    }
    Signature s;
    s.type = Value(p, "TYPE");
    s.usage = Value(p, "USAGE");
    const std::string magic = Value(p, "SBMAGIC_OFFSET");
    // The magic's place is counted from the start of the probed stretch.
    s.offset = offset + (magic.empty() ? 0 : std::strtoull(magic.c_str(), nullptr, 10));
    if (!s.type.empty()) found.push_back(s);
  }
  return true;
}

bool ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t size, ProbedFileSystem& found) {
  found = ProbedFileSystem();
  Probe p;
  std::string why;
  int flags = BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION;
#ifdef BLKID_SUBLKS_FSINFO
  flags |= BLKID_SUBLKS_FSINFO;
#endif
  if (!OpenProbe(p, path, offset, size, flags, why)) return false;
  p.lib.filterUsage(p.probe, BLKID_FLTR_ONLYIN, BLKID_USAGE_FILESYSTEM);
  // The safe probe returns non-zero for nothing found, for an error and for conflicting
  // signatures, so all three give false.
  if (p.lib.doSafeprobe(p.probe) != 0) return false;
  found.type = Value(p, "TYPE");
  found.version = Value(p, "VERSION");
  found.label = Value(p, "LABEL");
  found.uuid = Value(p, "UUID");
  const std::string block = Value(p, "BLOCK_SIZE");
  if (!block.empty()) found.blockSize = std::strtoull(block.c_str(), nullptr, 10);
  return !found.type.empty();
}

std::string DescribeSignature(const Signature& signature) {
  const char first = signature.type.empty() ? 'x' : signature.type[0];
  // LVM is spoken letter by letter, hence "an LVM2_member" but "a linux_raid_member".
  const bool vowel = std::strchr("aeiouAEIOU", first) != nullptr || signature.type.rfind("LVM", 0) == 0;
  std::string text = std::string(vowel ? "an " : "a ") + signature.type;
  if (signature.usage == "filesystem") text += " file system";
  else if (signature.usage == "raid") text += " RAID signature";
  else if (signature.usage == "crypto") text += " encryption signature";
  else text += " signature";
  return text;
}

}  // namespace Host
