// libFuzzer target of the binary XML reader: the input follows the magic, so
// its first byte is the version. Any input must be read or refused without a
// crash, a leak or a hang; a tree that was read keeps its shape, stays within
// the nesting cap, writes back to bytes that read back to the same bytes, and
// can be walked by the packet deserializer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "fuzz/support/tree_checks.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::CheckTree;
using xml_parser::tag;

bool Parse(const std::vector<uint8_t>& bytes, std::unique_ptr<tag>& root) {
  buf_ifile<unsigned char> in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t line = 0;
  uint32_t column = 0;
  const bool ok = xml_parser::ParseDocument(root, in, line, column);
  if (ok) Check(!in.HasError());
  return ok;
}

// Empty when the tree cannot be written in the binary form.
std::vector<uint8_t> WriteBinary(const tag& root) {
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(&root, out, xml_parser::Binary);
  if (out.HasError()) return std::vector<uint8_t>();
  return out.Take();
}

void Walk(Serialization::Deserializer& d, const tag& t, uint32_t& budget) {
  for (const auto& child : t.children) {
    if (budget == 0) return;
    --budget;
    Check(d.PeekElement().name == child->name);
    if (child->name.empty()) return;
    try {
      if (child->children.empty()) {
        std::u16string text;
        d.Read(Serialization::ElementInfo(child->name), text);
        Check(text == child->texts.front());
      } else {
        Serialization::DeserializerElementGuard guard(d, Serialization::ElementInfo(child->name));
        d.GetVersion();
        uint32_t number = 0;
        try {
          d.Read(Serialization::ElementInfo(""), number);
        } catch (const Common::Error&) {
        }
        Walk(d, *child, budget);
      }
    } catch (const Common::Error&) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  std::vector<uint8_t> bytes = {'B', 'X', 'M', 'L'};
  bytes.insert(bytes.end(), data, data + size);

  std::unique_ptr<tag> root;
  const bool ok = Parse(bytes, root);
  if (root) Check(CheckTree(*root, nullptr) <= xml_parser::kMaxDepth);
  if (!ok || !root) return 0;

  // One write normalises the text (malformed UTF-8, lone surrogates); from
  // then on writing and reading must not change a byte.
  const std::vector<uint8_t> first = WriteBinary(*root);
  if (!first.empty()) {
    std::unique_ptr<tag> again;
    Check(Parse(first, again) && again);
    Check(WriteBinary(*again) == first);
  }

  Serialization::XMLPacketDeserializer d(bytes.data(), bytes.size(), 1);
  Check(d.Root() != nullptr);
  uint32_t budget = 10000;
  Walk(d, *root, budget);
  return 0;
}
