#pragma once
// The text half of the document reader: a lexer over UTF-8 XML read from an
// i_file in small chunks, and the recursive parser that builds a tag tree.
// No DOCTYPE, no namespaces, UTF-8 only; whitespace is folded the way the
// packet writer expects, so its documents read back to the same text pieces.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/serialization/xml_tag.h"

class i_file;

namespace xml_parser {

// How the reader takes a character or entity reference spelled in the
// `length` bytes from `p` (its ampersand): kReferenceRead with its unit and
// the bytes it takes, kReferenceFails when it is malformed or the bytes end
// first, kReferenceRefused when it names a unit the text may not hold.
enum ReferenceAnswer : uint32_t { kReferenceRead = 0, kReferenceFails = 1, kReferenceRefused = 2 };
ReferenceAnswer ReadReference(const uint8_t* p, size_t length, char16_t& unit, size_t& total);

// The UTF-8 sequence in the `length` bytes from `p` (a byte of 0x80 or
// more) as the reader takes it: its length, its units in `to` (one, or a
// surrogate pair) and their count; or 0 when the reader refuses it, with
// `bad` the offset of the offending byte.
size_t ReadSequence(const uint8_t* p, size_t length, char16_t to[2], size_t& units, size_t& bad);

class xml_lexer {
 public:
  enum Token : uint32_t {
    End = 0,            // end of input
    Error = 1,          // malformed input
    StartTag = 2,       // name after "<"
    TagClose = 3,       // ">" ending a start or end tag
    EmptyTagClose = 4,  // "/>"
    EndTag = 5,         // name after "</"
    AttributeName = 6,  // name
    Equals = 7,         // "=" with the opening quote
    Text = 8,           // content or attribute value text
    BinaryMagic = 9,    // the first four bytes were "BXML"
  };

  // Reads the first token. The first read from `input` asks for exactly 4
  // bytes, so after BinaryMagic the input stands right after the magic.
  explicit xml_lexer(i_file& input);
  xml_lexer(const xml_lexer&) = delete;
  xml_lexer& operator=(const xml_lexer&) = delete;

  // Replaces the current token with the next one; after End, Error or
  // BinaryMagic it does nothing.
  void Next();

  Token Kind() const { return kind_; }
  const std::string& Name() const {
    if (nameInInput_) SpellName();
    return name_;
  }
  // Whether the current token's name is `expected`, compared where it
  // stands in the input: an end tag's name is not copied out to be checked.
  bool NameIs(const std::string& expected) const;
  // Hands the current name over (a new element takes it); Name() is then
  // empty.
  std::string TakeName() {
    if (nameInInput_) SpellName();
    return std::move(name_);
  }
  const std::u16string& TokenText() const { return text_; }
  // Appends the token text to `into`, handing it over when `into` is empty.
  void TakeTokenText(std::u16string& into) {
    if (into.empty())
      into.swap(text_);
    else
      into += text_;
  }
  // Line from 1, column from 0 (bytes; a TAB moves to the next multiple of 8).
  uint32_t Line() const {
    Count();
    return line_;
  }
  uint32_t Column() const {
    Count();
    return column_;
  }
  i_file& Input() { return input_; }

 private:
  bool Have(size_t n) { return buffer_.size() - pos_ >= n || Refill(n); }
  bool Refill(size_t n);
  void Fill();
  // The scan moves on; lines and columns are counted when asked for or
  // before consumed bytes leave the buffer.
  void Consume(size_t n) { pos_ += n; }
  void Count() const;
  uint8_t At(size_t i) const {
    const size_t at = pos_ + i;
    return at < buffer_.size() ? static_cast<uint8_t>(buffer_[at]) : 0;
  }
  bool AtInputEnd() const;
  void Fail();
  bool AppendRun(size_t length);
  size_t RunLength(uint8_t stop);
  bool GiveRun(size_t n);
  bool GiveSpace();
  bool ScanName(size_t offset, bool spell = true);
  void SpellName() const;
  ReferenceAnswer DecodeReference(char16_t& unit, size_t& total);
  bool ScanReference();
  void JoinText(uint8_t stop);
  void GiveText();

  bool ScanStart();
  bool ScanContent();
  bool ScanCData();
  bool ScanTag();
  bool ScanValue(uint8_t quote);
  bool ScanSkipped(uint8_t first, uint8_t second, size_t length);

  i_file& input_;
  uint32_t state_ = 0;
  uint32_t spaceMode_ = 2;
  bool inputEnded_ = false;
  mutable uint32_t line_ = 1;
  mutable uint32_t column_ = 0;
  mutable size_t counted_ = 0;  // the bytes before it are in line_ and column_
  std::string buffer_;
  size_t pos_ = 0;
  uint32_t textChunk_;  // the next text read's size
  Token kind_ = Error;
  mutable std::string name_;
  std::u16string text_;
  // An end tag's name stays in the buffer until asked for; Next clears it.
  mutable bool nameInInput_ = false;
  bool runPlain_ = false;  // the last run RunLength measured is printable ASCII
  size_t nameAt_ = 0;
  size_t nameLength_ = 0;
};

// Reads the rest of an element whose StartTag was just taken; `depth` is the
// element's nesting level (the root is 1). False on malformed input or when
// a child would nest deeper than kMaxDepth.
bool ParseContent(tag& t, xml_lexer& lexer, uint32_t depth = 1);

// Parses a text document whose first token (the lexer's current one) is a
// StartTag: `root` is replaced at once by the new root, so on failure it holds
// the partly built tree. True when the root element parsed, the next token is
// End and the input holds no error. Never throws.
bool ParseTextDocument(std::unique_ptr<tag>& root, xml_lexer& lexer);

}  // namespace xml_parser
