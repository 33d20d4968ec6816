// libFuzzer target of the NTFS mapping pairs: the first byte picks the
// volume size, the rest are mapping pairs. A decoded list lies inside the
// volume and covers exactly its VCN range; encoding it and decoding again
// gives the same runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/data_runs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const uint64_t clusters = uint64_t{1} << (8 + data[0] % 25);
  const uint8_t* pairs = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  // The highest VCN the pairs claim: found by decoding without a bound first.
  ntfs::RunList probe;
  uint64_t vcn = 0;
  for (uint32_t at = 0; at < length && pairs[at] != 0;) {
    const uint32_t l = pairs[at] & 15, o = pairs[at] >> 4;
    if (l == 0 || l > 5 || at + 1 + l > length) return 0;
    uint64_t run = 0;
    for (uint32_t i = 0; i < l; ++i) run |= uint64_t{pairs[at + 1 + i]} << (8 * i);
    vcn += run;
    at += 1 + l + o;
  }
  ntfs::RunList list;
  try {
    list.Decode(pairs, length, 0, vcn - 1, clusters);
  } catch (const Common::Error&) {
    if (!list.empty()) std::abort();
    return 0;
  }
  uint64_t expect = 0;
  for (const ntfs::DataRun& r : list) {
    if (r.vcn != expect || r.length == 0) std::abort();
    if (!r.Sparse() && (r.lcn >= clusters || r.length > clusters - r.lcn)) std::abort();
    expect += r.length;
  }
  if (expect != vcn) std::abort();
  std::vector<uint8_t> encoded;
  try {
    encoded.resize(ntfs::MappingPairsSize(list.Runs()));
    if (ntfs::EncodeMappingPairs(encoded.data(), list.Runs()) != encoded.size()) std::abort();
  } catch (const Common::Error&) {
    return 0;  // a difference five bytes cannot hold
  }
  ntfs::RunList again;
  again.Decode(encoded.data(), static_cast<uint32_t>(encoded.size()), 0, vcn - 1, clusters);
  if (again.Runs().size() != list.Runs().size()) std::abort();
  for (size_t i = 0; i < list.Runs().size(); ++i)
    if (again.Runs()[i].lcn != list.Runs()[i].lcn || again.Runs()[i].length != list.Runs()[i].length) std::abort();
  if (list.EncodedSize() != encoded.size()) std::abort();
  return 0;
}
