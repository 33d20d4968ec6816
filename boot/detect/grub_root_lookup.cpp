// What a menu entry names as its root and the partition behind the name;
// kept apart from the enumerator so that the fuzzer reaches them alone.
#include "boot/detect/grub_os_enumerator.h"

#include <string>
#include <vector>

#include "boot/detect/detection_trace.h"

namespace qir {
namespace {

// Compared and cut off without its terminating zero, hence the sizeof less one in
// FindRootParameter.
const char kRootParameter[] = "root=";

using Lookup = boost::shared_ptr<partition_info> (PartitionSet::*)(const std::string&);

struct RootPrefix {
  const char* prefix;
  Lookup lookup;
};

// Tried in order; the first prefix at the text's start decides.
const RootPrefix kRootPrefixes[] = {
    {"LABEL=", &PartitionSet::FindByTextA},
    {"UUID=", &PartitionSet::FindByFileSystemUuid},
    {"/dev/disk/by-uuid/", &PartitionSet::FindByFileSystemUuid},
    {"/dev/", &PartitionSet::FindByLinuxName},
};

// The word as GRUB 2 hands it to the kernel (and ELILO's value without
// its quotes): single quotes literal, double quotes and backslashes
// escaping.
std::string Unquote(const std::string& word) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out.push_back(c);
    } else if (c == '\\' && i + 1 < word.size()) {
      // A backslash that ends the word has nothing to escape; it fails this branch's test and is
      // kept by the last one.
      out.push_back(word[++i]);
    } else if (c == '"') {
      quote = quote ? 0 : '"';
    } else if (c == '\'' && !quote) {
      // Only opens outside double quotes; within them a single quote is an ordinary character and
      // falls to the last branch.
      quote = '\'';
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::u16string WidenGrubBytes(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  // The step through uint8_t stops sign extension: where char is signed, byte 0xC3 would otherwise
  // become 0xFFC3 instead of 0x00C3.
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

void RaiseGrubError(const Common::Error& error) {
  if (error.Failed()) throw error;
}

std::string FindRootParameter(Grub::ConfigType type, Grub::MenuEntry& entry) {
  Grub::Position found;
  if (type == Grub::kElilo) {
    RaiseGrubError(entry.FindCommand(Grub::Kinds::kRoot, found));
    std::string value;
    RaiseGrubError(static_cast<Grub::Command&>(**found).GetArgument(value));
    return Unquote(value);
  }
  // The kernel line is looked up only when there is no module line, so `found` is set by whichever
  // search succeeded. With both present the module line alone is read, even if it has no root.
  if (entry.FindCommand(Grub::Kinds::kModule, found).Failed() && entry.FindCommand(Grub::Kinds::kKernel, found).Failed())
    return std::string();
  std::vector<std::string> arguments;
  RaiseGrubError(static_cast<Grub::Command&>(**found).GetArguments(arguments));
  const size_t length = sizeof(kRootParameter) - 1;
  for (const std::string& argument : arguments)
    if (argument.compare(0, length, kRootParameter) == 0)
      return type == Grub::kGrub2 ? Unquote(argument.substr(length)) : argument.substr(length);
  std::string text;
  entry.GetText(text);
  DebugTrace("Failed to find root parameter of menu entry:\n%s", text.c_str());
  return std::string();
}

boost::shared_ptr<partition_info> FindRootPartition(PartitionSet& partitions, const std::string& root) {
  for (const RootPrefix& row : kRootPrefixes) {
    const size_t length = std::char_traits<char>::length(row.prefix);
    if (root.compare(0, length, row.prefix) != 0) continue;
    const boost::shared_ptr<partition_info> found = (partitions.*row.lookup)(root.substr(length));
    if (found) return found;
    // Without this stop a failed "/dev/disk/by-uuid/X" would go on to the "/dev/" row and be
    // looked up again as the Linux name "disk/by-uuid/X".
    break;
  }
  DebugTrace("Failed to find root partition %s", root.c_str());
  return boost::shared_ptr<partition_info>();
}

Common::Error MakeErrorWithArgument(uint64_t lineTag, uint32_t code, const char16_t* message,
                                    const std::string& argument) {
  std::u16string text = message ? message : u"";
  const std::u16string wide = WidenGrubBytes(argument);
  const size_t placeholder = text.find(u"{0}");
  // Replaces the three units of the first placeholder only; a message without one is used
  // unchanged and the argument is lost.
  if (placeholder != std::u16string::npos) text.replace(placeholder, 3, wide);
  return Common::Error(lineTag, code, text.c_str());
}

}  // namespace qir
