#pragma once
// The GRUB legacy menu file ("menu.lst", "grub.conf"): an entry begins at a
// "title" line and ends at an empty line, before the next title line, or at
// the file's end; there is no quoting and no line continuation.
#include "boot/grub/grub_dialect.h"

namespace Grub {

class GrubLegacyFactory : public CommonFactory {
 public:
  Common::Error ParseMenuEntry(LineReader& reader, EntryPtr& entry) override;
  Common::Error FormatMenuEntry(MenuEntryImpl& entry, std::string& text) override;
  int GetDialect() const override { return kGrubLegacy; }
  Common::Error KeywordToKind(const std::string& keyword, int& kind) const override;
  Common::Error KindToKeyword(int kind, std::string& keyword) const override;
};

}  // namespace Grub
