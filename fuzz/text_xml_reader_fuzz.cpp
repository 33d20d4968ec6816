// libFuzzer target of the text XML reader: any input must parse or be refused
// without a crash, a leak or a hang, and reading it a byte at a time must give
// the same answer and the same tree as reading it whole.
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/file.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/text_xml_reader.h"
#include "common/serialization/xml_tag.h"
#include "fuzz/support/tree_checks.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::CheckTree;
using FuzzSupport::SameTree;
using xml_parser::tag;
using xml_parser::xml_lexer;

class TrickleFile : public i_file {
 public:
  TrickleFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = (size > 0 && at_ < size_) ? 1 : 0;
    if (count) static_cast<uint8_t*>(buffer)[0] = data_[at_++];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Result {
  bool ok = false;
  xml_lexer::Token first = xml_lexer::Error;
  uint32_t line = 0;
  uint32_t column = 0;
  std::unique_ptr<tag> root;
};

Result Parse(i_file& input) {
  Result r;
  xml_lexer lexer(input);
  r.first = lexer.Kind();
  if (r.first == xml_lexer::StartTag) r.ok = xml_parser::ParseTextDocument(r.root, lexer);
  r.line = lexer.Line();
  r.column = lexer.Column();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  buf_ifile<unsigned char> whole(data, static_cast<uint32_t>(size));
  Result a = Parse(whole);
  TrickleFile trickle(data, size);
  Result b = Parse(trickle);

  Check(a.first == b.first && a.ok == b.ok);
  Check(a.line == b.line && a.column == b.column);
  Check((a.root == nullptr) == (b.root == nullptr));
  if (a.root) {
    Check(CheckTree(*a.root, nullptr) <= xml_parser::kMaxDepth);
    Check(SameTree(*a.root, *b.root));
    tag copy(*a.root);
    Check(SameTree(copy, *a.root));
    CheckTree(copy, nullptr);
  }
  if (a.first == xml_lexer::BinaryMagic) Check(size >= 4 && std::memcmp(data, "BXML", 4) == 0);
  return 0;
}
