#include "common/serialization/xml_tag.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace xml_parser {

std::string NarrowText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : text) out.push_back(static_cast<char>(static_cast<uint8_t>(u)));
  return out;
}

std::u16string WidenText(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return out;
}

tag::tag(std::string tagName) : name(std::move(tagName)) {
  // Room for the piece after a first child: most elements hold a value or one child.
  texts.reserve(2);
  texts.emplace_back();
}

tag::tag(const tag& other)
    : name(other.name), attributes(other.attributes), texts(other.texts), parent(nullptr) {
  children.reserve(other.children.size());
  for (const auto& c : other.children) {
    children.emplace_back(new tag(*c));
    children.back()->parent = this;
  }
}

tag::~tag() {
  // Unlinks the subtree level by level, so that destroying a deep tree does
  // not recurse once per level.
  std::vector<std::unique_ptr<tag>> pending;
  pending.swap(children);
  while (!pending.empty()) {
    std::unique_ptr<tag> t = std::move(pending.back());
    pending.pop_back();
    for (auto& c : t->children) pending.push_back(std::move(c));
    t->children.clear();
  }
}

tag* tag::InsertChild(size_t position, std::unique_ptr<tag> child) {
  if (position > texts.size()) position = texts.size();
  size_t index = position == 0 ? 0 : position - 1;
  if (index > children.size()) index = children.size();
  child->parent = this;
  tag* raw = child.get();
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(position), std::u16string());
  return raw;
}

tag* tag::AppendChild(std::unique_ptr<tag> child) {
  // With one piece more than children, as every reader builds them, the
  // child and its piece go to the ends.
  if (texts.size() != children.size() + 1) return InsertChild(texts.size(), std::move(child));
  child->parent = this;
  children.push_back(std::move(child));
  texts.emplace_back();
  return children.back().get();
}

tag* tag::FindChild(const std::string& childName) {
  for (auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

const tag* tag::FindChild(const std::string& childName) const {
  for (const auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

std::u16string tag::GetAttributeW(const std::string& attr, const std::u16string& def) const {
  auto it = attributes.find(attr);
  return it == attributes.end() ? def : it->second;
}

std::string tag::GetAttribute(const std::string& attr, const std::string& def) const {
  auto it = attributes.find(attr);
  return it == attributes.end() ? def : NarrowText(it->second);
}

int32_t tag::GetAttributeInt(const std::string& attr, int32_t def) const {
  auto it = attributes.find(attr);
  if (it == attributes.end()) return def;
  std::string s = NarrowText(it->second);
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t tag::GetAttributeUInt(const std::string& attr, uint32_t def) const {
  auto it = attributes.find(attr);
  if (it == attributes.end()) return def;
  std::string s = NarrowText(it->second);
  // strtoul of a 32-bit platform: the magnitude saturates, then a minus sign
  // negates it in 32 bits.
  const char* p = s.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  errno = 0;
  unsigned long long v = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE) return UINT32_MAX;
  unsigned long long magnitude = negative ? (0ULL - v) : v;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - m) : m;
}

void tag::SetAttributeW(const std::string& attr, const std::u16string& value) { attributes[attr] = value; }

void tag::SetAttribute(const std::string& attr, const std::string& value) { SetAttributeW(attr, WidenText(value)); }

void tag::SetAttributeInt(const std::string& attr, int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  SetAttributeW(attr, WidenText(buf));
}

}  // namespace xml_parser
