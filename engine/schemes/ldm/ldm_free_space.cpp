/*
 * Keeps free extents of a disk and plans allocations from them. Questions work on aligned and
 * rounded copies, so asking changes nothing, while Subtract and Allocate change the list itself.
 * Allocate picks an extent, takes a piece of it, subtracts that piece and starts over with what is
 * left until the request is met. Positions and lengths are in sectors, and the end of an extent is
 * exclusive.
 */
#include "engine/schemes/ldm/ldm_free_space.h"

#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// Ends are exclusive, so neighbours such as [0, 100) and [100, 200) do not intersect.
bool Intersects(const LdmExtent& a, const LdmExtent& b) noexcept {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return a.start < b.end && b.start < a.end;
}

// Aligns `wanted` inside `limit`; the result takes its sector size from `limit`, and an empty
// extent means no fit.
LdmExtent Fit(const WiseObject<PSAligner>& aligner, const LdmExtent& limit, const LdmExtent& wanted) {
  if (!aligner) Ldm::ThrowInternal(COMMON_LINE_TAG);
  SectorRange fitted(wanted.start, wanted.end);
  aligner->AlignInPlace(SectorRange(limit.start, limit.end), fitted);
  LdmExtent out{fitted.begin, fitted.end, limit.sectorSize};
  // An aligner answers inside its limit; anything else counts as no fit.
  if (out.IsEmpty() || out.start < limit.start || out.end > limit.end) return LdmExtent{};
  return out;
}

}  // namespace

uint64_t LdmFreeSpaceList::MinimumLength(uint32_t sectorSize) noexcept {
  // 512-byte sectors give 2048 and 4096-byte ones 256; a size of 0 avoids the division and demands
  // 1048576 sectors.
  return sectorSize == 0 ? 0x100000 : 0x100000 / sectorSize;
}

void LdmFreeSpaceList::AddExtent(const LdmExtent& extent) {
  if (extent.IsEmpty() || extent.Length() < MinimumLength(extent.sectorSize)) return;
  for (const LdmExtent& held : extents_)
    if (Intersects(held, extent)) Ldm::ThrowInternal(COMMON_LINE_TAG);
  extents_.push_back(extent);
}

void LdmFreeSpaceList::AppendExtent(const LdmExtent& extent) {
  if (extent.IsEmpty() || extent.Length() < MinimumLength(extent.sectorSize)) return;
  if (!extents_.empty() && extent.start < extents_.back().end) Ldm::ThrowInternal(COMMON_LINE_TAG);
  extents_.push_back(extent);
}

void LdmFreeSpaceList::Init(const LdmExtent& extent) {
  extents_.clear();
  AddExtent(extent);
}

void LdmFreeSpaceList::Subtract(const LdmExtent& range) {
  std::vector<LdmExtent> old;
  // The list must be emptied first: AddExtent throws on an intersection, and a remainder would
  // intersect the extent it was cut from.
  old.swap(extents_);
  for (const LdmExtent& e : old) {
    if (!Intersects(e, range)) {
      extents_.push_back(e);
      continue;
    }
    // Taking [4000, 5000) out of [0, 10000) leaves [0, 4000) and [5000, 10000). Where `range`
    // reaches past an edge, that side has its start at or above its end and AddExtent drops it, as
    // it drops a remainder under 1 MiB.
    AddExtent(LdmExtent{e.start, range.start, range.sectorSize});
    AddExtent(LdmExtent{range.end, e.end, range.sectorSize});
  }
}

uint64_t LdmFreeSpaceList::Total() const noexcept {
  uint64_t total = 0;
  for (const LdmExtent& e : extents_) total += e.Length();
  return total;
}

LdmFreeSpaceList LdmFreeSpaceList::Align(const WiseObject<PSAligner>& aligner) const {
  if (!aligner) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmFreeSpaceList out;
  for (const LdmExtent& e : extents_) {
    const LdmExtent fitted = Fit(aligner, e, e);
    // Added directly, so an extent that alignment shortens below 1 MiB still stays in the copy.
    if (!fitted.IsEmpty()) out.extents_.push_back(fitted);
  }
  return out;
}

