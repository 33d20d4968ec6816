#include "component/sectoria/sector_search.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <unicode/stringoptions.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "api/serialization/encoding_names.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "component/sectoria/sectoria_errors.h"

namespace DiskManagementEx {
namespace Sectoria {

ByteMatcher::ByteMatcher(const std::vector<uint8_t>& pattern) : pattern_(pattern), border_(pattern.size() + 1, 0) {
  // border_[i]: length of the longest proper border of pattern[0, i).
  uint32_t k = 0;
  for (uint32_t i = 1; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = border_[k];
    if (pattern_[i] == pattern_[k]) ++k;
    border_[i + 1] = k;
  }
  // shift_[c]: how far the last byte of an alignment that holds c may move
  // on, so that c meets its last place in the pattern before the end.
  const uint64_t L = pattern_.size();
  shift_.fill(static_cast<uint32_t>(L));
  for (uint64_t i = 0; i + 1 < L; ++i) shift_[pattern_[i]] = static_cast<uint32_t>(L - 1 - i);
}

MatchAnswer ByteMatcher::Find(const uint8_t* window, uint64_t n) const {
  const uint64_t L = pattern_.size();
  if (n < L) return MatchAnswer();
  if (L < kSkipFrom) return FindFrom(window, n, 0);
  // Alignments skip by the window's byte under the pattern's last one. The
  // bytes compared are counted (a whole pattern for each full compare, an
  // upper bound); past a few times the window the data is one that defeats
  // the skips (long runs of the pattern's bytes), and the prefix scan takes
  // over from the first alignment not yet excluded: linear either way.
  const uint8_t last = pattern_[L - 1];
  const uint64_t budget = 4 * n + 4 * L;
  uint64_t compared = 0;
  for (uint64_t p = 0; p <= n - L;) {
    const uint8_t c = window[p + L - 1];
    if (c == last) {
      if (std::memcmp(window + p, pattern_.data(), L - 1) == 0) {
        MatchAnswer answer;
        answer.found = true;
        answer.offset = p;
        answer.examined = p + 1;
        return answer;
      }
      compared += L;
      if (compared > budget) return FindFrom(window, n, p + 1);
    }
    p += shift_[c];
  }
  MatchAnswer answer;
  answer.examined = n - L + 1;
  return answer;
}

MatchAnswer ByteMatcher::FindFrom(const uint8_t* window, uint64_t n, uint64_t from) const {
  MatchAnswer answer;
  const uint64_t L = pattern_.size();
  const uint8_t first = pattern_[0];
  uint64_t q = 0;
  for (uint64_t i = from; i < n;) {
    if (q == 0) {
      const void* hit = std::memchr(window + i, first, n - i);
      if (!hit) break;
      i = static_cast<const uint8_t*>(hit) - window;
      if (n - i < L) break;
      q = 1;
      ++i;
    } else if (window[i] == pattern_[q]) {
      ++q;
      ++i;
    } else {
      q = border_[q];
      continue;
    }
    if (q == L) {
      answer.found = true;
      answer.offset = i - L;
      answer.examined = answer.offset + 1;
      return answer;
    }
  }
  answer.examined = n - L + 1;
  return answer;
}

namespace {

struct Decoded {
  UChar unit;
  uint32_t bytes;
};

// Decodes the next character; false when the call consumed no byte.
bool DecodeNext(UConverter* converter, const char*& source, const char* limit, Decoded& out) {
  const char* before = source;
  UErrorCode status = U_ZERO_ERROR;
  const UChar32 c = ucnv_getNextUChar(converter, &source, limit, &status);
  if (source == before) return false;
  // Characters past the 16-bit range take one unit of the window.
  out.unit = static_cast<UChar>(c);
  out.bytes = static_cast<uint32_t>(source - before);
  return true;
}

}  // namespace

MatchAnswer FindTextIgnoreCase(const uint8_t* window, uint64_t n, const icu::UnicodeString& text,
                               UConverter* converter) {
  MatchAnswer answer;
  const uint32_t k = static_cast<uint32_t>(text.length());
  if (k == 0) return answer;
  ucnv_resetToUnicode(converter);
  const char* source = reinterpret_cast<const char*>(window);
  const char* const limit = source + n;
  // The kept characters twice over, so that the last k always lie together.
  std::vector<UChar> units(2 * size_t(k));
  std::vector<uint32_t> lengths(k);
  uint32_t head = 0;
  uint32_t kept = 0;
  Decoded next{};
  while (kept < k) {
    if (!DecodeNext(converter, source, limit, next)) return answer;
    units[kept] = units[kept + k] = next.unit;
    lengths[kept] = next.bytes;
    ++kept;
  }
  const UChar* pattern = text.getBuffer();
  uint64_t e = 0;
  for (;;) {
    e += lengths[head];
    UErrorCode status = U_ZERO_ERROR;
    if (u_strCaseCompare(units.data() + head, int32_t(k), pattern, int32_t(k), U_FOLD_CASE_DEFAULT, &status) == 0 &&
        U_SUCCESS(status)) {
      answer.found = true;
      answer.offset = e - lengths[head];
      answer.examined = e;
      return answer;
    }
    if (!DecodeNext(converter, source, limit, next)) break;
    units[head] = units[head + k] = next.unit;
    lengths[head] = next.bytes;
    head = (head + 1) % k;
  }
  answer.examined = e;
  return answer;
}

DiskSearcher::DiskSearcher(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size,
                           const SearchRequest& request)
    : SimpleDiskAction(disk, start, size),
      pattern_(request.Pattern),
      codePage_(request.CodePage),
      ignoreCase_(request.IgnoreCase),
      searchAtSectorOffset_(request.SearchAtSectorOffset) {
  const uint64_t ss = disk_->GetSectorSize();
  if (pattern_.empty() || pattern_.size() > 99 * ss + 1)
    throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
  if (codePage_.IsInit) {
    const std::string name = GetEncodingName(codePage_.Value);
    UErrorCode status = U_ZERO_ERROR;
    // A number outside the table names nothing; ICU would open its default
    // converter for the empty name, which is not what the caller asked for.
    if (!name.empty()) converter_.reset(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !converter_) {
      converter_.reset();
      Fdisk::FormatMessage text(u"Failed to open converter '{0}'.");
      text << std::u16string(name.begin(), name.end());
      throw Common::Error(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters, text.c_str());
    }
    // The pattern must decode without substitutions; the disk's bytes later
    // decode with them, so that undecodable bytes never end a search.
    status = U_ZERO_ERROR;
    UConverterToUCallback substitute = nullptr;
    const void* substituteContext = nullptr;
    ucnv_setToUCallBack(converter_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, &substitute, &substituteContext, &status);
    status = U_ZERO_ERROR;
    text_ = icu::UnicodeString(reinterpret_cast<const char*>(pattern_.data()), int32_t(pattern_.size()),
                               converter_.get(), status);
    // Warnings count: a pattern that decodes only with substitutions is refused.
    if (status != U_ZERO_ERROR) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidSearchParameter);
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter_.get(), substitute, substituteContext, nullptr, nullptr, &status);
  }
  if (!(codePage_.IsInit && ignoreCase_.IsInit && ignoreCase_.Value)) bytes_.reset(new ByteMatcher(pattern_));
}

