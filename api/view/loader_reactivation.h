#pragma once
// The maker's boot loader keeps its files in "Pelmora" on one volume and a
// record pointing at that volume in sector 0 of the boot disk. A commit can
// leave that wiring broken, so the commit arms this guard before its real
// replay: the guard remembers, from the layout as it was loaded, which
// volume holds the loader, and when the commit leaves (after the view was
// rebuilt) installs the loader again if that volume still holds it. The
// check never changes the commit's result: its failures are traced.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>

#include "api/commands/symbol.h"

namespace Zoapi {

class View;

class LoaderReactivationGuard {
 public:
  // Errors of the collection leave the constructor, before anything was
  // written.
  explicit LoaderReactivationGuard(const boost::shared_ptr<View>& view);
  ~LoaderReactivationGuard();
  LoaderReactivationGuard(const LoaderReactivationGuard&) = delete;
  LoaderReactivationGuard& operator=(const LoaderReactivationGuard&) = delete;

  // BIOS drive number of a boot disk to the symbol of its loader volume.
  const std::map<uint8_t, Symbol>& GetLoaderVolumes() const noexcept { return volumes_; }

 private:
  void CollectLoaderVolumes();
  void ReactivateLoader();

  std::map<uint8_t, Symbol> volumes_;
  // BIOS drive number of a boot disk to that of the disk holding its loader.
  std::map<uint8_t, uint8_t> holders_;
  boost::shared_ptr<View> view_;
};

}  // namespace Zoapi
