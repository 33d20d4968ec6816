#pragma once
// Byte ranges of a sector device turned into sector I/O: the range splits
// into a partial first sector, a run of whole sectors and a partial last
// sector. The reader and writer move whole sectors straight from or into
// the caller's buffer; the filler writes chunks of at most 100 sectors with
// one progress report and one cancel test each. Beside them the adapters
// that carry progress and cancel requests to and from the host's context.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/progress.h"
#include "component/diskmanager/cancel_handler.h"
#include "component/packets/routine_parameters.h"
#include "component/sectoria/disk_coverers.h"
#include "engine/platform/simple_disk.h"

namespace DiskManagementEx {
namespace Sectoria {

// Sectors per device call of a chunked walk.
constexpr uint32_t kChunkSectors = 100;

// The context of the host request on the calling thread; null (and traced)
// when the thread runs none, so that the action goes without progress and
// cancellation.
Core::OperationalContext* CaptureContext();

class SqProgress : public Sq::Progress {
 public:
  explicit SqProgress(Core::OperationalContext* context) : context_(context) {}
  void ReportTotal(uint32_t total) override;
  void ReportCurrent(uint32_t value) override;

 private:
  Core::OperationalContext* context_;
  Core::ProgressRecord record_;
};

class SqCancelHandler : public Sq::CancelHandler {
 public:
  explicit SqCancelHandler(Core::OperationalContext* context) : handler_(context) {}
  bool IsCanceled() override { return handler_.IsCanceled(); }

 private:
  DiskManagementEx::CancelHandler handler_;
};

// One installed handler and progress for a chunked loop; both are absent
// without a context.
class ChunkReporter {
 public:
  explicit ChunkReporter(Core::OperationalContext* context);
  ~ChunkReporter();
  bool Canceled() const { return handler_ && handler_->IsCanceled(); }
  Sq::Progress* Progress() { return progress_.get(); }

 private:
  std::unique_ptr<DiskManagementEx::CancelHandler> handler_;
  std::unique_ptr<SqProgress> progress_;
};

// Raises a device call's failure unchanged.
void Check(const Common::Error& done);

class SimpleDiskAction {
 public:
  SimpleDiskAction(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size);
  virtual ~SimpleDiskAction() = default;
  SimpleDiskAction(const SimpleDiskAction&) = delete;
  SimpleDiskAction& operator=(const SimpleDiskAction&) = delete;
  virtual void Run() = 0;

 protected:
  boost::shared_ptr<Fdisk::SimpleDisk> disk_;
  uint64_t start_;
  uint64_t size_;
  Core::OperationalContext* context_;
};

class SeparateSectorsSimpleDiskAction : public SimpleDiskAction {
 public:
  using SimpleDiskAction::SimpleDiskAction;
  void Run() override;

 protected:
  virtual void ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) = 0;
  virtual void ProcessSectors(uint64_t first, uint64_t count) = 0;
  // After the last step: a writing action puts a barrier behind its writes.
  virtual void Finish() {}
  // One sector of the device, allocated on first use.
  uint8_t* SectorBuffer();
  void ReadSector(uint64_t sector);
  void WriteSector(uint64_t sector);
  void FlushTarget();

  uint64_t position_ = start_;
  uint64_t done_ = 0;

 private:
  // The steps of the range's pieces, in order.
  void Split();

  std::vector<uint8_t> sectorBuffer_;
};

// Pointer is `uint8_t*` for the reader and `const uint8_t*` for the writer.
template <class Pointer>
class DiskIo : public SeparateSectorsSimpleDiskAction {
 public:
  DiskIo(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint32_t size, Pointer data)
      : SeparateSectorsSimpleDiskAction(disk, start, size), data_(data) {}

 protected:
  void ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) override;
  void ProcessSectors(uint64_t first, uint64_t count) override;
  void Finish() override;

 private:
  Pointer data_;
};

using DiskReader = DiskIo<uint8_t*>;
using DiskWriter = DiskIo<const uint8_t*>;

class DiskFiller : public SeparateSectorsSimpleDiskAction {
 public:
  // Refuses an empty pattern (0x16F0007) and one longer than a byte (0x16F0005).
  DiskFiller(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size,
             const FillPattern& pattern);

 protected:
  void ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) override;
  void ProcessSectors(uint64_t first, uint64_t count) override;
  void Finish() override { FlushTarget(); }

 private:
  std::vector<uint8_t> pattern_;
};

}  // namespace Sectoria
}  // namespace DiskManagementEx
