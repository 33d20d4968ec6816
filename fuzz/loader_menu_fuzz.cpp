// LoadMenu over fuzzed XML. Invariants: no more entries than the text
// could hold; reading writes nothing to the input; a menu that loaded
// writes a document, or refuses with its code and writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/uefi/loader_menu.h"
#include "mount/unixtree/memory_file.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<Common::MemoryFile> input(CreateMemoryFile());
  uint32_t put = 0;
  if (size != 0) input->Write(data, static_cast<uint32_t>(size), put);
  if (put != size) return 0;
  input->Seek(0);
  boost::shared_ptr<Builder::MenuAction> menu;
  const Common::Error loaded = Builder::LoadMenu(menu, *input);
  Check(input->GetSize() == size && (size == 0 || std::memcmp(input->Data(), data, size) == 0));
  if (loaded.Failed()) {
    Check(loaded.Code() == Builder::kMenuErrorCode);
    return 0;
  }
  Check(menu != nullptr);
  // Each entry takes at least "<Entry/>".
  Check(uint64_t(menu->GetEntryCount()) * 8 <= size);
  Builder::UefiConfigurationFile config;
  config.main = menu;
  std::unique_ptr<Common::MemoryFile> output(CreateMemoryFile());
  const Common::Error written = config.Write(*output);
  if (written.Failed()) {
    Check(written.Code() == Builder::kMenuErrorCode && output->GetSize() == 0);
  } else {
    Check(output->GetSize() > 3 && std::memcmp(output->Data(), "\xEF\xBB\xBF", 3) == 0);
  }
  return 0;
}
