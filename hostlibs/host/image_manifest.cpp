#include "hostlibs/host/image_manifest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlibs/hallorn/hallorn.h"

namespace Host {

bool ParseImageSpec(const std::string& text, ImageSpec& spec, std::string& why) {
  spec = ImageSpec();
  std::string rest = text;
  const size_t kindAt = rest.rfind(':');
  if (kindAt != std::string::npos) {
    const std::string kind = rest.substr(kindAt + 1);
    if (kind == "removable" || kind == "cdrom") {
      spec.kind = kind == "cdrom" ? ImageSpec::Kind::kOptical : ImageSpec::Kind::kRemovable;
      rest.erase(kindAt);
    }
  }
  spec.path = rest;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    const std::string size = rest.substr(colon + 1);
    if (size == "512" || size == "2048" || size == "4096") {
      spec.sectorSize = static_cast<uint32_t>(std::stoul(size));
      spec.path = rest.substr(0, colon);
    } else if (!size.empty() && size.find_first_not_of("0123456789") == std::string::npos) {
      why = text + ": the sector size must be 512, 2048 or 4096";
      return false;
    }
  }
  if (spec.path.empty()) {
    why = "--image needs a path";
    return false;
  }
  // The manifest separates its fields by blanks and starts comments with #.
  if (spec.path.find_first_of(" \t\r\n#") != std::string::npos) {
    why = spec.path + ": image paths with blanks or '#' cannot be served";
    return false;
  }
  return true;
}

std::string ImageModel(size_t index) { return "corvane_host-image-" + std::to_string(index); }

ImageManifest::~ImageManifest() {
  if (memory_ >= 0) close(memory_);
  if (!folder_.empty() && !manifest_.empty()) unlink(manifest_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

bool ImageManifest::InstallInMemory(const std::string& lines) {
  const int fd = memfd_create("corvane_host-images", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = write(fd, lines.data() + written, lines.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Sealed: whoever opens it reads these lines and can change none of them.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (written != lines.size() ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      access(path.c_str(), R_OK) != 0) {
    close(fd);
    return false;
  }
  memory_ = fd;
  manifest_ = path;
  return true;
}

bool ImageManifest::Install(const std::vector<ImageSpec>& images, bool writable, std::string& why) {
  std::string lines;
  size_t served = 0;
  for (const ImageSpec& image : images) {
    struct stat st;
    if (stat(image.path.c_str(), &st) != 0) {
      why = image.path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = image.path + ": not an image file";
      return false;
    }
    // Relative paths would depend on where the device table resolves them.
    std::string path = image.path;
    if (path[0] != '/') {
      char* absolute = realpath(path.c_str(), nullptr);
      if (!absolute) {
        why = image.path + ": " + std::strerror(errno);
        return false;
      }
      path = absolute;
      std::free(absolute);
    }
    // Read-only, a run that only looks cannot write, whatever path inside
    // the engine would.
    lines += path + " " + std::to_string(image.sectorSize);
    uint32_t flags = writable ? 0 : DeviceId::kFlagReadOnly;
    if (image.kind == ImageSpec::Kind::kOptical) flags |= DeviceId::kFlagOptical;
    if (flags) lines += " flags=" + std::to_string(flags);
    // A removable disk with its medium in.
    if (image.kind == ImageSpec::Kind::kRemovable) lines += " removable=1 flags2=" + std::to_string(DeviceId::kFlag2Media);
    // The view lists disks in an order of its own; the model names the image.
    // Named as the kernel names the disks it finds: sda, sdb, ...
    if (served < 26) lines += std::string(" name=sd") + static_cast<char>('a' + served);
    lines += " model=" + ImageModel(served++);
    lines += "\n";
  }
  // Made and removed on a journalled file system, a file and its folder cost
  // a small view's time again (the folder's removal alone some milliseconds):
  // the manifest is kept in memory where the system offers it.
  if (InstallInMemory(lines)) {
    setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane_host.XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    why = pattern + ": " + std::strerror(errno);
    return false;
  }
  folder_ = pattern;
  const std::string manifest = folder_ + "/images.manifest";
  FILE* f = std::fopen(manifest.c_str(), "w");
  if (!f) {
    why = manifest + ": " + std::strerror(errno);
    return false;
  }
  manifest_ = manifest;
  const bool written = std::fwrite(lines.data(), 1, lines.size(), f) == lines.size();
  if (std::fclose(f) != 0 || !written) {
    why = manifest + ": cannot write the manifest";
    return false;
  }
  setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
  return true;
}

}  // namespace Host
