#pragma once
// An optional value of the component's records: a presence flag, then the
// value, value-initialised while the flag is false. The API's creation and
// option records take their optional fields in this form.
namespace DiskManagementEx {

template <class T>
struct Optional {
  bool present = false;
  T value{};

  Optional() = default;
  // Present with the value.
  Optional(const T& given) : present(true), value(given) {}  // NOLINT: a value converts to a present one
};

}  // namespace DiskManagementEx
