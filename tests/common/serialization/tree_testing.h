/*
 * Feeds a round trip: a tree from RandomTrees goes through Write to a byte vector, Parse turns
 * that into a ParseResult, and Difference names the first spot where two trees part. Differences
 * come back as text, not as test failures, so a worker thread can collect them for later. A
 * generator draws from one engine, so each call moves on from the last, and a seed replays the
 * same trees under the same standard library.
 */
#pragma once
// Helpers for the packet writer and reader tests: random trees, a deep tree
// comparison and the write/parse round trip through memory.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "common/text.h"

namespace TreeTesting {

using xml_parser::tag;

inline std::string Escaped(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) {
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(static_cast<char>(u));
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(u));
      out += buffer;
    }
  }
  return out;
}

// Empty when equal, otherwise where the trees differ.
inline std::string Difference(const tag& a, const tag& b, const std::string& path = "") {
  const std::string here = path + "/" + a.name;
  if (a.name != b.name) return here + ": name " + a.name + " vs " + b.name;
  if (a.attributes != b.attributes) {
    std::string s = here + ": attributes";
    for (const auto& kv : a.attributes) s += " " + kv.first + "=" + Escaped(kv.second);
    s += " vs";
    for (const auto& kv : b.attributes) s += " " + kv.first + "=" + Escaped(kv.second);
    return s;
  }
  if (a.texts.size() != b.texts.size()) return here + ": piece count";
  for (size_t i = 0; i < a.texts.size(); ++i)
    if (a.texts[i] != b.texts[i])
      return here + ": piece " + std::to_string(i) + " \"" + Escaped(a.texts[i]) + "\" vs \"" +
             Escaped(b.texts[i]) + "\"";
  if (a.children.size() != b.children.size()) return here + ": child count";
  for (size_t i = 0; i < a.children.size(); ++i) {
    // Links are checked on b alone, so the tree whose links matter belongs second. The parents of
    // the two roots are not compared, which lets a detached copy equal a tree that hangs under
    // another node.
    if (b.children[i]->parent != &b) return here + ": parent link";
    std::string d = Difference(*a.children[i], *b.children[i], here);
    if (!d.empty()) return d;
  }
  return std::string();
}

inline std::vector<uint8_t> Write(const tag& root, uint32_t flags) {
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(&root, out, flags);
  return out.Take();
}

struct ParseResult {
  bool ok = false;
  std::unique_ptr<tag> root;
  uint32_t inputError = 0;
};

inline ParseResult Parse(const std::vector<uint8_t>& bytes) {
  ParseResult r;
  buf_ifile<unsigned char> in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t line = 0;
  uint32_t column = 0;
  r.ok = xml_parser::ParseDocument(r.root, in, line, column);
  r.inputError = in.LastError().Code();
  return r;
}

inline ParseResult Parse(const std::string& bytes) {
  return Parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// What a random text may hold.
enum TextKind : uint32_t {
  kPlain = 0,          // printable characters, spaces, markup, non-ASCII, pairs
  kLineBreaks = 1,     // TAB, LF and CR as well
  kOtherControls = 2,  // the other control characters except NUL
  kLoneSurrogates = 4,
};

class RandomTrees {
 public:
  RandomTrees(uint32_t seed, uint32_t kinds, bool comments)
      : rng_(seed), kinds_(kinds), comments_(comments) {}

  std::unique_ptr<tag> Tree(int depth = 0) {
    static const char* const kNames[] = {"a", "b", "Item", "x.y", "_n", "n-1", "Z9"};
    auto t = std::make_unique<tag>(kNames[Pick(7)]);
    static const char* const kAttributes[] = {"version", "id", "k", "zz", "Ab"};
    const uint32_t attributes = Pick(4);
    for (uint32_t i = 0; i < attributes; ++i) t->SetAttributeW(kAttributes[Pick(5)], Text());
    // Recursion ends at depth 4, so a tree has at most five levels and 1 + 3 + 9 + 27 + 81 = 121
    // nodes.
    const uint32_t children = depth >= 4 ? 0 : Pick(4);
    for (uint32_t i = 0; i < children; ++i) {
      if (comments_ && Pick(6) == 0) {
        auto c = std::make_unique<tag>("!--");
        c->texts[0] = Text();
        t->AppendChild(std::move(c));
      } else {
        t->AppendChild(Tree(depth + 1));
      }
    }
    // Runs after the children are in place because each append adds a piece; three children leave
    // four pieces to fill.
    for (auto& piece : t->texts) piece = Text();
    return t;
  }

  std::u16string Text() {
    // The pool includes encoding borders: U+07FF is the last two-byte UTF-8 character and U+0800
    // the first three-byte one, while U+D7FF and U+E000 flank the surrogates. Brackets and > can
    // line up as ]]>, which ends a CDATA section.
    static const char16_t kPool[] = u"ab <>&\"']]] \u00E9\u20AC\u07FF\u0800\uD7FF\uE000\uFFFD=/;#x";
    const uint32_t length = Pick(5) == 0 ? 0 : Pick(12);
    std::u16string s;
    for (uint32_t i = 0; i < length; ++i) {
      // Rolls 1 to 3 fall through to the space branch when their kind is off, so plain text takes
      // a space on 7 of 20 rolls, and text with all kinds on 4 of 20.
      const uint32_t roll = Pick(20);
      if (roll == 0) {
        s += u"\U0001F600";
      } else if (roll == 1 && (kinds_ & kLineBreaks)) {
        s.push_back(u"\t\n\r\n"[Pick(4)]);
      } else if (roll == 2 && (kinds_ & kOtherControls)) {
        s.push_back(static_cast<char16_t>(1 + Pick(31)));
      } else if (roll == 3 && (kinds_ & kLoneSurrogates)) {
        s.push_back(Pick(2) ? u'\xD800' : u'\xDC01');
      } else if (roll < 8) {
        s.push_back(u' ');
      } else {
        // The subtraction leaves out the terminating NUL of the literal.
        s.push_back(kPool[Pick(sizeof kPool / sizeof kPool[0] - 1)]);
      }
    }
    return s;
  }

 private:
  // Both bounds are inclusive, so Pick(4) gives 0 to 3. n must be at least 1, since 0 - 1 would
  // wrap to UINT32_MAX.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
  uint32_t kinds_;
  bool comments_;
};

}  // namespace TreeTesting
