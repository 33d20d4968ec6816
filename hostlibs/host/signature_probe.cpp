#include "hostlibs/host/signature_probe.h"

#include <blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Host {

namespace {

// The probe and the descriptor it reads, released together.
struct Probe {
  int fd = -1;
  blkid_probe probe = nullptr;
  ~Probe() {
    if (probe) blkid_free_probe(probe);
    if (fd >= 0) close(fd);
  }
};

std::string Value(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) return std::string();
  // The length counts the terminating zero.
  return std::string(data, length && data[length - 1] == '\0' ? length - 1 : length);
}

}  // namespace

namespace {

// A read-only probe of the stretch, superblocks only.
bool OpenProbe(Probe& p, const std::string& path, uint64_t offset, uint64_t size, int flags, std::string& why) {
  // Read-only: looking never writes.
  p.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (p.fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  p.probe = blkid_new_probe();
  if (!p.probe ||
      blkid_probe_set_device(p.probe, p.fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) != 0) {
    why = path + ": libblkid cannot probe it";
    return false;
  }
  blkid_probe_enable_partitions(p.probe, 0);
  blkid_probe_enable_topology(p.probe, 0);
  blkid_probe_enable_superblocks(p.probe, 1);
  blkid_probe_set_superblocks_flags(p.probe, flags);
  return true;
}

}  // namespace

bool ProbeSignatures(const std::string& path, uint64_t offset, uint64_t size, std::vector<Signature>& found,
                     std::string& why, SignatureKinds kinds) {
  found.clear();
  Probe p;
  if (!OpenProbe(p, path, offset, size, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_MAGIC, why))
    return false;
  if (kinds == SignatureKinds::kFileSystemsAndRaid)
    blkid_probe_filter_superblocks_usage(p.probe, BLKID_FLTR_ONLYIN, BLKID_USAGE_FILESYSTEM | BLKID_USAGE_RAID);
  // Each call reports the next signature, so disagreeing ones all show.
  for (;;) {
    const int r = blkid_do_probe(p.probe);
    if (r == 1) break;
    if (r < 0) {
      why = path + ": libblkid failed to probe it";
      return false;
    }
    Signature s;
    s.type = Value(p.probe, "TYPE");
    s.usage = Value(p.probe, "USAGE");
    const std::string magic = Value(p.probe, "SBMAGIC_OFFSET");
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
  blkid_probe_filter_superblocks_usage(p.probe, BLKID_FLTR_ONLYIN, BLKID_USAGE_FILESYSTEM);
  if (blkid_do_safeprobe(p.probe) != 0) return false;
  found.type = Value(p.probe, "TYPE");
  found.version = Value(p.probe, "VERSION");
  found.label = Value(p.probe, "LABEL");
  found.uuid = Value(p.probe, "UUID");
  const std::string block = Value(p.probe, "BLOCK_SIZE");
  if (!block.empty()) found.blockSize = std::strtoull(block.c_str(), nullptr, 10);
  return !found.type.empty();
}

std::string DescribeSignature(const Signature& signature) {
  const char first = signature.type.empty() ? 'x' : signature.type[0];
  const bool vowel = std::strchr("aeiouAEIOU", first) != nullptr || signature.type.rfind("LVM", 0) == 0;
  std::string text = std::string(vowel ? "an " : "a ") + signature.type;
  if (signature.usage == "filesystem") text += " file system";
  else if (signature.usage == "raid") text += " RAID signature";
  else if (signature.usage == "crypto") text += " encryption signature";
  else text += " signature";
  return text;
}

}  // namespace Host
