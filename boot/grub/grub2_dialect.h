#pragma once
// The GRUB 2 configuration file ("grub.cfg"): menu entries in braces with a
// quoted title, variable assignments after "set", and the end of an entry
// written as "}". Everything else (if/fi, functions, submenus, insmod) stays
// a plain line, kept as read.
#include "boot/grub/grub_dialect.h"

namespace Grub {

class Grub2Factory : public CommonFactory {
 public:
  // Menu entries opened around a line beyond which a menuentry line is read
  // as a plain line, so nesting costs a bounded stack.
  static constexpr uint32_t kMaxDepth = 64;

  Common::Error ParseCommand(LineReader& reader, EntryPtr& entry) override;
  Common::Error ParseMenuEntry(LineReader& reader, EntryPtr& entry) override;
  Common::Error FormatCommand(CommandImpl& command, std::string& text) override;
  Common::Error FormatMenuEntry(MenuEntryImpl& entry, std::string& text) override;
  Common::Error ResolveCommandKind(CommandImpl& command) override;
  int GetDialect() const override { return kGrub2; }
  Common::Error KeywordToKind(const std::string& keyword, int& kind) const override;
  Common::Error KindToKeyword(int kind, std::string& keyword) const override;
};

}  // namespace Grub
