#include "boot/uefi/load_option_matching.h"

#include <cstring>

#include "boot/uefi/uefi_errors.h"

namespace Uefi {

bool MatchLoadOptions(const boost::shared_ptr<LoadOptions>& a, const boost::shared_ptr<LoadOptions>& b) {
  if (!a || !b) return false;
  bool pathMatch = false;
  std::u16string pathB;
  Common::Error error = b->GetFilePath(pathB);
  if (error.Failed() && error.Code() != kErrNoNode) return false;
  if (!error.Failed()) {
    std::u16string pathA;
    if (a->GetFilePath(pathA).Failed() || pathA != pathB) return false;
    pathMatch = true;
  }
  uint32_t schemeB = 0;
  error = b->GetPartitionScheme(schemeB);
  if (error.Code() == kErrNoNode) return pathMatch;
  if (error.Failed()) return false;
  uint32_t schemeA = 0;
  if (a->GetPartitionScheme(schemeA).Failed() || schemeA != schemeB) return false;
  if (schemeB == kSchemeMbr) {
    uint32_t sigA = 0, sigB = 0, numA = 0, numB = 0;
    return !a->GetMbrSignature(sigA).Failed() && !b->GetMbrSignature(sigB).Failed() &&
           !a->GetPartitionNumber(numA).Failed() && !b->GetPartitionNumber(numB).Failed() && sigA == sigB &&
           numA == numB;
  }
  if (schemeB == kSchemeGpt) {
    uint8_t guidA[16], guidB[16];
    return !a->GetPartitionGuid(guidA).Failed() && !b->GetPartitionGuid(guidB).Failed() &&
           std::memcmp(guidA, guidB, 16) == 0;
  }
  return false;
}

bool MatchLoadOptionsStrict(const boost::shared_ptr<LoadOptions>& a, const boost::shared_ptr<LoadOptions>& b) {
  const auto* impl = dynamic_cast<const LoadOptionsImpl*>(b.get());
  if (impl == nullptr || !impl->HasHardDriveAndFilePath()) return false;
  return MatchLoadOptions(a, b);
}

namespace {

template <typename Visit>
Common::Error WalkEntries(Visit visit) {
  boost::shared_ptr<BootEntriesEnumerator> enumerator;
  Common::Error error = BootEntriesEnumerator::Create(enumerator);
  if (error.Failed()) {
    Common::Error wrapped(COMMON_LINE_TAG, kErrNotFound);
    wrapped.SetReason(error);
    return wrapped;
  }
  for (const auto& entry : *enumerator) {
    boost::shared_ptr<LoadOptions> option;
    if (entry->GetLoadOptions(option).Failed()) continue;
    if (visit(entry, option)) break;
  }
  return Common::NoError;
}

}  // namespace

Common::Error FindBootEntry(const boost::shared_ptr<LoadOptions>& option, boost::shared_ptr<BootEntry>& out) {
  bool found = false;
  Common::Error error = WalkEntries([&](const boost::shared_ptr<BootEntry>& entry,
                                        const boost::shared_ptr<LoadOptions>& candidate) {
    if (!MatchLoadOptionsStrict(candidate, option)) return false;
    out = entry;
    found = true;
    return true;
  });
  if (error.Failed()) return error;
  return found ? Common::NoError : Common::Error(COMMON_LINE_TAG, kErrNotFound);
}

Common::Error FindBootEntries(const boost::shared_ptr<LoadOptions>& option,
                              std::vector<boost::shared_ptr<BootEntry>>& out) {
  return WalkEntries([&](const boost::shared_ptr<BootEntry>& entry, const boost::shared_ptr<LoadOptions>& candidate) {
    if (MatchLoadOptions(candidate, option)) out.push_back(entry);
    return false;
  });
}

}  // namespace Uefi
