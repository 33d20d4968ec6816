// The registry key and value interfaces over a fuzzed hive file, opened
// read-only: every key a bounded walk reaches is named and iterated and
// every value read. Invariants: nothing is written, a failed read leaves
// its output alone, a value's data is of the alternative its type asks for
// and no longer than its stored bytes, and the only exceptions are the
// hive's own records. (Edits of a damaged hive are the hive code's own
// target's.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/registry/raw_reg_key.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fuzz/support/memory_ri_file.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

using MemoryFile = FuzzSupport::MemoryRiFile;

// One hive file, readable only: a writable open is refused and counted.
class HiveDirectory : public Fakes::StubDirectory {
 public:
  explicit HiveDirectory(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ri_file* OpenFile(const char16_t*, bool) override { return new MemoryFile(bytes_); }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override {
    ++writableOpens;
    return Refuse<rio_file>();
  }
  rio_dir* Duplicate() override { return new HiveDirectory(bytes_); }
  rio_dir* OpenDirectory(const char16_t* name) override {
    if (std::u16string(name) == u".") return new HiveDirectory(bytes_);
    return Refuse<rio_dir>();
  }
  static int writableOpens;

 private:
  const std::vector<uint8_t>& bytes_;
};
int HiveDirectory::writableOpens = 0;

[[noreturn]] void Broken(const char* what) {
  (void)what;
  std::abort();
}

int Kind(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
      return Common::RegValue::kText;
    case 4:
      return Common::RegValue::kU32;
    case 7:
      return Common::RegValue::kTextList;
    case 11:
      return Common::RegValue::kU64;
    default:
      return Common::RegValue::kBytes;
  }
}

void Walk(Common::RegKey& key, int depth, int& budget) {
  std::u16string name;
  if (key.GetName(name).Failed()) Broken("GetName fails");
  auto* raw = dynamic_cast<Common::RawRegKey*>(&key);
  if (raw == nullptr) Broken("not a raw key");
  int values = 0;
  for (std::unique_ptr<Common::RegKey::ValueIterator> it = key.CreateValueIterator(); it->IsValid() && values < 64;
       it->Next(), ++values) {
    std::unique_ptr<Common::RegValue> value = it->OpenCurrent();
    if (!value) Broken("a listed value gives no object");
    Common::RegValue::Data data(uint32_t(7));
    if (value->Read(data, 0).Failed()) {
      if (data.which() != Common::RegValue::kU32 || boost::get<uint32_t>(data) != 7) Broken("a failed read changed its output");
      continue;
    }
    // A listed value is read at its own place in the list, whatever its
    // name (a damaged hive may list one name twice).
    uint32_t size = 0;
    uint32_t type = 0;
    if (!raw->GetHandle()->ReadValueData(static_cast<uint32_t>(values), size, type)) continue;
    if (data.which() != Kind(type)) Broken("data of another alternative than its type");
    if (const std::u16string* text = boost::get<std::u16string>(&data)) {
      if (text->size() > size / 2) Broken("a text longer than its bytes");
    } else if (const std::vector<uint8_t>* bytes = boost::get<std::vector<uint8_t>>(&data)) {
      if (bytes->size() != size) Broken("bytes of another length");
    } else if (const std::vector<std::u16string>* list = boost::get<std::vector<std::u16string>>(&data)) {
      size_t units = 0;
      for (const std::u16string& element : *list) units += element.size() + 1;
      if (units > size / 2 + 1) Broken("a list longer than its bytes");
    }
  }
  if (depth == 0) return;
  for (std::unique_ptr<Common::RegKey::KeyIterator> it = key.CreateKeyIterator(); it->IsValid() && budget > 0;
       it->Next()) {
    --budget;
    std::unique_ptr<Common::RegKey> subkey(it->TakeCurrent());
    if (subkey) Walk(*subkey, depth - 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  HiveDirectory::writableOpens = 0;
  {
    HiveDirectory directory(bytes);
    Common::Error error;
    std::unique_ptr<Common::RegKey> root;
    Common::RawRegKey::Open(error, root, &directory, u"SYSTEM", true);
    if (error.Failed() != !root) Broken("an open answers both or neither");
    // A key the edits find damaged fails with the hive's own error.
    if (root) try {
      int budget = 512;
      Walk(*root, 8, budget);
    } catch (const Common::Error& e) {
      if (e.Facility() != 0xBE) Broken("an error of another kind");
    }
  }
  if (HiveDirectory::writableOpens != 0) Broken("a read-only hive was opened for writing");
  return 0;
}
