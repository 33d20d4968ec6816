/*
 * Reads GRUB device strings, Linux names and UEFI hard-drive nodes into location values, and
 * writes the UEFI nodes back as text. The parser puts a device string into parentheses and picks a
 * reader by its prefix; md and LVM strings first become Linux names, so they share the name
 * readers with callers that start from such a name. A device map changes only how strings holding
 * a /dev/ path are read. The readers fill their location output only after a successful parse, so
 * the caller's value survives a failure.
 */
#include "boot/restore_linux/grub_locations.h"

#include <tuple>

#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_device_texts.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/number.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr int32_t kTraceDebug = 1;
constexpr uint32_t kTraceComponent = 29;
constexpr uint32_t kMsgNotSupported = 1004;
const char kTrimSet[] = " \t\n\r";

// The level is checked before any text is widened or formatted, so a silent trace costs little.
// The second text is optional and fills {1}.
void TraceDebug(const char16_t* templ, const std::string& first, const std::string* second = nullptr) {
  if (!Common::TraceReaches(kTraceDebug)) return;
  Fdisk::FormatMessage message(templ);
  message << detail::WidenText(first);
  if (second) message << detail::WidenText(*second);
  const std::u16string text = message;
  Common::Trace(kTraceDebug, kTraceComponent, 0, text.c_str());
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The parser used without a device map. Parse reaches the readers through virtual calls, so a
// subclass can replace one of them and keep the dispatch.
class GrubLocationParserImpl : public GrubLocationParser {
 public:
  bool Parse(const std::string& text, GrubLocation& out) const override {
    std::string device = text;
    // A bare "hd0,1" becomes "(hd0,1)", so the prefixes below need only one form. Empty text has
    // no front or back to look at; it stays empty, matches no prefix and is refused.
    if (!text.empty() && !(text.front() == '(' && text.back() == ')')) device = "(" + text + ")";
    if (StartsWith(device, "(hd") || StartsWith(device, "(,")) return ParseHd(device, out);
    if (StartsWith(device, "(md")) return ParseMd(device, out);
    if (StartsWith(device, "(lvm")) return ParseLvm(device, out);
    if (StartsWith(device, "(/dev/")) return ParseDevicePath(device, out);
    TraceDebug(u"Unsupported grub root entry ({0}).", text);
    return false;
  }

  bool ParseWithUefi(const std::string& text, GrubLocation& out, const UefiByDisk& uefiByDisk) const override {
    if (!Parse(text, out)) return false;
    // The disk number just parsed is the key. A hit changes the kind to UEFI and attaches a set
    // holding that one node, while disk and partition keep their parsed values.
    const auto found = uefiByDisk.find(out.disk);
    if (found != uefiByDisk.end()) {
      out.kind = kLocationUefi;
      out.uefi = boost::shared_ptr<const UefiParameterSet>(new UefiParameterSet{found->second});
    }
    return true;
  }

  bool ParseHd(const std::string& text, GrubLocation& out) const override {
    uint64_t disk = 0;
    uint64_t partition = 0;
    if (!qir::ParseGrubDevice(text, disk, partition)) {
      TraceDebug(u"Unsupported grub root entry ({0}).", text);
      return false;
    }
    out.kind = kLocationBios;
    out.disk = static_cast<uint32_t>(disk);
    out.partition = static_cast<uint32_t>(partition);
    return true;
  }

  bool ParseMd(const std::string& text, GrubLocation& out) const override {
    const std::string name = qir::GrubDeviceToLinuxName(text);
    // GrubDeviceToLinuxName answers with an empty name for text it cannot translate.
    return !name.empty() && ParseMdName(name, out);
  }

  bool ParseLvm(const std::string& text, GrubLocation& out) const override {
    const std::string name = qir::GrubDeviceToLinuxName(text);
    return !name.empty() && ParseMapperName(name, out);
  }

  bool ParseDevicePath(const std::string& text, GrubLocation& out) const override {
    return ParseUnmappedPath(text, out);
  }

 protected:
  // Without a mapping the path's disk is unknown, so only the partition part is kept:
  // "(/dev/sda,1)" has its comma at 9 and is shortened to "(,1)". Text without a comma names no
  // partition and is refused.
  bool ParseUnmappedPath(const std::string& text, GrubLocation& out) const {
    const size_t comma = text.find(',');
    if (comma == std::string::npos || comma < 2) return false;
    const std::string shortened = text.substr(0, 1) + text.substr(comma);
    TraceDebug(u"No device.map use {0} instead {1}.", shortened, &text);
    return ParseHd(shortened, out);
  }
};

// Differs from the base only in /dev/ paths, which it looks up in the device map; a path missing
// from the map is handled as if there were no map.
class MappedGrubLocationParser : public GrubLocationParserImpl {
 public:
  explicit MappedGrubLocationParser(std::map<std::string, std::string> deviceMap)
      : deviceMap_(std::move(deviceMap)) {}

  bool ParseDevicePath(const std::string& text, GrubLocation& out) const override {
    const size_t comma = text.find(',');
    const size_t open = text.find('(');
    if (comma == std::string::npos || open == std::string::npos || comma <= open) return false;
    const auto found = deviceMap_.find(text.substr(open + 1, comma - open - 1));
    if (found == deviceMap_.end()) return ParseUnmappedPath(text, out);
    // The map holds disk names without parentheses, so the ones in the text are reused: with
    // /dev/sda mapped to hd0, "(/dev/sda,1)" becomes "(hd0,1)".
    return ParseHd(text.substr(0, open + 1) + found->second + text.substr(comma), out);
  }

 private:
  const std::map<std::string, std::string> deviceMap_;
};

// The last 8 bytes of the signature, one by one as unsigned bytes.
std::tuple<uint32_t, uint64_t, uint64_t, uint32_t, uint16_t, uint16_t, uint64_t> OrderKey(
    const UefiLocationParameters& p) {
  // Shifting the first byte in first makes it the most significant, so comparing the numbers
  // orders signatures just as comparing the bytes from left to right would.
  uint64_t tail = 0;
  for (uint8_t b : p.signature.data4) tail = (tail << 8) | b;
  return std::make_tuple(p.partitionNumber, p.start, p.length, p.signature.data1, p.signature.data2,
                         p.signature.data3, tail);
}

// Reads a field with blanks around it allowed; "0x" is refused by the reader.
bool ParseNumberField(const std::string& text, uint8_t base, uint64_t& value) {
  return !text.empty() && Common::ParseUInt64(value, text, base);
}

// Fixed width, zero-padded and upper case: Hex(0x1F, 8) gives "0000001F". Digits are filled from
// the right, and a value needing more than the given width would lose its high digits.
std::string Hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value != 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return text;
}

}  // namespace

