#include "common/serialization/light_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/text_xml_reader.h"
#include "common/serialization/xml_packet_writer.h"

namespace xml_parser {

namespace {

// What a byte is to the plain road, per byte: bytes of 0 go on a run of text
// as they are.
constexpr uint8_t kSpace = 1;  // folded
constexpr uint8_t kAmp = 2;    // a reference
constexpr uint8_t kHigh = 4;   // part of a UTF-8 sequence, checked
constexpr uint8_t kStop = 8;   // ends the run: "<" in content, the closing quote in a value
constexpr uint8_t kOff = 16;   // a byte this road does not take ("<" in a value, control bytes)

struct ByteKinds {
  constexpr ByteKinds() : content(), doubleQuoted(), singleQuoted(), nameStart(), nameInside(), nameEnd() {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = 0;
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
        k = kSpace;
      else if (c < 0x20)
        k = kOff;
      else if (c == '&')
        k = kAmp;
      else if (c >= 0x80)
        k = kHigh;
      content[c] = c == '<' ? kStop : k;
      doubleQuoted[c] = c == '<' ? kOff : c == '"' ? kStop : k;
      singleQuoted[c] = c == '<' ? kOff : c == '\'' ? kStop : k;
      nameStart[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
      nameInside[c] = nameStart[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
      nameEnd[c] = !nameInside[c];
    }
  }
  uint8_t content[256];
  uint8_t doubleQuoted[256];
  uint8_t singleQuoted[256];
  bool nameStart[256];
  bool nameInside[256];
  uint8_t nameEnd[256];  // every byte a name cannot hold
};
constexpr ByteKinds kKinds;

// The first byte from p on whose kind is not 0; four bytes a round, since
// names and pieces run for several. The NUL after the end has a kind in
// every table, so no scan runs past it.
inline const uint8_t* SkipUnmarked(const uint8_t* p, const uint8_t* kinds) {
  for (;; p += 4) {
    if (kinds[p[0]]) return p;
    if (kinds[p[1]]) return p + 1;
    if (kinds[p[2]]) return p + 2;
    if (kinds[p[3]]) return p + 3;
  }
}

inline bool IsSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The scans of names and pieces, sixteen bytes a round where SSE2 is there.
// A round reads the sixteen bytes from p on, and goes on only past bytes
// before the end: from any p up to the end, the tail room holds every read.
#ifdef __SSE2__
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline uint32_t FirstSet(uint32_t mask) { return static_cast<uint32_t>(__builtin_ctz(mask)); }

// Made once for a document, so that its constants stay in registers.
class Scan {
 public:
  // The first byte from p on that a name cannot hold.
  const uint8_t* NameEnd(const uint8_t* p) const {
    for (;; p += 16) {
      const __m128i v = Load16(p);
      // Letters of either case, with bit 5 set, lie in 0x61..0x7A; "-", ".",
      // the digits and ":" in 0x2D..0x3A but for "/". Bytes of 0x80 and up
      // are below both as signed bytes.
      const __m128i folded = _mm_or_si128(v, bit5_);
      const __m128i letter = _mm_andnot_si128(_mm_cmpgt_epi8(folded, z_), _mm_cmpgt_epi8(folded, belowA_));
      const __m128i other = _mm_andnot_si128(_mm_cmpgt_epi8(v, colon_), _mm_cmpgt_epi8(v, belowDash_));
      const __m128i inside = _mm_or_si128(_mm_or_si128(letter, _mm_cmpeq_epi8(v, underscore_)),
                                          _mm_andnot_si128(_mm_cmpeq_epi8(v, slash_), other));
      const uint32_t outside = ~static_cast<uint32_t>(_mm_movemask_epi8(inside)) & 0xFFFF;
      if (outside) return p + FirstSet(outside);
    }
  }

  // The first byte from p on that a piece of content cannot simply run on
  // over: "<", "&", control bytes, bytes of 0x80 and up, and spaces unless
  // `folding` (a fold is then already noted).
  const uint8_t* ContentMark(const uint8_t* p, bool folding) const {
    // Bytes of 0x80 and up are below 0x20 as signed bytes.
    const __m128i below = folding ? space_ : aboveSpace_;
    for (;; p += 16) {
      const __m128i v = Load16(p);
      const __m128i marked =
          _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_or_si128(_mm_cmpeq_epi8(v, lt_), _mm_cmpeq_epi8(v, amp_)));
      const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(marked));
      if (mask) return p + FirstSet(mask);
    }
  }

