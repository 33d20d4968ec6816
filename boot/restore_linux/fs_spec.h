#pragma once
// The device field of an fstab entry sorted by its form, with the label,
// UUID or name that form carries. Parsed once, at construction; never fails.
#include <string>

namespace RestoreAnywhere {

class FSSpecHelper {
 public:
  // Callers switch on the numbers.
  enum Kind : int {
    Unrecognized = 0,
    Name = 1,
    DevicePath = 2,
    DiskByLabel = 3,
    DiskByUuid = 4,
    DiskById = 5,
    DiskByPath = 6,
    Label = 7,
    Uuid = 8,
    HostPath = 9,
  };

  explicit FSSpecHelper(const std::string& spec);

  Kind GetKind() const { return kind_; }
  const std::string& GetSpec() const { return spec_; }
  // 0x1D0002 unless the kind carries a UUID (DiskByUuid, Uuid).
  const std::string& GetUUID() const;
  // 0x1D0002 unless the kind carries a label (DiskByLabel, Label).
  const std::string& GetLabel() const;
  // What DiskById, DiskByPath and HostPath carry; empty for the others.
  const std::string& GetValue() const { return value_; }

 private:
  void Parse();

  std::string spec_;
  Kind kind_ = Unrecognized;
  std::string value_;
};

}  // namespace RestoreAnywhere
