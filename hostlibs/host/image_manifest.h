#pragma once
// The images named on the command line, served by the device table in place
// of the machine's disks: written to a manifest that HALLORN_MANIFEST then
// names, a sealed file in memory (/proc/self/fd/N) or, where the system has
// none, a file in a private temporary folder. Either goes with the object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

struct ImageSpec {
  enum class Kind { kFixed, kRemovable, kOptical };
  std::string path;
  uint32_t sectorSize = 512;
  Kind kind = Kind::kFixed;
};

// "PATH" or "PATH:SECTORSIZE" (512, 2048 or 4096), either followed by
// ":removable" (a removable disk with its medium in) or ":cdrom" (an
// optical drive); false with the reason.
bool ParseImageSpec(const std::string& text, ImageSpec& spec, std::string& why);

// The model the device table gives the image at `index` of the manifest;
// the view's disk record carries it back.
std::string ImageModel(size_t index);

class ImageManifest {
 public:
  ImageManifest() = default;
  ~ImageManifest();
  ImageManifest(const ImageManifest&) = delete;
  ImageManifest& operator=(const ImageManifest&) = delete;

  // Checks each image is a regular file, writes the manifest and sets
  // HALLORN_MANIFEST; false with the reason, naming the file. Unless
  // `writable`, the device table serves the images read-only.
  bool Install(const std::vector<ImageSpec>& images, bool writable, std::string& why);

 private:
  // The sealed in-memory manifest; false when the system offers none.
  bool InstallInMemory(const std::string& lines);

  int memory_ = -1;
  std::string folder_;
  std::string manifest_;
};

}  // namespace Host
