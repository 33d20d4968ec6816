// Boot#### data through the load-option parser. Invariants: the reader never
// stands past the input and what it leaves is the input's tail (the
// optional data); an option whose nodes all fit their lengths serializes
// to bytes that parse again to the same nodes, and a second write gives
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/uefi/load_options.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

bool SameNodes(const Uefi::LoadOptionsImpl& a, const Uefi::LoadOptionsImpl& b) {
  if (a.filePathList.size() != b.filePathList.size()) return false;
  for (size_t i = 0; i < a.filePathList.size(); ++i) {
    const auto& x = *a.filePathList[i];
    const auto& y = *b.filePathList[i];
    if (x.type != y.type || x.subType != y.subType || x.length != y.length) return false;
  }
  return true;
}

// Each node's bytes of its kind fit inside its Length.
bool NodesFit(const Uefi::LoadOptionsImpl& option) {
  uint32_t total = 4;
  for (const auto& node : option.filePathList) {
    total += node->length;
    if (node->type == Uefi::kMediaType && node->subType == Uefi::kHardDriveSubType) {
      if (node->length < Uefi::kHardDriveNodeLength) return false;
    } else if (node->type == Uefi::kMediaType && node->subType == Uefi::kFilePathSubType) {
      if (2 * static_cast<const Uefi::FileDevicePath&>(*node).pathName.size() + 6 > node->length) return false;
    }
  }
  return total <= 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  std::vector<uint8_t> copy(data, data + size);
  Uefi::LoadOptionsImpl option;
  Uefi::ByteReader reader(copy.data(), static_cast<uint32_t>(copy.size()));
  const bool parsed = !option.Parse(reader).Failed();
  Check(reader.Position() >= copy.data() && reader.Position() + reader.Remaining() == copy.data() + copy.size());
  Uefi::CheckLoadOptions(option);
  if (!parsed || !NodesFit(option)) return 0;

  std::vector<uint8_t> written;
  option.Serialize(written);
  Uefi::LoadOptionsImpl again;
  Uefi::ByteReader second(written.data(), static_cast<uint32_t>(written.size()));
  Check(!again.Parse(second).Failed());
  Check(second.Remaining() == 0);
  Check(again.description == option.description.substr(0, option.description.find(u'\0')));
  Check(SameNodes(option, again));
  std::vector<uint8_t> rewritten;
  again.Serialize(rewritten);
  Check(rewritten == written);
  return 0;
}
