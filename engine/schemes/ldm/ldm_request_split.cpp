// The split and mirror-break requests: each edits the group under its
// disks' locks in the way the driver chooses and answers the portion that
// stands for the new volume.
#include "engine/schemes/ldm/ldm_request_split.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ldm/ldm_volume_split.h"

namespace Fdisk {
namespace PS {

namespace {

PortionResult Refused(const Common::Error& error) { return PortionResult{error, Portion(1u)}; }

// A real store's outcome does not decide the request: the change stands in
// memory and the next pass reads what the disks hold.
class UncheckedStore : public LdmGroupChange {
 public:
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    if (group) (void)group->StoreDB();
    return Common::Error();
  }
  uint32_t luid = 0;
};

class SplitChange : public UncheckedStore {
 public:
  SplitChange(const WiseObject<LdmRecord>& volume, uint64_t size) : volume_(volume), size_(size) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t) override {
    LdmVolumeSplitter splitter(group);
    InternalID tail;
    const Common::Error split = splitter.Split(volume_, size_, &tail);
    if (split.Code() != 0) throw Fdisk::Error(split);
    luid = tail.GetNumber();
  }

 private:
  WiseObject<LdmRecord> volume_;
  uint64_t size_;
};

class BreakChange : public UncheckedStore {
 public:
  BreakChange(const WiseObject<LdmRecord>& volume, const WiseObject<LdmRecord>& plex) : volume_(volume), plex_(plex) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t) override {
    InternalID made;
    const Common::Error broken = group->BreakMirror(volume_, plex_, &made);
    if (broken.Code() != 0) {
      Ldm::Trace("BREAK MIRROR: BreakMirror() failed");
      throw Fdisk::Error(broken);
    }
    luid = made.GetNumber();
  }

 private:
  WiseObject<LdmRecord> volume_, plex_;
};

PortionResult Finish(LdmDriver& driver, const Common::Error& applied, uint32_t luid) {
  if (applied.Code() != 0) return Refused(applied);
  return PortionResult{Common::Error(), LdmPortionOfVolume(driver, luid)};
}

}  // namespace

Portion LdmPortionOfVolume(const LdmDriver& driver, uint32_t luid) {
  const auto found = driver.GetPortions().find(luid);
  if (found != driver.GetPortions().end()) return found->second;
  return Portion(1u);
}

PortionResult RunLdmSplitRequest(LdmDriver& driver, const NamedVars::VarContainer& bag) {
  try {
    const uint64_t size = GetWithDefaults(COMMON_LINE_TAG, bag, OperationKeys::Size);
    WiseObject<LdmRecord> volume;
    WiseObject<LdmDgAccess> group;
    const Common::Error found = driver.FindVolumeForRequest(bag, volume, group);
    if (found.Code() != 0) throw Fdisk::Error(found);
    const Common::Error modifiable = group->CheckVolumeModifiable(volume);
    if (modifiable.Code() != 0) throw Fdisk::Error(modifiable);
    LdmWayQuery query;
    query.group = group;
    query.newGroupAllowed = true;
    // The services have no split of their own: their ways are refused as
    // restricted, not as unavailable.
    const uint32_t way = driver.ChooseWay(query);
    if (way >= LdmDriver::kWayWin) throw Fdisk::Error(LdmDriver::WayRefusal(LdmDriver::kWayRestricted));
    SplitChange change(volume, size);
    const Common::Error applied = driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
    return Finish(driver, applied, change.luid);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return Refused(error);
  }
}

PortionResult RunLdmBreakMirrorRequest(LdmDriver& driver, const NamedVars::VarContainer& bag) {
  try {
    (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::BootVolume);
    (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::SystemVolume);
    Ldm::Trace("BREAK MIRROR: start");
    WiseObject<LdmRecord> volume;
    WiseObject<LdmDgAccess> group;
    const Common::Error found = driver.FindVolumeForRequest(bag, volume, group);
    if (found.Code() != 0) throw Fdisk::Error(found);
    const uint32_t index = GetWithoutDefaults(COMMON_LINE_TAG, bag, LdmKeys::PlexIndex);
    const WiseObject<LdmRecord> plex = group->FindPlexByNumber(volume, index);
    if (!plex) {
      Ldm::Trace("BREAK MIRROR: Plex not found by Index");
      Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kPlexNotFound, Ldm::Messages::kPlexNotFound);
    }
    const Common::Error checked = group->CheckBreakMirror(volume, plex);
    if (checked.Code() != 0) throw Fdisk::Error(checked);
    LdmWayQuery query;
    query.group = group;
    query.volume = volume;
    query.newGroupAllowed = true;
    BreakChange change(volume, plex);
    const Common::Error applied = driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
    return Finish(driver, applied, change.luid);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return Refused(error);
  }
}

}  // namespace PS
}  // namespace Fdisk