// Ordering and equality use the same key, so two nodes that a std::set treats as equivalent also
// compare equal. A field added to the struct must enter OrderKey, or nodes differing only there
// would collapse into one.
bool operator<(const UefiLocationParameters& a, const UefiLocationParameters& b) {
  return OrderKey(a) < OrderKey(b);
}

bool operator==(const UefiLocationParameters& a, const UefiLocationParameters& b) {
  return OrderKey(a) == OrderKey(b);
}

std::map<std::string, std::string> ReadDeviceMap(i_file& file) {
  std::map<std::string, std::string> deviceMap;
  qir::ConfigLineReader reader(file);
  std::string line;
  while (!file.HasError() && reader.Next(line)) {
    // GRUB skips comment lines; a commented-out mapping must not win.
    const size_t first = line.find_first_not_of(kTrimSet);
    if (first != std::string::npos && line[first] == '#') continue;
    // For "(hd0) /dev/sda" the parentheses are at 0 and 4 and the path starts at 6, giving the
    // entry /dev/sda -> hd0. Lines without a well-ordered pair of parentheses, or with nothing but
    // blanks after it, are skipped.
    const size_t open = line.find('(');
    const size_t close = line.find(')');
    if (close == std::string::npos || close + 1 == line.size()) continue;
    if (open == std::string::npos || open >= close) continue;
    const size_t from = line.find_first_not_of(kTrimSet, close + 1);
    if (from == std::string::npos) continue;
    const size_t to = line.find_first_of(kTrimSet, from);
    // emplace leaves an existing key alone, which is what lets the first line for a path win;
    // assignment would let the last one win.
    deviceMap.emplace(line.substr(from, to == std::string::npos ? std::string::npos : to - from),
                      line.substr(open + 1, close - open - 1));
  }
  return deviceMap;
}

