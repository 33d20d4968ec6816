// GRUB images for UEFI from fuzzed bytes: the PE header, its section table
// and the walk of "mods" find the prefix field or throw. Invariants: the
// field lies inside the file; writing a prefix into it changes no byte
// outside the field, and the prefix reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/grub/grub_efi_image.h"
#include "mount/unixtree/memory_file.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t put = 0;
  if (size != 0) file->Write(data, static_cast<uint32_t>(size), put);
  if (put != size) return 0;
  try {
    const boost::shared_ptr<qir::Grub2::PEHeader> header = qir::Grub2::PEHeader::Create(*file);
    for (const char* name : {".text", "mods", ".reloc", "abcdefgh"}) {
      const std::pair<uint32_t, uint32_t> section = header->FindSection(name);
      (void)section;
    }
  } catch (const Common::Error&) {
  }
  try {
    std::pair<uint64_t, int64_t> field;
    const std::string prefix = qir::Grub2::ReadPrefixField(*file, field);
    Check(field.second > 0 && field.first <= size && uint64_t(field.second) <= size - field.first);
    Check(prefix.size() < uint64_t(field.second));
    const std::string fresh = field.second > 4 ? std::string("(,3)") : std::string();
    qir::Grub2::WritePrefixField(*file, field, fresh);
    Check(file->GetSize() == size);
    const uint8_t* after = file->Data();
    Check(std::memcmp(after, data, size_t(field.first)) == 0);
    const size_t end = size_t(field.first + uint64_t(field.second));
    Check(std::memcmp(after + end, data + end, size - end) == 0);
    Check(std::memcmp(after + field.first, fresh.c_str(), fresh.size() + 1) == 0);
    std::pair<uint64_t, int64_t> again;
    Check(qir::Grub2::ReadPrefixField(*file, again) == fresh && again == field);
  } catch (const Common::Error&) {
  }
  return 0;
}
