/*
 * Pairs portion handles of source and target groups through learnt_, a map from volume GUID to
 * source handle. LearnGroup fills the map and MatchGroup only reads it, so a source group has to
 * be learnt before the targets that may hold its volumes are matched. Both pass each portion
 * through the same filter, and the pairs add up in the caller's map over several MatchGroup calls.
 */
#include "engine/core/dynamic_volume_matching.h"

#include <tuple>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/layout.h"
#include "engine/model/location.h"

namespace Fdisk {
namespace {

// Puts the first byte highest, so words compare as their bytes would: 01 02 03 04 gives
// 0x01020304.
uint32_t BigEndianWord(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

bool IsZero(const Common::Guid& guid) { return guid == Common::Guid(); }

// The volume GUID of a portion that takes part: not free, on a dynamic-disk
// location. Answers false for the others.
bool VolumeGuidOf(PortionImpl& portion, Common::Guid& guid) {
  if (portion.IsFree()) return false;
  LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::DeepLocation<LdmLocation> ldm;
  location->Accept(static_cast<Portion::LocationDeepVisitor&>(ldm));
  if (ldm.found == nullptr) return false;
  guid = ldm.found->GetVolumeGuid();
  // Fails rather than answering false, since volumes without a GUID would share one key in learnt_
  // and be taken for the same volume.
  if (IsZero(guid)) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return true;
}

}  // namespace

bool LdmVolumeMatcher::GuidLess::operator()(const Common::Guid& a, const Common::Guid& b) const noexcept {
  // The first differing field decides. Both halves of data4 take part, so GUIDs that differ only
  // in their last byte stay separate keys.
  return std::make_tuple(a.data1, a.data2, a.data3, BigEndianWord(a.data4), BigEndianWord(a.data4 + 4)) <
         std::make_tuple(b.data1, b.data2, b.data3, BigEndianWord(b.data4), BigEndianWord(b.data4 + 4));
}

void LdmVolumeMatcher::LearnGroup(const PortionGroupImpl& group) {
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    Common::Guid guid;
    if (!VolumeGuidOf(*portion, guid)) continue;
    learnt_[guid] = portion->GetHandle();
  }
}

void LdmVolumeMatcher::MatchGroup(const PortionGroupImpl& group) {
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    Common::Guid guid;
    if (!VolumeGuidOf(*portion, guid)) continue;
    const auto learnt = learnt_.find(guid);
    // A target volume with no learnt source stays out of the result without an error.
    if (learnt == learnt_.end()) continue;
    // One source volume has one counterpart; a second claim means the
    // target group is inconsistent.
    if (!result_->emplace(learnt->second, portion->GetHandle()).second)
      Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  }
}

}  // namespace Fdisk
