#include "engine/core/portion_questions.h"

#include <list>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/external_identifier.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/location_info.h"

namespace Fdisk {
namespace {

class Extractor : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(const MbrLocation&) override { answer = 2; }
  void Visit(const GptLocation&) override { answer = 8; }
  void Visit(const LdmLocation&) override { answer = 16; }
  void Visit(const RawLocation&) override { answer = 1; }
  void Visit(const AppleLocation&) override { answer = 4; }
  void Visit(const MdLocation&) override { answer = 32; }

  uint32_t answer = 0;
};

const Portion::Location& LocationOf(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *location;
}

}  // namespace

uint32_t GetPortionSchemeType(const PortionImpl& portion) {
  Extractor extractor;
  LocationOf(portion).Accept(static_cast<Portion::LocationDeepVisitor&>(extractor));
  return extractor.answer;
}

PortionPlacement GetPortionPlacement(const PortionImpl& portion) {
  const Operations::LocationInfo summary(LocationOf(portion));
  PortionPlacement placement;
  placement.length = summary.GetTotalSize();
  const std::list<LocationCommonData> extents = summary.GetRecords();
  if (extents.size() == 1) {
    placement.singleExtent = 1;
    placement.start = extents.front().start;
    placement.disk = extents.front().device;
    placement.hasDisk = 1;
  }
  return placement;
}

std::string GetPersistentIdText(const StageImpl& stage, InternalID id) {
  // A gone computer or archive stops the lookup even when the id would be
  // found among the others.
  for (const auto& entry : CollectStageComputers(stage))
    if (!entry.second.Lock())
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  for (const auto& entry : stage.GetArchiveImpls())
    if (!entry.second.Lock())
      Error::Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
  if (!id.IsValid()) return std::string();
  return MakeExternalIdentifier(&stage, id);
}

std::string GetPersistentIdTextByHandle(const StageImpl& stage, const ObjectHandle& handle) {
  return GetPersistentIdText(stage, Registry::ToInternalID(handle));
}

std::vector<uint32_t> GetFsKindList() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 16}; }

}  // namespace Fdisk
