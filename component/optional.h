#pragma once
// An optional value of the component's records: a presence flag, then the
// value, value-initialised while the flag is absent. The host data packets
// and the API's creation and option records share this one form.
namespace DiskManagementEx {

template <class T>
struct Optional {
  bool IsInit = false;
  T Value{};

  Optional() = default;
  // Present with the value.
  Optional(const T& given) : IsInit(true), Value(given) {}  // NOLINT: a value converts to a present one

  void Reset() {
    IsInit = false;
    Value = T();
  }
  Optional& operator=(const T& value) {
    IsInit = true;
    Value = value;
    return *this;
  }
};

}  // namespace DiskManagementEx
