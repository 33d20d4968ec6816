#pragma once
// HPFS volumes are recognised and described (label, identifier, size, bad
// sectors); they are copied only as raw sectors.
#include <cstdint>

#include "resizer/framework/limited_processors.h"

namespace resizer {

class HPFSProcessor : public UnsupportedFSProcessor {
 public:
  static constexpr uint32_t kKind = 12;
  uint32_t GetFSType() const override { return kKind; }
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
};

void RegisterHPFSProcessor();

}  // namespace resizer
