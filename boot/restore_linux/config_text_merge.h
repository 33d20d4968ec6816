#pragma once
// The user's own configuration text with the model's edits laid over it:
// lines the edit left alone keep their bytes, an edited line keeps its
// indentation and the spacing of the words it keeps.
#include <string>

namespace RestoreAnywhere {

// `original` is the file as read, `before` the model's rendering of it as
// read, `after` its rendering after the edits. Answers `after` when the
// texts are too long to align.
std::string MergeConfigEdits(const std::string& original, const std::string& before, const std::string& after);

// The same lines, each compared with its runs of blanks taken as one.
bool SameConfigLines(const std::string& a, const std::string& b);

}  // namespace RestoreAnywhere
