#pragma once
// Walks over a byte range of one disk in sector-aligned pieces: a partial
// first sector, a run of whole sectors (cut into chunks by the chunked
// coverer, with one cancel test and one progress report per chunk) and a
// partial last sector, lowest bytes first or highest bytes first.
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace Sq {

// Maps a 64-bit range of positions onto the 32-bit values the host shows.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void ReportTotal(uint32_t total) = 0;
  virtual void ReportCurrent(uint32_t value) = 0;

  void Start(uint64_t from, uint64_t to);
  void MoveTo(uint64_t position);
  void Advance(int64_t delta);
  void Finish();

  int32_t Step() const noexcept { return step_; }

 private:
  uint32_t Scaled(uint64_t position) const noexcept;

  uint64_t current_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  int32_t step_ = -1;
};

class CancelHandler {
 public:
  virtual ~CancelHandler() = default;
  virtual bool IsCanceled() { return false; }
};

class SimpleDiskCoverer {
 public:
  SimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset, uint64_t length);
  virtual ~SimpleDiskCoverer();
  SimpleDiskCoverer(const SimpleDiskCoverer&) = delete;
  SimpleDiskCoverer& operator=(const SimpleDiskCoverer&) = delete;

  void SetCancelHandler(std::unique_ptr<CancelHandler>& handler);
  void SetProgress(std::unique_ptr<Progress>& progress);

  Common::Error Cover();
  Common::Error CoverBackward();

 protected:
  virtual void Begin();
  virtual void End() {}
  virtual Common::Error OnCancel() { return Common::Error(); }
  virtual Common::Error OnError(const Common::Error& caught) { return caught; }
  virtual void CoverPartialSector(uint64_t sector, uint32_t offset, uint32_t count) = 0;
  virtual void CoverSectors(uint64_t first, uint64_t count, uint64_t bytes) = 0;
  virtual void CoverSectorsBackward(uint64_t first, uint64_t count, uint64_t bytes) = 0;

  // Throws what abandons a walk as canceled.
  [[noreturn]] static void ThrowCanceled();
  // Runs the steps between Begin and End under the walk's one catch.
  template <class Steps>
  Common::Error Walk(Steps steps);

  boost::shared_ptr<Fdisk::SimpleDisk> disk_;
  uint32_t sectorSize_;
  uint64_t offset_;
  uint64_t length_;
  // Destroyed progress first, then the handler (the handler may leave the
  // host's context only after the last report).
  std::unique_ptr<CancelHandler> cancelHandler_;
  std::unique_ptr<Progress> progress_;
};

class ChunkedSimpleDiskCoverer : public SimpleDiskCoverer {
 public:
  ChunkedSimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset, uint64_t length,
                           uint32_t chunkSectors);

 protected:
  void CoverSectors(uint64_t first, uint64_t count, uint64_t bytes) override;
  void CoverSectorsBackward(uint64_t first, uint64_t count, uint64_t bytes) override;
  virtual void CoverChunk(uint64_t sector, uint32_t count, uint32_t bytes) = 0;

  uint32_t chunkSectors_;

 private:
  uint32_t BeforeChunk(uint64_t left);
};

}  // namespace Sq
