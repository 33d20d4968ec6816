#pragma once
// The fixture of the algorithm primitives' tests: the image computer of the
// real director, plain algorithm objects of either stage kind over it, and
// the recording file-system policy behind each portion's holder.
#include <memory>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fakes/fake_fs_policy.h"

namespace OperationsTesting {

class RealBase : public Fdisk::Operations::BaseReal {
 public:
  using BaseReal::BaseReal;
};
class VirtualBase : public Fdisk::Operations::BaseVirtual {
 public:
  using BaseVirtual::BaseVirtual;
};

class AlgorithmFixture : public ComputerTests::DirectedFixture {
 protected:
  using Bag = Fdisk::NamedVars::VarContainer;

  // The computer's and the portion's handles and ids.
  Bag Naming(const Fdisk::PortionImpl& portion) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion.GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion.GetId());
    return bag;
  }
  std::unique_ptr<Fdisk::Operations::Base> Make(bool virtualStage, const Bag& bag) {
    if (virtualStage) return std::unique_ptr<Fdisk::Operations::Base>(new VirtualBase(stage.get(), bag));
    return std::unique_ptr<Fdisk::Operations::Base>(new RealBase(stage.get(), bag));
  }
  static Fakes::FakeFsPolicy& PolicyOf(const Fdisk::PortionImpl& portion) {
    auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&portion.GetFsHolder());
    EXPECT_NE(holder, nullptr);
    return *holder->policy;
  }
};

}  // namespace OperationsTesting
