#include "boot/restore_linux/config_text_merge.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace RestoreAnywhere {
namespace {

// Alignment tables beyond this many cells are not built: configuration
// files are a few hundred lines.
constexpr uint64_t kMergeMaxCells = 4000000;

bool IsMergeBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string> SplitMergeLines(const std::string& text, bool& endsWithNewline) {
  std::vector<std::string> lines;
  endsWithNewline = !text.empty() && text.back() == '\n';
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Words with single blanks between them: how the model renders a line it
// did not change may differ from the user's in blanks only.
std::string MergeNormalForm(const std::string& line) {
  std::string out;
  bool gap = false;
  for (char c : line) {
    if (IsMergeBlank(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// Index pairs of a longest common subsequence of a and b, in order; false
// when the table would be too large.
template <class Equal>
bool AlignMergeSequences(size_t n, size_t m, const Equal& equal, std::vector<std::pair<size_t, size_t>>& pairs) {
  pairs.clear();
  if (static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(m + 1) > kMergeMaxCells) return false;
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto cell = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      cell(i, j) = equal(i, j) ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (equal(i, j)) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (cell(i + 1, j) >= cell(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

struct MergeWord {
  std::string space;  // the blanks before it
  std::string text;
};

std::vector<MergeWord> SplitMergeWords(const std::string& line, std::string& trailing) {
  std::vector<MergeWord> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = at;
    while (start < line.size() && IsMergeBlank(line[start])) ++start;
    if (start == line.size()) break;
    size_t end = start;
    while (end < line.size() && !IsMergeBlank(line[end])) ++end;
    words.push_back({line.substr(at, start - at), line.substr(start, end - start)});
    at = end;
  }
  trailing = line.substr(at);
  return words;
}

std::string LeadingMergeBlanks(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

// The edited line `fresh` written over the user's line `user`: the words
// both hold keep the user's spacing, a changed word takes the place and
// spacing of the one it replaces, the indentation stays.
std::string MergeEditedLine(const std::string& user, const std::string& fresh) {
  std::string userTrailing, freshTrailing;
  const std::vector<MergeWord> mine = SplitMergeWords(user, userTrailing);
  const std::vector<MergeWord> theirs = SplitMergeWords(fresh, freshTrailing);
  std::vector<std::pair<size_t, size_t>> pairs;
  if (mine.empty() ||
      !AlignMergeSequences(mine.size(), theirs.size(),
                           [&](size_t i, size_t j) { return mine[i].text == theirs[j].text; }, pairs)) {
    std::string line = LeadingMergeBlanks(user);
    size_t first = 0;
    while (first < fresh.size() && IsMergeBlank(fresh[first])) ++first;
    return line + fresh.substr(first);
  }
  std::string out;
  bool firstWord = true;
  auto put = [&](const std::string& space, const std::string& text) {
    out += firstWord ? mine.front().space : (space.empty() ? std::string(" ") : space);
    out += text;
    firstWord = false;
  };
  size_t i = 0, j = 0;
  pairs.emplace_back(mine.size(), theirs.size());
  for (const auto& pair : pairs) {
    for (size_t k = j; k < pair.second; ++k) {
      const size_t replaced = i + (k - j);
      put(replaced < pair.first ? mine[replaced].space : std::string(" "), theirs[k].text);
    }
    if (pair.first < mine.size()) put(mine[pair.first].space, mine[pair.first].text);
    i = pair.first + 1;
    j = pair.second + 1;
  }
  // Blanks after a changed last word go with it: in a GRUB 2 assignment
  // they would become part of the new value. A CR stays, it ends the line.
  const bool lastKept = pairs.size() > 1 && pairs[pairs.size() - 2].first + 1 == mine.size() &&
                        pairs[pairs.size() - 2].second + 1 == theirs.size();
  if (lastKept) return out + userTrailing;
  return !userTrailing.empty() && userTrailing.back() == '\r' ? out + "\r" : out;
}

}  // namespace

std::string MergeConfigEdits(const std::string& original, const std::string& before, const std::string& after) {
  if (original.empty()) return after;
  bool originalNewline = false, unused = false;
  const std::vector<std::string> user = SplitMergeLines(original, originalNewline);
  const std::vector<std::string> rendered = SplitMergeLines(before, unused);
  const std::vector<std::string> edited = SplitMergeLines(after, unused);
  std::vector<std::string> userForm, renderedForm;
  for (const std::string& line : user) userForm.push_back(MergeNormalForm(line));
  for (const std::string& line : rendered) renderedForm.push_back(MergeNormalForm(line));

  std::vector<std::pair<size_t, size_t>> userToRendered, renderedToEdited;
  if (!AlignMergeSequences(user.size(), rendered.size(),
                           [&](size_t i, size_t j) { return userForm[i] == renderedForm[j]; }, userToRendered) ||
      !AlignMergeSequences(rendered.size(), edited.size(),
                           [&](size_t i, size_t j) { return rendered[i] == edited[j]; }, renderedToEdited))
    return after;
  const size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> userOf(rendered.size(), kNone);
  std::vector<bool> userMatched(user.size(), false);
  for (const auto& pair : userToRendered) {
    userOf[pair.second] = pair.first;
    userMatched[pair.first] = true;
  }

  std::vector<std::string> out;
  size_t userNext = 0;
  // The user's lines up to `end` that the model did not render stay; the
  // rendered ones the edit dropped go.
  auto keepUserLinesBefore = [&](size_t end) {
    for (; userNext < end; ++userNext)
      if (!userMatched[userNext]) out.push_back(user[userNext]);
  };
  size_t r = 0, e = 0;
  renderedToEdited.emplace_back(rendered.size(), edited.size());
  for (const auto& pair : renderedToEdited) {
    size_t firstUser = kNone;
    for (size_t k = r; k < pair.first && firstUser == kNone; ++k) firstUser = userOf[k];
    if (firstUser != kNone) keepUserLinesBefore(firstUser);
    for (size_t k = e; k < pair.second; ++k) {
      const size_t replaced = r + (k - e);
      const size_t template_ = replaced < pair.first ? userOf[replaced] : kNone;
      if (template_ != kNone) {
        out.push_back(MergeEditedLine(user[template_], edited[k]));
      } else {
        // A line of its own: indented as the line before it.
        const std::string indent = out.empty() ? std::string() : LeadingMergeBlanks(out.back());
        size_t first = 0;
        while (first < edited[k].size() && IsMergeBlank(edited[k][first])) ++first;
        out.push_back(indent + edited[k].substr(first));
      }
    }
    if (pair.first < rendered.size() && userOf[pair.first] != kNone) {
      keepUserLinesBefore(userOf[pair.first]);
      out.push_back(user[userOf[pair.first]]);
      userNext = userOf[pair.first] + 1;
    }
    r = pair.first + 1;
    e = pair.second + 1;
  }
  keepUserLinesBefore(user.size());

  std::string text;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k != 0) text += '\n';
    text += out[k];
  }
  if (originalNewline && !out.empty()) text += '\n';
  return text;
}

bool SameConfigLines(const std::string& a, const std::string& b) {
  bool unused = false;
  const std::vector<std::string> left = SplitMergeLines(a, unused);
  const std::vector<std::string> right = SplitMergeLines(b, unused);
  if (left.size() != right.size()) return false;
  for (size_t k = 0; k < left.size(); ++k)
    if (MergeNormalForm(left[k]) != MergeNormalForm(right[k])) return false;
  return true;
}

}  // namespace RestoreAnywhere