boost::shared_ptr<GrubLocationParser> CreateGrubLocationParser(std::unique_ptr<i_file>& deviceMap) {
  if (!deviceMap || deviceMap->HasError()) return boost::shared_ptr<GrubLocationParser>(new GrubLocationParserImpl);
  // Moving the file into a local empties the caller's pointer and deletes the file on leaving,
  // also when reading the map throws.
  const std::unique_ptr<i_file> file = std::move(deviceMap);
  return boost::shared_ptr<GrubLocationParser>(new MappedGrubLocationParser(ReadDeviceMap(*file)));
}

// "md127" gives disk 127 and partition 0: the array number takes the place of the disk. A bare
// "md" or a rest that is not a decimal number is refused.
bool ParseMdName(const std::string& name, GrubLocation& out) {
  if (name.size() <= 2 || name.compare(0, 2, "md") != 0) return false;
  uint64_t number = 0;
  if (!Common::ParseUInt64(number, name.substr(2), uint8_t(10))) return false;
  out.kind = kLocationMd;
  out.disk = static_cast<uint32_t>(number);
  out.partition = 0;
  return true;
}

namespace {

// One name of a device-mapper pair: "--" stands for '-', a single '-' ends it.
std::string TakeToken(std::string& work) {
  std::string token;
  for (size_t i = 0; i < work.size(); ++i) {
    if (work[i] != '-') {
      token.push_back(work[i]);
    } else if (i + 1 < work.size() && work[i + 1] == '-') {
      token.push_back('-');
      ++i;
    } else {
      // Removes the finished name and its separator, so the next call starts at the second name:
      // "vg--a-lv" yields "vg-a" and leaves "lv".
      work.erase(0, i + 1);
      return token;
    }
  }
  return token;
}

}  // namespace

// The order of the two calls matters, since the first one cuts the group name off the working
// copy. The outputs may already be changed when an error is returned.
Common::Error SplitMapperName(const std::string& name, std::string& vg, std::string& lv) {
  std::string work = name;
  vg = TakeToken(work);
  if (!vg.empty()) lv = TakeToken(work);
  if (vg.empty() || lv.empty())
    return Common::Error(COMMON_LINE_TAG, Common::kErrNotSupported, Common::Msg(kMsgNotSupported));
  return Common::Error();
}

bool ParseMapperName(const std::string& name, GrubLocation& out) {
  const size_t last = name.rfind('/');
  // A slash at position 0 with no later one leaves no directory, and would also make the search
  // from last - 1 below wrap around. A trailing slash leaves no volume name.
  if (name.empty() || last == 0 || (last != std::string::npos && last + 1 == name.size())) return false;
  std::string vg;
  std::string lv;
  if (last == std::string::npos) {
    if (SplitMapperName(name, vg, lv).Failed()) return false;
  } else {
    // The last two path parts decide. In "/dev/vg/lv" the slashes used are at 4 and 7, so the
    // directory is "vg" and the tail "lv". An empty directory, as in "a//b", is refused, and so is
    // one directly under the root.
    const size_t before = name.rfind('/', last - 1);
    if (before == 0 || (before != std::string::npos && before + 1 == last)) return false;
    const size_t dirStart = before == std::string::npos ? 0 : before + 1;
    const std::string directory = name.substr(dirStart, last - dirStart);
    const std::string tail = name.substr(last + 1);
    if (directory == "mapper") {
      if (SplitMapperName(tail, vg, lv).Failed()) return false;
    } else {
      // In the directory form the two names are already separate, so dashes are taken literally;
      // only the mapper form doubles them.
      vg = directory;
      lv = tail;
    }
  }
  out.kind = kLocationLvm;
  // A volume has no disk or partition number of its own; the two names identify it.
  out.disk = kLocationNoNumber;
  out.partition = kLocationNoNumber;
  out.vg = vg;
  out.lv = lv;
  return true;
}

