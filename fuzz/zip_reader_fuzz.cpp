// libFuzzer target of the resource store's zip reader: the input is the
// archive a module carries. Any archive must give the item, say it is not
// there, or fail, without a crash, a hang or a read outside the archive; an
// item it gives is no larger than the reader allows, and asking again gives
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hostlibs/pellicor/detail/zip_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxItemSize = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> archive(data, data + size);
  for (const char* name : {"CorvaneEx.msg", "resource.xml"}) {
    std::vector<uint8_t> item;
    Pellicor::Failure failure;
    const Pellicor::Outcome outcome = Pellicor::ExtractZipItem(archive, name, item, failure);
    if (outcome == Pellicor::Outcome::Failed) {
      Check(failure.code != 0);
      continue;
    }
    if (outcome == Pellicor::Outcome::Absent) continue;
    Check(item.size() <= kMaxItemSize);
    std::vector<uint8_t> again;
    Check(Pellicor::ExtractZipItem(archive, name, again, failure) == Pellicor::Outcome::Found && again == item);
  }
  return 0;
}
