// The search: planted occurrences at the range's edges and across chunk
// boundaries against a brute-force scan, the ignore-case comparison through
// a code page, and the request's refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "component/sectoria/sector_search.h"
#include "component/sectoria/sectoria_errors.h"
#include "tests/component/sectoria/sector_rig.h"

namespace {

using namespace DiskManagementEx::Sectoria;
using DiskManagementEx::SearchRequest;
namespace Codes = DiskManagementEx::SectoriaCodes;

// The code page the tests put in a request whose pattern is UTF-8 text; without one the pattern is
// compared as plain bytes.
constexpr uint32_t kUtf8 = 17;

// The first occurrence starting at or after `start` that ends within the
// sector holding the range's last byte.
int64_t BruteForce(const std::vector<uint8_t>& bytes, uint32_t ss, uint64_t start, uint64_t size,
                   const std::vector<uint8_t>& pattern, bool asciiCase) {
  // Rounds the range's end up to a sector boundary, for a size of at least 1. For start 3 and size
  // 249 * 512 + 10 the last byte is 127500, in sector 249, so the end is 128000. A 12-byte match
  // at 127988 ends exactly there and counts, although it runs past the requested size.
  const uint64_t end = ((start + size - 1) / ss + 1) * ss;
  // The length is added to p instead of being subtracted from the unsigned end, so a pattern
  // longer than the range gives no iterations rather than a wrapped bound.
  for (uint64_t p = start; p + pattern.size() <= end; ++p) {
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
      const int a = bytes[p + i], b = pattern[i];
      // The bytes come from uint8_t, so a and b stay within 0 to 255, the values tolower accepts.
      // Folding byte by byte suits ASCII text; the multi-byte case is checked against a fixed
      // position instead.
      if (asciiCase ? std::tolower(a) != std::tolower(b) : a != b) break;
    }
    if (i == pattern.size()) return static_cast<int64_t>(p);
  }
  return -1;
}

// Builds a new searcher for each call, so no state carries over between searches. A result of -1
// stands both for "not found" and for a canceled run, and a refusal thrown by the constructor
// passes through to the caller.
int64_t Search(const boost::shared_ptr<SectoriaRig::CountingDisk>& disk, uint64_t start, uint64_t size,
               const SearchRequest& request) {
  DiskSearcher searcher(disk, start, size, request);
  searcher.Run();
  return searcher.Found() ? static_cast<int64_t>(searcher.FoundPosition()) : -1;
}

std::vector<uint8_t> TextBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(SectorSearch, FindsPlantedOccurrencesAtTheEdgesAndAcrossChunks) {
  struct Case {
    const char* what;
    uint32_t ss;
    uint64_t plantAt;
    uint32_t length;
    uint64_t start, size;
    int64_t expected;
  };
  // Chunks are 100 sectors, so with 512-byte sectors the first boundary is byte 51200, and an
  // 8-byte plant at 51197 has 3 bytes before it and 5 after. The longest pattern, 99 * 512 + 1
  // bytes, fits in 100 sectors even when it starts on a sector's last byte: 1 byte there, then 99
  // full sectors. One byte more could touch 101. The plant at 999 has three of its four bytes
  // inside the range but starts too early.
  const Case cases[] = {
      {"one byte at the start", 512, 1000, 1, 1000, 3000, 1000},
      {"across the first chunk boundary", 512, 100 * 512 - 3, 8, 7, 150 * 512, 100 * 512 - 3},
      {"513 bytes across a boundary", 512, 100 * 512 - 200, 513, 0, 250 * 512, 100 * 512 - 200},
      {"ending in the last sector", 512, 249 * 512 + 500, 12, 3, 249 * 512 + 10, 249 * 512 + 500},
      {"beginning before the start is not found", 512, 999, 4, 1000, 8000, -1},
      {"4096-byte sectors, second chunk", 4096, 150 * 4096 + 17, 64, 0, 200 * 4096, 150 * 4096 + 17},
      {"the longest pattern across chunks", 512, 100 * 512 - 40, 99 * 512 + 1, 0, 260 * 512, 100 * 512 - 40},
  };
  for (const Case& c : cases) {
    const auto disk = SectoriaRig::MakeDisk(c.ss, 300);
    std::vector<uint8_t> pattern(c.length);
    // Gives 0x85, 0x92, 0x9F and so on. The step 13 is odd, so the low seven bits run through all
    // 128 values before the pattern repeats.
    for (uint32_t i = 0; i < c.length; ++i) pattern[i] = static_cast<uint8_t>(0x80 | (i * 13 + 5));
    std::copy(pattern.begin(), pattern.end(), disk->bytes.begin() + c.plantAt);
    SearchRequest request;
    request.Pattern = pattern;
    // The brute-force scan confirms the table first: it would expose an accidental earlier match
    // in the disk's own bytes before the searcher is blamed for it.
    EXPECT_EQ(BruteForce(disk->bytes, c.ss, c.start, c.size, pattern, false), c.expected) << c.what;
    EXPECT_EQ(Search(disk, c.start, c.size, request), c.expected) << c.what;
    // A match across a chunk boundary has to be found from bytes kept from the previous chunk, not
    // by reading its sectors again.
    for (uint32_t n : disk->reads) ASSERT_LE(n, 1u) << c.what << ": a sector read twice";
  }
}

