#pragma once
// The one XML tree model. Mixed content is kept exactly: text pieces
// alternate with child elements, so `texts` always holds one more piece than
// `children` (piece i precedes child i, the last piece follows the last child).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace xml_parser {

// Deepest element nesting any reader accepts (the root is level 1); deeper
// input is refused rather than recursed into.
constexpr uint32_t kMaxDepth = 256;

// Neither is a character-set conversion: narrowing keeps the low byte of each
// UTF-16 unit, widening maps each byte (unsigned) to one unit.
std::string NarrowText(const std::u16string& text);
std::u16string WidenText(const std::string& text);

class tag {
 public:
  // std::string's ordering compares bytes as unsigned, shorter first on a
  // common prefix: the order the writer emits attributes in.
  using attribute_map = std::map<std::string, std::u16string>;
  // Most elements hold a value or one child (one or two pieces, at most one
  // child): those keep their lists inside the element, without allocations
  // of their own.
  using text_list = boost::container::small_vector<std::u16string, 2>;
  using child_list = boost::container::small_vector<std::unique_ptr<tag>, 1>;

  explicit tag(std::string tagName = std::string());
  // A packet's tree holds elements by the ten thousand: they are carved from
  // shared slabs, one allocation per slab instead of one per element.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  // Deep copy; the copy's own parent is null.
  tag(const tag& other);
  tag& operator=(const tag&) = delete;
  ~tag();

  // `position` indexes `texts`: the child goes to children[position - 1]
  // (children[0] when position is 0) and an empty piece is inserted at
  // texts[position]. Returns the inserted child.
  tag* InsertChild(size_t position, std::unique_ptr<tag> child);
  // The child becomes the last one, followed by a new empty last piece.
  tag* AppendChild(std::unique_ptr<tag> child);

  // First child whose name equals `childName` byte for byte, or null.
  tag* FindChild(const std::string& childName);
  const tag* FindChild(const std::string& childName) const;

  std::u16string GetAttributeW(const std::string& attr, const std::u16string& def = std::u16string()) const;
  std::string GetAttribute(const std::string& attr, const std::string& def = std::string()) const;
  // strtol / strtoul base 10 of the narrowed value, with the 32-bit ranges of
  // the platform (out of range saturates); the default when absent.
  int32_t GetAttributeInt(const std::string& attr, int32_t def = 0) const;
  uint32_t GetAttributeUInt(const std::string& attr, uint32_t def = 0) const;
  bool HasAttribute(const std::string& attr) const { return attributes.count(attr) != 0; }

  void SetAttributeW(const std::string& attr, const std::u16string& value);
  void SetAttribute(const std::string& attr, const std::string& value);
  void SetAttributeInt(const std::string& attr, int32_t value);

  std::string name;  // "!--" marks a comment element for the writer
  attribute_map attributes;
  child_list children;
  text_list texts;
  tag* parent = nullptr;
};

}  // namespace xml_parser
