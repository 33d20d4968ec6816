#pragma once
// Requests addressed to a whole computer, dispatched on their kind through
// the computer's visitor.
#include <cstdint>
#include <string>

#include "engine/core/base/object_bases.h"
#include "engine/model/computer.h"

namespace Fdisk {

class GetVolumeByParams;

class ComputerIoctlVisitor {
 public:
  virtual ~ComputerIoctlVisitor() = default;
  virtual void Visit(GetVolumeByParams& request) {}
};

// Finds the portion whose volume the platform names by three parameters;
// the answer is the portion's handle.
class GetVolumeByParams : public ComputerIoctlBase {
 public:
  GetVolumeByParams(uint32_t first, uint32_t second, const std::u16string& text)
      : first_(first), second_(second), text_(text) {}
  void Accept(ComputerIoctlVisitor& visitor) override { visitor.Visit(*this); }

  uint32_t GetFirst() const noexcept { return first_; }
  uint32_t GetSecond() const noexcept { return second_; }
  const std::u16string& GetText() const noexcept { return text_; }
  // Empty until a computer answered.
  const ObjectHandle& GetResult() const noexcept { return result_; }
  void SetResult(const ObjectHandle& handle) { result_ = handle; }

 private:
  uint32_t first_;
  uint32_t second_;
  std::u16string text_;
  ObjectHandle result_;
};

}  // namespace Fdisk