TEST(SectorSearch, IgnoreCaseComparesDecodedTextOnlyWithACodePage) {
  const auto disk = SectoriaRig::MakeDisk(512, 300);
  // A uniform background leaves the planted text as the one place that can match.
  std::fill(disk->bytes.begin(), disk->bytes.end(), '.');
  const std::string planted = "Hello, Sector World";
  // The text starts at byte 51195, so "Hello" ends sector 99 and the rest begins sector 100. The
  // folded comparison therefore has to work across the chunk boundary as well.
  std::copy(planted.begin(), planted.end(), disk->bytes.begin() + 100 * 512 - 5);
  SearchRequest request;
  request.Pattern = TextBytes("hELLO, sECTOR wORLD");
  EXPECT_EQ(Search(disk, 0, 300 * 512, request), -1) << "bytes without a code page";
  // The same request is altered step by step from here on, so each expectation depends on the
  // assignments above it. Both IgnoreCase and a code page must be set before the text matches.
  request.IgnoreCase = true;
  EXPECT_EQ(Search(disk, 0, 300 * 512, request), -1) << "ignoring case needs a code page";
  request.CodePage = kUtf8;
  EXPECT_EQ(Search(disk, 0, 300 * 512, request), 100 * 512 - 5);
  EXPECT_EQ(BruteForce(disk->bytes, 512, 0, 300 * 512, request.Pattern, true), 100 * 512 - 5);
  request.IgnoreCase = false;
  EXPECT_EQ(Search(disk, 0, 300 * 512, request), -1) << "a code page alone compares bytes";
  // Multi-byte characters fold too.
  const std::string umlaut = "\xC3\x84rger";  // "Ärger"
  // The two spellings differ in their second byte, 0x84 against 0xA4, which is not an ASCII
  // letter. They match only if the two-byte character is decoded before its case is folded.
  std::copy(umlaut.begin(), umlaut.end(), disk->bytes.begin() + 7000);
  request.Pattern = TextBytes("\xC3\xA4RGER");  // "äRGER"
  request.IgnoreCase = true;
  EXPECT_EQ(Search(disk, 0, 300 * 512, request), 7000);
}

