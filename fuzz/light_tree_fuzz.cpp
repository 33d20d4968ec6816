// libFuzzer target of the light tree: any input must be taken or refused as
// the full reader takes or refuses it (a refusal at the same line and
// column), read to the same tree, and every element's first piece must come
// out as the full tree holds it; without a crash, a leak or a hang.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/light_tree.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "fuzz/support/tree_checks.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::SameTree;
using xml_parser::light_element;
using xml_parser::tag;

void CheckSame(const tag& full, light_element light, uint32_t depth) {
  Check(static_cast<bool>(light) && depth <= xml_parser::kMaxDepth);
  Check(light.Name() == full.name);
  Check(light.WideText() == full.texts.front());
  Check(light.Text() == xml_parser::ToUtf8Text(full.texts.front()));
  light_element child = light.FirstChild();
  for (const auto& c : full.children) {
    CheckSame(*c, child, depth + 1);
    Check(static_cast<bool>(light.Child(c->name)));
    child = child.NextSibling();
  }
  Check(!child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::unique_ptr<tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  buf_ifile<unsigned char> in(data, static_cast<uint32_t>(size));
  const bool ok = xml_parser::ParseDocument(root, in, line, column) && root;

  xml_parser::light_tree light;
  uint32_t lightLine = 0;
  uint32_t lightColumn = 0;
  const bool lightOk = light.Read(std::vector<uint8_t>(data, data + size), lightLine, lightColumn);
  Check(ok == lightOk);
  Check(static_cast<bool>(light.Root()) == lightOk);
  if (!ok) {
    Check(line == lightLine && column == lightColumn);
    return 0;
  }
  CheckSame(*root, light.Root(), 1);
  const std::unique_ptr<tag> copy = light.Root().ToTag();
  Check(copy != nullptr && SameTree(*copy, *root));
  return 0;
}