 private:
  const __m128i bit5_ = _mm_set1_epi8(0x20);
  const __m128i belowA_ = _mm_set1_epi8(0x60);
  const __m128i z_ = _mm_set1_epi8('z');
  const __m128i belowDash_ = _mm_set1_epi8(0x2C);
  const __m128i colon_ = _mm_set1_epi8(':');
  const __m128i underscore_ = _mm_set1_epi8('_');
  const __m128i slash_ = _mm_set1_epi8('/');
  const __m128i space_ = _mm_set1_epi8(0x20);
  const __m128i aboveSpace_ = _mm_set1_epi8(0x21);
  const __m128i lt_ = _mm_set1_epi8('<');
  const __m128i amp_ = _mm_set1_epi8('&');
};
#else
class Scan {
 public:
  const uint8_t* NameEnd(const uint8_t* p) const { return SkipUnmarked(p, kKinds.nameEnd); }
  const uint8_t* ContentMark(const uint8_t* p, bool) const { return SkipUnmarked(p, kKinds.content); }
};
#endif

// Attributes one element may have on the plain road: duplicates are looked
// for among them one by one.
constexpr uint32_t kPlainAttributes = 8;


// The reference at p[0] (an ampersand) before `end`: its length and unit,
// or 0 when the full reader would not read it.
size_t DecodeReference(const uint8_t* p, const uint8_t* end, char16_t& unit) {
  size_t total = 0;
  return ReadReference(p, static_cast<size_t>(end - p), unit, total) == kReferenceRead ? total : 0;
}

// The UTF-8 sequence at p[0] before `end`: its length, or 0 when the full
// reader refuses it; its units go to `to`.
size_t DecodeSequence(const uint8_t* p, const uint8_t* end, char16_t to[2], size_t& units) {
  size_t bad = 0;
  return ReadSequence(p, static_cast<size_t>(end - p), to, units, bad);
}

// The reference or UTF-8 sequence at p[0] (an ampersand or a byte of 0x80
// and up) before `end`: its length, or 0 when the full reader would not read
// it. The usual "&#13;" is read here; anything else asks the full reader's
// own decoders.
inline size_t MarkupLength(const uint8_t* p, const uint8_t* end) {
  if (p[0] == '&') {
    if (p[1] == '#') {
      // Up to four decimal digits stay below every limit a unit has.
      size_t k = 2;
      while (k < 6 && p[k] >= '0' && p[k] <= '9') ++k;
      if (k > 2 && p[k] == ';') return k + 1;
    } else if (std::memcmp(p, "&lt;", 4) == 0 || std::memcmp(p, "&gt;", 4) == 0) {
      return 4;
    } else if (std::memcmp(p, "&amp;", 5) == 0) {
      return 5;
    }
    char16_t unit = 0;
    return DecodeReference(p, end, unit);
  }
  char16_t units[2];
  size_t count = 0;
  return DecodeSequence(p, end, units, count);
}

// Whether the `length` bytes at `a` and at `b` are the same; both may be
// read up to 15 bytes past their end. `b` is a name before `a`, and `a` may
// run past the end: the NUL there differs from every byte of a name, and
// no round reads on past a difference, so no bound is needed.
inline bool SameName(const uint8_t* a, const uint8_t* b, size_t length) {
#ifdef __SSE2__
  for (; length > 16; length -= 16, a += 16, b += 16)
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(a), Load16(b))) != 0xFFFF) return false;
  const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(a), Load16(b))));
  const uint32_t wanted = (1u << length) - 1;
  return (same & wanted) == wanted;
#else
  for (; length >= 8; length -= 8, a += 8, b += 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  if (length == 0) return true;
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  // Only the low bytes count (little- and big-endian alike, by shifting out
  // the bytes past the end).
  const uint64_t diff = x ^ y;
  const unsigned shift = static_cast<unsigned>(8 - length) * 8;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    return (diff << shift) == 0;
  else
    return (diff >> shift) == 0;
#endif
}

// Whether "</" stands at p.
inline bool IsEndTag(const uint8_t* p) { return std::memcmp(p, "</", 2) == 0; }

