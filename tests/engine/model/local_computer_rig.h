#pragma once
// The master's real stage with its local computer opened over the images
// the device-table stand-in serves (see ImageTableTest).
#include <gtest/gtest.h>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "tests/engine/platform/platform_images.h"

namespace PlatformTest {

template <class Local = Fdisk::ComputerImpl>
class LocalComputerTest : public ImageTableTest {
 protected:
  void TearDown() override {
    CloseLocalComputer();
    ImageTableTest::TearDown();
  }
  // A fresh master whose local computer comes from `factory`; null means
  // the Linux computer over the stand-in's images, never the mock computer
  // of a list file that happens to lie beside the test.
  void OpenLocalComputer(Fdisk::Platform::Detail::LocalComputerFactory factory = nullptr) {
    CloseLocalComputer();
    Fdisk::Platform::Detail::SetLocalComputerFactory(factory != nullptr ? factory : &MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    ASSERT_NE(master_, nullptr);
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
    const Common::Error opened = real_->OpenLocalComputer(nullptr);
    ASSERT_EQ(opened.Code(), 0u) << Fdisk::Log::ErrorToString(opened);
    local_ = Fdisk::DynamicPointerCast<Local>(real_->GetLocalComputerImpl().Lock());
    ASSERT_TRUE(local_);
  }
  void CloseLocalComputer() {
    local_.reset();
    real_.reset();
    master_ = nullptr;
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
  }

  static std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
    return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
  }

  Fdisk::Master* master_ = nullptr;
  Fdisk::WiseObject<Fdisk::StageImpl> real_;
  Fdisk::WiseObject<Local> local_;
};

}  // namespace PlatformTest
