#include "common/format_message.h"

#include <algorithm>

#include "common/message_table.h"

namespace Fdisk {

namespace {

// Unit texts of the byte-size format.
constexpr uint32_t kMsgBytes = 3346;
constexpr uint32_t kMsgKB = 3348;
constexpr uint32_t kMsgMB = 3349;
constexpr uint32_t kMsgGB = 3347;
constexpr uint32_t kMsgTB = 3350;
constexpr uint32_t kUnitMessages[] = {kMsgBytes, kMsgKB, kMsgMB, kMsgGB, kMsgTB};
constexpr uint32_t kLargestUnit = 4;

// Beyond this every further decimal of a binary fraction is a zero anyway;
// the cap keeps a silly spec from asking for gigabytes of text.
constexpr uint32_t kMaxDecimals = 64;

constexpr char16_t kQuote = u'\xF800';
constexpr char16_t kLessOrEqual = u'\x2264';

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// A number the way the formats read it: the value parsed up to the first
// character that does not fit, `fallback` for an empty text.
uint64_t ReadNumber(const std::u16string& s, uint64_t fallback = 0) {
  uint64_t value = fallback;
  Common::ParseUInt64(value, s, 10);
  return value;
}

// From the delimiter at `from` ('{' or ','), the position of the ',' or '}'
// that ends the next field at nesting depth 0; npos when the text ends first.
size_t FieldEnd(const std::u16string& text, size_t from) {
  int depth = 0;
  for (size_t i = from + 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'{') {
      ++depth;
    } else if (c == u'}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == u',' && depth == 0) {
      return i;
    }
  }
  return std::u16string::npos;
}

// The closing '}' of a placeholder whose spec ended at a ',' at `from`.
size_t ClosingBrace(const std::u16string& text, size_t from) {
  size_t pos = from;
  while (pos != std::u16string::npos && text[pos] == u',') pos = FieldEnd(text, pos);
  return pos;
}

}  // namespace

int SubformatSimple::Format(const std::u16string& argument, std::u16string& out,
                            const std::u16string& spec) {
  out = argument;
  return 0;
}

int SubformatNumber::Format(const std::u16string& argument, std::u16string& out,
                            const std::u16string& spec) {
  if (Trim(spec) == u"hex") {
    out = Common::HexText(ReadNumber(argument));
  } else {
    out = argument;
  }
  return 0;
}

int SubformatCurrency::Format(const std::u16string& argument, std::u16string& out,
                              const std::u16string& spec) {
  out = argument;
  uint64_t decimals = 0;
  if (!Common::ParseUInt64(decimals, spec, 10) || decimals == 0) return 0;
  const size_t dot = argument.find(u'.');
  if (dot == std::u16string::npos) return 0;
  const size_t fraction = argument.size() - dot - 1;
  if (decimals < fraction) out.resize(dot + 1 + static_cast<size_t>(decimals));
  return 0;
}

int SubformatBytesize::Format(const std::u16string& argument, std::u16string& out,
                              const std::u16string& spec) {
  const uint64_t value = ReadNumber(argument);
  const uint32_t decimals =
      std::min(static_cast<uint32_t>(ReadNumber(spec)), kMaxDecimals);

  // Counts of 1024 TB and more stay in TB: there is no larger unit text.
  uint32_t unit = 0;
  uint64_t divisor = 1;
  for (uint64_t quotient = value; quotient >= 1024 && unit < kLargestUnit; quotient /= 1024) {
    ++unit;
    divisor *= 1024;
  }

  out = Common::DecimalText(value / divisor);
  if (decimals != 0) {
    out.push_back(u'.');
    // Long division keeps every digit exact: the remainder stays below the
    // divisor (at most 2^40), so ten times it cannot overflow.
    uint64_t remainder = value % divisor;
    for (uint32_t i = 0; i < decimals; ++i) {
      remainder *= 10;
      out.push_back(static_cast<char16_t>(u'0' + remainder / divisor));
      remainder %= divisor;
    }
  }
  out.push_back(u' ');
  if (const char16_t* unitText = Common::Msg(kUnitMessages[unit])) out += unitText;
  return 0;
}

