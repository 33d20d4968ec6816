// A raw_var of any length, served from memory, read as a variable and as a
// boot entry. Invariants: a read succeeds only for a 2084-byte record whose
// DataSize is at most 1024, and then gives exactly those data bytes;
// nothing is ever written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/efi_variable.h"
#include "common/endian.h"

namespace {

// Installs an in-memory directory for the Uefi classes, lets them read the input through it, and
// compares their answers with the size and bytes of the input itself. The directory is installed
// by address, so it has to outlive each read and be reset before it goes out of scope. A failed
// expectation aborts, which libFuzzer records as a crash.
void Check(bool held) {
  if (!held) std::abort();
}

class MemoryDirectory : public Uefi::VarsDirectory {
 public:
  MemoryDirectory(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool IsUsable() override { return true; }
  bool HasVariable(const std::string&) override { return true; }
  Common::Error ReadRawVar(const std::string&, uint8_t* buffer, uint32_t capacity, uint32_t& got) override {
    // An over-long record is cut to the buffer yet still succeeds: 3000 bytes into a capacity of
    // 2084 give got = 2084. A reader can notice the excess only by offering more room than one
    // record.
    got = static_cast<uint32_t>(size_ < capacity ? size_ : capacity);
    std::memcpy(buffer, data_, got);
    return Common::NoError;
  }
  Common::Error WriteRecord(const std::string&, const char*, const uint8_t*, uint32_t, uint32_t&) override {
    std::abort();
  }
  bool List(std::vector<std::pair<std::string, bool>>& entries) override {
    entries.emplace_back("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", true);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * Uefi::kRecordSize) return 0;
  std::vector<uint8_t> copy(data, data + size);
  MemoryDirectory directory(copy.data(), copy.size());
  Uefi::ResetEfivarsDirectory(&directory);

  auto variable = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"Boot0001", 7);
  const uint8_t* out = nullptr;
  uint32_t got = 0;
  const bool read = !variable->GetData(out, got).Failed();
  // The size test comes first so that a short input never has its DataSize field read past the end
  // of the copy.
  const bool wellFormed = size == Uefi::kRecordSize && Common::GetLE64(copy.data() + Uefi::kRecordDataSize) <= 1024;
  Check(read == wellFormed);
  if (read) Check(got == Common::GetLE64(copy.data() + Uefi::kRecordDataSize) &&
                  std::memcmp(out, copy.data() + Uefi::kRecordData, got) == 0);

  boost::shared_ptr<Uefi::BootEntry> entry;
  Uefi::BootEntry::Create(1, entry);
  std::vector<uint8_t> optional;
  // Every name serves the same bytes, so the optional data is part of what was read above and
  // cannot be longer.
  if (!entry->GetOptionalData(optional).Failed()) Check(optional.size() <= got);
  boost::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  Uefi::BootEntriesEnumerator::Create(enumerator);
  Uefi::ResetEfivarsDirectory();
  return 0;
}
