#include "common/serialization/xml_packet_writer.h"

#include <algorithm>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include "common/serialization/memory_file.h"
#include "common/trace.h"

namespace xml_parser {

namespace {

const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
const char kCommentName[] = "!--";

// Checked for every element: a length test first spares most a comparison.
inline bool IsCommentName(const std::string& name) {
  return name.size() == sizeof kCommentName - 1 && std::memcmp(name.data(), kCommentName, name.size()) == 0;
}

// One write call; a short write on a file that held no error yet becomes
// "The disk is full." Writing goes on: the file ignores calls while it holds
// an error.
void CheckedWrite(o_file& out, const void* data, uint32_t size) {
  uint32_t count = 0;
  out.Write(data, size, count);
  if (!out.HasError() && count < size) out.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
}

void CheckedWrite(o_file& out, const std::string& bytes) {
  CheckedWrite(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void WriteLine(o_file& out, std::string& line) {
  if (line.empty()) return;
  CheckedWrite(out, line);
  line.clear();
}

void AppendTabs(std::string& line, int32_t n) {
  if (n > 0) line.append(static_cast<size_t>(n), '\t');
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

template <class Out>
void AppendCodePoint(Out& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

template <class Out>
void AppendUtf8To(Out& out, char16_t unit) {
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit))
    AppendCodePoint(out, kReplacementCharacter);
  else
    AppendCodePoint(out, unit);
}

// Narrow text read as the wide text it stands for: each byte is one unit.
struct ByteUnits {
  const char* bytes;
  size_t length;
  size_t size() const { return length; }
  char16_t operator[](size_t i) const { return static_cast<char16_t>(static_cast<uint8_t>(bytes[i])); }
};

template <class Out, class Text>
size_t AppendUtf8AtTo(Out& out, const Text& text, size_t i) {
  const char16_t u = text[i];
  if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                        (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
    AppendCodePoint(out, cp);
    return 2;
  }
  AppendUtf8To(out, u);
  return 1;
}

// Printable ASCII that is written as itself wherever it stands; everything
// else takes the careful path.
constexpr bool IsPlainAscii(int u) { return u > 0x20 && u < 0x7F && u != '<' && u != '&' && u != '"' && u != '>'; }

struct PlainUnits {
  constexpr PlainUnits() : plain() {
    for (int u = 0; u < 128; ++u) plain[u] = IsPlainAscii(u);
  }
  bool plain[128];
};
constexpr PlainUnits kPlainUnits;

inline bool IsPlainUnit(char16_t u) { return u < 128 && kPlainUnits.plain[u]; }

// The references of the control units, spelled once: a script holds
// thousands of line ends.
struct ControlReferences {
  constexpr ControlReferences() : text(), length() {
    for (uint32_t u = 0; u < 0x20; ++u) {
      size_t n = 0;
      text[u][n++] = '&';
      text[u][n++] = '#';
      if (u >= 10) text[u][n++] = static_cast<char>('0' + u / 10);
      text[u][n++] = static_cast<char>('0' + u % 10);
      text[u][n++] = ';';
      length[u] = static_cast<uint8_t>(n);
    }
  }
  char text[0x20][8];
  uint8_t length[0x20];
};
constexpr ControlReferences kControlReferences;

template <class Text>
bool NeedsCData(const Text& text) {
  const size_t size = text.size();
  size_t i = 0;
  while (i < size && text[i] != u'\n') ++i;
  if (i == size) return false;
  // A script's first carriage return settles it: the search for "]]>",
  // which reads the whole text, comes last.
  for (i = 0; i < size; ++i) {
    const char16_t u = text[i];
    if (u < 0x20 && u != u'\t' && u != u'\n') return false;
  }
  for (i = 2; i < size; ++i)
    if (text[i] == u'>' && text[i - 1] == u']' && text[i - 2] == u']') return false;
  return true;
}

template <class Out>
void AppendCommentTo(Out& line, const std::u16string& text) {
  line += "<!-- ";
  for (size_t i = 0; i < text.size();) {
    const char16_t u = text[i];
    if (u == u'\n') {
      line += "\r\n";
      ++i;
    } else if (u == u'-' && i > 0 && text[i - 1] == u'-') {
      // A zero-width space keeps "--" out of the comment.
      line += "\xE2\x80\x8B-";
      ++i;
    } else {
      i += AppendUtf8AtTo(line, text, i);
    }
  }
  line += " -->";
}

void AppendComment(std::string& line, const std::u16string& text) { AppendCommentTo(line, text); }

void WriteComment(const tag& element, o_file& out) {
  std::string line;
  AppendComment(line, element.texts.front());
  CheckedWrite(out, line);
}

}  // namespace

void AppendUtf8(std::string& out, char16_t unit) { AppendUtf8To(out, unit); }

size_t AppendUtf8At(std::string& out, const std::u16string& text, size_t i) { return AppendUtf8AtTo(out, text, i); }

std::string ToUtf8Text(const std::u16string& text) {
  std::string out;
  const size_t end = std::min(text.find(u'\0'), text.size());
  out.reserve(end);
  size_t i = 0;
  while (i < end) {
    const char16_t u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      ++i;
    } else {
      i += AppendUtf8At(out, text, i);
    }
  }
  return out;
}

namespace {

template <class Out, class Text>
void AppendCDataTo(Out& out, const Text& text) {
  out += "<![CDATA[";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == u'\n') {
      out += "\r\n";
      ++i;
    } else {
      i += AppendUtf8AtTo(out, text, i);
    }
  }
  out += "]]>";
}

// Units looked at together by the fast path.
constexpr size_t kBlockUnits = 16;

// What a block of units holds: bit k stands for unit k.
struct BlockKinds {
  uint32_t plain;  // written as itself wherever it stands
  uint32_t space;
};

// The units as bytes: exact for the plain ones and the spaces, anything but
// those for every other unit.
inline uint8_t NarrowUnit(uint8_t u) { return u; }
inline uint8_t NarrowUnit(char16_t u) { return u < 0x80 ? static_cast<uint8_t>(u) : 0xFF; }

// The plain rules a unit at a time; writes the block's units narrowed to
// `to` (16 bytes).
template <class Unit>
BlockKinds ClassifyBlockPlain(char* to, const Unit* units) {
  BlockKinds kinds{0, 0};
  for (size_t k = 0; k < kBlockUnits; ++k) {
    const uint8_t u = NarrowUnit(units[k]);
    to[k] = static_cast<char>(u);
    if (IsPlainUnit(u)) kinds.plain |= 1u << k;
    if (u == ' ') kinds.space |= 1u << k;
  }
  return kinds;
}

#if defined(__SSE2__)
// The same sixteen at once. Wide units are packed with saturation: anything
// from 0x80 up becomes a byte that is neither plain nor a space.
inline __m128i LoadBlock(const uint8_t* units) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units)); }
inline __m128i LoadBlock(const char16_t* units) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8));
  // Units from 0x8000 read as negative and become 0, a control unit.
  return _mm_packus_epi16(low, high);
}

