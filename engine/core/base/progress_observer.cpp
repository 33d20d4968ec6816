#include "engine/core/base/progress_observer.h"

#include <limits>

#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }
}  // namespace

namespace Detail {

bool MapBoundedProgress(uint64_t total, uint64_t from, uint64_t to, uint64_t done, uint64_t t,
                        uint64_t& outDone, uint64_t& outTotal) noexcept {
  if (total == 0 || t == 0) return false;
  const uint64_t c = done < t ? done : t;
  const uint64_t span = to - from;

  // The scale factor is formed in extended precision from the double values;
  // a result beyond the u64 range is clamped instead of converted.
  uint64_t scaled = kMax;
  if (span != 0) {
    const long double product = static_cast<long double>(static_cast<double>(t)) *
                                (static_cast<long double>(static_cast<double>(total)) /
                                 static_cast<long double>(static_cast<double>(span)));
    constexpr long double kLimit = 18446744073709551616.0L;  // 2^64
    if (product < kLimit) scaled = static_cast<uint64_t>(product);
  }

  // scaled * from needs up to 128 bits; from may exceed to, so the quotient
  // is clamped as well.
  const unsigned __int128 wide = static_cast<unsigned __int128>(scaled) * from / total;
  const uint64_t offset = wide > kMax ? kMax : static_cast<uint64_t>(wide);

  outDone = SaturatingAdd(c, offset);
  outTotal = scaled;
  return true;
}

}  // namespace Detail

ProgressObserverBoundedWrapper::ProgressObserverBoundedWrapper(ProgressObserver* inner,
                                                               uint64_t total, const Range& range)
    : inner_(inner), total_(total), from_(0), to_(0), extra_(0) {
  SetBounds(range);
}

void ProgressObserverBoundedWrapper::SetBounds(const Range& range) {
  if (range.from == range.to) {
    from_ = 0;
    to_ = total_;
    extra_ = 0;
    return;
  }
  if (range.to > total_)
    throw Error(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  from_ = range.from;
  to_ = range.to;
  extra_ = range.word;
}

void ProgressObserverBoundedWrapper::OnProgress(uint64_t done, uint64_t total) {
  uint64_t mappedDone = 0;
  uint64_t mappedTotal = 0;
  if (!Detail::MapBoundedProgress(total_, from_, to_, done, total, mappedDone, mappedTotal)) return;
  if (inner_ != nullptr) inner_->OnProgress(mappedDone, mappedTotal);
}

void IncrementalProgressObserverAdapter::OnIncrement(uint64_t delta) {
  if (total_ == 0) return;
  sum_ = SaturatingAdd(sum_, delta);
  if (inner_ != nullptr) inner_->OnProgress(sum_, total_);
}

}  // namespace Fdisk
