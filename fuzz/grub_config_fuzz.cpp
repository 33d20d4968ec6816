// The configuration loader over fuzzed text: detection (three trials), the
// parse and the text written back. Invariants: loading never throws; a
// loaded configuration has a dialect and renders; nesting stays within the
// bound; the text written back, loaded again, gives the same entry types and
// kinds; reading stays inside the text (the sanitizers see to that).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/grub/grub2_dialect.h"
#include "boot/grub/grub_config.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

// Entry types and kinds, nested entries in brackets; the depth is checked
// on the way.
std::string Shape(Grub::Position begin, Grub::Position end, uint32_t depth) {
  Check(depth <= Grub::Grub2Factory::kMaxDepth + 1);
  std::string out;
  for (Grub::Position it = begin; it != end; ++it) {
    const int type = (*it)->GetType();
    // Empty lines are left out: a write-back adds one after an entry it
    // closes, and those at the very end of a text do not come back (its
    // last line has no line end).
    if (type == Grub::kPlainLine && static_cast<Grub::StringEntryImpl&>(**it).LineText().empty()) continue;
    out += static_cast<char>('0' + type);
    if (type == Grub::kCommandEntry) {
      // End markers come and go with an entry at the end of the text (one
      // read ends it; one is added when it renders), and a line that is
      // only "=" reads as one in GRUB legacy and ELILO.
      const int kind = static_cast<Grub::CommandImpl&>(**it).RawKind();
      if (kind == Grub::Kinds::kEnd) {
        out.pop_back();
        continue;
      }
      out += std::to_string(kind) + ",";
    } else if (type == Grub::kMenuEntry) {
      Grub::MenuEntry& menu = static_cast<Grub::MenuEntry&>(**it);
      out += "[" + Shape(menu.Begin(), menu.End(), depth + 1) + "]";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::shared_ptr<Grub::Config> config;
  const Common::Error loaded = Grub::LoadConfigFromText(input, config);
  Check(config != nullptr);
  if (loaded.Failed()) {
    Check(loaded.Facility() == 0x123);
    return 0;
  }
  const int dialect = config->GetDialect();
  Check(dialect >= Grub::kGrubLegacy && dialect <= Grub::kElilo);
  std::string text;
  const Common::Error rendered = config->GetText(text);
  // Rendering adds at most a blank, a brace and a line end per line read.
  Check(text.size() <= 8 * (size + 1));
  if (rendered.Failed()) {
    Check(rendered.Code() == Grub::Codes::kNoTitle);
    return 0;
  }
  // A CR is kept in a line only where a read split it from its LF; the text
  // written back joins them again.
  if (input.find('\r') != std::string::npos || input.find('\0') != std::string::npos) return 0;
  boost::shared_ptr<Grub::Config> again;
  Check(!Grub::LoadConfigFromText(text, again).Failed());
  std::string second;
  again->GetText(second);
  Check(again->GetDialect() == dialect);
  Check(Shape(again->Begin(), again->End(), 0) == Shape(config->Begin(), config->End(), 0));
  return 0;
}
