#pragma once
// The computer's lock, held shared for a scope, so that no refresh replaces
// its tables while an operation walks them.
#include "engine/model/computer.h"

namespace Fdisk {
namespace Operations {

class SharedComputerHold {
 public:
  explicit SharedComputerHold(const ComputerImpl& computer) : held_(computer.LockShared()) {}
  ~SharedComputerHold() { ComputerImpl::UnlockShared(held_); }
  SharedComputerHold(const SharedComputerHold&) = delete;
  SharedComputerHold& operator=(const SharedComputerHold&) = delete;

 private:
  ComputerImpl::LockHolder* held_;
};

}  // namespace Operations
}  // namespace Fdisk
