#pragma once
// An image file and a test driver of either tree style over it.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/fakes/fake_object_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace ObjectRig {

template <class D>
struct Rig {
  Rig() {
    const std::string path = dir / "volume.img";
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 2048 * 512) != 0) throw std::runtime_error("image");
    close(fd);
    TestSupport::FileSimpleDisk::Options options;
    options.writable = true;
    disk = std::make_unique<TestSupport::FileSimpleDisk>(path, options);
    driver = new D(disk.get(), 2048);
    driver->AddRef();
  }
  ~Rig() { driver->Release(); }
  D* operator->() const { return driver; }

  TestSupport::TempDir dir;
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  D* driver;
};

inline uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// The code an object recorded, taken out.
inline uint32_t Taken(file_object& o) { return o.TakeError().Code(); }

}  // namespace ObjectRig