// Takes four comma-separated fields, the first three hexadecimal and the last a GUID. In
// "HD(1,800,64000,...)" the commas are at 4, 8 and 14, giving partition 1, start 2048 and length
// 409600.
bool ParseUefiHd(const std::string& text, UefiLocationParameters& out) {
  if (!StartsWith(text, "HD(") && !StartsWith(text, "hd(")) return false;
  const size_t close = text.find(')');
  if (close == std::string::npos || close <= 3) return false;
  size_t commas[3];
  size_t from = 3;
  for (size_t& comma : commas) {
    comma = text.find(',', from);
    if (comma == std::string::npos || comma + 1 >= close) return false;
    from = comma + 1;
  }
  // Exactly three commas are accepted; a further one is refused even behind the closing
  // parenthesis.
  if (text.find(',', commas[2] + 1) != std::string::npos) return false;
  uint64_t number = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  // Refuses empty fields before the substrings are taken.
  if (commas[0] <= 3 || commas[1] <= commas[0] + 1 || commas[2] <= commas[1] + 1) return false;
  if (!ParseNumberField(text.substr(3, commas[0] - 3), 16, number) ||
      !ParseNumberField(text.substr(commas[0] + 1, commas[1] - commas[0] - 1), 16, start) ||
      !ParseNumberField(text.substr(commas[1] + 1, commas[2] - commas[1] - 1), 16, length))
    return false;
  Common::Guid signature;
  const std::string guidText = text.substr(commas[2] + 1, close - commas[2] - 1);
  if (!Common::Guid::FromString(signature, guidText.c_str())) return false;
  out.partitionNumber = static_cast<uint32_t>(number);
  out.start = start;
  out.length = length;
  out.signature = signature;
  return true;
}

std::string FormatUefiHd(const UefiLocationParameters& p) {
  // The widths are fixed, so partition 1 is written as 00000001 and start 2048 as
  // 0000000000000800.
  Fdisk::FormatMessage message(u"HD({0},{1},{2},{3})");
  message << detail::WidenText(Hex(p.partitionNumber, 8)) << detail::WidenText(Hex(p.start, 16)) << detail::WidenText(Hex(p.length, 16))
          << detail::WidenText(p.signature.ToString());
  return detail::NarrowText(message);
}

bool UefiSetsIntersect(const UefiParameterSetPtr& a, const UefiParameterSetPtr& b) {
  // The same pointer counts as intersecting without a look inside, so two null sets do as well; a
  // null set against a real one does not.
  if (a == b) return true;
  if (!a || !b) return false;
  auto i = a->begin();
  auto j = b->begin();
  // Both sets are sorted by the same operator<, so advancing the side with the smaller element
  // cannot skip a common one, and a single pass is enough.
  while (i != a->end() && j != b->end()) {
    if (*i < *j)
      ++i;
    else if (*j < *i)
      ++j;
    else
      return true;
  }
  return false;
}

bool FirstUefiLocation(const UefiParameterSetPtr& set, UefiLocationParameters& out) {
  if (!set || set->empty()) return false;
  // The first element is the smallest in OrderKey order, so the choice does not depend on the
  // order of insertion.
  out = *set->begin();
  return true;
}

bool FormatFirstUefiLocation(const UefiParameterSetPtr& set, std::string& text) {
  UefiLocationParameters first;
  if (!FirstUefiLocation(set, first)) return false;
  text = FormatUefiHd(first);
  return true;
}

}  // namespace RestoreAnywhere