// Whether every reference and UTF-8 sequence of the span reads.
bool SpanReads(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const uint8_t c = *p;
    size_t length = 1;
    if (c == '&') {
      char16_t unit = 0;
      length = DecodeReference(p, end, unit);
    } else if (c >= 0x80) {
      char16_t units[2];
      size_t count = 0;
      length = DecodeSequence(p, end, units, count);
    }
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace

// ---- reading ----

bool light_tree::Read(std::vector<uint8_t> bytes, uint32_t& line, uint32_t& column) {
  bytes_ = std::move(bytes);
  nodes_.clear();
  attributes_.clear();
  tails_.clear();
  full_.reset();
  names_.clear();
  owned_.clear();
  line = 0;
  column = 0;
  bool plain = false;
  try {
    plain = ReadPlain();
  } catch (const std::bad_alloc&) {
    plain = false;
  }
  if (plain) {
    SortTails();
    return true;
  }
  nodes_.clear();
  attributes_.clear();
  tails_.clear();
  // Whatever the plain road does not take, the full reader decides.
  std::unique_ptr<tag> root;
  const uint32_t size = bytes_.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes_.size());
  buf_ifile<unsigned char> in(bytes_.data(), size);
  if (!ParseDocument(root, in, line, column) || !root) return false;
  try {
    Adopt(std::move(root));
  } catch (const std::bad_alloc&) {
    nodes_.clear();
    attributes_.clear();
    tails_.clear();
    full_.reset();
    return false;
  }
  SortTails();
  return true;
}

// The attributes of the start tag whose name ends at `at`, up to and past its
// closing ">" or "/>"; nullptr when they are not plain. Packets seldom carry
// any, so this stays out of the element loop.
light_tree::TagEnd light_tree::ReadAttributes(const uint8_t* at) {
  const uint8_t* const b = bytes_.data();
  const size_t first = attributes_.size();
  const uint8_t* p = at;
  const TagEnd refused{nullptr, false};
  uint32_t count = 0;
  for (;;) {
    bool spaced = false;
    while (IsSpace(*p)) {
      ++p;
      spaced = true;
    }
    if (*p == '>') return TagEnd{p + 1, false};
    if (p[0] == '/' && p[1] == '>') return TagEnd{p + 2, true};
    if (!spaced || !kKinds.nameStart[*p] || count == kPlainAttributes) return refused;
    Attribute attribute;
    attribute.name = static_cast<uint32_t>(p - b);
    p = SkipUnmarked(p + 1, kKinds.nameEnd);
    attribute.nameLength = static_cast<uint32_t>(p - b - attribute.name);
    while (IsSpace(*p)) ++p;
    if (*p != '=') return refused;
    ++p;
    while (IsSpace(*p)) ++p;
    const uint8_t quote = *p;
    if (quote != '"' && quote != '\'') return refused;
    const uint8_t* kinds = quote == '"' ? kKinds.doubleQuoted : kKinds.singleQuoted;
    const uint8_t* const begin = ++p;
    uint8_t seen = 0;
    for (;;) {
      p = SkipUnmarked(p, kinds);
      const uint8_t k = kinds[*p];
      if (k & kStop) break;
      if (k & kOff) return refused;
      seen |= k;
      ++p;
    }
    if ((seen & (kAmp | kHigh)) && !SpanReads(begin, p)) return refused;
    attribute.value = Piece(static_cast<uint32_t>(begin - b), static_cast<uint32_t>(p - begin),
                            (seen & (kSpace | kAmp)) ? kLeading : kSpelled);
    ++p;
    // The full reader refuses a name given twice.
    for (size_t a = first; a < attributes_.size(); ++a)
      if (attributes_[a].nameLength == attribute.nameLength &&
          std::memcmp(b + attributes_[a].name, b + attribute.name, attribute.nameLength) == 0)
        return refused;
    attributes_.push_back(attribute);
    ++count;
  }
}