LdmFreeSpaceList LdmFreeSpaceList::Round(uint64_t granularity) const {
  if (granularity == 0) return *this;
  LdmFreeSpaceList out;
  for (const LdmExtent& e : extents_) {
    // Rounds the length down and keeps the start: 5000 sectors at a granularity of 2048 become
    // 4096, and 2000 become 0 and are left out.
    const uint64_t length = e.Length() / granularity * granularity;
    if (length != 0) out.extents_.push_back(LdmExtent{e.start, e.start + length, e.sectorSize});
  }
  return out;
}

uint64_t LdmFreeSpaceList::TotalAligned(uint64_t granularity, const WiseObject<PSAligner>& aligner) const {
  return Align(aligner).Round(granularity).Total();
}

LdmExtent LdmFreeSpaceList::FindAt(uint64_t sector, const WiseObject<PSAligner>& aligner) const {
  for (const LdmExtent& e : extents_) {
    if (!(e.start <= sector && sector < e.end)) continue;
    // The answer is the aligned form of the free extent around `sector`; alignment may move its
    // start past `sector`.
    const LdmExtent fitted = Fit(aligner, e, e);
    if (!fitted.IsEmpty()) return fitted;
  }
  return LdmExtent{};
}

LdmExtent LdmFreeSpaceList::Take(const LdmExtent& extent, uint64_t size, const WiseObject<PSAligner>& aligner) {
  if (extent.IsEmpty()) return LdmExtent{};
  LdmExtent piece = extent;
  // The piece is cut from the front, and a request beyond the extent's length gets the whole
  // extent. The aligner may then move it, but not out of `extent`.
  if (extent.Length() > size) piece.end = extent.start + size;
  return Fit(aligner, extent, piece);
}

LdmExtent LdmFreeSpaceList::FindAtOfSize(uint64_t sector, uint64_t size, const WiseObject<PSAligner>& aligner) const {
  return Take(FindAt(sector, aligner), size, aligner);
}

std::vector<LdmExtent> LdmFreeSpaceList::Allocate(uint64_t size, uint64_t granularity,
                                                  const WiseObject<PSAligner>& aligner, const LdmExtent& window) {
  std::vector<LdmExtent> result;
  if (size == 0) return result;
  if (TotalAligned(granularity, aligner) < size) return result;
  uint64_t left = size;
  while (left > 0) {
    // Rebuilt in each round, because Subtract has changed the list since the last one.
    LdmFreeSpaceList candidates;
    for (const LdmExtent& e : extents_) {
      if (window.IsEmpty()) {
        candidates.extents_.push_back(e);
        continue;
      }
      if (!Intersects(e, window)) continue;
      const LdmExtent cut{std::max(e.start, window.start), std::min(e.end, window.end), e.sectorSize};
      if (!cut.IsEmpty()) candidates.extents_.push_back(cut);
    }
    const LdmFreeSpaceList usable = candidates.Align(aligner).Round(granularity);
    if (usable.Empty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
    const LdmExtent* best = nullptr;
    // The smallest extent that holds all of the rest wins. With 3000 sectors left and lengths
    // 2048, 4096 and 8192, it is 4096.
    for (const LdmExtent& e : usable.extents_)
      if (e.Length() >= left && (best == nullptr || e.Length() < best->Length())) best = &e;
    // No extent holds the rest, so the largest is used up first to keep the pieces few: 10000
    // sectors against the same lengths start with 8192.
    if (best == nullptr)
      for (const LdmExtent& e : usable.extents_)
        if (best == nullptr || e.Length() > best->Length()) best = &e;
    if (best == nullptr || best->IsEmpty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
    const LdmExtent piece = Take(*best, left, aligner);
    // A piece that comes out empty would never lower the request.
    if (piece.IsEmpty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // The last piece is as long as the rest, so `size` has to be a multiple of the granularity
    // too.
    if (granularity != 0 && piece.Length() % granularity != 0) Ldm::ThrowInternal(COMMON_LINE_TAG);
    result.push_back(piece);
    Subtract(piece);
    // The aligner may return more than was asked; leaving here keeps the unsigned `left` from
    // wrapping round.
    if (piece.Length() >= left) break;
    left -= piece.Length();
  }
  return result;
}

void LdmFreeSpaceList::Dump() const {
  for (const LdmExtent& e : extents_)
    Ldm::Trace("    start=%08x, size=%08x", static_cast<unsigned>(e.start), static_cast<unsigned>(e.Length()));
}

}  // namespace Fdisk
