#include "hostlibs/host/vfs_commands.h"

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "component/entry/file_tree_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "vfs/provider_registry.h"
#include "vfs/vfs.h"

namespace Host {

namespace {

constexpr char kDmxPrefix[] = "avfs:/dmx";
// Deeper trees are refused rather than walked without end.
constexpr int kMaxDepth = 256;

bool IsDmxUri(const std::string& uri) {
  const size_t length = sizeof kDmxPrefix - 1;
  return uri.compare(0, length, kDmxPrefix) == 0 && (uri.size() == length || uri[length] == '?');
}

// The URI with `key`'s pairs replaced by key=value at the end.
std::string WithItem(const std::string& uri, const std::string& key, const std::string& value) {
  const size_t question = uri.find('?');
  std::string base = uri.substr(0, question), query;
  if (question != std::string::npos) {
    const std::string given = uri.substr(question + 1);
    size_t at = 0;
    while (at <= given.size()) {
      size_t amp = given.find('&', at);
      if (amp == std::string::npos) amp = given.size();
      const std::string pair = given.substr(at, amp - at);
      const std::string name = pair.substr(0, pair.find('='));
      if (!pair.empty() && name != key) query += (query.empty() ? "" : "&") + pair;
      at = amp + 1;
    }
  }
  query += (query.empty() ? "" : "&") + key + "=" + value;
  return base + "?" + query;
}

// The engine's text with its code, then each reason's.
std::string Describe(const Session& session, const Common::Error& error) {
  if (session.verbose) return ErrorLine(session, error);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", error.Code());
  std::string line = Common::ToUtf8(error.Text()) + " (" + hex + ")";
  if (error.Reason().Failed()) line += ": " + ErrorLine(session, error.Reason());
  return line;
}

char KindLetter(uint32_t kind) {
  if (EntryKinds::IsDirectory(kind)) return 'd';
  switch (kind) {
    case EntryKinds::kCharDevice: return 'c';
    case EntryKinds::kBlockDevice: return 'b';
    case EntryKinds::kFifo: return 'p';
    case EntryKinds::kSocket: return 's';
    case EntryKinds::kSymlink: return 'l';
    default: return '-';
  }
}

bool IsDotName(const std::u16string& name) { return name == u"." || name == u".."; }

struct Listing {
  FILE* out;
  bool detailed;
  bool recursive;
  std::string why;
};

std::string Reason(file_object& object, const char* fallback) {
  const Common::Error error = object.TakeError();
  return error.Failed() ? Common::ToUtf8(error.Text()) : std::string(fallback);
}

// Calls `each` with every entry of `dir` but "." and ".."; false with the
// reason when the listing or `each` failed.
bool ForEachEntry(Listing& l, i_dir& dir, const std::string& shown,
                  const std::function<bool(i_dir::iterator&, const std::u16string&)>& each) {
  std::unique_ptr<i_dir::iterator> entry(dir.CreateIterator());
  if (!entry) {
    l.why = shown + ": " + Reason(dir, "cannot be listed");
    return false;
  }
  for (; !entry->HasError(); entry->Next()) {
    const char16_t* raw = entry->GetName();
    if (!raw) break;
    const std::u16string name(raw);
    if (!IsDotName(name) && !each(*entry, name)) return false;
  }
  if (entry->LastError().Code() != Common::kErrFileEnd && entry->HasError()) {
    l.why = shown + ": " + Reason(*entry, "cannot be listed");
    return false;
  }
  return true;
}

// Lists `dir` as `shown`; with -R its directories after it, one iterator
// per level at a time.
bool ListDirectory(Listing& l, i_dir& dir, const std::string& shown, int depth) {
  if (depth > kMaxDepth) {
    l.why = shown + ": directories nested too deep";
    return false;
  }
  if (l.recursive) std::fprintf(l.out, "%s:\n", shown.c_str());
  bool hasDirectories = false;
  const bool listed = ForEachEntry(l, dir, shown, [&](i_dir::iterator& entry, const std::u16string& name) {
    const uint32_t kind = entry.GetFileType();
    hasDirectories = hasDirectories || EntryKinds::IsDirectory(kind);
    const std::string text = Common::ToUtf8JoiningPairs(name);
    if (l.detailed)
      std::fprintf(l.out, "%c %llu %s\n", KindLetter(kind), static_cast<unsigned long long>(entry.GetSize()),
                   text.c_str());
    else
      std::fprintf(l.out, "%s\n", text.c_str());
    return true;
  });
  if (!listed) return false;
  if (!l.recursive || !hasDirectories) return true;
  return ForEachEntry(l, dir, shown, [&](i_dir::iterator& entry, const std::u16string& name) {
    if (!EntryKinds::IsDirectory(entry.GetFileType())) return true;
    const std::string path = (shown == "/" ? "" : shown) + "/" + Common::ToUtf8JoiningPairs(name);
    std::unique_ptr<i_dir> below(dir.OpenDirectoryAt(&entry));
    if (!below) {
      l.why = path + ": " + Reason(dir, "cannot be opened");
      return false;
    }
    return ListDirectory(l, *below, path, depth + 1);
  });
}

}  // namespace

int VfsList(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-ls",
      "URI [-l] [-R] [--disk N --partition P]",
      "List the place an avfs:/dmx URI names (items viewID, volumeID, zpath, file_name, display_name). With "
      "--disk and --partition the view's and the partition's identifiers replace the URI's; -v prints the URI "
      "used on stderr.",
      {{"--disk", "N", "the disk, as view numbers them from 0"},
       {"--partition", "P", "the partition, by the number view shows (as Linux names it, from 1)"},
       {"-l", nullptr, "show each entry's kind (as ls -l shows it) and size"},
       {"-R", nullptr, "list the directories below too"}},
      1,
      1};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (flags.Has("--disk") != flags.Has("--partition"))
    return BadUsage(syntax, session.err, "--disk and --partition go together");
  uint64_t disk = 0, partition = 0;
  if (flags.Has("--disk") && (!NumberFlag(syntax, flags, "--disk", disk, session.err) ||
                              !NumberFlag(syntax, flags, "--partition", partition, session.err)))
    return kBadUsage;
  if (flags.Has("--partition") && (partition == 0 || partition > UINT32_MAX))
    return BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
  std::string uri = flags.Positional()[0];
  // Failures name the images served when no disk was chosen.
  if (session.subject.empty())
    for (const std::string& image : session.images) session.subject += (session.subject.empty() ? "" : ", ") + image;
  if (!IsDmxUri(uri)) {
    ReportError(session, session.subject, uri + ": only avfs:/dmx URIs are listed");
    return kFailed;
  }

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::FileTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::FileTreeAccess>()))
                       : nullptr;
  auto* opener = entry ? static_cast<FileManagement::VfsOpener*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<FileManagement::VfsOpener>()))
                       : nullptr;
  if (!access || !opener) {
    ReportError(session, session.subject, "the plug-in offers no access to file trees by URI");
    return kFailed;
  }
  // Shared: nothing changes the disks while they are read.
  boost::shared_ptr<void> hold;
  const Common::Error held = access->HoldDisks(false, hold);
  if (held.Failed()) {
    ReportError(session, session.subject, ErrorLine(session, held));
    return kFailed;
  }
  if (flags.Has("--disk")) {
    ChosenDisk chosen;
    const DiskListing* listing = ChooseDisk(session, components, disk, chosen);
    if (!listing) return kFailed;
    const Extent* found = FindPartition(*listing, static_cast<uint32_t>(partition));
    if (!found || found->kind == "extended") {
      ReportError(session, session.subject, "no partition " + std::to_string(partition) + " with a file system");
      return kFailed;
    }
    uri = WithItem(WithItem(uri, "viewID", chosen.view.Child("ID").Text()), "volumeID", found->id);
  }
  if (session.verbose) std::fprintf(session.err, "corvane_host: vfs-ls: %s\n", uri.c_str());

  Listing listing{session.out, flags.Has("-l"), flags.Has("-R"), std::string()};
  try {
    std::unique_ptr<FileManagement::VFS> vfs;
    const Common::Error opened = opener->OpenVfs(Common::ToUtf16(uri), vfs);
    if (opened.Failed() || !vfs) {
      ReportError(session, session.subject, uri + ": " + Describe(session, opened));
      return kFailed;
    }
    std::unique_ptr<i_dir> root(vfs->OpenRoot());
    if (!root) {
      ReportError(session, session.subject, uri + ": the place has no tree");
      return kFailed;
    }
    if (!ListDirectory(listing, *root, "/", 0)) {
      ReportError(session, session.subject, uri + ": " + listing.why);
      return kFailed;
    }
  } catch (const Common::Error& caught) {
    ReportError(session, session.subject, uri + ": " + Describe(session, caught));
    return kFailed;
  }
  return 0;
}

}  // namespace Host