// The plain road: one pass over the bytes, elements and pieces noted where
// they stand. False as soon as anything is met that it leaves to the full
// reader.
bool light_tree::ReadPlain() {
  const size_t n = bytes_.size();
  if (n == 0 || n >= kPlainLimit) return false;
  // NULs after the end stop every scan without a bounds check and let names
  // be compared a word at a time; they are taken off again before the full
  // reader sees the bytes.
  bytes_.resize(n + kTailRoom, 0);
  struct Unmark {
    std::vector<uint8_t>& bytes;
    size_t size;
    ~Unmark() { bytes.resize(size); }
  } unmark{bytes_, n};
  const uint8_t* const b = bytes_.data();
  const uint8_t* const end = b + n;
  const uint8_t* p = b;
  if (n >= 4 && std::memcmp(b, "BXML", 4) == 0) return false;
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) p += 3;
  // Whitespace and processing instructions before the root.
  for (;;) {
    while (IsSpace(*p)) ++p;
    if (p[0] != '<' || p[1] != '?') break;
    p += 2;
    for (;;) {
      const uint8_t c = *p;
      if (c == '?' && p[1] == '>') break;
      if (c < 0x20 && !IsSpace(c)) return false;  // the NUL after the end too
      ++p;
    }
    p += 2;
  }
  if (p[0] != '<' || !kKinds.nameStart[p[1]]) return false;

  // Elements of about 28 bytes; a guess too large costs only address space,
  // as nodes are left uninitialized until they are made.
  size_t capacity = n / 16 + 16;
  nodes_.resize(capacity);
  Node* nodes = nodes_.data();
  uint32_t count = 0;
  uint32_t attributeCount = 0;
  // The open elements, each with its name (for its end tag), its last child
  // so far and the link the next child goes into (its first child's, or its
  // last child's next sibling). Below the root stands one whose link no one
  // reads.
  struct Open {
    uint32_t node;
    uint32_t lastChild;
    uint32_t* link;
    const uint8_t* name;
    uint32_t nameLength;
  };
  std::unique_ptr<Open[]> open(new Open[kMaxDepth + 1]);
  const Scan scan;
  uint32_t rootLink = kNone;
  Open* const bottom = open.get();
  Open* const deepest = bottom + kMaxDepth;
  bottom->link = &rootLink;
  bottom->lastChild = kNone;
  Open* top = bottom;

  // Each round reads the start tag whose "<" stands at p, then the pieces
  // and end tags after it up to the next start tag.
  for (;;) {
    if (count == capacity) {
      capacity *= 2;
      nodes_.resize(capacity);
      nodes = nodes_.data();
      for (Open* o = bottom + 1; o <= top; ++o)
        o->link = o->lastChild == kNone ? &nodes[o->node].firstChild : &nodes[o->lastChild].nextSibling;
    }
    const uint32_t index = count++;
    const uint8_t* const name = p + 1;
    const uint8_t* q = scan.NameEnd(p + 2);
    const uint32_t nameLength = static_cast<uint32_t>(q - name);
    Node& node = nodes[index];
    node.name = static_cast<uint32_t>(name - b);
    node.nameLength = nameLength;
    node.firstChild = kNone;
    node.nextSibling = kNone;
    node.firstAttribute = attributeCount;
    node.text = Piece();
    bool empty = false;
    // Most start tags end right after their name.
    if (*q == '>') {
      p = q + 1;
    } else {
      const TagEnd tagEnd = ReadAttributes(q);
      if (!tagEnd.at) return false;
      attributeCount = static_cast<uint32_t>(attributes_.size());
      p = tagEnd.at;
      empty = tagEnd.empty;
    }
    *top->link = index;
    top->link = &node.nextSibling;
    top->lastChild = index;
    if (!empty) {
      // Most elements hold one spelled value and end right after it
      // ("<Size>4096</Size>"): such an element is closed here without being
      // opened. Anything else is read again on the general path below.
      const uint8_t* const value = scan.ContentMark(p, false);
      const uint8_t* const close = value + 2 + nameLength;
      if (IsEndTag(value) && SameName(value + 2, name, nameLength) && *close == '>') {
        if (value != p) node.text = Piece(static_cast<uint32_t>(p - b), static_cast<uint32_t>(value - p), kSpelled);
        p = close + 1;
      } else {
        ++top;
        *top = Open{index, kNone, &node.firstChild, name, nameLength};
      }
    }

    for (;;) {
      if (top == bottom) {
        // Only whitespace may follow the root here.
        while (IsSpace(*p)) ++p;
        nodes_.resize(count);
        return p == end;
      }
      // The piece up to the next markup; most pieces are empty, as a new
      // element's pieces are.
      if (*p != '<') {
        const uint8_t* const begin = p;
        // Once a fold or a reference is seen the piece's form is known, and
        // spaces need no look.
        bool folded = false;
        for (;;) {
          p = scan.ContentMark(p, folded);
          const uint8_t k = kKinds.content[*p];
          if (k & kStop) break;
          if (k & kOff) return false;  // control bytes, and the NUL after the end
          if (k & (kAmp | kHigh)) {
            // Checked where it stands: a piece is read once.
            const size_t length = MarkupLength(p, end);
            if (length == 0) return false;
            p += length;
          } else {
            ++p;
          }
          folded |= (k & (kSpace | kAmp)) != 0;
        }
        const bool first = top->lastChild == kNone;
        const Form form = folded ? (first ? kLeading : kContent) : kSpelled;
        const Piece piece(static_cast<uint32_t>(begin - b), static_cast<uint32_t>(p - begin), form);
        if (first)
          nodes[top->node].text = piece;
        else
          tails_.push_back(Tail{top->lastChild, piece});
      }
      // *p is "<".
      if (p[1] != '/') {
        if (!kKinds.nameStart[p[1]]) return false;  // comments, CDATA, instructions, stray markup
        if (top == deepest) return false;
        break;
      }
      const uint8_t* const tagName = p + 2;
      if (!SameName(tagName, top->name, top->nameLength)) return false;
      const uint8_t* j = tagName + top->nameLength;
      if (*j != '>') {
        if (kKinds.nameInside[*j]) return false;
        while (IsSpace(*j)) ++j;
        if (*j != '>') return false;
      }
      p = j + 1;
      --top;
    }
  }
}

