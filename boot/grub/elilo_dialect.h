#pragma once
// The ELILO configuration file ("elilo.conf"): every option line assigns a
// value to a key, a boot entry is an image section that begins with its
// kernel line, and a key found in no table is still kept as written.
#include "boot/grub/grub_dialect.h"

namespace Grub {

class EliloFactory : public CommonFactory {
 public:
  Common::Error ParseCommand(LineReader& reader, EntryPtr& entry) override;
  Common::Error ParseMenuEntry(LineReader& reader, EntryPtr& entry) override;
  Common::Error FormatCommand(CommandImpl& command, std::string& text) override;
  Common::Error FormatMenuEntry(MenuEntryImpl& entry, std::string& text) override;
  int GetDialect() const override { return kElilo; }
  // Never fails: a key in no table is kind 257.
  Common::Error KeywordToKind(const std::string& keyword, int& kind) const override;
  Common::Error KindToKeyword(int kind, std::string& keyword) const override;
};

}  // namespace Grub