template <class Unit>
BlockKinds ClassifyBlockWide(char* to, const Unit* units) {
  const __m128i x = LoadBlock(units);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
  // Signed compares: bytes from 0x80 up are negative.
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
  const __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
  BlockKinds kinds;
  kinds.plain = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(markup, printable)));
  kinds.space = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
  return kinds;
}
#endif

template <class Unit>
BlockKinds ClassifyBlock(char* to, const Unit* units) {
#if defined(__SSE2__)
  return ClassifyBlockWide(to, units);
#else
  return ClassifyBlockPlain(to, units);
#endif
}

// The place of the lowest bit set; `bits` is never 0.
inline unsigned LowestBit(uint32_t bits) {
#if defined(__GNUC__)
  return static_cast<unsigned>(__builtin_ctz(bits));
#endif
  unsigned n = 0;
  while ((bits & 1) == 0) {
    bits >>= 1;
    ++n;
  }
  return n;
}

// The references, spelled into `to`, which has room for 6 bytes per unit
// and 16 more. Null when the text is multi-line and goes in as CDATA
// instead: the search for that starts at its first line end, so a text
// without one is read only once.
template <class Unit, class Text>
char* EscapeUnits(char* to, const Unit* units, const Text& text, bool attribute) {
  const size_t size = text.size();
  // Set while the previous output was a literal space or nothing is out yet:
  // the reader folds or drops such spaces, so they go out as references.
  bool marker = true;
  bool cdataChecked = attribute;
  size_t i = 0;
  while (i < size) {
    // Whole blocks of plain units and lone spaces go in as they are, while at
    // least one unit follows the block: the last unit is never a literal
    // space. A block stops at its first unit that takes the careful path.
    while (size - i > kBlockUnits) {
      const BlockKinds kinds = ClassifyBlock(to, units + i);
      const uint32_t careful = (~(kinds.plain | kinds.space) & 0xFFFFu) | (kinds.space & (kinds.space << 1)) |
                               (marker ? kinds.space & 1u : 0u);
      if (careful == 0) {
        to += kBlockUnits;
        i += kBlockUnits;
        marker = (kinds.space >> (kBlockUnits - 1)) & 1u;
        continue;
      }
      const unsigned n = LowestBit(careful);
      if (n != 0) {
        to += n;
        i += n;
        marker = (kinds.space >> (n - 1)) & 1u;
      }
      break;
    }
    if (i == size) break;
    uint32_t u = units[i];
    if (u < 128 && kPlainUnits.plain[u]) {
      // The run to the next unit of another kind; most short texts are one.
      do {
        *to++ = static_cast<char>(u);
        ++i;
      } while (i < size && (u = units[i]) < 128 && kPlainUnits.plain[u]);
      marker = false;
      continue;
    }
    if (u == u' ') {
      if (!marker && i + 1 < size) {
        *to++ = ' ';
        marker = true;
      } else {
        std::memcpy(to, "&#32;", 5);
        to += 5;
        marker = false;
      }
      ++i;
      continue;
    }
    marker = false;
    if (u < 0x20) {
      if (u == u'\n' && !cdataChecked) {
        cdataChecked = true;
        if (NeedsCData(text)) return nullptr;
      }
      std::memcpy(to, kControlReferences.text[u], 8);
      to += kControlReferences.length[u];
    } else if (u == u'<') {
      std::memcpy(to, "&lt;", 4);
      to += 4;
    } else if (u == u'&') {
      std::memcpy(to, "&amp;", 5);
      to += 5;
    } else if (u == u'"' && attribute) {
      std::memcpy(to, "&quot;", 6);
      to += 6;
    } else if (u == u'>' && i >= 2 && units[i - 1] == u']' && units[i - 2] == u']') {
      // A literal "]]>" is not allowed in XML content.
      std::memcpy(to, "&gt;", 4);
      to += 4;
    } else if (u < 0x80) {
      *to++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *to++ = static_cast<char>(0xC0 | (u >> 6));
      *to++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (!IsHighSurrogate(static_cast<char16_t>(u)) && !IsLowSurrogate(static_cast<char16_t>(u))) {
      *to++ = static_cast<char>(0xE0 | (u >> 12));
      *to++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (IsHighSurrogate(static_cast<char16_t>(u)) && i + 1 < size &&
               IsLowSurrogate(static_cast<char16_t>(units[i + 1]))) {
      const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
      *to++ = static_cast<char>(0xF0 | (cp >> 18));
      *to++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    } else {
      // A lone surrogate: U+FFFD.
      *to++ = '\xEF';
      *to++ = '\xBF';
      *to++ = '\xBD';
    }
    ++i;
  }
  return to;
}

inline const char16_t* UnitsOf(const std::u16string& text) { return text.data(); }
inline const uint8_t* UnitsOf(const ByteUnits& text) { return reinterpret_cast<const uint8_t*>(text.bytes); }

// Room for the escape at the end of the output, and the output cut back to
// what was written.
inline char* EscapeRoom(std::string& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  return &out[at];
}
inline char* EscapeRoom(Serialization::PacketText& out, size_t n) { return out.Extend(n); }
inline void CutTo(std::string& out, size_t size) { out.resize(size); }
inline void CutTo(Serialization::PacketText& out, size_t size) { out.Shorten(size); }

template <class Out, class Text>
void EscapeTextTo(Out& out, const Text& text, bool attribute) {
  const size_t size = text.size();
  if (size == 0) return;
  // No unit takes more than six bytes ("&quot;"); the blocks write sixteen
  // at a time.
  if (size > (SIZE_MAX - kBlockUnits) / 6) throw std::bad_alloc();
  const size_t at = out.size();
  char* const begin = EscapeRoom(out, 6 * size + kBlockUnits);
  const char* const end = EscapeUnits(begin, UnitsOf(text), text, attribute);
  if (end != nullptr) {
    CutTo(out, at + static_cast<size_t>(end - begin));
    return;
  }
  CutTo(out, at);
  AppendCDataTo(out, text);
}

// The first text piece of an element a child follows: a trailing space
// becomes a line break, unless the piece is that one space.
template <class Out>
void AppendFirstPiece(Out& out, const std::u16string& piece) {
  if (piece.size() > 1 && piece.back() == u' ') {
    EscapeTextTo(out, piece.substr(0, piece.size() - 1), false);
    out += "\r\n";
  } else if (!piece.empty()) {
    EscapeTextTo(out, piece, false);
  }
}

}  // namespace

void EscapeText(std::string& out, const std::u16string& text, bool attribute) { EscapeTextTo(out, text, attribute); }

void WriteElement(const tag& element, o_file& out, int32_t level) {
  if (!element.texts.empty() && IsCommentName(element.name)) {
    WriteComment(element, out);
    return;
  }
  std::string line = "<";
  line += element.name;
  for (const auto& attribute : element.attributes) {
    line.push_back(' ');
    line += attribute.first;
    line += "=\"";
    EscapeText(line, attribute.second, true);
    line.push_back('"');
  }
  if (element.texts.size() == 1 && element.texts.front().empty() && element.children.empty()) {
    line += " />";
    WriteLine(out, line);
    return;
  }
  line.push_back('>');
  const size_t childCount = element.children.size();
  const bool indented = level >= 0;
  for (size_t i = 0; i <= childCount; ++i) {
    std::u16string piece = i < element.texts.size() ? element.texts[i] : std::u16string();
    const bool last = i == childCount;
    bool lineBreak = indented;
    // A trailing space becomes a line break that the reader turns back into
    // one space before the next child. Not so for a lone space in front of
    // the first child: the reader drops whitespace after a start tag, so that
    // one stays a reference.
    if (!last && !piece.empty() && piece.back() == u' ' && !(i == 0 && piece.size() == 1)) {
      piece.pop_back();
      lineBreak = true;
    }
    if (!piece.empty()) {
      if (i > 0 && piece.size() >= 2 && piece.front() == u' ') {
        piece.erase(0, 1);
        line += "\r\n";
        AppendTabs(line, level + 1);
      } else if (indented) {
        line += "\r\n";
        AppendTabs(line, level + 1);
      }
      EscapeText(line, piece, false);
    }
    if (lineBreak) {
      line += "\r\n";
      if (last) break;
      AppendTabs(line, level + 1);
    } else if (last) {
      break;
    }
    WriteLine(out, line);
    WriteElement(*element.children[i], out, indented ? level + 1 : -1);
  }
  AppendTabs(line, level);
  line += "</";
  line += element.name;
  line.push_back('>');
  WriteLine(out, line);
}

void WriteDocument(const tag* root, o_file& output, uint32_t flags) {
  if (root == nullptr) return;
  if (flags & Binary) {
    binary_writer(*root).Write(output);
    output.Flush();
    return;
  }
  if (flags & ByteOrderMark) CheckedWrite(output, kByteOrderMark, 3);
  if (!(flags & NoDeclaration)) CheckedWrite(output, kDeclaration, sizeof kDeclaration - 1);
  WriteElement(*root, output, (flags & Indent) ? 0 : -1);
  CheckedWrite(output, "\r\n", 2);
  output.Flush();
}

void binary_writer::Write(o_file& output) {
  output_ = &output;
  names_.clear();
  nextIndex_ = 0;
  pending_.assign("BXML\x01\x01", 6);
  WriteElement(root_);
  Flush();
  output_ = nullptr;
}

void binary_writer::Flush() {
  if (pending_.empty()) return;
  CheckedWrite(*output_, pending_);
  pending_.clear();
}

void binary_writer::WriteVarUInt(uint32_t value) {
  while (value >= 0x80) {
    pending_.push_back(static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  pending_.push_back(static_cast<char>(value));
}

void binary_writer::WriteName(const std::string& name) {
  auto found = names_.find(name);
  if (found != names_.end()) {
    WriteVarUInt(found->second);
    return;
  }
  const uint32_t index = nextIndex_++;
  names_.emplace(name, index);
  WriteVarUInt(index);
  WriteVarUInt(static_cast<uint32_t>(name.size()));
  pending_ += name;
}

void binary_writer::WriteString(const std::u16string& text) {
  const std::string bytes = ToUtf8Text(text);
  WriteVarUInt(static_cast<uint32_t>(bytes.size()));
  pending_ += bytes;
}

void binary_writer::WriteElement(const tag& element) {
  if (output_->HasError()) return;
  // The count is one byte: more attributes cannot be written truthfully, and
  // a cut list would be read back as another tree.
  if (element.attributes.size() > 255) {
    output_->SetError(Serialization::SerializerError(
        COMMON_LINE_TAG, Serialization::kErrMetaInfoInconsistentDuringSerialize));
    return;
  }
  WriteName(element.name);
  pending_.push_back(static_cast<char>(element.attributes.size()));
  for (const auto& attribute : element.attributes) {
    WriteName(attribute.first);
    WriteString(attribute.second);
  }
  const size_t childCount = element.children.size();
  WriteVarUInt(static_cast<uint32_t>(childCount + 1));
  static const std::u16string kEmpty;
  WriteString(element.texts.empty() ? kEmpty : element.texts[0]);
  for (size_t i = 0; i < childCount; ++i) {
    if (pending_.size() >= 4096) Flush();
    WriteElement(*element.children[i]);
    WriteString(i + 1 < element.texts.size() ? element.texts[i + 1] : kEmpty);
  }
}

}  // namespace xml_parser

namespace Serialization {

using xml_parser::tag;

namespace {
const char kRootName[] = "XML_SERIALIZER";

void AppendEndTag(PacketText& text, const char* name, size_t length) {
  PacketText::PutEndTag(text.Extend(length + 3), name, length);
}
}  // namespace

void PacketText::Grow(size_t least) {
  size_t room = capacity_ < 2048 ? 4096 : capacity_ * 2;
  if (room < least) room = least;
  if (room < kMappedRoom) {
    char* bigger = static_cast<char*>(std::realloc(data_, room));
    if (bigger == nullptr) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = room;
    return;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (room > SIZE_MAX - page) throw std::bad_alloc();
  room = (room + page - 1) / page * page;
  void* bigger = mapped_ ? mremap(data_, capacity_, room, MREMAP_MAYMOVE)
                         : mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bigger == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) {
    // A view's packet runs to many MiB, each page faulted in as the text
    // reaches it: offered for huge pages (the offer follows the mapping as
    // it grows) it takes one fault per 2 MiB instead of 512. Only a hint;
    // where the kernel declines, the pages stay small.
    (void)madvise(bigger, room, MADV_HUGEPAGE);
    if (size_ != 0) std::memcpy(bigger, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(bigger);
  capacity_ = room;
}

void PacketText::Release() {
  if (mapped_)
    munmap(data_, capacity_);
  else
    std::free(data_);
  mapped_ = false;
}

void PacketText::replace(size_t at, size_t length, const std::string& with) {
  const size_t tail = size_ - at - length;
  reserve(size_ - length + with.size());
  char* base = data_;
  std::memmove(base + at + with.size(), base + at + length, tail);
  std::memcpy(base + at, with.data(), with.size());
  size_ = size_ - length + with.size();
}

void PacketText::clear() {
  Release();
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

XMLPacketSerializer::XMLPacketSerializer(uint32_t flags)
    : current_(nullptr), flags_(flags), streaming_((flags & (xml_parser::Indent | xml_parser::Binary)) == 0) {
  if (!streaming_) {
    root_.reset(new tag(kRootName));
    current_ = root_.get();
    return;
  }
  text_.reserve(4096);
  if (flags & xml_parser::ByteOrderMark) text_ += xml_parser::kByteOrderMark;
  if (!(flags & xml_parser::NoDeclaration)) text_ += xml_parser::kDeclaration;
  Open(ElementInfo(kRootName));
  attached_ = true;
}

XMLPacketSerializer::~XMLPacketSerializer() = default;

void XMLPacketSerializer::SetText(std::u16string& text) {
  if (!streaming_) {
    if (current_ == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
    current_->texts.front().swap(text);
    return;
  }
  if (!attached_) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
  OpenElement& element = open_.back();
  element.first.swap(text);
  if (!element.hasChildren || element.comment || element.hidden) return;
  // A piece set after the children came stands before them: its rendering
  // is put in again where it was.
  std::string rendered;
  xml_parser::AppendFirstPiece(rendered, element.first);
  text_.replace(element.firstAt, element.firstEnd - element.firstAt, rendered);
  element.firstEnd = element.firstAt + rendered.size();
}

// Brackets the value as an element guard would, without copying the name:
// the end's own errors are traced, never thrown.
template <class T>
void XMLPacketSerializer::WriteValue(const ElementInfo& info, const T& value) {
  if (streaming_ && attached_ && !info.name.empty() && !open_.empty()) {
    const OpenElement& parent = open_.back();
    if (!parent.comment && !parent.hidden && !xml_parser::IsCommentName(info.name)) {
      // A value element is written whole, as opening, setting and closing it
      // would write it, without standing among the open elements. Its text
      // is made first: a value that cannot be written takes the long way.
      // Numbers, GUIDs and errors are spelled straight into the packet:
      // their text is never escaped, so going through a wide text and the
      // escaper would only cost a copy and an allocation each.
      char plain[kDirectTextRoom];
      const size_t plainLength = SpellDirect(plain, value);
      if (plainLength != 0) {
        try {
          OpenChildOf(open_.back());
          if (info.version == 0) {
            PutWhole(info.name.data(), info.name.size(), plain, plainLength);
          } else {
            OpenTag(info);
            text_.push_back('>');
            text_.append(plain, plainLength);
            AppendEndTag(text_, info.name.data(), info.name.size());
          }
        } catch (const std::bad_alloc&) {
          ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
        }
        return;
      }
      if constexpr (std::is_same<T, std::string>::value) {
        // Its bytes are its units up to the first NUL, as ValueToText reads
        // them: escaped from where they stand, without a wide copy.
        WriteWhole(info.name.data(), info.name.size(), info.version,
                   xml_parser::ByteUnits{value.c_str(), std::strlen(value.c_str())});
        return;
      }
      std::u16string text;
      try {
        text = ValueToText(value);
      } catch (...) {
        WriteValueStepwise(info, value);
        return;
      }
      WriteWhole(info.name.data(), info.name.size(), info.version, text);
      return;
    }
  }
  WriteValueStepwise(info, value);
}

template <class T>
void XMLPacketSerializer::WriteValueStepwise(const ElementInfo& info, const T& value) {
  BeginElement(info);
  try {
    if (streaming_ ? !attached_ : current_ == nullptr)
      ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
    std::u16string text = ValueToText(value);
    SetText(text);
  } catch (...) {
    try {
      EndElement(info);
    } catch (const Common::Error& e) {
      Common::TraceError(4, e);
    }
    throw;
  }
  try {
    EndElement(info);
  } catch (const Common::Error& e) {
    Common::TraceError(4, e);
  }
}

bool XMLPacketSerializer::WriteUnsetOptional(const char* name, size_t length) {
  if (!CanWriteWhole(name, length)) return false;
  static const char kBody[] = "<optional><is_init>0</is_init></optional>";
  constexpr size_t kBodyLength = sizeof kBody - 1;
  try {
    OpenChildOf(open_.back());
    // Spelled here rather than through PutWhole: the body's length is known.
    char* to = text_.Extend(2 * length + 5 + kBodyLength);
    *to++ = '<';
    PacketText::Put(to, name, length);
    to += length;
    *to++ = '>';
    std::memcpy(to, kBody, kBodyLength);
    PacketText::PutEndTag(to + kBodyLength, name, length);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return true;
}

bool XMLPacketSerializer::WriteSetOptional(const char* name, size_t length, const char* ascii, size_t asciiLength) {
  if (asciiLength == 0 || !CanWriteWhole(name, length)) return false;
  static const char kHead[] = "<optional><is_init>1</is_init><value>";
  static const char kTail[] = "</value></optional>";
  constexpr size_t kHeadLength = sizeof kHead - 1;
  constexpr size_t kTailLength = sizeof kTail - 1;
  try {
    OpenChildOf(open_.back());
    char* to = text_.Extend(2 * length + 5 + kHeadLength + asciiLength + kTailLength);
    *to++ = '<';
    PacketText::Put(to, name, length);
    to += length;
    *to++ = '>';
    std::memcpy(to, kHead, kHeadLength);
    to += kHeadLength;
    PacketText::Put(to, ascii, asciiLength);
    to += asciiLength;
    std::memcpy(to, kTail, kTailLength);
    PacketText::PutEndTag(to + kTailLength, name, length);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return true;
}

// A value element whole, its text escaped: "<name />" for an empty text.
template <class Text>
void XMLPacketSerializer::WriteWhole(const char* name, size_t length, uint64_t version, const Text& text) {
  try {
    OpenChildOf(open_.back());
    OpenTag(name, length, version);
    if (text.size() == 0) {
      text_ += " />";
      return;
    }
    text_.push_back('>');
    xml_parser::EscapeTextTo(text_, text, false);
    AppendEndTag(text_, name, length);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
}

// As WriteValue writes a value element, without the element object.
bool XMLPacketSerializer::WriteFieldText(const char* name, size_t length, const char* ascii, size_t asciiLength,
                                         const std::u16string* wide) {
  if (!CanWriteWhole(name, length)) return false;
  if (wide != nullptr || asciiLength == 0) {
    // Escaped from where it stands: a choice between it and an empty text
    // would copy it.
    static const std::u16string kEmpty;
    WriteWhole(name, length, 0, wide != nullptr ? *wide : kEmpty);
    return true;
  }
  try {
    OpenChildOf(open_.back());
    PutWhole(name, length, ascii, asciiLength);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return true;
}

PacketText* XMLPacketSerializer::OpenFieldText() {
  if (!attached_ || open_.empty()) return nullptr;
  OpenElement& parent = open_.back();
  if (parent.comment || parent.hidden) return nullptr;
  try {
    OpenChildOf(parent);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return &text_;
}

// As Open opens a visible element's child, without the element object.
bool XMLPacketSerializer::BeginNamed(const char* name, size_t length, uint64_t version) {
  if (!CanWriteWhole(name, length)) return false;
  try {
    OpenChildOf(open_.back());
    const size_t nameAt = names_.size();
    names_.append(name, length);
    OpenTag(name, length, version);
    OpenElement& element = open_.emplace_back();
    element.nameAt = nameAt;
    element.nameLength = length;
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return true;
}

// One growth for the tags and the escaped text together; a multi-line text
// that goes in as CDATA takes the long way.
void WholeField::PutText(PacketText& text, const char* name, size_t length, const std::u16string& value) {
  const size_t size = value.size();
  if (size == 0) {
    char* to = text.Extend(length + 4);
    to[0] = '<';
    PacketText::Put(to + 1, name, length);
    std::memcpy(to + length + 1, " />", 3);
    return;
  }
  if (size > (SIZE_MAX - xml_parser::kBlockUnits - 2 * length - 5) / 6) throw std::bad_alloc();
  const size_t at = text.size();
  char* to = text.Extend(2 * length + 5 + 6 * size + xml_parser::kBlockUnits);
  to[0] = '<';
  PacketText::Put(to + 1, name, length);
  to[length + 1] = '>';
  const char* const begin = text.data();
  char* end = xml_parser::EscapeUnits(to + length + 2, value.data(), value, false);
  if (end != nullptr) {
    PacketText::PutEndTag(end, name, length);
    text.Shorten(static_cast<size_t>(end + length + 3 - begin));
    return;
  }
  text.Shorten(at + length + 2);
  xml_parser::AppendCDataTo(text, value);
  AppendEndTag(text, name, length);
}

// Every record a view holds sits in these: one growth of the text for the
// wrapping and one open element (the value) instead of three.
bool XMLPacketSerializer::BeginPointer(bool present, uint64_t version) {
  if (!streaming_ || !attached_ || open_.empty()) return false;
  const OpenElement& parent = open_.back();
  if (parent.comment || parent.hidden) return false;
  static constexpr char kAbsent[] = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";
  static constexpr char kPresent[] = "<shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value";
  static constexpr char kValue[] = "ptr_value";
  try {
    OpenChildOf(open_.back());
    if (!present) {
      text_.append(kAbsent, sizeof kAbsent - 1);
      return true;
    }
    const size_t nameAt = names_.size();
    names_.append(kValue, sizeof kValue - 1);
    OpenElement& element = open_.emplace_back();
    element.nameAt = nameAt;
    element.nameLength = sizeof kValue - 1;
    text_.append(kPresent, sizeof kPresent - 1);
    if (version != 0) AppendVersion(version);
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
  return true;
}

// The root stays open for TakeDocument, as the tree keeps it.
void XMLPacketSerializer::CloseInnermost() {
  if (!attached_ || open_.size() < 2) {
    attached_ = false;
    ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
  }
  Close(open_.back());
  names_.resize(open_.back().nameAt);
  open_.pop_back();
}

void XMLPacketSerializer::EndPointer() {
  static constexpr char kEnds[] = "</raw_ptr></shared_ptr>";
  CloseInnermost();
  text_.append(kEnds, sizeof kEnds - 1);
}

void XMLPacketSerializer::Write(const ElementInfo& info, bool value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, uint8_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, const Common::Guid& value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, const Common::Error& value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, const std::u16string& value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, uint32_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, double value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, uint64_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, int32_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, int64_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, const std::string& value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, int16_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, uint16_t value) { WriteValue(info, value); }
void XMLPacketSerializer::Write(const ElementInfo& info, const std::vector<uint8_t>& value) {
  WriteValue(info, value);
}

const uint8_t* XMLPacketSerializer::FinishDocument(size_t& size, std::vector<uint8_t>& kept) {
  if (!streaming_) return Serializer::FinishDocument(size, kept);
  size = 0;
  if (taken_) return nullptr;
  taken_ = true;
  attached_ = false;
  while (!open_.empty()) {
    Close(open_.back());
    names_.resize(open_.back().nameAt);
    open_.pop_back();
  }
  text_ += "\r\n";
  size = text_.size();
  return reinterpret_cast<const uint8_t*>(text_.data());
}

std::vector<uint8_t> XMLPacketSerializer::TakeDocument() {
  if (streaming_) {
    std::vector<uint8_t> none;
    size_t size = 0;
    const uint8_t* bytes = FinishDocument(size, none);
    if (bytes == nullptr) return none;
    // Copied from a byte range of its own type: one block copy, no zero fill.
    std::vector<uint8_t> document(bytes, bytes + size);
    text_.clear();
    return document;
  }
  if (!root_) return std::vector<uint8_t>();
  std::unique_ptr<tag> root = std::move(root_);
  current_ = nullptr;
  buf_ofile<unsigned char> output;
  xml_parser::WriteDocument(root.get(), output, flags_);
  root.reset();
  if (output.HasError()) throw output.LastError();
  return output.Take();
}

ElementInfo XMLPacketSerializer::CurrentElement() const {
  if (streaming_) {
    if (!attached_) return ElementInfo("");
    const OpenElement& element = open_.back();
    return ElementInfo(names_.substr(element.nameAt, element.nameLength));
  }
  return current_ ? ElementInfo(current_->name) : ElementInfo("");
}

// The start of an element as the tree writer lays it out: the parent's first
// piece goes out before its first child.
void XMLPacketSerializer::Open(const ElementInfo& info) {
  const size_t nameAt = names_.size();
  names_ += info.name;
  bool hidden = false;
  if (!open_.empty()) {
    OpenElement& parent = open_.back();
    hidden = parent.comment || parent.hidden;
    if (!hidden)
      OpenChildOf(parent);
    else
      parent.hasChildren = true;
  }
  const bool comment = !hidden && xml_parser::IsCommentName(info.name);
  if (!hidden && !comment) OpenTag(info);
  // Made in place: no element to move in, its text and all.
  OpenElement& element = open_.emplace_back();
  element.nameAt = nameAt;
  element.nameLength = info.name.size();
  element.hidden = hidden;
  element.comment = comment;
}

// A visible parent's first child: the parent's start tag ends and its first
// piece goes out before the child.
void XMLPacketSerializer::OpenFirstChildOf(OpenElement& parent) {
  text_.push_back('>');
  parent.firstAt = text_.size();
  xml_parser::AppendFirstPiece(text_, parent.first);
  parent.firstEnd = text_.size();
  parent.hasChildren = true;
}

// "<name" with its version attribute; the start tag stays open.
void XMLPacketSerializer::OpenTag(const ElementInfo& info) { OpenTag(info.name.data(), info.name.size(), info.version); }

void XMLPacketSerializer::AppendVersion(uint64_t version) {
  // Digits only: nothing in them is escaped.
  char buffer[40];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, version);
  text_ += " version=\"";
  text_.append(buffer, end.ptr);
  text_.push_back('"');
}

void XMLPacketSerializer::Close(OpenElement& element) {
  if (element.hidden) return;
  if (element.comment) {
    xml_parser::AppendCommentTo(text_, element.first);
    return;
  }
  if (!element.hasChildren) {
    if (element.first.empty()) {
      text_ += " />";
      return;
    }
    text_.push_back('>');
    xml_parser::EscapeTextTo(text_, element.first, false);
  }
  // The end tag is put in with one growth of the text.
  AppendEndTag(text_, names_.data() + element.nameAt, element.nameLength);
}

void XMLPacketSerializer::BeginElement(const ElementInfo& info) {
  if (info.name.empty()) return;
  // Once the root was ended or the document taken there is nothing to add to.
  if (streaming_ ? !attached_ : current_ == nullptr)
    ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
  try {
    if (streaming_) {
      Open(info);
      return;
    }
    std::unique_ptr<tag> child(new tag(info.name));
    if (info.version != 0) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(info.version));
      child->SetAttribute("version", buffer);
    }
    current_ = current_->AppendChild(std::move(child));
  } catch (const std::bad_alloc&) {
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
  }
}

void XMLPacketSerializer::EndElement(const ElementInfo& info) {
  if (info.name.empty()) return;
  if (streaming_) {
    CloseInnermost();
    return;
  }
  tag* parent = current_ ? current_->parent : nullptr;
  current_ = parent;
  if (parent == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
}

void CreateXMLPacketSerializer(std::unique_ptr<Serializer>& out, uint32_t flags) {
  out.reset(new XMLPacketSerializer(flags));
}

}  // namespace Serialization
