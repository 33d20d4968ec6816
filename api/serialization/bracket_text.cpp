#include "api/serialization/bracket_text.h"

#include <cstring>
#include <utility>

namespace Zoapi {
namespace Serialization {
namespace Detail {

const char* const kWhitespace = " \t\r\n";

BracketTokenizer::BracketTokenizer(const std::string& opening, const std::string& closing)
    : opening_(opening), closing_(closing) {}

size_t BracketTokenizer::FindClosing(const std::string& text, size_t start) const {
  if (start == std::string::npos || start >= text.size()) return std::string::npos;
  int64_t depth = 0;
  for (size_t p = start; p < text.size(); ++p) {
    // A character in both sets opens first, then closes.
    if (opening_.find(text[p]) != std::string::npos) ++depth;
    if (closing_.find(text[p]) != std::string::npos) {
      --depth;
      if (depth == 0) return p;
    }
  }
  return std::string::npos;
}

std::pair<std::string, std::string> BracketTokenizer::Next(const std::string& text, size_t& position) const {
  const size_t s = position < text.size() ? text.find_first_not_of(kWhitespace, position) : std::string::npos;
  const size_t o = s == std::string::npos ? std::string::npos : text.find_first_of(opening_, s);
  const size_t c = FindClosing(text, o);
  if (o == std::string::npos || c == std::string::npos) return {std::string(), std::string()};
  std::string head = text.substr(s, o - s);
  const size_t blank = head.find_first_of(kWhitespace);
  if (blank != std::string::npos) head.erase(blank);
  position = c + 1;
  return {head, text.substr(o + 1, c - o - 1)};
}

namespace {

// An element made of groups closes on a line of its own.
bool OwnLine(std::string_view piece) {
  const size_t first = piece.find_first_not_of(kWhitespace);
  return first != std::string_view::npos && piece[first] == '(';
}

// "\r\n", `indent` spaces and `bracket` at `to`; the place after them.
char* PutLine(char* to, size_t indent, char bracket) {
  to[0] = '\r';
  to[1] = '\n';
  std::memset(to + 2, ' ', indent);
  to[indent + 2] = bracket;
  return to + indent + 3;
}

// The bytes of `piece` wrapped at `indent`: its opening line, its text, and
// ")" or a closing line of its own.
size_t WrappedSize(size_t indent, size_t piece, bool ownLine) {
  return indent + 3 + piece + (ownLine ? indent + 3 : 1);
}

// The piece wrapped at `to` at `indent`; the place after it.
char* PutWrapped(char* to, size_t indent, std::string_view piece, bool ownLine) {
  to = PutLine(to, indent, '(');
  std::memcpy(to, piece.data(), piece.size());
  to += piece.size();
  if (ownLine) return PutLine(to, indent, ')');
  *to = ')';
  return to + 1;
}

}  // namespace

void TextWriter::AppendWrapped(std::string& out, std::string_view piece) const {
  const size_t indent = 2 * static_cast<size_t>(depth_);
  const bool ownLine = OwnLine(piece);
  const size_t at = out.size();
  out.resize(at + WrappedSize(indent, piece.size(), ownLine));
  PutWrapped(&out[at], indent, piece, ownLine);
}

void TextWriter::AddElement(std::string&& element, uint32_t force) {
  if (count_ == 0 && force == 0) {
    ++count_;
    text_ = std::move(element);
    bareFirst_ = true;
    return;
  }
  AddElement(static_cast<const std::string&>(element), force);
}

void TextWriter::AddElement(const std::string& element, uint32_t force) {
  ++count_;
  if (count_ == 1 && force == 0) {
    text_ = element;
    bareFirst_ = true;
    return;
  }
  WrapBareFirst();
  // Put in where the text ends: no wrapped copy of its own.
  AppendWrapped(text_, element);
}

void TextWriter::WrapBareFirst() {
  if (!bareFirst_) return;
  std::string bare;
  bare.swap(text_);
  AppendWrapped(text_, bare);
  bareFirst_ = false;
}

void TextWriter::AddFieldPair(std::string_view first, std::string_view second) {
  // Forced, as the pair's writer holds two elements: never bare. Its text
  // starts with a wrapped field, so it closes on a line of its own. Put in
  // with one growth of the text: a map writes thousands of these.
  ++count_;
  WrapBareFirst();
  const size_t indent = 2 * static_cast<size_t>(depth_);
  const size_t inner = indent + 2;
  const bool firstOwnLine = OwnLine(first);
  const bool secondOwnLine = OwnLine(second);
  const size_t wrapped =
      WrappedSize(inner, first.size(), firstOwnLine) + WrappedSize(inner, second.size(), secondOwnLine);
  const size_t at = text_.size();
  text_.resize(at + 2 * (indent + 3) + wrapped);
  char* to = PutLine(&text_[at], indent, '(');
  to = PutWrapped(to, inner, first, firstOwnLine);
  to = PutWrapped(to, inner, second, secondOwnLine);
  PutLine(to, indent, ')');
}

TextReader TextReader::ReadElement() {
  static const BracketTokenizer tokenizer("(", ")");
  const size_t before = position_;
  std::pair<std::string, std::string> group = tokenizer.Next(text_, position_);
  // An empty group "()" is an empty element (an empty string field), so
  // the elements after it still read.
  if (position_ != before || text_.empty()) return TextReader(group.second);
  position_ = text_.size();
  return TextReader(text_);
}

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