// ---- the full reader's tree ----

light_tree::Piece light_tree::Own(const std::u16string& text) {
  owned_.push_back(&text);
  return Piece(static_cast<uint32_t>(owned_.size() - 1), 0, kOwned);
}

uint32_t light_tree::AdoptNode(const tag& t) {
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[index].name = static_cast<uint32_t>(names_.size());
  nodes_[index].nameLength = static_cast<uint32_t>(t.name.size());
  nodes_[index].firstChild = kNone;
  nodes_[index].nextSibling = kNone;
  names_ += t.name;
  nodes_[index].firstAttribute = static_cast<uint32_t>(attributes_.size());
  for (const auto& [name, value] : t.attributes) {
    Attribute attribute;
    attribute.name = static_cast<uint32_t>(names_.size());
    attribute.nameLength = static_cast<uint32_t>(name.size());
    names_ += name;
    attribute.value = Own(value);
    attributes_.push_back(attribute);
  }
  static const std::u16string kEmpty;
  nodes_[index].text = Own(t.texts.empty() ? kEmpty : t.texts[0]);
  uint32_t last = kNone;
  for (size_t c = 0; c < t.children.size(); ++c) {
    const uint32_t child = AdoptNode(*t.children[c]);
    if (last == kNone)
      nodes_[index].firstChild = child;
    else
      nodes_[last].nextSibling = child;
    if (c + 1 < t.texts.size() && !t.texts[c + 1].empty()) tails_.push_back(Tail{child, Own(t.texts[c + 1])});
    last = child;
  }
  return index;
}

void light_tree::Adopt(std::unique_ptr<tag> root) {
  full_ = std::move(root);
  AdoptNode(*full_);
}

// ---- pieces ----

std::string_view light_tree::NameOf(uint32_t at, uint32_t length) const {
  const char* base = full_ ? names_.data() : reinterpret_cast<const char*>(bytes_.data());
  return std::string_view(base + at, length);
}

std::u16string light_tree::Wide(const Piece& piece, bool childFollows) const {
  if (piece.GetForm() == kOwned) return *owned_[piece.begin];
  std::u16string out;
  const uint8_t* p = bytes_.data() + piece.begin;
  const uint8_t* const end = p + piece.Length();
  out.reserve(piece.Length());
  // Whitespace folds the way the full reader folds it: dropped at the start
  // of a first piece or a value, one space between words, one space before
  // a child, nothing before the end.
  enum { kDrop, kSignificant, kPending } mode = piece.GetForm() == kLeading ? kDrop : kSignificant;
  while (p < end) {
    const uint8_t c = *p;
    if (IsSpace(c)) {
      if (mode == kSignificant) mode = kPending;
      ++p;
      continue;
    }
    if (mode == kPending) out.push_back(u' ');
    mode = kSignificant;
    if (c == '&') {
      char16_t unit = 0;
      p += DecodeReference(p, end, unit);
      out.push_back(unit);
    } else if (c >= 0x80) {
      char16_t units[2];
      size_t count = 0;
      p += DecodeSequence(p, end, units, count);
      out.append(units, count);
    } else {
      out.push_back(static_cast<char16_t>(c));
      ++p;
    }
  }
  if (mode == kPending && childFollows) out.push_back(u' ');
  return out;
}

std::string_view light_tree::Utf8(const Piece& piece, bool childFollows, std::string& scratch) const {
  if (piece.GetForm() == kSpelled)
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + piece.begin, piece.Length());
  scratch = piece.GetForm() == kOwned ? ToUtf8Text(*owned_[piece.begin]) : ToUtf8Text(Wide(piece, childFollows));
  return scratch;
}

