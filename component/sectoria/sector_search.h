#pragma once
// The search of a byte range for a pattern: exact bytes, or text of a code
// page without regard to case. The range is read in chunks of at most 100
// sectors into one buffer; the bytes where an occurrence could still begin
// are kept at the front for the next chunk.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "component/optional.h"
#include "component/sectoria/sector_actions.h"

namespace DiskManagementEx {
namespace Sectoria {

struct MatchAnswer {
  bool found = false;
  // Offset of the match in the window.
  uint64_t offset = 0;
  // Offset of the first start position in the window not yet examined.
  uint64_t examined = 0;
};

// Exact bytes, linear in the window. A pattern of kSkipFrom bytes or more
// skips alignments by the byte under its last one (most of a long
// pattern's length a step over bytes it lacks); a shorter one, or data that
// defeats the skips, goes through a prefix table (its state carries no
// farther than the window) with memchr while no prefix is matched.
class ByteMatcher {
 public:
  static constexpr uint64_t kSkipFrom = 16;

  explicit ByteMatcher(const std::vector<uint8_t>& pattern);
  MatchAnswer Find(const uint8_t* window, uint64_t n) const;

 private:
  // The prefix scan of the start positions from `from` on.
  MatchAnswer FindFrom(const uint8_t* window, uint64_t n, uint64_t from) const;

  std::vector<uint8_t> pattern_;
  std::vector<uint32_t> border_;
  std::array<uint32_t, 256> shift_;
};

struct ConverterCloser {
  void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Decodes the window one character at a time and compares the last k
// characters (one 16-bit unit each) with the text under default case folding.
MatchAnswer FindTextIgnoreCase(const uint8_t* window, uint64_t n, const icu::UnicodeString& text,
                               UConverter* converter);

class DiskSearcher : public SimpleDiskAction {
 public:
  // Refuses an empty pattern, one above 99 x ss + 1 bytes (0x16F0007), a
  // converter that cannot be opened (0x16F0007 naming it) and a pattern that
  // does not decode cleanly (0x16F000B).
  DiskSearcher(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size,
               const SearchRequest& request);
  void Run() override;

  bool Found() const noexcept { return found_; }
  uint64_t FoundPosition() const noexcept { return foundPosition_; }

 private:
  MatchAnswer Match(const uint8_t* window, uint64_t n) const;

  std::vector<uint8_t> pattern_;
  Optional<uint32_t> codePage_;
  Optional<bool> ignoreCase_;
  Optional<uint32_t> searchAtSectorOffset_;
  ConverterPtr converter_;
  icu::UnicodeString text_;
  std::unique_ptr<ByteMatcher> bytes_;
  bool found_ = false;
  uint64_t foundPosition_ = 0;
};

}  // namespace Sectoria
}  // namespace DiskManagementEx
