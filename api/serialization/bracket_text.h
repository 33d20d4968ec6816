#pragma once
// The bracketed element text that every API text form shares: a group is a
// name followed by a bracketed body; a value made of elements writes each
// one parenthesized on an indented line of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace Zoapi {
namespace Serialization {
namespace Detail {

// Space, tab, carriage return and line feed.
extern const char* const kWhitespace;

class BracketTokenizer {
 public:
  // Every character of `opening` opens, every character of `closing` closes.
  BracketTokenizer(const std::string& opening, const std::string& closing);

  // The closing character that balances the opening one at `start`, or npos.
  size_t FindClosing(const std::string& text, size_t start) const;
  // The next group at or after `position`: its name (the first word in front
  // of the opening bracket) and its body. Without a complete group, two
  // empty strings and `position` unchanged; otherwise `position` moves past
  // the group's closing bracket.
  std::pair<std::string, std::string> Next(const std::string& text, size_t& position) const;

 private:
  std::string opening_;
  std::string closing_;
};

class TextWriter {
 public:
  // Elements are indented by twice the depth in spaces.
  explicit TextWriter(uint32_t depth) : depth_(depth) {}

  void Append(const std::string& piece) { text_ += piece; }
  // A lone first element with `force` 0 stays bare; any other is wrapped,
  // and a bare first element gets wrapped when a second one arrives.
  void AddElement(const std::string& element, uint32_t force);
  // The same, taking over the element's text where it can.
  void AddElement(std::string&& element, uint32_t force);
  // Two fields as one element, each given as the text of its own writer
  // (two levels deeper, holding at least one element): the text that adding
  // a pair writer of the two gives, without building that writer.
  void AddFieldPair(std::string_view first, std::string_view second);

  const std::string& GetText() const { return text_; }
  // The text itself, once: the writer is left empty.
  std::string TakeText() { return std::move(text_); }
  uint32_t GetCount() const noexcept { return count_; }
  uint32_t GetDepth() const noexcept { return depth_; }

 private:
  // The piece as a wrapped element, appended to `out`.
  void AppendWrapped(std::string& out, std::string_view piece) const;
  // A bare first element is wrapped once a second one comes.
  void WrapBareFirst();

  std::string text_;
  uint32_t count_ = 0;
  uint32_t depth_;
  bool bareFirst_ = false;
};

class TextReader {
 public:
  explicit TextReader(const std::string& text) : text_(text) {}

  bool AtEnd() const noexcept { return position_ >= text_.size(); }
  // True when nothing but blanks is left to read (also at the end).
  bool RestIsBlank() const noexcept {
    return position_ >= text_.size() || text_.find_first_not_of(kWhitespace, position_) == std::string::npos;
  }
  // A reader over the next element; an empty group "()" is an empty one. A
  // text without a further group is read as one bare element, after which
  // this reader is at its end.
  TextReader ReadElement();
  std::string GetText() const { return text_; }

 private:
  std::string text_;
  size_t position_ = 0;
};

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
