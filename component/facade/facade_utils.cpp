/*
 * Finds records and view objects by identifier, puts the facade's codes over failures of the view,
 * and composes the name of a merged volume. Record searches return an empty pointer when nothing
 * matches, while FindViewVolume and SerializeView throw with the caught error as reason.
 * MakeMergedVolumeName uses both sides: the record gives the label, the view the drive letter,
 * under the same space ID.
 */
#include "component/facade/facade_utils.h"

#include "api/commands/symbol.h"
#include "api/model/device.h"
#include "api/model/operating_system.h"
#include "api/view/api_error.h"
#include "api/view/view.h"
#include "common/message_table.h"
#include "common/progress.h"
#include "common/trace.h"
#include "component/facade/facade_errors.h"
#include "component/facade/record_errors.h"
#include "hostlibs/dravenel/operational_context.h"

namespace DiskManagementEx {

namespace {

// `list` is a pointer to a DiskGroup member, so one walk serves both disks and spaces. Empty
// pointers among groups or records are skipped.
template <class Record, class Lists>
boost::shared_ptr<Record> FindInGroups(const Computer& computer, const Guid& id, Lists list) {
  for (const boost::shared_ptr<DiskGroup>& group : computer.Groups) {
    if (!group) continue;
    for (const boost::shared_ptr<Record>& record : (*group).*list)
      if (record && record->ID == id) return record;
  }
  return boost::shared_ptr<Record>();
}

// Characters a volume name may not hold become hyphens.
std::u16string SafeLabel(std::u16string label) {
  static const std::u16string kForbidden = u"\"*/:<>?\\|";
  // Replaces one for one, so the length stays: "A:B/C" becomes "A-B-C". Control characters below
  // 0x20 are replaced too.
  for (char16_t& c : label)
    if (c < 0x20 || kForbidden.find(c) != std::u16string::npos) c = u'-';
  return label;
}

// The facade's error over the caught one.
[[noreturn]] void ThrowOver(const Common::Error& caught, uint64_t lineTag, uint32_t code, uint32_t message) {
  Common::Error wrapped(lineTag, code, Common::Msg(message));
  wrapped.SetReason(caught);
  throw wrapped;
}

}  // namespace

boost::shared_ptr<Disk> FindDisk(const Computer& computer, Guid id) {
  return FindInGroups<Disk>(computer, id, &DiskGroup::Disks);
}

boost::shared_ptr<Space> FindSpace(const Computer& computer, Guid id) {
  return FindInGroups<Space>(computer, id, &DiskGroup::Spaces);
}

boost::shared_ptr<DiskGroup> FindDiskGroup(const Computer& computer, Guid id) {
  for (const boost::shared_ptr<DiskGroup>& group : computer.Groups)
    if (group && group->ID == id) return group;
  return boost::shared_ptr<DiskGroup>();
}

boost::shared_ptr<Zoapi::Volume> FindViewVolume(const boost::shared_ptr<Zoapi::View>& view, Guid id) {
  RequireNotNull(view, COMMON_LINE_TAG);
  // Only Common::Error gets the facade's code on top; other exceptions pass through unchanged.
  try {
    return Zoapi::FindNonConstVolume(*view, Zoapi::Symbol(id));
  } catch (const Common::Error& caught) {
    ThrowOver(caught, COMMON_LINE_TAG, Codes::kObjectNotFound, Messages::kObjectNotFound);
  }
}

void SerializeView(const boost::shared_ptr<Zoapi::View>& view, std::string& script) {
  Common::Trace(kFacadeDebugLevel, kFacadeTraceComponent, 0, Common::Msg(Messages::kSerializingView));
  RequireNotNull(view, COMMON_LINE_TAG);
  try {
    script = view->GetCommandsText();
  } catch (const Common::Error& caught) {
    ThrowOver(caught, COMMON_LINE_TAG, Codes::kViewNotSerialized, Messages::kViewNotSerialized);
  }
}

uint64_t DeviceSectorsToBytes(uint64_t sectors, const Zoapi::Device& device) {
  const uint64_t sectorSize = device.GetSectorSize();
  // Raised here because a factor of 0 would pass for a valid result of 0 bytes.
  if (sectorSize == 0) ThrowRecordError(COMMON_LINE_TAG, Codes::kZeroSectorSize, Messages::kZeroSectorSize);
  return SaturatingBytes(sectors, sectorSize);
}

std::u16string MakeMergedVolumeName(const Computer& computer, const Zoapi::View& view, Guid spaceId) {
  const boost::shared_ptr<Space> space = FindSpace(computer, spaceId);
  RequireNotNull(space, COMMON_LINE_TAG);
  const boost::shared_ptr<Volume> volume = space->SpaceVolume;
  RequireNotNull(volume, COMMON_LINE_TAG);

  std::u16string name = Common::Msg(Messages::kMergedVolume);
  // Without a file-system record not even the stock label is added: the name is the bare prefix,
  // plus a letter if there is one.
  if (volume->VolumeFileSystem) {
    const std::u16string& label = volume->VolumeFileSystem->Label;
    if (label.empty())
      name += Common::Msg(Messages::kLocalVolume);
    else
      name += u"'" + SafeLabel(label) + u"'";
  }
  // A drive letter belongs to one operating system's view of the volume, so with no running system
  // set the name ends without one.
  if (computer.OnlineOperatingSystemID.IsInit) {
    const boost::shared_ptr<const Zoapi::OperatingSystem> system =
        Zoapi::FindOperatingSystem(view, Zoapi::Symbol(computer.OnlineOperatingSystemID.Value));
    const boost::shared_ptr<const Zoapi::Volume> viewVolume = Zoapi::FindVolume(view, Zoapi::Symbol(spaceId));
    // Stays 0 when the lookup below fails with kDiskSpaceNotFound; a 0 from GetLetter is treated
    // the same way.
    char letter = 0;
    try {
      letter = system->GetMountInfo(*viewVolume).GetLetter();
    } catch (const Zoapi::Error& e) {
      // A system that knows nothing of the volume gives it no letter; that
      // only shortens the name, it must not fail the merge.
      if (e.Code() != Zoapi::Codes::kDiskSpaceNotFound) throw;
    }
    if (letter != 0) {
      name += u" (";
      // Going through unsigned char keeps a byte above 0x7F from being sign-extended into another
      // character.
      name += static_cast<char16_t>(static_cast<unsigned char>(letter));
      name += u")";
    }
  }
  return name;
}

uint64_t GetCallerVersion() {
  Core::OperationalContext* context = Core::OperationalContextAccessor::Instance().GetOperationalContext();
  // Throws instead of returning 0, which a caller could take for a version.
  if (context == nullptr) ThrowInvalidParameters(COMMON_LINE_TAG);
  return context->GetVersion();
}

void ThrowInvalidParameters(uint64_t callerTag) {
  Common::Error error(callerTag, Codes::kInvalidParameters, Common::Msg(Messages::kInvalidParameters));
  // The top error carries the caller's tag and the reason this function's own, so the chain shows
  // both places.
  error.SetReason(Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameters));
  throw error;
}

}  // namespace DiskManagementEx
