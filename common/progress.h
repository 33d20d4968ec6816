#pragma once
// One progress or event report for the host, the date-time that stamps it,
// and the accessor of the host's context object of the running request.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Common {

class DateTime {
 public:
  enum : int32_t { kZoneUtc = 2 };

  DateTime() noexcept;
  // A valid UTC date-time of the current moment, with milliseconds.
  static DateTime Now() noexcept;

  // Seconds since 1970-01-01 00:00 UTC; 0 when not valid.
  int64_t GetSeconds() const noexcept { return valid_ ? seconds_ : 0; }
  int64_t GetMilliseconds() const noexcept { return milliseconds_; }
  bool IsValid() const noexcept { return valid_; }
  int32_t GetZone() const noexcept { return zone_; }
  const std::tm& GetFields() const noexcept { return fields_; }

 private:
  std::tm fields_;
  int64_t seconds_;
  int64_t milliseconds_;
  int32_t zone_;
  bool valid_;
};

}  // namespace Common

namespace Core {

// Declared with the operation-context library: the host implements it.
class OperationalContext;

class ProgressRecord {
 public:
  ProgressRecord();
  ~ProgressRecord();

  // Every setter renews the time stamp.
  void SetState(uint32_t state);
  void SetPercent(uint32_t percent);
  void SetText(const std::u16string& text);
  void SetData(const void* bytes, uint32_t length);

  uint32_t GetState() const noexcept { return state_; }
  uint32_t GetPercent() const noexcept { return percent_; }
  const std::u16string& GetText() const noexcept { return text_; }
  const std::vector<uint8_t>& GetData() const noexcept { return data_; }
  // Seconds since 1970-01-01 00:00 UTC.
  int64_t GetTimeStamp() const noexcept { return timeStamp_; }

 private:
  void Touch() noexcept;

  uint32_t state_;
  uint32_t percent_;
  std::u16string text_;
  std::vector<uint8_t> data_;
  int64_t timeStamp_;
};

// The host's context object of the request that runs on the calling thread,
// reached through the operation-context library libdravenel.so.
class OperationalContextAccessor {
 public:
  static OperationalContextAccessor& Instance() noexcept;
  // Null on a thread that runs no host request; callers then skip reports.
  virtual void* GetContext() = 0;
  // The same pointer as the host installs it: its context interface.
  OperationalContext* GetOperationalContext() { return static_cast<OperationalContext*>(GetContext()); }
  virtual ~OperationalContextAccessor() = default;
};

class OperationalContextAccessorImpl : public OperationalContextAccessor {
 public:
  // The library is looked up by this name on first use, and again on later
  // calls for as long as it cannot be loaded.
  constexpr explicit OperationalContextAccessorImpl(
      const char16_t* library = u"libdravenel.so") noexcept
      : library_(library), current_(nullptr) {}
  void* GetContext() override;

 private:
  using CurrentContextFunction = bool (*)(void** result, int flag);
  CurrentContextFunction Lookup();

  const char16_t* library_;
  std::atomic<CurrentContextFunction> current_;
};

// No operational context for the calling thread (facility 0xB7).
constexpr uint32_t kErrNoOperationalContext = 0xB70008;

}  // namespace Core
