#include "hostlibs/host/grub_config_command.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "component/entry/boot_access.h"
#include "hostlibs/host/boot_commands.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"

namespace Host {
namespace {

using ComponentManagement::GrubConfigEdit;
using ComponentManagement::GrubConfigLine;
using ComponentManagement::GrubConfigRecord;

// Where a configuration lies when --file names none, tried in order; a
// name with a replacement a cut left half done beside it counts.
const char* const kKnownNames[] = {
    "/grub.cfg",
    "/grub.conf",
    "/menu.lst",
    "/grub/grub.cfg",
    "/grub/grub.conf",
    "/grub/menu.lst",
    "/grub2/grub.cfg",
    "/boot/grub.cfg",
    "/boot/grub.conf",
    "/boot/menu.lst",
    "/boot/grub/grub.cfg",
    "/boot/grub/grub.conf",
    "/boot/grub/menu.lst",
    "/boot/grub2/grub.cfg",
    "/elilo.conf",
    "/efi/debian/elilo.conf",
};

const char* const kDialectNames[] = {"grub-legacy", "grub2", "elilo"};

const CommandSyntax& Syntax() {
  static const CommandSyntax syntax = FileSyntax(
      "grub-config",
      "--disk N --partition P [--file PATH] [--json] [--entry K (--set-kernel TEXT | --set-initrd TEXT | "
      "--set-root DEVICE | --add-root DEVICE)] [--commit]",
      "Show a partition's GRUB or ELILO configuration, or edit one menu entry of it.", 0, true,
      {{"--file", "PATH", "the configuration file (default: the first of the usual names that exists)"},
       {"--json", nullptr, "one JSON document"},
       {"--entry", "K", "the menu entry to edit, counted from 0 in file order"},
       {"--set-kernel", "TEXT", "the entry's kernel line arguments"},
       {"--set-initrd", "TEXT", "the entry's initrd line arguments"},
       {"--set-root", "DEVICE", "the value of the entry's root line"},
       {"--add-root", "DEVICE", "a root line added after the entry's title"}});
  return syntax;
}

// Whether `path` (from the root, "/" separated) names a configuration, and
// its parent; nothing is reported for a path that does not.
bool Found(MountedPartition& m, const std::string& path, std::unique_ptr<rio_dir>& parent, std::u16string& leaf) {
  std::vector<std::u16string> names;
  std::string why;
  if (!SplitTreePath(path, names, why) || names.empty()) return false;
  leaf = names.back();
  names.pop_back();
  parent = OpenTreeDirectory(m.Root(), names, why);
  if (!parent) return false;
  return Exists(*parent, leaf) || Exists(*parent, leaf + u".new") || Exists(*parent, leaf + u".old");
}

std::string Line(const GrubConfigLine& line) {
  std::string text = std::to_string(line.kind) + " " + line.keyword;
  for (const std::string& a : line.arguments) text += " " + a;
  return text;
}

void Print(Session& session, const std::string& path, const GrubConfigRecord& r, bool json) {
  const char* dialect = r.dialect >= 0 && r.dialect <= 2 ? kDialectNames[r.dialect] : "none";
  const char* ending = r.lineEnding == 0 ? "crlf" : "lf";
  if (!json) {
    std::fprintf(session.out, "file %s\ndialect %s\nline-ending %s\n", path.c_str(), dialect, ending);
    uint32_t menu = 0;
    for (const GrubConfigLine& line : r.lines) {
      if (line.type == 0) std::fprintf(session.out, "command %s\n", Line(line).c_str());
      if (line.type != 2) continue;
      std::fprintf(session.out, "entry %u: title %s\n", menu++, Common::JsonString(line.title).c_str());
      if (line.hasKernel) std::fprintf(session.out, "  kernel %s\n", line.kernel.c_str());
      if (line.hasInitrd) std::fprintf(session.out, "  initrd %s\n", line.initrd.c_str());
      if (line.hasRoot) std::fprintf(session.out, "  root %s\n", line.root.c_str());
    }
    return;
  }
  std::string out = "{\"file\": " + Common::JsonString(path) + ", \"dialect\": \"" + dialect +
                    "\", \"lineEnding\": \"" + ending + "\", \"commands\": [";
  std::string entries;
  bool firstCommand = true;
  for (const GrubConfigLine& line : r.lines) {
    if (line.type == 0) {
      out += std::string(firstCommand ? "" : ", ") + "{\"kind\": " + std::to_string(line.kind) +
             ", \"keyword\": " + Common::JsonString(line.keyword) + ", \"arguments\": [";
      for (size_t i = 0; i < line.arguments.size(); ++i) out += (i ? ", " : "") + Common::JsonString(line.arguments[i]);
      out += "]}";
      firstCommand = false;
    } else if (line.type == 2) {
      entries += std::string(entries.empty() ? "" : ", ") + "{\"title\": " + Common::JsonString(line.title);
      if (line.hasKernel) entries += ", \"kernel\": " + Common::JsonString(line.kernel);
      if (line.hasInitrd) entries += ", \"initrd\": " + Common::JsonString(line.initrd);
      if (line.hasRoot) entries += ", \"root\": " + Common::JsonString(line.root);
      entries += "}";
    }
  }
  out += "], \"entries\": [" + entries + "]}\n";
  std::fputs(out.c_str(), session.out);
}

}  // namespace

int GrubConfig(Session& session, int argc, char** argv) {
  const CommandSyntax& syntax = Syntax();
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  if (!ExclusiveFlags(syntax, flags, {"--set-kernel", "--set-initrd", "--set-root", "--add-root"}, session.err))
    return kBadUsage;
  std::vector<GrubConfigEdit> edits;
  const struct {
    const char* flag;
    GrubConfigEdit::What what;
  } kinds[] = {{"--set-kernel", GrubConfigEdit::kSetKernel},
               {"--set-initrd", GrubConfigEdit::kSetInitrd},
               {"--set-root", GrubConfigEdit::kSetRoot},
               {"--add-root", GrubConfigEdit::kAddRoot}};
  for (const auto& kind : kinds) {
    if (!flags.Has(kind.flag)) continue;
    GrubConfigEdit edit;
    edit.what = kind.what;
    edit.value = flags.Value(kind.flag);
    uint64_t entry = 0;
    if (!RequireFlags(syntax, flags, {"--entry"}, session.err) ||
        !NumberFlag(syntax, flags, "--entry", entry, session.err))
      return kBadUsage;
    if (entry > UINT32_MAX) return BadUsage(syntax, session.err, "--entry is out of range: " + flags.Value("--entry"));
    edit.entry = static_cast<uint32_t>(entry);
    edits.push_back(edit);
  }
  if (edits.empty() && flags.Has("--entry"))
    return BadUsage(syntax, session.err, "--entry needs an edit (--set-kernel, --set-initrd, --set-root, --add-root)");
  if (edits.empty() && t.commit) return BadUsage(syntax, session.err, "--commit needs an edit");

  MountedPartition m;
  if (!m.Open(session, t, t.commit)) return kFailed;
  std::string path = flags.Value("--file");
  std::unique_ptr<rio_dir> parent;
  std::u16string leaf;
  if (path.empty()) {
    for (const char* name : kKnownNames) {
      parent.reset();
      if (Found(m, name, parent, leaf)) {
        path = name;
        break;
      }
    }
    if (path.empty()) {
      ReportError(session, m.Subject(), "no GRUB or ELILO configuration under the usual names");
      return kFailed;
    }
  } else if (!OpenParent(session, m, path, parent, leaf)) {
    return kFailed;
  }
  PluginComponents components;
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return kFailed;
  GrubConfigRecord record;
  const Common::Error loaded = access->LoadGrubConfig(*parent, leaf, edits, record);
  if (loaded.Failed()) {
    ReportError(session, m.Subject(), path + ": " + ErrorLine(session, loaded));
    return kFailed;
  }
  if (edits.empty()) {
    Print(session, path, record, flags.Has("--json"));
    return 0;
  }
  // A text that does not render whole is never written: an entry would
  // vanish from the file.
  if (record.textError.Failed()) {
    ReportError(session, m.Subject(), path + ": the edited configuration cannot be written: " +
                                          ErrorLine(session, record.textError));
    return kFailed;
  }
  if (!t.commit) {
    std::fprintf(session.out, "would write %s (%zu bytes; nothing written; add --commit)\n", path.c_str(),
                 record.text.size());
    return 0;
  }
  const Common::Error written = access->WriteGrubConfig(*parent, leaf, record.text);
  if (written.Failed()) {
    ReportError(session, m.Subject(), path + ": " + ErrorLine(session, written));
    return kFailed;
  }
  parent.reset();
  if (!m.FlushAll(session)) return kFailed;
  Print(session, path, record, flags.Has("--json"));
  return 0;
}

}  // namespace Host
