#include "engine/operations/format_ext_start.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace Operations {
namespace {

class FormatStartVisitor : public PS::LocationVisitor {
 public:
  using PS::LocationVisitor::Visit;
  void Visit(const PS::MbrLocation& location) override { start = location.GetRelativeStart(); }
  void Visit(const PS::GptLocation&) override { start = 63; }
  void Visit(const PS::RawLocation&) override { start = 0; }
  void Visit(const PS::LdmLocation& location) override {
    const PS::LdmLocation::LocationList lower = location.GetLowerLayerLocations();
    start = lower.empty() || !lower.front() ? 0 : GetFormatExtPartitionStart(*lower.front());
  }
  void Visit(const PS::ApplePTLocation&) override { NotImplemented(); }
  void Visit(const PS::MDLocation&) override { NotImplemented(); }
  void Visit(const PS::MDLiveLocation&) override { NotImplemented(); }
  void Visit(const PS::MissingLocation&) override { NotImplemented(); }
  void Visit(const PS::PlainLocation&) override { NotImplemented(); }

  uint64_t start = 0;

 private:
  [[noreturn]] static void NotImplemented() {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }
};

}  // namespace

uint64_t GetFormatExtPartitionStart(const PS::Portion::Location& location) {
  FormatStartVisitor visitor;
  location.Accept(visitor);
  return visitor.start;
}

ULong32 FormatExtPartitionStartVar(uint64_t formatStart) {
  return ULong32(0u - static_cast<uint32_t>(formatStart));
}

void SetFormatExtPartitionStart(NamedVars::VarContainer& bag, const PS::Portion::Location& location) {
  // A read-only variable keeps its value, as every other key of the bag.
  (void)bag.Set(FsKeys::FormatExtPartitionStart, FormatExtPartitionStartVar(GetFormatExtPartitionStart(location)));
}

}  // namespace Operations
}  // namespace Fdisk
