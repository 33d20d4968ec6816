/*
 * Decides whether a volume record from an archive and a partition location found by the drivers
 * describe the same partition. ArchiveVolumeMatches passes a visitor to the location, the overload
 * for the location's kind compares its fields with the record, and the outcome is read back from
 * the visitor afterwards. Two kinds throw instead of giving an answer.
 */
#include "engine/model/archive_volume_matcher.h"

#include <string>

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

namespace {

// Whether a volume record is the one of the scheme location the drivers
// found: the fields its scheme kind records, compared as they were stored.
// A live md array or a missing member cannot be told apart from a record
// yet (0x100401).
class VolumeToPortionMatcher : public PS::LocationVisitor {
 public:
  explicit VolumeToPortionMatcher(const ArchiveVolumeRecord& record) : record_(record) {}
  bool Matched() const noexcept { return matched_; }

  void Visit(const PS::MbrLocation& l) override {
    const ArchiveVolumeInformation& info = record_.information;
    // Flags compare as 0 or 1, so a stored byte of 1 matches true, 0 matches false, and another
    // value matches neither.
    matched_ = l.GetStart() == record_.partition.Start && static_cast<uint8_t>(l.IsPrimary()) == info.primary &&
               l.GetHiddenMode() == info.hiddenMode && static_cast<uint8_t>(l.IsActive()) == info.active;
  }
  void Visit(const PS::GptLocation& l) override {
    const ArchiveVolumeInformation& info = record_.information;
    // The identifier is read for every record, but gptType is filled only when the record's scheme
    // kind is 8.
    matched_ = l.GetStart() == record_.partition.Start && l.GetGuid() == Common::Guid::FromBytes(info.identifier) &&
               l.GetTypeGuid() == Common::Guid::FromBytes(info.gptType);
  }
  void Visit(const PS::ApplePTLocation& l) override {
    // The extra zeroed byte ends the text even when the name fills all kTypeNameSize bytes; the
    // std::string built from it relies on that.
    char type[PS::ApplePTLocation::kTypeNameSize + 1] = {};
    l.GetPartitionType(type);
    matched_ = l.GetStart() == record_.partition.Start && std::string(type) == record_.information.appleTypeName;
  }
  void Visit(const PS::LdmLocation& l) override {
    const ArchiveVolumeInformation& info = record_.information;
    // No start sector is compared. Layout and state must agree as well as the GUID, so the same
    // volume recorded in a different state does not match.
    matched_ = l.GetVolumeGuid() == Common::Guid::FromBytes(info.identifier) && l.GetLayout() == info.ldmLayout &&
               l.GetVolumeState() == info.ldmState;
  }
  void Visit(const PS::MDLocation& l) override {
    matched_ = l.GetUuid() == Common::Guid::FromBytes(record_.information.identifier);
  }
  void Visit(const PS::RawLocation&) override { matched_ = true; }
  void Visit(const PS::MDLiveLocation&) override { NotImplemented(); }
  void Visit(const PS::MissingLocation&) override { NotImplemented(); }

  // The mutable overloads forward to the const ones, keeping each rule in one place. The cast is
  // essential: without it the call would pick this same overload again and recurse without end.
  void Visit(PS::MbrLocation& l) override { Visit(static_cast<const PS::MbrLocation&>(l)); }
  void Visit(PS::GptLocation& l) override { Visit(static_cast<const PS::GptLocation&>(l)); }
  void Visit(PS::ApplePTLocation& l) override { Visit(static_cast<const PS::ApplePTLocation&>(l)); }
  void Visit(PS::LdmLocation& l) override { Visit(static_cast<const PS::LdmLocation&>(l)); }
  void Visit(PS::MDLocation& l) override { Visit(static_cast<const PS::MDLocation&>(l)); }
  void Visit(PS::RawLocation& l) override { Visit(static_cast<const PS::RawLocation&>(l)); }
  void Visit(PS::MDLiveLocation& l) override { Visit(static_cast<const PS::MDLiveLocation&>(l)); }
  void Visit(PS::MissingLocation& l) override { Visit(static_cast<const PS::MissingLocation&>(l)); }

 private:
  [[noreturn]] static void NotImplemented() {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }

  // Held by reference, so the record must outlive the matcher.
  const ArchiveVolumeRecord& record_;
  // Stays false unless a visit sets it.
  bool matched_ = false;
};

}  // namespace

bool ArchiveVolumeMatches(const ArchiveVolumeRecord& record, const PS::Location& location) {
  VolumeToPortionMatcher matcher(record);
  location.Accept(matcher);
  return matcher.Matched();
}

}  // namespace Fdisk