TEST(SectorSearch, RefusesBadRequestsBeforeReading) {
  const auto disk = SectoriaRig::MakeDisk(512, 300);
  // A null text means that just the code is compared. The pattern of 99 * 512 + 2 bytes is one
  // byte longer than the longest one found in the planted cases. 0xFF can't occur in UTF-8, and
  // that pattern is refused even though this test doesn't set IgnoreCase.
  const struct {
    const char* what;
    std::vector<uint8_t> pattern;
    DiskManagementEx::Optional<uint32_t> codePage;
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {"empty", {}, {}, Codes::kInvalidParameters, u"Invalid parameters were specified."},
      {"99 sectors and 2 bytes", std::vector<uint8_t>(99 * 512 + 2, 1), {}, Codes::kInvalidParameters, nullptr},
      {"undecodable", {0xFF, 0xFE, 0x41}, kUtf8, Codes::kInvalidSearchParameter, u"An invalid search parameter."},
      {"outside the table", {0x41}, 999u, Codes::kInvalidParameters, u"Failed to open converter ''."},
  };
  for (const auto& c : cases) {
    SearchRequest request;
    request.Pattern = c.pattern;
    request.CodePage = c.codePage;
    try {
      // Constructing is enough to be refused. Since Run is never called, the empty request list at
      // the end also shows that the constructor doesn't touch the disk.
      DiskSearcher searcher(disk, 0, 512, request);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.what;
      if (c.text) EXPECT_EQ(e.Text(), c.text) << c.what;
    }
  }
  EXPECT_TRUE(disk->requests.empty());
}

TEST(SectorSearch, ProgressCountsBytesReadAndACancelEndsWithoutAnAnswer) {
  const auto disk = SectoriaRig::MakeDisk(512, 300);
  SearchRequest request;
  request.Pattern = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  {
    SectoriaRig::RecordingContext context;
    SectoriaRig::ContextScope scope(&context);
    EXPECT_EQ(Search(disk, 0, 250 * 512, request), -1);
    ASSERT_FALSE(context.posts.empty());
    // For this search state holds the total in bytes, 250 * 512 = 128000, and percent holds the
    // bytes read so far, not a percentage.
    EXPECT_EQ(context.posts.front().state, 250u * 512);
    EXPECT_EQ(context.posts.back().percent, 250u * 512) << "the progress ends at the total";
  }
  {
    SectoriaRig::RecordingContext context;
    // The first post comes before the first read, so canceling on it stops the run with no request
    // made. The -1 below then means that no answer was reached, not that the pattern is absent.
    context.cancelAfterPosts = 1;
    disk->requests.clear();
    SectoriaRig::ContextScope scope(&context);
    EXPECT_EQ(Search(disk, 0, 250 * 512, request), -1);
    EXPECT_TRUE(disk->requests.empty()) << "canceled before the first chunk";
    EXPECT_EQ(context.posts.size(), 1u) << "no final report";
  }
}