MatchAnswer DiskSearcher::Match(const uint8_t* window, uint64_t n) const {
  if (bytes_) return bytes_->Find(window, n);
  return FindTextIgnoreCase(window, n, text_, converter_.get());
}

void DiskSearcher::Run() {
  const uint64_t ss = disk_->GetSectorSize();
  const uint64_t first = start_ / ss;
  const uint64_t last = (start_ + size_ - 1) / ss;
  const uint64_t count = last - first + 1;
  const uint64_t B = (count > kChunkSectors - 1 ? kChunkSectors : count) * ss;
  std::vector<uint8_t> buffer(B);
  uint64_t h = start_ % ss;
  uint64_t readPos = first * ss;
  uint64_t remaining = count * ss;
  uint64_t carried = 0;
  ChunkReporter reporter(context_);
  Sq::Progress* progress = reporter.Progress();
  // The scale runs from the total down to 0: the host sees the bytes read.
  if (progress) progress->Start(remaining, 0);
  bool canceled = false;
  for (;;) {
    if (progress) progress->MoveTo(remaining);
    if (reporter.Canceled()) {
      canceled = true;
      break;
    }
    const uint64_t r = std::min(B - carried, remaining);
    DiskReader reader(disk_, readPos, static_cast<uint32_t>(r), buffer.data() + carried);
    reader.Run();
    const MatchAnswer match = Match(buffer.data() + h, carried + r - h);
    if (match.found) {
      found_ = true;
      foundPosition_ = readPos - carried + h + match.offset;
      break;
    }
    readPos += r;
    remaining -= r;
    if (remaining == 0) break;
    const uint64_t x = h + match.examined;
    uint64_t m = x - x % ss;
    // A window that decodes to fewer characters than the text holds in a
    // full buffer gives no room: a sector is dropped so the search goes on.
    if (m == 0) m = ss;
    std::memmove(buffer.data(), buffer.data() + m, B - m);
    carried = B - m;
    h = x > m ? x - m : 0;
  }
  if (progress && !canceled) progress->Finish();
}

}  // namespace Sectoria
}  // namespace DiskManagementEx