int SubformatChoice::Format(const std::u16string& argument, std::u16string& out,
                            const std::u16string& spec) {
  out.clear();
  const uint64_t value = ReadNumber(argument, UINT64_MAX);
  enum { kLimit = 0, kOperators = 1, kText = 2 };
  std::u16string parts[3];
  int state = kLimit;
  bool quoting = false;

  auto holds = [&]() {
    const uint64_t limit = ReadNumber(parts[kLimit], UINT64_MAX);
    for (char16_t op : parts[kOperators]) {
      if ((op == u'#' || op == kLessOrEqual) && value == limit) return true;
      if (op == u'<' && limit < value) return true;
      if (op == u'>' && limit > value) return true;
    }
    return false;
  };

  for (char16_t c : spec) {
    if (c == kQuote) {
      quoting = !quoting;
      if (state == kOperators) state = kText;
      continue;
    }
    if (quoting) {
      parts[state].push_back(c);
      continue;
    }
    switch (c) {
      case u'|':
        if (state == kLimit) {
          parts[kLimit].push_back(c);
          break;
        }
        if (holds()) {
          out = parts[kText];
          return 0;
        }
        for (auto& part : parts) part.clear();
        state = kLimit;
        break;
      case u' ':
        if (state == kOperators) state = kText;
        if (state == kText) parts[kText].push_back(c);
        break;
      case u'#':
      case u'>':
      case kLessOrEqual:
        if (state == kText) {
          parts[kText].push_back(c);
        } else {
          parts[kOperators].push_back(c);
          state = kOperators;
        }
        break;
      case u'<':
        if (state == kLimit) {
          parts[kOperators].push_back(c);
          state = kOperators;
        } else {
          // "0<<bold>x": the second '<' starts the text.
          state = kText;
          parts[kText].push_back(c);
        }
        break;
      default:
        if (state == kOperators) state = kText;
        parts[state].push_back(c);
        break;
    }
  }
  if (holds()) out = parts[kText];
  return 0;
}

FormatMessage::FormatMessage(const std::u16string& templ) : std::u16string(templ) {}

FormatMessage::FormatMessage(const char16_t* templ) : std::u16string(templ != nullptr ? templ : u"") {}

FormatMessage::~FormatMessage() = default;

void FormatMessage::Register(const std::u16string& kind, SubformatBase* subformat) {
  subformats_[kind].reset(subformat);
}

// A message is made for every line the product shows: the built-in kinds
// hold no state, so all messages share one of each instead of each message
// allocating its own. A kind registered on the message comes first.
SubformatBase* FormatMessage::FindSubformat(const std::u16string& kind) const {
  if (!subformats_.empty()) {
    const auto found = subformats_.find(kind);
    if (found != subformats_.end()) return found->second.get();
  }
  static SubformatSimple simple;
  static SubformatChoice choice;
  static SubformatBytesize bytesize;
  static SubformatCurrency currency;
  static SubformatNumber number;
  static const struct {
    const char16_t* kind;
    SubformatBase* subformat;
  } kBuiltIn[] = {{u"simple", &simple},
                  {u"choice", &choice},
                  {u"bytesize", &bytesize},
                  {u"currency", &currency},
                  {u"number", &number}};
  for (const auto& builtIn : kBuiltIn)
    if (kind == builtIn.kind) return builtIn.subformat;
  return nullptr;
}

void FormatMessage::Arg(const std::u16string& argument) {
  std::u16string& text = *this;
  const size_t npos = std::u16string::npos;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(u'{', pos);
    if (open == npos) return;
    const size_t numberEnd = FieldEnd(text, open);
    if (numberEnd == npos) return;  // unterminated: the rest stays as it is

    uint64_t number = 0;
    if (!Common::ParseUInt64(number, text.substr(open + 1, numberEnd - open - 1), 10) ||
        number != index_) {
      // Not ours: go on inside it, so placeholders nested in its kind or spec
      // are still found.
      pos = numberEnd + 1;
      continue;
    }

    std::u16string kind;
    std::u16string spec;
    size_t end = numberEnd;
    if (text[end] == u',') {
      const size_t kindEnd = FieldEnd(text, end);
      if (kindEnd == npos) return;
      kind = text.substr(end + 1, kindEnd - end - 1);
      end = kindEnd;
      if (text[end] == u',') {
        const size_t specEnd = FieldEnd(text, end);
        if (specEnd == npos) return;
        spec = text.substr(end + 1, specEnd - end - 1);
        end = specEnd;
      }
    }
    // Fields after the spec stay in the text behind the value, but only in a
    // placeholder that is closed at all.
    if (text[end] == u',' && ClosingBrace(text, end) == npos) return;

    kind = Trim(kind);
    if (kind.empty()) kind = u"simple";
    std::u16string value;
    if (SubformatBase* subformat = FindSubformat(kind)) subformat->Format(argument, value, spec);

    text.replace(open, end - open + 1, value);
    // Go on right behind the inserted text: nothing that follows is skipped,
    // and the inserted text is not scanned again for the same argument.
    pos = open + value.size();
  }
}

FormatMessage& FormatMessage::operator<<(const std::u16string& argument) {
  Arg(argument);
  ++index_;
  return *this;
}

FormatMessage& FormatMessage::operator<<(const char16_t* argument) {
  return *this << std::u16string(argument != nullptr ? argument : u"");
}

}  // namespace Fdisk
