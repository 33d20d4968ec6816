#pragma once
// Linux swap areas (kind 16): the header page is recognised and described;
// a copy, resize or format writes a fresh header page for the destination
// size, and a relabel rewrites the header with the bad pages it had.
#include <cstdint>
#include <vector>

#include "resizer/framework/fs_processor.h"

namespace resizer {

class LinuxSwapProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kKind = 16;
  static constexpr uint32_t kPageSize = 4096;
  static constexpr uint32_t kMaxBadPages = 637;
  // Pages the old-style bitmap can mark usable: 1 .. kOldStyleLastPage.
  static constexpr uint32_t kOldStyleLastPage = 32687;

  LinuxSwapProcessor() { directories_ = 0; }

  uint32_t GetFSType() const override { return kKind; }
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;

  static FSProcessor* Create();

  // The bad pages the header listed (for an old-style area, the unusable
  // pages below its last one), in header order.
  const std::vector<uint32_t>& BadPages() const { return badPages_; }

 private:
  // The header page as Format writes it, with `badPages_` listed.
  void BuildHeader(uint8_t* page) const;
  void WriteHeader();
  // The label as the 16-byte field holds it.
  void FitLabel();

  std::vector<uint32_t> badPages_;
};

}  // namespace resizer
