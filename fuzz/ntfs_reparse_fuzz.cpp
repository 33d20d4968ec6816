// libFuzzer target of junction and symbolic-link targets: the name is taken
// only from inside the reparse data (the input, in a buffer of exactly its
// size), the answer is no longer than the data allows, and every failure
// is a corrupted file or a refused open with the text emptied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::vector<uint8_t> value(data, data + size);
  std::u16string target = u"unchanged";
  try {
    ntfs::ParseLinkTarget(value.data(), static_cast<uint32_t>(value.size()), target);
    // Four units of "\\?\" or "\" at most are added to what the data holds.
    if (target.size() > size / 2 + 4) std::abort();
  } catch (const Common::Error& e) {
    if ((e.Code() != 0x4000D && e.Code() != 0x40007) || !target.empty()) std::abort();
  }
  return 0;
}
