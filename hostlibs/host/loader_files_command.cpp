#include "hostlibs/host/loader_files_command.h"

#include <boost/shared_ptr.hpp>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/replace_content_request.h"
#include "common/text.h"
#include "component/entry/interface_map.h"
#include "component/entry/loader_area_access.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

namespace {

const CommandSyntax kSyntax{
    "loader-files",
    "[--json] [--cat NAME | --put NAME=SRC [--commit]]",
    "List the files of the maker's loader installed on the machine: the loader record in sector 0 of BIOS disk 0x80 "
    "(the first --image) leads to the boot partition and its loader area. --cat prints a file; --put rewrites one in "
    "place with the bytes of the local file SRC, in every copy of the area, only with --commit (the file cannot grow "
    "past the blocks it has).",
    {{"--json", nullptr, "one JSON document: {\"copies\": N, \"entries\": [...]}"},
     {"--cat", "NAME", "print the file NAME"},
     {"--put", "NAME=SRC", "rewrite the file NAME with the bytes of SRC"},
     {"--commit", nullptr, "write; without it --put only says what it would write"}}};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string Reason(const Common::Error& error, const char* fallback) {
  return error.Failed() ? Common::ToUtf8(error.Text()) : std::string(fallback);
}

int List(Session& session, rio_dir& dir, uint32_t copies, bool json) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  // An area without entries lists nothing; any other failure is one.
  if (!it && dir.LastError().Code() != Common::kErrFileEnd) {
    ReportError(session, session.subject, Reason(dir.LastError(), "the loader directory cannot be read"));
    return kFailed;
  }
  std::string out = json ? "{\"copies\": " + std::to_string(copies) + ", \"entries\": [" : "";
  bool first = true;
  for (; it && !it->HasError(); it->Next()) {
    const std::string name = Common::ToUtf8(it->GetName());
    char line[160];
    if (json) {
      std::snprintf(line, sizeof line, "%s{\"name\": %s, \"size\": %" PRIu64 ", \"first_block\": %" PRIu64 "}",
                    first ? "" : ", ", JsonString(name).c_str(), it->GetSize(), it->GetFileId());
    } else {
      std::snprintf(line, sizeof line, "%-12s %10" PRIu64 "  block %" PRIu64 "  %u %s\n", name.c_str(), it->GetSize(),
                    it->GetFileId(), copies, copies == 1 ? "copy" : "copies");
    }
    out += line;
    first = false;
  }
  if (json) out += "]}\n";
  std::fputs(out.c_str(), session.out);
  return 0;
}

int Put(Session& session, rio_dir& dir, const std::string& spec, uint32_t copies, bool commit) {
  const size_t equals = spec.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
    ReportError(session, "", "--put takes NAME=SRC");
    return kBadUsage;
  }
  const std::string name = spec.substr(0, equals);
  const std::string source = spec.substr(equals + 1);
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    ReportError(session, source, "cannot be read");
    return kFailed;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string wide;
  Common::Utf8ToUtf16(wide, name);
  std::unique_ptr<i_dir::iterator> at(dir.GetEntryIterator(wide.c_str()));
  if (!at || at->HasError()) {
    ReportError(session, session.subject, name + ": no such file in the loader area");
    return kFailed;
  }
  // Two copies keep the file's blocks: more bytes than they hold would be
  // cut. One copy takes free blocks of the area, which the rewrite finds.
  if (copies != 1 && bytes.size() > at->GetAllocatedSize()) {
    ReportError(session, session.subject,
                name + ": " + std::to_string(bytes.size()) + " bytes do not fit the " +
                    std::to_string(at->GetAllocatedSize()) + " its blocks hold (The disk is full.)");
    return kFailed;
  }
  if (!commit) {
    std::fprintf(session.out, "would write %zu bytes to %s (nothing written; add --commit)\n", bytes.size(),
                 name.c_str());
    return 0;
  }
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(at.get(), false));
  if (!file) {
    ReportError(session, session.subject, name + ": " + Reason(dir.LastError(), "cannot be opened"));
    return kFailed;
  }
  // Bytes and size in one request: each copy whole before it is named first.
  Common::ReplaceContentRequest replace;
  replace.bytes = bytes.data();
  replace.size = bytes.size();
  file->Control(&replace);
  if (file->HasError()) {
    ReportError(session, session.subject, name + ": " + Reason(file->LastError(), "was not written whole"));
    return kFailed;
  }
  std::fprintf(session.out, "wrote %zu bytes to %s\n", bytes.size(), name.c_str());
  return 0;
}

}  // namespace

int LoaderFiles(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (flags.Has("--cat") && flags.Has("--put")) {
    ReportError(session, "", "--cat and --put exclude each other");
    return kBadUsage;
  }
  const bool commit = flags.Has("--commit");
  if (commit && !flags.Has("--put")) {
    ReportError(session, "", "--commit goes with --put");
    return kBadUsage;
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  Packet reply;
  const Element view = GetView(session, components, reply);
  if (!view) return kFailed;
  // Disk 0x80 is the first image until the machine folder numbers them.
  if (!session.images.empty()) session.subject = session.images.front();
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::LoaderAreaAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::LoaderAreaAccess>()))
                       : nullptr;
  if (!access) {
    ReportError(session, session.subject, "the plug-in offers no access to the loader area");
    return kFailed;
  }
  boost::shared_ptr<rio_dir> dir;
  uint32_t copies = 0;
  const Common::Error opened = access->OpenLoaderArea(view.Child("ID").Text(), commit, dir, copies);
  if (opened.Failed() || !dir) {
    ReportError(session, session.subject, Reason(opened, "no loader area"));
    return kFailed;
  }
  if (flags.Has("--put")) return Put(session, *dir, flags.Value("--put"), copies, commit);
  if (flags.Has("--cat")) {
    std::u16string wide;
    Common::Utf8ToUtf16(wide, flags.Value("--cat"));
    std::unique_ptr<ri_file> file(dir->OpenFile(wide.c_str(), false));
    std::string why;
    if (!file) {
      ReportError(session, session.subject, flags.Value("--cat") + ": no such file in the loader area");
      return kFailed;
    }
    if (!WriteFileOut(*file, session.out, why)) {
      ReportError(session, session.subject, flags.Value("--cat") + ": " + why);
      return kFailed;
    }
    return 0;
  }
  return List(session, *dir, copies, flags.Has("--json"));
}

}  // namespace Host
