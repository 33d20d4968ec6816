#pragma once
// Finishing a change a failed or cut run left in its resume record, as a
// user would: the command `view` names, run with --commit.
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace TestSupport {

// `host` is the host and its global flags (--lib, --image ...). The
// command `view` names for the first interrupted change ("run `corvane_host
// resume --disk N --partition P`"), in `named` when given; "" once that
// command, given --commit, finished, else what went wrong.
inline std::string ResumeWhatViewNames(const std::vector<std::string>& host, std::string* named = nullptr) {
  std::vector<std::string> view = host;
  view.push_back("view");
  const RunResult shown = RunProgram(view);
  const std::string hint = "run `corvane_host resume ";
  const size_t at = shown.out.find(hint);
  if (at == std::string::npos) return "view names no interrupted change: " + shown.out + shown.err;
  const size_t end = shown.out.find('`', at + hint.size());
  if (end == std::string::npos) return "view's line is cut short: " + shown.out;
  if (named) *named = shown.out.substr(at, end + 1 - at);
  std::vector<std::string> resume = host;
  std::istringstream words(shown.out.substr(at + 5, end - at - 5));
  std::string word;
  words >> word;  // the host's own name
  while (words >> word) resume.push_back(word);
  resume.push_back("--commit");
  const RunResult finished = RunProgram(resume);
  if (finished.status != 0) return "resume failed: " + finished.out + finished.err;
  return "";
}

}  // namespace TestSupport
