#pragma once
// VMDK images named on the command line: the device table serves raw files
// only, so a run with a VMDK among its images hands all of them to the
// plug-in's mock computer instead. The plug-in is loaded by a link in a
// private folder, beside which "<link>.mock.txt" lists the images (their
// writes go to a scratch overlay) or, for a run that commits,
// "<link>.mock.persistent.txt" (changed in place). A raw image of the same
// run goes through a monolithicFlat descriptor written there over a link to
// it. Each image's files are held with a BSD lock for the run: exclusively
// by a run that commits, shared by one that only looks; a parent and an
// extent kept read-only always shared. A file reached twice (an image and
// another's parent, a link) is held once, by its identity: two locks of
// one file in this process would keep each other out.
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/host/image_manifest.h"

namespace Host {

// A VMDK descriptor's header, the "KDMV" or "COWD" magic, or an ESX 2
// marker in its last sector.
bool IsVmdkImage(const std::string& path);
// A VMDK descriptor: text, possibly shorter than a sector.
bool IsVmdkDescriptor(const std::string& path);

// The user's image a disk of the mock computer is served from, by the
// device name the plug-in gives it (the path listed for it); empty when the
// name is none this run listed.
std::string ServedImageFile(const std::string& deviceName);

class MockComputerImages {
 public:
  MockComputerImages() = default;
  // Gives back the locks and removes the private folder with its links.
  ~MockComputerImages();
  MockComputerImages(const MockComputerImages&) = delete;
  MockComputerImages& operator=(const MockComputerImages&) = delete;

  // Makes the private folder, the plug-in's link and the list; false with
  // the reason naming the image (one of a sector size other than 512, or
  // held by another program past the wait).
  bool Install(const std::string& pluginPath, const std::vector<ImageSpec>& images, bool commit, std::string& why);
  // What the plug-in is loaded by.
  const std::string& PluginLink() const noexcept { return link_; }

  // A file of the image `image` and whether writing the image writes it.
  struct ImageFile {
    std::string image;
    std::string path;
    bool written = false;
  };
  // Holds the files for the run as well: exclusively the written ones of a
  // run that commits, shared the others; the exclusive ones first, so that
  // a file no hold is ever changed from shared to exclusive while others
  // wait. False with the reason naming the image of the file held
  // elsewhere past the wait.
  bool LockFiles(const std::vector<ImageFile>& files, std::string& why);

 private:
  bool Lock(const std::string& path, bool exclusive, std::string& why, const std::string& image = std::string());

  struct Held {
    int fd = -1;
    bool exclusive = false;
  };
  std::string folder_;
  std::string link_;
  bool commit_ = false;
  std::map<std::pair<dev_t, ino_t>, Held> locks_;
};

}  // namespace Host
