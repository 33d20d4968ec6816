// boot.ini read and replaced in a directory in memory that holds any mix
// of boot.ini, boot.new and boot.old with fuzzed texts. Invariants: the
// read gives boot.ini's text, else boot.new's, else boot.old's; a
// replacement then reads back exactly and leaves boot.ini alone in the
// directory; nothing is written outside it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot/bootcfg/boot_ini_file.h"
#include "tests/fakes/fake_memory_tree.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

void Put(rio_dir& root, const char16_t* name, const std::string& text) {
  std::unique_ptr<ro_file> file(root.CreateFile(name, false, nullptr));
  Check(file != nullptr);
  uint32_t put = 0;
  if (!text.empty()) file->Write(text.data(), static_cast<uint32_t>(text.size()), put);
  Check(put == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  // The first byte says which files there are; the rest holds their texts
  // and the replacement, cut at NUL bytes.
  const uint8_t present = data[0];
  std::string pieces[4];
  size_t piece = 0;
  for (size_t at = 1; at < size; ++at) {
    if (data[at] == 0 && piece < 3) {
      ++piece;
      continue;
    }
    pieces[piece].push_back(static_cast<char>(data[at]));
  }
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  Fakes::PagedDirectory root(tree, u"");
  const char16_t* names[3] = {u"boot.ini", u"boot.new", u"boot.old"};
  for (int i = 0; i < 3; ++i)
    if (present & (1u << i)) Put(root, names[i], pieces[i]);

  std::string text = "untouched";
  const bool read = qir::ReadBootIni(root, text);
  const int expected = (present & 1) ? 0 : (present & 2) ? 1 : (present & 4) ? 2 : -1;
  Check(read == (expected >= 0));
  Check(read ? text == pieces[expected] : text == "untouched");
  if (!read) return 0;

  Check(qir::WriteBootIni(root, pieces[3]));
  std::string again;
  Check(qir::ReadBootIni(root, again));
  Check(again == pieces[3]);
  for (const auto& path : tree->Paths()) Check(path.empty() || path == u"boot.ini");
  return 0;
}
