#pragma once
// The bag that creates a primary type-0x83 MBR entry with no file system at
// [start, start + size) of a free portion, as the create operation builds it.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace ComputerTests {

inline Fdisk::NamedVars::VarContainer MbrCreateBag(const Fdisk::PortionImpl& free, uint64_t start, uint64_t size) {
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, free.GetHandle());
  (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, start);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, size);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, true);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x83));
  (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                Fdisk::WiseObject<Fdisk::PSAlignerFactory>(
                    new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(0));
  return bag;
}

}  // namespace ComputerTests
