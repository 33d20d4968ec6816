#pragma once
// The processor of ext3 volumes (kind 5): an ext2 processor that takes the
// journalled volumes the ext2 one leaves, and gives new volumes extended
// attributes and a journal.
#include <cstdint>

#include "resizer/ext2/ext2_processor.h"

namespace resizer {

class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  static constexpr uint32_t kKind = 5;

  uint32_t GetFSType() const override;
  uint32_t GetDefaultFeatures() const override;
  bool HasUnsupportedFeatures() const override;
  void CheckFeatures() const override;
  bool RulesOut() noexcept override { return OwnGlance(Region()); }
  // Features this kind leaves to others: beyond its own rule, or within
  // the ext2 one.
  static bool ForeignFeatures(uint32_t compat, uint32_t incompat, uint32_t roCompat) noexcept;
  static bool OwnGlance(const GlanceRegion& region) noexcept;
};


}  // namespace resizer