// The exact matcher against a brute-force scan: the answer and the
// examined count, on random bytes and on runs that defeat skipping
// alignments (where the prefix scan takes over), for patterns on either
// side of the length from which alignments are skipped.
TEST(SectorSearch, ByteMatcherAnswersAndExaminesAsABruteForceScan) {
  struct Case {
    const char* what;
    std::vector<uint8_t> window, pattern;
  };
  std::vector<uint8_t> random(64 * 1024);
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run tests the same bytes. The
  // arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such a
  // generator repeat after short periods.
  for (uint8_t& b : random) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  const auto run = [](size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); };
  const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto slice = [&](size_t at, size_t n) {
    return std::vector<uint8_t>(random.begin() + at, random.begin() + at + n);
  };
  const uint64_t K = ByteMatcher::kSkipFrom;
  std::vector<Case> cases;
  // K - 1, K and K + 1 sit around the length from which alignments are skipped. Length 1 is the
  // smallest pattern and makes several expressions below degenerate, hence their guards.
  for (const uint64_t L : {uint64_t(1), uint64_t(4), K - 1, K, K + 1, uint64_t(64), uint64_t(4096)}) {
    cases.push_back({"random, at the start", random, slice(0, L)});
    cases.push_back({"random, in the middle", random, slice(30011, L)});
    cases.push_back({"random, at the end", random, slice(random.size() - L, L)});
    // Flips the lowest bit of the last byte, so a candidate agrees until its end. The label serves
    // messages only: for L = 1 the single byte may well occur in the window, and the expected
    // answer comes from the scan below.
    cases.push_back({"random, absent", random, join(slice(0, L - 1), {uint8_t(random[L - 1] ^ 1)})});
    // Runs of one byte: every alignment ends on the pattern's last byte.
    const std::vector<uint8_t> half = run(L / 2, 'a');
    // For L = 4 this is "aaba". The minus 1 makes room for the 'b', so the total stays L.
    const std::vector<uint8_t> middle = join(join(half, {'b'}), run(L - half.size() - 1, 'a'));
    if (L > 1) {
      cases.push_back({"a run, a pattern with one other byte inside", run(20000, 'a'), middle});
      cases.push_back({"a run, found at its end", join(run(20000, 'a'), middle), middle});
      cases.push_back({"a run, the pattern ending on another byte", run(20000, 'a'), join(run(L - 1, 'a'), {'b'})});
    }
    cases.push_back({"a run, the pattern is all of it", run(20000, 'a'), run(L, 'a')});
    cases.push_back({"a window shorter than the pattern", run(L - 1, 'a'), run(L, 'a')});
    // A period of two with the pattern breaking it once near its end.
    std::vector<uint8_t> period(30000), broken(L);
    for (size_t i = 0; i < period.size(); ++i) period[i] = "ab"[i % 2];
    for (size_t i = 0; i < L; ++i) broken[i] = "ab"[i % 2];
    // For L = 4, "abab" becomes "abbb". The guard keeps L - 2 from wrapping at L = 1 and leaves
    // the two-byte pattern whole.
    if (L > 2) broken[L - 2] = broken[L - 1];
    cases.push_back({"a period of two, broken", period, broken});
    cases.push_back({"a period of two, broken, found late", join(period, broken), broken});
  }
  // A run that defeats the skips for a while, then the pattern, at every
  // place over a stretch: wherever the prefix scan takes over, no start
  // position after it is passed over.
  for (const uint64_t L : {K, uint64_t(64)}) {
    // The pattern has a single 'b' and so does each window below, so the only possible match is at
    // x and the examined count is x + 1. The tail of 4000 - x bytes keeps all windows of a given L
    // equally long.
    const std::vector<uint8_t> pattern = join(join(run(L / 2, 'a'), {'b'}), run(L - L / 2 - 1, 'a'));
    for (size_t x = 0; x < 1200; ++x)
      cases.push_back({"a run, then the pattern", join(join(run(x, 'a'), pattern), run(4000 - x, 'c')), pattern});
  }
  for (const Case& c : cases) {
    const uint64_t n = c.window.size(), L = c.pattern.size();
    MatchAnswer expected;
    // The guard keeps n - L + 1 from wrapping when the window is shorter than the pattern; the
    // expected answer is then a default MatchAnswer.
    if (n >= L) {
      // Without a match every start position counts as examined, including those the matcher
      // skips: 20000 bytes and L = 64 give 19937. A match at p lowers the count to p + 1.
      expected.examined = n - L + 1;
      for (uint64_t p = 0; p + L <= n; ++p)
        if (std::memcmp(c.window.data() + p, c.pattern.data(), L) == 0) {
          expected.found = true;
          expected.offset = p;
          expected.examined = p + 1;
          break;
        }
    }
    const MatchAnswer got = ByteMatcher(c.pattern).Find(c.window.data(), n);
    EXPECT_EQ(got.found, expected.found) << c.what << ", " << L << " bytes";
    EXPECT_EQ(got.offset, expected.offset) << c.what << ", " << L << " bytes";
    EXPECT_EQ(got.examined, expected.examined) << c.what << ", " << L << " bytes";
  }
}

}  // namespace
