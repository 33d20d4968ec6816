/*
 * Carries out the sectors command: reads, writes, fills, searches or copies raw bytes by sending
 * requests to the SectoriaManager component. SectorsCommand checks the flags first, then loads the
 * components and reads the view, and only then works out the object and the amounts, because a
 * plain number counts sectors of the chosen disk. Each branch builds its own fields and hands them
 * to Send, which adds the view. Write, fill and copy stop after a line on the session's error
 * stream unless --commit is given.
 */
#include "hostlibs/host/sector_commands.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/serialization/base64.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/view_records.h"

namespace Host {
namespace {

// Status of a search that found nothing.
constexpr int kNotFound = 3;
// The most bytes one Read call carries.
constexpr uint64_t kLargestRead = 16ull << 20;

// Must stay above the syntaxes below: they are built during static initialization, in the order
// they are defined, and Syntax copies this list into each of them.
const std::vector<FlagSpec> kObjectFlags = {
    {"--disk", "N", "the disk, as view numbers them"},
    {"--partition", "P", "a partition of the disk instead of the whole disk"},
    {"--at", "POS", "where the range starts (sectors, or bytes with a unit: 100B, 4K, 1M)"}};

CommandSyntax Syntax(const char* sub, const char* synopsis, const char* description,
                     std::vector<FlagSpec> more) {
  std::vector<FlagSpec> flags = kObjectFlags;
  flags.insert(flags.end(), more.begin(), more.end());
  return CommandSyntax{sub, synopsis, description, flags};
}

const CommandSyntax kRead = Syntax("sectors read", "--disk N [--partition P] --at POS --length LEN",
                                   "Print the bytes of a range on standard output.",
                                   {{"--length", "LEN", "how many bytes (sectors, or bytes with a unit)"}});
const CommandSyntax kWrite = Syntax("sectors write", "--disk N [--partition P] --at POS --from FILE [--commit]",
                                    "Write a file's bytes at a position.",
                                    {{"--from", "FILE", "the bytes to write"},
                                     {"--commit", nullptr, "write them (without it nothing is written)"}});
const CommandSyntax kFill = Syntax("sectors fill", "--disk N [--partition P] --at POS --length LEN --byte XX [--commit]",
                                   "Fill a range with one byte value.",
                                   {{"--length", "LEN", "how many bytes"},
                                    {"--byte", "XX", "the value, two hexadecimal digits"},
                                    {"--commit", nullptr, "write them (without it nothing is written)"}});
const CommandSyntax kSearch = Syntax(
    "sectors search",
    "--disk N [--partition P] --at POS --length LEN (--hex HEX | --text TEXT [--code-page N] [--ignore-case])",
    "Print the byte offset of the first match in a range; no match prints nothing and exits 3.",
    {{"--length", "LEN", "how many bytes to search"},
     {"--hex", "HEX", "the pattern's bytes in hexadecimal"},
     {"--text", "TEXT", "the pattern as text"},
     {"--code-page", "N", "the text's code page number"},
     {"--ignore-case", nullptr, "compare the decoded text without regard to case"}});
const CommandSyntax kCopy = Syntax(
    "sectors copy", "--disk N [--partition P] --at POS --length LEN --to-disk M [--to-partition Q] --to-at POS [--commit]",
    "Copy a range to a position of the same or another disk or partition.",
    {{"--length", "LEN", "how many bytes"},
     {"--to-disk", "M", "the target disk"},
     {"--to-partition", "Q", "a partition of the target disk"},
     {"--to-at", "POS", "where the copy goes"},
     {"--commit", nullptr, "write them (without it nothing is written)"}});

// A position or length: a plain number counts sectors; K, M, G, T, P (with
// or without "iB") powers of 1024 bytes, KB, MB, ... powers of 1000, B
// bytes; never rounded.
bool ParseAmount(const std::string& text, uint64_t sectorSize, uint64_t& bytes) {
  // With 512-byte sectors, "8" gives 4096, "4K" 4096, "4KB" 4000 and "100B" 100. `bytes` is set
  // only on success.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  uint64_t number = 0;
  // Text that doesn't start with a digit, such as "-5" or "K", is refused here.
  if (digits == 0 || !ParseDecimal(std::string_view(text).substr(0, digits), number)) return false;
  const std::string unit = text.substr(digits);
  uint64_t scale = 0;
  // The order matters: a letter's index plus one is its power, so M, at index 1, means the base
  // squared. strchr also matches the terminating zero, hence the test of the character it found.
  static const char* const kUnits = "KMGTP";
  if (unit.empty()) {
    scale = sectorSize;
  } else if (unit == "B") {
    scale = 1;
  } else if (const char* at = std::strchr(kUnits, unit[0]); at && *at) {
    const int power = static_cast<int>(at - kUnits) + 1;
    const std::string rest = unit.substr(1);
    // K and KiB take 1024, KB takes 1000; any other ending, such as "Ki", leaves 0 and is refused.
    const uint64_t base = rest.empty() || rest == "iB" ? 1024 : rest == "B" ? 1000 : 0;
    if (base == 0) return false;
    scale = 1;
    // The largest scale is 1024 to the fifth, 2^50, so this loop can't overflow; only the product
    // below needs a check.
    for (int i = 0; i < power; ++i) scale *= base;
  } else {
    return false;
  }
  // Dividing tests the product without computing it: 16383P passes, while 16384P would be 2^64 and
  // is refused. A number of zero skips the division.
  if (number != 0 && scale > UINT64_MAX / number) return false;
  bytes = number * scale;
  return true;
}

// The sector size must be that of the disk the flag's position lies on: copy passes the target's
// for --to-at and the source's for the rest.
bool AmountFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const char* flag, uint64_t sectorSize,
                uint64_t& bytes, FILE* err) {
  if (ParseAmount(flags.Value(flag), sectorSize, bytes)) return true;
  BadUsage(syntax, err, flag + std::string(" ") + flags.Value(flag) + ": not a position or length");
  return false;
}

// The disk or partition a pair of flags names: its identifier in the view
// and the sector size of its disk. Usage errors name the flag.
struct Object {
  std::string id;
  uint64_t sectorSize = 0;
};
// Returns 0 with `object` filled, or the usage status once the error has been printed. Copy calls
// it a second time with the --to- flags, which is why the flag names are parameters. The view's
// disks must already be in `chosen`.
int ChooseObject(const CommandSyntax& syntax, Session& session, const ChosenDisk& chosen, const ParsedFlags& flags,
                 const char* diskFlag, const char* partitionFlag, Object& object) {
  uint64_t disk = 0;
  if (!NumberFlag(syntax, flags, diskFlag, disk, session.err)) return kBadUsage;
  // The disk number is used as an index just below, so with two disks only 0 and 1 get past this.
  if (disk >= chosen.disks.size())
    return BadUsage(syntax, session.err,
                    std::string(diskFlag) + " " + std::to_string(disk) + ": the view has " +
                        std::to_string(chosen.disks.size()) + " disks");
  const DiskListing& listing = chosen.disks[disk];
  object.sectorSize = listing.sectorSize;
  // Stands for the whole disk unless a partition flag replaces it further down.
  object.id = listing.id;
  if (flags.Has(partitionFlag)) {
    uint64_t number = 0;
    if (!NumberFlag(syntax, flags, partitionFlag, number, session.err)) return kBadUsage;
    // The range is checked before the number is narrowed; otherwise 4294967297 would be taken for
    // partition 1.
    const Extent* p = number <= UINT32_MAX ? FindPartition(listing, static_cast<uint32_t>(number)) : nullptr;
    if (!p)
      return BadUsage(syntax, session.err,
                      std::string(partitionFlag) + " " + std::to_string(number) + ": disk " + std::to_string(disk) +
                          " has no such partition");
    object.id = p->id;
  }
  return 0;
}

// The value goes in as it is, which lets callers nest one field inside another, as fill does with
// Blob in pattern.
std::string Field(const char* name, const std::string& value) {
  return "<" + std::string(name) + ">" + value + "</" + name + ">";
}
// An empty vector may have a null data pointer, so it gives empty text without reaching the
// encoder.
std::string Base64(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? std::string() : Base64EncodeString(bytes.data(), bytes.size());
}

CallResult Send(Session& session, PluginComponents& components, const ChosenDisk& chosen, const char* routine,
                const std::string& more) {
  // Dereferenced without a test: `routine` must be a SectoriaManager name spelled exactly as in
  // kRoutines.
  const RoutineName& name = *FindRoutine("SectoriaManager", routine);
  const std::string text = RequestWithView(name, chosen.view, more);
  // The request travels as the text itself, not in the binary form ToBinaryPacket makes.
  return Call(session, components, name, Bytes(text.begin(), text.end()), 1);
}

// "0aFF" appends 10 and 255. Bytes are added to whatever `out` holds, and after a failure it may
// keep the pairs read before the bad one, so callers use it only on success.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // sscanf alone would take a leading space or sign, as in "+5"; the digit tests on both
    // characters refuse those.
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1 || !std::isxdigit(text[i]) ||
        !std::isxdigit(text[i + 1]))
      return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

