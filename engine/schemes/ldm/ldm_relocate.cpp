// Moving one stretch of a volume to another disk: room is taken on the
// target, the sectors are copied when asked, and only then are the records
// cut so that the stretch is served from its new place.
#include <vector>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// `range` lies inside `extent`.
bool RangeWithin(const LdmExtent& extent, const LdmExtent& range) {
  return range.start >= extent.start && range.start < extent.end && range.end <= extent.end;
}

void Report(ProgressObserver* progress, uint64_t done) {
  if (progress != nullptr) progress->OnProgress(done, 100);
}

}  // namespace

WiseObject<LdmRecord> LdmDgAccess::FindSubdiskAt(const WiseObject<LdmRecord>& volume, const WiseObject<LdmDisk>& disk,
                                                 const LdmExtent& range) const {
  if (!volume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const WiseObject<LdmRecord> diskRecord = s->GetDisk();
      if (!diskRecord || FindDiskById(diskRecord->GetRid()) != disk) continue;
      const LdmExtent e = GetSubdiskExtent(s);
      if (!e.IsEmpty() && RangeWithin(e, range)) return s;
    }
  }
  return {};
}

Common::Error LdmDgAccess::MoveSubdiskRange(const WiseObject<LdmRecord>& subDisk, const LdmExtent& range,
                                            const WiseObject<LdmDisk>& targetDisk, const LdmExtent& window,
                                            bool copyData, ProgressObserver* progress,
                                            const WiseObject<AlignerFactory>& factory) {
  if (!subDisk || !targetDisk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const LdmExtent e = GetSubdiskExtent(subDisk);
  if (e.IsEmpty() || !RangeWithin(e, range)) Ldm::ThrowInternal(COMMON_LINE_TAG);
  Report(progress, 0);
  const WiseObject<LdmDisk> source = FindDiskById(subDisk->GetDisk()->GetRid());
  if (!source) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const WiseObject<LdmRecord> plex = subDisk->GetParent();
  const uint64_t granularity = plex ? plex->Data().plex.stripeSize : 0;
  const uint64_t length = range.end - range.start;
  const std::vector<LdmExtent> pieces = targetDisk->AllocateFreeSpace(length, granularity, factory, window);
  if (pieces.empty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // Pieces that do not add up to the range would copy sectors of the
  // neighbours or leave part of it unserved: refused before any write.
  uint64_t total = 0;
  for (const LdmExtent& x : pieces) total += x.Length();
  if (total != length) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const WiseObject<LdmRecord> target = FindRecordById(targetDisk->diskRecordId);
  if (!target || target->GetKind() != LdmRecordData::kDisk) Ldm::ThrowInternal(COMMON_LINE_TAG);

  if (copyData) {
    ProgressObserverBoundedWrapper span(progress, 100, {0, 95, 0});
    uint64_t from = range.start, percent = 0;
    for (const LdmExtent& x : pieces) {
      const uint64_t n = x.Length();
      const uint64_t share = n * 100 / length;
      ProgressObserverBoundedWrapper part(&span, 100, {percent, percent + share, 0});
      // A piece too small for a percent of its own reports nothing: an
      // empty part would stand for the whole span and run back.
      Common::Error error =
          LdmDisk::CopySectors(*source, from, from + n, *targetDisk, x.start, x.end, share == 0 ? nullptr : &part);
      if (error.Failed()) return error;
      from += n;
      percent += share;
    }
    // The records that the store writes next name the new place: the copy
    // must be on the disk before them.
    const WiseObject<SimpleDisk> device = targetDisk->device.Lock();
    if (!device) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kDiskGone, Ldm::Messages::kDiskGone);
    Common::Error error = FlushWrites(*device);
    if (error.Failed()) return Ldm::IoError(COMMON_LINE_TAG, error);
  }
  Report(progress, 95);

  WiseObject<LdmRecord> moving = SplitSubDiskRecord(subDisk, range.start - e.start);
  moving->SetChangedMark(1);
  SplitSubDiskRecord(moving, length)->SetChangedMark(1);
  for (const LdmExtent& x : pieces) {
    const WiseObject<LdmRecord> rest = SplitSubDiskRecord(moving, x.Length());
    rest->SetChangedMark(1);
    if (!RangeWithin(range, GetSubdiskExtent(moving))) Ldm::ThrowInternal(COMMON_LINE_TAG);
    LdmRecord::MoveSubDiskToDisk(moving, target, x.start - targetDisk->logicalStart);
    moving = rest;
  }
  const WiseObject<LdmRecord> volume = plex ? plex->GetParent() : WiseObject<LdmRecord>();
  if (volume) RecountVolume(volume);
  source->UpdateFreeSpaces();
  targetDisk->UpdateFreeSpaces();
  Report(progress, 100);
  return Common::Error();
}

}  // namespace Fdisk