std::unique_ptr<tag> light_tree::ToTag(uint32_t index) const {
  const Node& node = nodes_[index];
  std::unique_ptr<tag> t(new tag(std::string(NameOf(node.name, node.nameLength))));
  for (uint32_t a = node.firstAttribute, end = AttributesEnd(index); a < end; ++a) {
    const Attribute& attribute = attributes_[a];
    t->attributes.emplace(std::string(NameOf(attribute.name, attribute.nameLength)), Wide(attribute.value, false));
  }
  t->texts.front() = Wide(node.text, node.firstChild != kNone);
  for (uint32_t c = node.firstChild; c != kNone; c = nodes_[c].nextSibling) {
    t->AppendChild(ToTag(c));
    t->texts.back() = Wide(TailOf(c), nodes_[c].nextSibling != kNone);
  }
  return t;
}

// Each element's attributes are added right after it, before the next
// element is: they run up to the next element's first.
uint32_t light_tree::AttributesEnd(uint32_t index) const {
  return index + 1 < nodes_.size() ? nodes_[index + 1].firstAttribute : static_cast<uint32_t>(attributes_.size());
}

light_tree::Piece light_tree::TailOf(uint32_t index) const {
  const auto found = std::lower_bound(tails_.begin(), tails_.end(), index,
                                      [](const Tail& tail, uint32_t node) { return tail.node < node; });
  return found != tails_.end() && found->node == index ? found->piece : Piece();
}

// A tail is noted when its element's parent reads on, so an inner element's
// comes before an outer one's.
void light_tree::SortTails() {
  const auto byNode = [](const Tail& a, const Tail& b) { return a.node < b.node; };
  if (!std::is_sorted(tails_.begin(), tails_.end(), byNode)) std::sort(tails_.begin(), tails_.end(), byNode);
}

// ---- elements ----

std::string_view light_element::Name() const {
  if (!tree_) return std::string_view();
  const light_tree::Node& node = tree_->nodes_[index_];
  return tree_->NameOf(node.name, node.nameLength);
}

light_element light_element::FirstChild() const {
  if (!tree_) return light_element();
  const uint32_t child = tree_->nodes_[index_].firstChild;
  return child == light_tree::kNone ? light_element() : light_element(tree_, child);
}

light_element light_element::NextSibling() const {
  if (!tree_) return light_element();
  const uint32_t next = tree_->nodes_[index_].nextSibling;
  return next == light_tree::kNone ? light_element() : light_element(tree_, next);
}

light_element light_element::Child(std::string_view name) const {
  if (!tree_ || name.empty()) {
    if (tree_)
      for (uint32_t c = tree_->nodes_[index_].firstChild; c != light_tree::kNone; c = tree_->nodes_[c].nextSibling)
        if (tree_->nodes_[c].nameLength == 0) return light_element(tree_, c);
    return light_element();
  }
  // Records hold dozens of fields: the length and the first byte rule out
  // most of them without a comparison call.
  const auto& nodes = tree_->nodes_;
  const char* base = tree_->full_ ? tree_->names_.data() : reinterpret_cast<const char*>(tree_->bytes_.data());
  const uint32_t length = static_cast<uint32_t>(name.size());
  const char head = name[0];
  for (uint32_t c = nodes[index_].firstChild; c != light_tree::kNone; c = nodes[c].nextSibling) {
    const light_tree::Node& node = nodes[c];
    if (node.nameLength == length && base[node.name] == head &&
        std::memcmp(base + node.name, name.data(), length) == 0)
      return light_element(tree_, c);
  }
  return light_element();
}

std::u16string light_element::WideText() const {
  if (!tree_) return std::u16string();
  const light_tree::Node& node = tree_->nodes_[index_];
  return tree_->Wide(node.text, node.firstChild != light_tree::kNone);
}

std::string light_element::Text() const {
  std::string scratch;
  return std::string(TextView(scratch));
}

std::string_view light_element::TextView(std::string& scratch) const {
  if (!tree_) return std::string_view();
  const light_tree::Node& node = tree_->nodes_[index_];
  return tree_->Utf8(node.text, node.firstChild != light_tree::kNone, scratch);
}

std::unique_ptr<tag> light_element::ToTag() const { return tree_ ? tree_->ToTag(index_) : nullptr; }

}  // namespace xml_parser