int SectorsCommand(Session& session, int argc, char** argv) {
  static const CommandSyntax kTop{"sectors", "(read | write | fill | search | copy) ...",
                                  "Raw bytes of a disk or a partition.", {}};
  if (argc < 1) return BadUsage(kTop, session.err, "which: read, write, fill, search or copy");
  const std::string sub = argv[0];
  const CommandSyntax* syntax = sub == "read"     ? &kRead
                                : sub == "write"  ? &kWrite
                                : sub == "fill"   ? &kFill
                                : sub == "search" ? &kSearch
                                : sub == "copy"   ? &kCopy
                                                  : nullptr;
  if (!syntax) return BadUsage(kTop, session.err, "no command " + sub);
  ParsedFlags flags;
  int status = 0;
  // Skips the subcommand's name. When parsing ends the command, `status` holds what to return.
  if (!ParseFlags(*syntax, argc - 1, argv + 1, flags, session.out, session.err, status)) return status;
  // Write is the one subcommand without a length: the size of its file decides how much is
  // written.
  std::vector<const char*> required{"--disk", "--at"};
  if (sub != "write") required.push_back("--length");
  if (sub == "write") required.push_back("--from");
  if (sub == "fill") required.push_back("--byte");
  if (sub == "copy") {
    required.push_back("--to-disk");
    required.push_back("--to-at");
  }
  for (const char* flag : required)
    if (!flags.Has(flag)) return BadUsage(*syntax, session.err, std::string(flag) + " is required");
  if (sub == "search") {
    // Together the two tests let through exactly one form of pattern, so the search branch can
    // take a missing --hex to mean --text.
    if (!ExclusiveFlags(*syntax, flags, {"--hex", "--text"}, session.err)) return kBadUsage;
    if (!flags.Has("--hex") && !flags.Has("--text")) return BadUsage(*syntax, session.err, "--hex or --text is required");
  }

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  // Called here for the view it puts in `chosen`. A false return is tolerated as long as disks
  // were listed, since ChooseObject makes its own check of the disk the user named.
  ChosenDisk chosen;
  // The view first: disk numbers are checked against it.
  if (!ChooseDisk(session, components, 0, chosen) && chosen.disks.empty()) return kFailed;
  Object object;
  if (int bad = ChooseObject(*syntax, session, chosen, flags, "--disk", "--partition", object)) return bad;
  // The result can be ignored because ChooseObject has already read this same flag and checked it
  // against the list, so the index below is in range.
  uint64_t diskNumber = 0;
  (void)ParseDecimal(flags.Value("--disk"), diskNumber);
  // Errors reported from here on name this image; for a copy it stays the source disk's.
  session.subject = chosen.disks[diskNumber].image;
  // Amounts are read only now because a number without a unit needs the object's sector size. For
  // write, `length` stays 0 and is not used.
  uint64_t at = 0, length = 0;
  if (!AmountFlag(*syntax, flags, "--at", object.sectorSize, at, session.err)) return kBadUsage;
  if (flags.Has("--length") && !AmountFlag(*syntax, flags, "--length", object.sectorSize, length, session.err))
    return kBadUsage;
  // Copy doesn't use this: it names its two objects srcObject and tgtObject.
  const std::string where = Field("object", object.id);

  if (sub == "read") {
    // A length of 40M is read as 16M, 16M and 8M. A length of zero still sends one request of size
    // 0, through the second half of the condition, and the break on `n` then ends the loop.
    for (uint64_t done = 0; done < length || (length == 0 && done == 0);) {
      const uint64_t n = std::min(kLargestRead, length - done);
      CallResult r = Send(session, components, chosen, "Read",
                          where + Field("start", std::to_string(at + done)) +
                              Field("size", std::to_string(n)));
      if (r.status != 0) return r.status;
      Packet reply;
      std::string why;
      if (!ParsePacket(r.outcome.reply, reply, why)) {
        ReportError(session, session.subject, "Read: " + why);
        return kFailed;
      }
      std::vector<uint8_t> bytes;
      const std::string text = Child(reply.Root(), {"reply_SectoriaManager_Read", "buf"}).Text();
      // An empty buffer is not treated as a decoding error; it just prints nothing.
      if (!text.empty() && !Base64DecodeString(text, bytes)) {
        ReportError(session, session.subject, "Read: the reply's bytes do not decode");
        return kFailed;
      }
      // Each part is written as it arrives, so a failure in a later call leaves the earlier bytes
      // already on the output.
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), session.out);
      if (n == 0) break;
      done += n;
    }
    return 0;
  }
  if (sub == "search") {
    std::vector<uint8_t> pattern;
    std::string more;
    if (flags.Has("--hex")) {
      if (!ParseHex(flags.Value("--hex"), pattern))
        return BadUsage(*syntax, session.err, "--hex " + flags.Value("--hex") + ": not hexadecimal bytes");
    } else {
      const std::string& text = flags.Value("--text");
      // The pattern is the argument's bytes as they were passed; no conversion is done here, and
      // --code-page only travels along as a number.
      pattern.assign(text.begin(), text.end());
    }
    std::string request = Field("Pattern", Base64(pattern));
    if (flags.Has("--code-page")) {
      uint64_t page = 0;
      if (!NumberFlag(*syntax, flags, "--code-page", page, session.err)) return kBadUsage;
      // An option that is not given is left out of the request altogether; one that is given
      // carries is_init 1 beside its value, the same shape the reply uses for Position.
      request += Field("CodePage", "<optional><is_init>1</is_init><value>" + std::to_string(page) + "</value></optional>");
    }
    if (flags.Has("--ignore-case"))
      request += Field("IgnoreCase", "<optional><is_init>1</is_init><value>1</value></optional>");
    CallResult r = Send(session, components, chosen, "Search",
                        where + Field("searchRequest", request) + Field("start", std::to_string(at)) +
                            Field("size", std::to_string(length)));
    if (r.status != 0) return r.status;
    Packet reply;
    std::string why;
    if (!ParsePacket(r.outcome.reply, reply, why)) {
      ReportError(session, session.subject, "Search: " + why);
      return kFailed;
    }
    // The out record comes after the routine's own result of the same name.
    Element found;
    // Both elements are called "result", so the name alone can't tell them apart; the one that has
    // a Position child is the one wanted.
    for (Element e = Child(reply.Root(), {"reply_SectoriaManager_Search"}).FirstChild(); e; e = e.NextSibling())
      if (e.Name() == "result" && Child(e, {"Position"})) found = Child(e, {"Position", "optional"});
    uint64_t position = 0;
    // No position, one not marked as set and one that isn't a decimal number all end as "not
    // found", with nothing printed. Its status differs from kFailed, which is returned when the
    // reply can't be parsed.
    if (!found || Child(found, {"is_init"}).Text() != "1" ||
        !ParseDecimal(Child(found, {"value"}).Text(), position))
      return kNotFound;
    std::fprintf(session.out, "%" PRIu64 "\n", position);
    return 0;
  }
  const bool commit = flags.Has("--commit");
  if (sub == "write") {
    // Opened and read even without --commit, so a trial run gives the real byte count and fails on
    // a file that can't be opened.
    std::ifstream in(flags.Value("--from"), std::ios::binary);
    if (!in) {
      ReportError(session, flags.Value("--from"), "cannot be read");
      return kFailed;
    }
    // The whole file is held in memory and sent in a single request; only read works in parts. The
    // extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!commit) {
      std::fprintf(session.err, "sectors write: would write %zu bytes at byte %" PRIu64 "; nothing was written "
                   "(--commit writes it)\n", bytes.size(), at);
      return 0;
    }
    return Send(session, components, chosen, "Write",
                where + Field("buf", Base64(bytes)) + Field("start", std::to_string(at)))
        .status;
  }
  if (sub == "fill") {
    std::vector<uint8_t> value;
    // "0a" passes, "0a0b" parses but is two bytes and is refused. The check comes before the
    // --commit test, so a trial run reports a bad value too.
    if (!ParseHex(flags.Value("--byte"), value) || value.size() != 1)
      return BadUsage(*syntax, session.err, "--byte " + flags.Value("--byte") + ": not one byte in hexadecimal");
    if (!commit) {
      std::fprintf(session.err, "sectors fill: would fill %" PRIu64 " bytes at byte %" PRIu64 "; nothing was "
                   "written (--commit writes it)\n", length, at);
      return 0;
    }
    return Send(session, components, chosen, "Fill",
                where + Field("pattern", Field("Blob", Base64(value))) + Field("start", std::to_string(at)) +
                    Field("size", std::to_string(length)))
        .status;
  }
  // Only copy is left here: unknown names were turned away at the top and the other branches have
  // returned.
  Object target;
  if (int bad = ChooseObject(*syntax, session, chosen, flags, "--to-disk", "--to-partition", target)) return bad;
  uint64_t to = 0;
  // Counted in the target's sectors: 8 means 32768 on a disk with 4096-byte sectors, even if --at
  // 8 meant 4096 on a 512-byte source.
  if (!AmountFlag(*syntax, flags, "--to-at", target.sectorSize, to, session.err)) return kBadUsage;
  if (!commit) {
    std::fprintf(session.err, "sectors copy: would copy %" PRIu64 " bytes; nothing was written (--commit writes "
                 "it)\n", length);
    return 0;
  }
  // One request names both ends, so the copied bytes never pass through this function.
  return Send(session, components, chosen, "Copy",
              Field("srcObject", object.id) + Field("srcStart", std::to_string(at)) +
                  Field("size", std::to_string(length)) + Field("tgtObject", target.id) +
                  Field("tgtStart", std::to_string(to)))
      .status;
}

}  // namespace Host
