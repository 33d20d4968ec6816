// The file version reader over a fuzzed executable in memory. Invariants:
// a version is found only where the input holds the fixed part's
// signature, the outputs stay untouched on false, comparing the file with
// itself reads it the same way and gives 0, and the reader opens nothing
// for writing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/workspace/file_version.h"
#include "fuzz/support/memory_ri_file.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

class OneFileDirectory : public Fakes::StubDirectory {
 public:
  explicit OneFileDirectory(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ri_file* OpenFile(const char16_t*, bool) override { return new FuzzSupport::MemoryRiFile(bytes_); }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override {
    ++writableOpens;
    return Refuse<rio_file>();
  }
  int writableOpens = 0;

 private:
  const std::vector<uint8_t>& bytes_;
};

bool HoldsSignature(const std::vector<uint8_t>& bytes) {
  static const uint8_t kSignature[4] = {0xBD, 0x04, 0xEF, 0xFE};
  for (size_t at = 0; at + 4 <= bytes.size(); ++at)
    if (std::memcmp(&bytes[at], kSignature, 4) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  OneFileDirectory dir(bytes);
  uint32_t major = 0x12345678u, minor = 0x9ABCDEF0u;
  const bool found = qir::GetFileVersion(&dir, u"ntoskrnl.exe", major, minor);
  if (found) {
    Check(HoldsSignature(bytes));
    Check(major <= 0xFFFF && minor <= 0xFFFF);
  } else {
    Check(major == 0x12345678u && minor == 0x9ABCDEF0u);
  }
  int32_t order = 7;
  Check(qir::CompareFileVersions(&dir, u"a", &dir, u"b", order) == found);
  Check(order == (found ? 0 : 7));
  uint16_t major16 = 1, minor16 = 2;
  Check(qir::ReadPeFileVersion(&dir, u"a", major16, minor16) == found);
  if (found) Check(major16 == major && minor16 == minor);
  Check(dir.writableOpens == 0);
  return 0;
}
