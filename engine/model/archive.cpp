/*
 * Splits the records of a backup reader into computers and owns those computers for a stage. The
 * public constructor builds and refreshes them from the reader, while the protected one copies an
 * existing archive into another stage under the same ids and without a reader. The reader is
 * borrowed, so it must outlive the archive that uses it.
 */
#include "engine/model/archive.h"

#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/operations/observer.h"
#include "engine/core/stage.h"

namespace Fdisk {
namespace {

const NamedVars::VarKey<BackupImageReader*> kBackupImageReader("BackupImageReader");
constexpr uint32_t kUnknownError = 0x100408;
constexpr uint32_t kUnknownErrorMessage = 2413;

// Being noreturn, it lets GetText and GetNumber end without a return value.
[[noreturn]] void ThrowNotImplemented(uint64_t tag) {
  Error::Throw(tag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace

ArchiveImpl::ArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters)
    : PersistentIDObjectImpl(&stage), stage_(&stage), reader_(nullptr) {
  if (parameters.Has(kBackupImageReader)) reader_ = parameters.Get(kBackupImageReader);
  if (reader_ == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));

  // Every computer header starts a computer; records before the first
  // header form one of their own.
  std::vector<uint32_t> records;
  auto flush = [&]() {
    if (records.empty()) return;
    WiseObject<ComputerArchiveImpl> computer(new ComputerArchiveImpl(stage_, reader_, records));
    computers_.emplace(computer->GetId(), computer);
    computer->Refresh(nullptr);
    records.clear();
  };
  const uint32_t count = reader_->GetRecordCount();
  for (uint32_t i = 0; i < count; ++i) {
    // The flush comes before the push, so a header is the first record of its own computer. With
    // headers at 1 and 3 among records 0 to 4, the groups are 0, then 1 and 2, then 3 and 4.
    if (reader_->GetRecordKind(i) == BackupImageReader::kComputerHeader) flush();
    records.push_back(i);
  }
  // The last group has no header after it to close it.
  flush();
  if (computers_.empty())
    Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
}

// The ids are carried over so that a lookup by id finds the matching computer in either stage.
ArchiveImpl::ArchiveImpl(const ArchiveImpl& source, StageImpl& target)
    : PersistentIDObjectImpl(source.GetHandle(), &target), stage_(&target), reader_(nullptr) {
  SetId(source.GetId());
  for (const auto& entry : source.computers_) {
    WiseObject<ComputerArchiveImpl> copy(new ComputerArchiveImpl(*entry.second, &target));
    computers_.emplace(entry.first, copy);
  }
}

ArchiveImpl::~ArchiveImpl() { computers_.clear(); }

ArchiveImpl::ComputerMap ArchiveImpl::GetComputers() const {
  ComputerMap computers;
  for (const auto& entry : computers_) computers.emplace(entry.first, WeakObject<ComputerArchiveImpl>(entry.second));
  return computers;
}

// The texts are joined in map order with no separator, so the same GUIDs under ids in another
// order give a different text.
std::string ArchiveImpl::GetIdentityText() const {
  std::string text;
  for (const auto& entry : computers_) text += entry.second->GetGuidText();
  return text;
}

// A missing reader throws, but a failed validation comes back as the return value, so callers have
// to handle both.
Common::Error ArchiveImpl::Check(const NamedVars::VarContainer& parameters) {
  if (reader_ == nullptr) Error::Throw(COMMON_LINE_TAG, kUnknownError, Common::Msg(kUnknownErrorMessage));
  Operations::Observer* observer = nullptr;
  if (parameters.Has(EngineKeys::Observer)) observer = parameters.Get(EngineKeys::Observer);
  return reader_->Validate(observer);
}

const std::u16string& ArchiveImpl::GetText() const { ThrowNotImplemented(COMMON_LINE_TAG); }
uint64_t ArchiveImpl::GetNumber() const { ThrowNotImplemented(COMMON_LINE_TAG); }

}  // namespace Fdisk
