/*
 * Finds a volume or free space of one computer by symbol through a shared search loop, and a disk
 * through a plain scan. Each space with the right symbol accepts a small detector, which keeps the
 * pointer only if the space is of the wanted category. A search that ends without a match throws.
 */
#include "api/model/disk_space_detection.h"

#include "api/model/disk_space_visitors.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace {

// Stores the visited disk space when it belongs to the result's category;
// one category visit is overridden per result type, every other visit keeps
// the lazy default.
template <class T>
class DiskSpaceDetector : public DiskSpace::LazyVisitor, public DiskSpace::ConstLazyVisitor {
 public:
  explicit DiskSpaceDetector(T* result) : result_(result) {}
  using DiskSpace::LazyVisitor::Visit;
  using DiskSpace::ConstLazyVisitor::Visit;
  void Visit(const boost::shared_ptr<const Volume>& volume) override { Store(volume); }
  void Visit(const boost::shared_ptr<Volume>& volume) override { Store(volume); }
  void Visit(const boost::shared_ptr<FreeSpace>& space) override { Store(space); }

 private:
  // Overload resolution does the category test: an exact T lands here, any other type in the empty
  // template. A pointer to non-const Volume does not convert to a wanted pointer to const, as the
  // template matches it exactly.
  void Store(const T& object) { *result_ = object; }
  template <class Other>
  void Store(const Other&) {}

  T* result_;
};

template <class Result, class Spaces>
Result FindSpace(Spaces spaces, Symbol symbol) {
  for (; spaces.IsValid(); spaces.Next()) {
    const auto space = spaces.Current();
    if (space->GetSymbol() != symbol) continue;
    Result result;
    DiskSpaceDetector<Result> detector(&result);
    space->Accept(detector);
    // Still null when the symbol belongs to another category, such as a free space during a volume
    // search; the loop then goes on.
    if (result) return result;
  }
  throw Error(COMMON_LINE_TAG, Codes::kDiskSpaceNotFound, Messages::kDiskSpaceNotFound);
}

}  // namespace

boost::shared_ptr<const Volume> FindVolumeOfComputer(const Computer& computer, Symbol symbol) {
  return FindSpace<boost::shared_ptr<const Volume>>(computer.GetDiskSpaces(), symbol);
}

boost::shared_ptr<Volume> FindVolumeOfComputer(Computer& computer, Symbol symbol) {
  return FindSpace<boost::shared_ptr<Volume>>(computer.GetDiskSpaces(), symbol);
}

boost::shared_ptr<FreeSpace> FindFreeSpaceOfComputer(Computer& computer, Symbol symbol) {
  return FindSpace<boost::shared_ptr<FreeSpace>>(computer.GetDiskSpaces(), symbol);
}

// Disks need no category test, so the first one with the symbol is returned.
boost::shared_ptr<Disk> FindDiskOfComputer(Computer& computer, Symbol symbol) {
  for (Enumerator<boost::shared_ptr<Disk>> disks = computer.GetDisks(); disks.IsValid(); disks.Next())
    if (disks.Current()->GetSymbol() == symbol) return disks.Current();
  throw Error(COMMON_LINE_TAG, Codes::kDiskNotFound, Messages::kDiskNotFound);
}

}  // namespace Zoapi
