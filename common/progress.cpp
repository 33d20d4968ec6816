/*
 * Stamps progress reports with the current UTC second and finds the host's context for the calling
 * thread. Each setter of a record stores its value and then renews the stamp through
 * DateTime::Now. The context accessor loads a library on demand, keeps the function found there in
 * an atomic shared by all threads, and answers null with a trace entry when no context is found.
 */
#include "common/progress.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/shared_library.h"
#include "common/trace.h"

namespace Common {

DateTime::DateTime() noexcept : fields_(), seconds_(0), milliseconds_(0), zone_(kZoneUtc), valid_(false) {}

DateTime DateTime::Now() noexcept {
  DateTime now;
  time_t seconds;
  timeval tv;
  if (gettimeofday(&tv, nullptr) == 0) {
    seconds = tv.tv_sec;
    now.milliseconds_ = static_cast<int64_t>(tv.tv_usec / 1000);
  } else {
    seconds = time(nullptr);
    now.milliseconds_ = 0;
  }
  if (gmtime_r(&seconds, &now.fields_) == nullptr) return now;
  // timegm may rewrite the fields it is given, so it works on a copy.
  std::tm fields = now.fields_;
  const time_t rebuilt = timegm(&fields);
  // -1 is both timegm's failure value and the true count for 1969-12-31 23:59:59, so it means
  // failure only when the clock did not say -1 too.
  if (rebuilt == static_cast<time_t>(-1) && seconds != static_cast<time_t>(-1)) return now;
  now.seconds_ = static_cast<int64_t>(rebuilt);
  now.valid_ = true;
  return now;
}

}  // namespace Common

namespace Core {

ProgressRecord::ProgressRecord() : state_(0), percent_(0), timeStamp_(0) { Touch(); }

ProgressRecord::~ProgressRecord() = default;

void ProgressRecord::Touch() noexcept { timeStamp_ = Common::DateTime::Now().GetSeconds(); }

void ProgressRecord::SetState(uint32_t state) {
  state_ = state;
  Touch();
}

void ProgressRecord::SetPercent(uint32_t percent) {
  percent_ = percent;
  Touch();
}

void ProgressRecord::SetText(const std::u16string& text) {
  text_ = text;
  Touch();
}

void ProgressRecord::SetData(const void* bytes, uint32_t length) {
  // Zeroed first, so null bytes with length 4 store four zeros; length 0 empties the data.
  data_.assign(length, 0);
  if (length != 0 && bytes != nullptr) std::memcpy(data_.data(), bytes, length);
  Touch();
}

namespace {
OperationalContextAccessorImpl gAccessor;
}  // namespace

OperationalContextAccessor& OperationalContextAccessor::Instance() noexcept { return gAccessor; }

OperationalContextAccessorImpl::CurrentContextFunction OperationalContextAccessorImpl::Lookup() {
  CurrentContextFunction f = current_.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  std::unique_ptr<Common::SharedLibrary> library;
  try {
    Common::SharedLibrary::Load(library, library_, 0);
  } catch (const Common::Error&) {
    return nullptr;
  }
  f = reinterpret_cast<CurrentContextFunction>(library->FindSymbol("CurrentOperationalContext"));
  if (f == nullptr) return nullptr;
  // Several threads may get this far. One stores its pointer; the others let go of their own
  // handle and return the stored pointer.
  CurrentContextFunction expected = nullptr;
  // The winner's handle stays open for the life of the process.
  if (current_.compare_exchange_strong(expected, f)) Common::KeepLoaded(std::move(library));
  return current_.load(std::memory_order_acquire);
}

void* OperationalContextAccessorImpl::GetContext() {
  void* context = nullptr;
  CurrentContextFunction current = Lookup();
  if (current != nullptr && current(&context, 1)) return context;
  Common::Error error(COMMON_LINE_TAG, kErrNoOperationalContext);
  Common::TraceError(1, error);
  return nullptr;
}

}  // namespace Core
