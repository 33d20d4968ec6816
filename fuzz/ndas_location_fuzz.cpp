// NDAS locations on fuzzed text. Invariants: only the URI codes and the
// NDAS error are thrown; a failed read leaves the caller's value as it was;
// a location read is written into an "avfs:/ndas" URI that the writer either
// refuses with a URI code or that reads back, through its query, to the same
// id, parameter and path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "fuzz/support/fuzzed_text.h"
#include "vfs/network/ndas_vfs.h"
#include "vfs/uri.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

bool IsExpectedCode(uint32_t code) { return (code >= 0x260001 && code <= 0x260005) || code == 0x40007; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::u16string text = FuzzSupport::FuzzedText(data, size);
  const FileManagement::NdasLocation sentinel{"kept", "as", u"before"};
  FileManagement::NdasLocation location = sentinel;
  try {
    location = FileManagement::ParseNdasLocationText(text);
  } catch (const Common::Error& e) {
    Require(IsExpectedCode(e.Code()));
    Require(location.id == sentinel.id && location.parameter == sentinel.parameter && location.path == sentinel.path);
    return 0;
  }
  std::u16string avfs;
  try {
    avfs = FileManagement::MakeAvfsNdasUri(location.id, location.parameter, location.path);
  } catch (const Common::Error& e) {
    Require(IsExpectedCode(e.Code()) && e.Code() != 0x40007);
    return 0;
  }
  FileManagement::URI written(avfs);
  Require(written.GetScheme() == u"avfs" && written.GetPath() == u"/ndas");
  if (location.id.empty()) {
    Require(written.GetQuery().empty());
    return 0;
  }
  const FileManagement::NdasLocation back = FileManagement::ParseNdasLocationText(written.GetQuery());
  Require(back.id == location.id);
  Require(back.parameter == location.parameter);
  Require(back.path == location.path);
  return 0;
}
