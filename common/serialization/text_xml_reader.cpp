#include "common/serialization/text_xml_reader.h"

#include <cstring>
#include <new>

#include "common/file.h"

namespace xml_parser {

namespace {

// The first reads take 4 bytes at a time, so that a binary document can go on
// from the input right after its magic; text is then read in larger chunks.
constexpr uint32_t kStartChunk = 4;
constexpr uint32_t kChunk = 64 * 1024;
// Text chunks grow from this size to kChunk: a short document (most
// packets) is not read into, nor its buffer cleared over, a whole kChunk.
constexpr uint32_t kFirstTextChunk = 4 * 1024;

// State numbers of the scanner.
enum : uint32_t {
  kStart = 0,
  kContent = 1,
  kCData = 2,
  kInTag = 3,
  kDoubleQuoted = 4,
  kSingleQuoted = 5,
  kComment = 6,
  kInstruction = 7,
};

// Space modes: drop whitespace, whitespace significant, one space pending.
enum : uint32_t { kSpaceSignificant = 0, kSpacePending = 1, kSpaceDrop = 2 };

inline bool IsSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Which bytes start a name and which go on one, looked up per byte.
struct NameBytes {
  constexpr NameBytes() : start(), inside() {
    for (int c = 0; c < 256; ++c) {
      start[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
      inside[c] = start[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
  }
  bool start[256];
  bool inside[256];
};
constexpr NameBytes kNameBytes;

// What ends a run of text, per byte: whitespace, markup and references end
// every run, a quote only the values it delimits. Bytes outside printable
// ASCII are marked too, so that a run without them is widened unchecked.
enum : uint8_t { kEndsRun = 1, kEndsDoubleQuoted = 2, kEndsSingleQuoted = 4, kNotPlain = 8 };
struct RunBytes {
  constexpr RunBytes() : kind() {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = 0;
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '<' || c == '&') k |= kEndsRun;
      if (c == '"') k |= kEndsDoubleQuoted;
      if (c == '\'') k |= kEndsSingleQuoted;
      if (c < 0x20 || c > 0x7F) k |= kNotPlain;
      kind[c] = k;
    }
  }
  uint8_t kind[256];
};
constexpr RunBytes kRunBytes;

inline uint8_t RunStops(uint8_t stop) {
  return kEndsRun | (stop == '"' ? kEndsDoubleQuoted : 0) | (stop == '\'' ? kEndsSingleQuoted : 0);
}

inline bool IsNameStart(uint8_t c) { return kNameBytes.start[c]; }
inline bool IsNameChar(uint8_t c) { return kNameBytes.inside[c]; }

// What may stand in a reference between its ampersand and its semicolon.
inline bool IsReferenceByte(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#';
}

struct NamedReference {
  const char* body;  // after the ampersand, with the semicolon
  size_t length;
  char16_t unit;
};

const NamedReference kNamedReferences[] = {
    {"lt;", 3, u'<'}, {"gt;", 3, u'>'}, {"amp;", 4, u'&'}, {"quot;", 5, u'"'}, {"apos;", 5, u'\''},
};

// Children an element with more than one is given room for at once.
constexpr size_t kFieldRoom = 16;

// Highest unit a numeric reference may name (U+FFFE and U+FFFF are not
// characters).
constexpr uint32_t kMaxReferenceUnit = 65533;

}  // namespace

ReferenceAnswer ReadReference(const uint8_t* p, size_t length, char16_t& unit, size_t& total) {
  unit = 0;
  total = 0;
  // No named reference begins with "#": a numeric one skips the names.
  if (length < 2 || p[1] != '#') {
    for (const NamedReference& r : kNamedReferences)
      if (length >= 1 + r.length && std::memcmp(p + 1, r.body, r.length) == 0) {
        unit = r.unit;
        total = 1 + r.length;
        return kReferenceRead;
      }
    return kReferenceFails;
  }
  const bool hex = length > 2 && p[2] == 'x';
  size_t i = hex ? 3 : 2;
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < length; ++i) {
    const uint8_t c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    value = value * (hex ? 16 : 10) + d;
    if (value > kMaxReferenceUnit) return kReferenceRefused;
    ++digits;
  }
  if (digits == 0 || i >= length || p[i] != ';') return kReferenceFails;
  if (value >= 0xD800 && value <= 0xDFFF) return kReferenceRefused;
  unit = static_cast<char16_t>(value);
  total = i + 1;
  return kReferenceRead;
}

size_t ReadSequence(const uint8_t* p, size_t length, char16_t to[2], size_t& units, size_t& bad) {
  auto within = [&](size_t k, uint8_t lo, uint8_t hi) { return k < length && p[k] >= lo && p[k] <= hi; };
  const uint8_t b = p[0];
  bad = 0;
  units = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    if (!within(1, 0x80, 0xBF)) {
      bad = 1;
      return 0;
    }
    to[0] = static_cast<char16_t>((b & 0x1F) << 6 | (p[1] & 0x3F));
    units = 1;
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // surrogate units are not characters
    if (!within(1, lo, hi)) {
      bad = 1;
      return 0;
    }
    // U+FFFE and U+FFFF are refused.
    const uint8_t hi3 = (b == 0xEF && p[1] == 0xBF) ? 0xBD : 0xBF;
    if (!within(2, 0x80, hi3)) {
      bad = 2;
      return 0;
    }
    to[0] = static_cast<char16_t>((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    units = 1;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // A character beyond the 16-bit range, as the writer sends it: one
    // four-byte sequence, read back as a surrogate pair.
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!within(1, lo, hi)) {
      bad = 1;
      return 0;
    }
    if (!within(2, 0x80, 0xBF)) {
      bad = 2;
      return 0;
    }
    if (!within(3, 0x80, 0xBF)) {
      bad = 3;
      return 0;
    }
    uint32_t cp = static_cast<uint32_t>(b & 0x07) << 18 | static_cast<uint32_t>(p[1] & 0x3F) << 12 |
                  static_cast<uint32_t>(p[2] & 0x3F) << 6 | static_cast<uint32_t>(p[3] & 0x3F);
    cp -= 0x10000;
    to[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    to[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    units = 2;
    return 4;
  }
  return 0;
}

xml_lexer::xml_lexer(i_file& input) : input_(input), textChunk_(kFirstTextChunk) {
  // Any kind that lets Next scan.
  kind_ = Text;
  Next();
}

void xml_lexer::Next() {
  if (kind_ == End || kind_ == Error || kind_ == BinaryMagic) return;
  name_.clear();
  nameInInput_ = false;
  text_.clear();
  for (;;) {
    bool token = false;
    switch (state_) {
      case kStart: token = ScanStart(); break;
      case kContent: token = ScanContent(); break;
      case kCData: token = ScanCData(); break;
      case kInTag: token = ScanTag(); break;
      case kDoubleQuoted: token = ScanValue('"'); break;
      case kSingleQuoted: token = ScanValue('\''); break;
      case kComment: token = ScanSkipped('-', '-', 3); break;
      case kInstruction: token = ScanSkipped('?', '>', 2); break;
      default: kind_ = Error; token = true; break;
    }
    if (token) return;
  }
}

// True when `n` bytes are buffered from the scan position.
bool xml_lexer::Refill(size_t n) {
  while (buffer_.size() - pos_ < n && !inputEnded_) Fill();
  return buffer_.size() - pos_ >= n;
}

void xml_lexer::Count() const {
  if (counted_ >= pos_) return;
  const char* begin = buffer_.data() + counted_;
  const char* end = buffer_.data() + pos_;
  counted_ = pos_;
  // Columns only run on from the last line break.
  const char* lastBreak = nullptr;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
    ++line_;
    lastBreak = p;
  }
  if (lastBreak != nullptr) {
    column_ = 0;
    begin = lastBreak + 1;
  }
  if (std::memchr(begin, '\t', end - begin) == nullptr) {
    column_ += static_cast<uint32_t>(end - begin);
    return;
  }
  for (const char* p = begin; p < end; ++p) column_ = *p == '\t' ? (column_ | 7) + 1 : column_ + 1;
}

void xml_lexer::Fill() {
  // Consumed bytes go once they outnumber the kept ones, which keeps a long
  // token linear in its length.
  if (pos_ > 0 && pos_ >= buffer_.size() - pos_) {
    Count();
    buffer_.erase(0, pos_);
    pos_ = 0;
    counted_ = 0;
  }
  uint32_t want = textChunk_;
  if (state_ == kStart) {
    size_t held = buffer_.size() - pos_;
    want = held < kStartChunk ? static_cast<uint32_t>(kStartChunk - held) : 1;
  } else if (textChunk_ < kChunk) {
    textChunk_ *= 2;
  }
  size_t old = buffer_.size();
  buffer_.resize(old + want);
  uint32_t got = 0;
  input_.Read(&buffer_[old], want, got);
  if (got > want) got = want;
  buffer_.resize(old + got);
  if (got == 0) {
    inputEnded_ = true;
    buffer_.push_back('\0');
  }
}

// The scan stands on the NUL that marks the end of the input.
bool xml_lexer::AtInputEnd() const { return inputEnded_ && pos_ + 1 >= buffer_.size(); }

void xml_lexer::Fail() {
  text_.clear();
  name_.clear();
  nameInInput_ = false;
  kind_ = AtInputEnd() ? End : Error;
}

void xml_lexer::GiveText() {
  kind_ = Text;
  spaceMode_ = kSpaceSignificant;
}

bool xml_lexer::ScanName(size_t offset, bool spell) {
  size_t n = offset;
  for (;;) {
    const size_t held = buffer_.size() - pos_;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
    while (n < held && IsNameChar(p[n])) ++n;
    if (n < held || !Refill(n + 1)) break;
  }
  if (spell) {
    // Next emptied the name; appending keeps its room and skips the overlap
    // checks of an assignment.
    name_.append(buffer_.data() + pos_ + offset, n - offset);
  } else {
    // Nothing moves the buffer before the next token is asked for.
    nameInInput_ = true;
    nameAt_ = pos_ + offset;
    nameLength_ = n - offset;
  }
  Consume(n);
  return true;
}

void xml_lexer::SpellName() const {
  name_.assign(buffer_.data() + nameAt_, nameLength_);
  nameInInput_ = false;
}

bool xml_lexer::NameIs(const std::string& expected) const {
  if (!nameInInput_) return name_ == expected;
  return nameLength_ == expected.size() && std::memcmp(buffer_.data() + nameAt_, expected.data(), nameLength_) == 0;
}

// Decodes `length` bytes from the scan position onto the token text. On
// refusal the scan (and so the column) moves to the offending byte.
bool xml_lexer::AppendRun(size_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
  // The leading plain ASCII goes in with one growth of the text.
  size_t i = 0;
  while (i < length && p[i] >= 0x20 && p[i] <= 0x7F) ++i;
  if (i > 0) {
    const size_t at = text_.size();
    text_.resize(at + i);
    char16_t* to = &text_[at];
    for (size_t k = 0; k < i; ++k) to[k] = static_cast<char16_t>(p[k]);
    if (i == length) return true;
  }
  text_.reserve(text_.size() + (length - i));
  while (i < length) {
    const uint8_t b = p[i];
    if (b >= 0x20 && b <= 0x7F) {
      text_.push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    char16_t units[2];
    size_t count = 0;
    size_t bad = 0;
    const size_t taken = ReadSequence(p + i, length - i, units, count, bad);
    if (taken == 0) {
      Consume(i + bad);
      return false;
    }
    text_.append(units, count);
    i += taken;
  }
  return true;
}

// Length of the plain text from the scan position: it stops at whitespace, at
// markup, at `stop` or at the end of the input.
size_t xml_lexer::RunLength(uint8_t stop) {
  const uint8_t stops = RunStops(stop);
  uint8_t seen = 0;
  size_t n = 0;
  for (;;) {
    // Once the input ended, its last byte is the NUL that marks the end.
    const size_t buffered = buffer_.size() - pos_;
    const size_t held = inputEnded_ && buffered > 0 ? buffered - 1 : buffered;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
    while (n < held) {
      const uint8_t kind = kRunBytes.kind[p[n]];
      if ((kind & stops) != 0) {
        runPlain_ = (seen & kNotPlain) == 0;
        return n;
      }
      seen |= kind;
      ++n;
    }
    if (inputEnded_ || !Refill(n + 1)) {
      runPlain_ = (seen & kNotPlain) == 0;
      return n;
    }
  }
}

// Gives the `n` bytes from the scan position as a Text token, after the
// space a run of whitespace left pending; a byte the text may not hold gives
// Error.
bool xml_lexer::GiveRun(size_t n) {
  if (spaceMode_ == kSpacePending) text_.push_back(u' ');
  if (runPlain_) {
    // Printable ASCII only, as the run's scan saw: each byte is its unit.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
    const size_t at = text_.size();
    text_.resize(at + n);
    char16_t* to = &text_[at];
    for (size_t k = 0; k < n; ++k) to[k] = static_cast<char16_t>(p[k]);
  } else if (!AppendRun(n)) {
    text_.clear();
    kind_ = Error;
    return true;
  }
  Consume(n);
  GiveText();
  return true;
}

// Whitespace before an element or a CDATA section: the space it left pending
// goes out as a Text token of its own, and the markup is scanned next time.
bool xml_lexer::GiveSpace() {
  text_ = u" ";
  GiveText();
  return true;
}

bool xml_lexer::ScanStart() {
  Have(4);
  if (buffer_.size() - pos_ >= 4 && std::memcmp(buffer_.data() + pos_, "BXML", 4) == 0) {
    Consume(4);
    kind_ = BinaryMagic;
    return true;
  }
  if (At(0) == 0xEF && At(1) == 0xBB && At(2) == 0xBF && buffer_.size() - pos_ >= 3) Consume(3);
  state_ = kContent;
  return false;
}

// The character or entity reference at the scan position (the ampersand)
// into `unit` and its length in bytes; nothing is consumed. Its letters,
// digits and "#" are buffered with the semicolon that ends them.
ReferenceAnswer xml_lexer::DecodeReference(char16_t& unit, size_t& total) {
  size_t n = 1;
  while (Have(n + 1) && IsReferenceByte(At(n))) ++n;
  if (Have(n + 1) && At(n) == ';') ++n;
  return ReadReference(reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_, n, unit, total);
}

// A character or entity reference at the scan position (the ampersand).
bool xml_lexer::ScanReference() {
  char16_t unit = 0;
  size_t total = 0;
  const uint32_t decoded = DecodeReference(unit, total);
  if (decoded == kReferenceFails) {
    Fail();
    return true;
  }
  if (decoded == kReferenceRefused) {
    kind_ = Error;
    return true;
  }
  if (spaceMode_ == kSpacePending) text_.push_back(u' ');
  text_.push_back(unit);
  Consume(total);
  GiveText();
  return true;
}

// After a Text token of content (`stop` '<') or of a value (`stop` its
// quote): the whitespace, references and plain runs that follow join the
// token, folded as their own tokens would have been, so that a long value
// is one token instead of one per word and reference. It stops before
// markup, the closing quote, the input's end and anything the scan would
// refuse or decode byte by byte; the next token starts there, at the very
// position it would have started at, so errors are found where they were.
void xml_lexer::JoinText(uint8_t stop) {
  if (kind_ != Text) return;
  for (;;) {
    Have(9);
    const uint8_t c = At(0);
    if (IsSpace(c)) {
      if (spaceMode_ == kSpaceSignificant) spaceMode_ = kSpacePending;
      Consume(1);
      continue;
    }
    if (c == '&') {
      char16_t unit = 0;
      size_t total = 0;
      if (DecodeReference(unit, total) != kReferenceRead) return;
      if (spaceMode_ == kSpacePending) text_.push_back(u' ');
      text_.push_back(unit);
      Consume(total);
      spaceMode_ = kSpaceSignificant;
      continue;
    }
    if (c < 0x21 || c == '<' || c == stop) return;
    const size_t n = RunLength(stop);
    if (n == 0 || !runPlain_) return;
    if (spaceMode_ == kSpacePending) text_.push_back(u' ');
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
    const size_t at = text_.size();
    text_.resize(at + n);
    char16_t* to = &text_[at];
    for (size_t k = 0; k < n; ++k) to[k] = static_cast<char16_t>(p[k]);
    Consume(n);
    spaceMode_ = kSpaceSignificant;
  }
}

bool xml_lexer::ScanContent() {
  Have(9);
  uint8_t c = At(0);
  if (IsSpace(c)) {
    if (spaceMode_ == kSpaceSignificant) spaceMode_ = kSpacePending;
    Consume(1);
    return false;
  }
  if (c < 0x21) {
    Fail();
    return true;
  }
  if (c == '<') {
    uint8_t c1 = At(1);
    if (c1 == '/' && IsNameStart(At(2))) {
      ScanName(2, false);
      kind_ = EndTag;
      state_ = kInTag;
      spaceMode_ = kSpaceSignificant;
      return true;
    }
    if (IsNameStart(c1)) {
      if (spaceMode_ == kSpacePending) return GiveSpace();
      ScanName(1);
      kind_ = StartTag;
      state_ = kInTag;
      spaceMode_ = kSpaceDrop;
      return true;
    }
    if (c1 == '!' && At(2) == '-' && At(3) == '-') {
      Consume(4);
      state_ = kComment;
      return false;
    }
    if (c1 == '?') {
      Consume(2);
      state_ = kInstruction;
      return false;
    }
    if (buffer_.size() - pos_ >= 9 && std::memcmp(buffer_.data() + pos_, "<![CDATA[", 9) == 0) {
      if (spaceMode_ == kSpacePending) return GiveSpace();
      Consume(9);
      state_ = kCData;
      spaceMode_ = kSpaceSignificant;
      return false;
    }
    Fail();
    return true;
  }
  if (c == '&')
    ScanReference();
  else
    GiveRun(RunLength('<'));
  JoinText('<');
  return true;
}

bool xml_lexer::ScanCData() {
  Have(3);
  uint8_t c = At(0);
  if (c == '\t' || c == '\n') {
    text_.push_back(static_cast<char16_t>(c));
    Consume(1);
    kind_ = Text;
    return true;
  }
  if (c == '\r') {
    Consume(1);
    return false;
  }
  if (c < 0x20) {
    Fail();
    return true;
  }
  if (c == ']') {
    if (At(1) == ']' && At(2) == '>') {
      if (spaceMode_ == kSpacePending) text_ = u" ";
      Consume(3);
      state_ = kContent;
      GiveText();
      return true;
    }
    text_ = u"]";
    Consume(1);
    kind_ = Text;
    return true;
  }
  size_t n = 0;
  while (Have(n + 1)) {
    uint8_t b = At(n);
    if (b < 0x20 || b == ']') break;
    ++n;
  }
  if (!AppendRun(n)) {
    text_.clear();
    kind_ = Error;
    return true;
  }
  Consume(n);
  kind_ = Text;
  return true;
}

bool xml_lexer::ScanTag() {
  Have(2);
  uint8_t c = At(0);
  if (IsSpace(c)) {
    Consume(1);
    return false;
  }
  if (c == '/' && At(1) == '>') {
    Consume(2);
    kind_ = EmptyTagClose;
    state_ = kContent;
    spaceMode_ = kSpaceSignificant;
    return true;
  }
  if (c == '>') {
    Consume(1);
    kind_ = TagClose;
    state_ = kContent;
    return true;
  }
  if (IsNameStart(c)) {
    ScanName(0);
    kind_ = AttributeName;
    return true;
  }
  if (c == '=') {
    size_t i = 1;
    while (Have(i + 1) && IsSpace(At(i))) ++i;
    uint8_t q = At(i);
    if (q == '"' || q == '\'') {
      Consume(i + 1);
      kind_ = Equals;
      state_ = q == '"' ? kDoubleQuoted : kSingleQuoted;
      spaceMode_ = kSpaceDrop;
      return true;
    }
  }
  Fail();
  return true;
}

bool xml_lexer::ScanValue(uint8_t quote) {
  Have(6);
  uint8_t c = At(0);
  if (c == quote) {
    Consume(1);
    state_ = kInTag;
    spaceMode_ = kSpaceDrop;
    return false;
  }
  if (IsSpace(c)) {
    if (spaceMode_ == kSpaceSignificant) spaceMode_ = kSpacePending;
    Consume(1);
    return false;
  }
  if (c == '<') {
    Fail();
    return true;
  }
  if (c == '&') {
    ScanReference();
  } else {
    const size_t n = RunLength(quote);
    if (n == 0) {
      Fail();
      return true;
    }
    GiveRun(n);
  }
  JoinText(quote);
  return true;
}

// Comments and processing instructions: every byte but a control byte is
// skipped up to the end mark ("-->" or "?>").
bool xml_lexer::ScanSkipped(uint8_t first, uint8_t second, size_t length) {
  for (;;) {
    Have(length);
    uint8_t c = At(0);
    if (c == first && At(1) == second && (length == 2 || At(2) == '>')) {
      Consume(length);
      state_ = kContent;
      return false;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      Fail();
      return true;
    }
    Consume(1);
  }
}

bool ParseContent(tag& t, xml_lexer& lexer, uint32_t depth) {
  while (lexer.Kind() == xml_lexer::AttributeName) {
    const auto added = t.attributes.emplace(lexer.Name(), std::u16string());
    if (!added.second) return false;
    lexer.Next();
    if (lexer.Kind() != xml_lexer::Equals) return false;
    lexer.Next();
    std::u16string& value = added.first->second;
    while (lexer.Kind() == xml_lexer::Text) {
      lexer.TakeTokenText(value);
      lexer.Next();
    }
  }
  if (lexer.Kind() == xml_lexer::EmptyTagClose) {
    lexer.Next();
    return true;
  }
  if (lexer.Kind() != xml_lexer::TagClose) return false;
  lexer.Next();
  for (;;) {
    switch (lexer.Kind()) {
      case xml_lexer::Text:
        lexer.TakeTokenText(t.texts.back());
        lexer.Next();
        break;
      case xml_lexer::StartTag: {
        if (depth >= kMaxDepth) return false;
        // An element with a second child is a record of several fields: room
        // for a few at once spares growing its lists step by step.
        if (t.children.size() == 1) {
          t.children.reserve(kFieldRoom);
          t.texts.reserve(kFieldRoom + 1);
        }
        tag* child = t.AppendChild(std::unique_ptr<tag>(new tag(lexer.TakeName())));
        lexer.Next();
        if (!ParseContent(*child, lexer, depth + 1)) return false;
        break;
      }
      case xml_lexer::EndTag:
        if (!lexer.NameIs(t.name)) return false;
        lexer.Next();
        if (lexer.Kind() != xml_lexer::TagClose) return false;
        lexer.Next();
        return true;
      default:
        return false;
    }
  }
}

bool ParseTextDocument(std::unique_ptr<tag>& root, xml_lexer& lexer) {
  try {
    root.reset();
    if (lexer.Kind() != xml_lexer::StartTag) return false;
    root.reset(new tag(lexer.TakeName()));
    lexer.Next();
    if (!ParseContent(*root, lexer, 1)) return false;
    return lexer.Kind() == xml_lexer::End && !lexer.Input().HasError();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace xml_parser
