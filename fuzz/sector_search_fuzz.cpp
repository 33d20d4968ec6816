// The sector search over a small memory device with fuzzed contents,
// patterns, code pages, ignore-case and ranges. Invariants: no read leaves
// the device; an exact-byte search answers what a brute-force scan of the
// range answers; a case-insensitive answer lies in the range and starts a
// run that decodes to the pattern's text under case folding; every search
// ends (the fuzzer's timeout catches one that does not).
#include <unicode/ucnv.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "api/serialization/encoding_names.h"
#include "component/sectoria/sector_search.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(uint32_t ss, std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    SetGeometry(ss, bytes_.size() / ss - 1, Fdisk::Locus{63, 15, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    const uint64_t ss = GetSectorSize();
    Check(op == Fdisk::DiskOp::Read);
    Check(first <= GetMaxAbsSector() && count <= GetMaxAbsSector() + 1 - first);
    std::memcpy(buffer, bytes_.data() + first * ss, count * ss);
    return Common::Error();
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

uint32_t Take(const uint8_t*& data, size_t& size, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes && size > 0; ++i, ++data, --size) v = (v << 8) | *data;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint32_t ss = (Take(data, size, 1) & 1) ? 4096 : 512;
  const uint32_t sectors = 1 + Take(data, size, 1) % 300;
  const uint32_t patternLength = Take(data, size, 2) % 600;
  const uint32_t options = Take(data, size, 1);
  const uint64_t start = Take(data, size, 3);
  const uint64_t length = Take(data, size, 3);
  const uint64_t deviceBytes = uint64_t(sectors) * ss;
  if (start >= deviceBytes || length == 0 || length > deviceBytes - start) return 0;

  DiskManagementEx::SearchRequest request;
  request.Pattern.assign(data, data + std::min<size_t>(patternLength, size));
  data += request.Pattern.size();
  size -= request.Pattern.size();
  // The rest of the input repeated over the device, so patterns recur.
  std::vector<uint8_t> bytes(deviceBytes, 0);
  for (uint64_t i = 0; i < deviceBytes && size > 0; ++i) bytes[i] = data[i % size];
  if (options & 1) request.CodePage = (options >> 2) % 25;
  if (options & 2) request.IgnoreCase = true;

  const auto disk = boost::make_shared<MemoryDisk>(ss, bytes);
  try {
    DiskManagementEx::Sectoria::DiskSearcher searcher(disk, start, length, request);
    searcher.Run();
    const std::vector<uint8_t>& p = request.Pattern;
    const uint64_t end = ((start + length - 1) / ss + 1) * ss;
    const bool text = request.CodePage.IsInit && request.IgnoreCase.IsInit && request.IgnoreCase.Value;
    if (!text) {
      int64_t expected = -1;
      for (uint64_t at = start; at + p.size() <= end && expected < 0; ++at)
        if (std::memcmp(bytes.data() + at, p.data(), p.size()) == 0) expected = static_cast<int64_t>(at);
      Check(searcher.Found() == (expected >= 0));
      if (expected >= 0) Check(searcher.FoundPosition() == static_cast<uint64_t>(expected));
    } else if (searcher.Found()) {
      const uint64_t at = searcher.FoundPosition();
      Check(at >= start && at < end);
      UErrorCode status = U_ZERO_ERROR;
      const std::string name = DiskManagementEx::GetEncodingName(request.CodePage.Value);
      UConverter* converter = ucnv_open(name.c_str(), &status);
      Check(U_SUCCESS(status));
      const icu::UnicodeString wanted(reinterpret_cast<const char*>(p.data()), int32_t(p.size()), converter, status);
      ucnv_reset(converter);
      const char* source = reinterpret_cast<const char*>(bytes.data() + at);
      const char* limit = reinterpret_cast<const char*>(bytes.data() + end);
      std::vector<UChar> units;
      while (units.size() < size_t(wanted.length()) && source < limit) {
        UErrorCode step = U_ZERO_ERROR;
        const char* before = source;
        const UChar32 c = ucnv_getNextUChar(converter, &source, limit, &step);
        if (source == before) break;
        units.push_back(static_cast<UChar>(c));
      }
      ucnv_close(converter);
      Check(units.size() == size_t(wanted.length()));
      status = U_ZERO_ERROR;
      Check(u_strCaseCompare(units.data(), int32_t(units.size()), wanted.getBuffer(), wanted.length(),
                             U_FOLD_CASE_DEFAULT, &status) == 0);
    }
  } catch (const Common::Error&) {
    // A refused request (empty or long pattern, bad code page, undecodable text).
  }
  return 0;
}
