#include "hostlibs/host/vfs_commands.h"

#include <cctype>
#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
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
#include "hostlibs/host/request_context.h"
#include "vfs/addon/addon.h"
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

// The record's text with "{0}" filled from its first text parameter.
std::string FilledText(const Common::Error& error) {
  std::string text = Common::ToUtf8(error.Text());
  const size_t at = text.find("{0}");
  const char* names = error.GetParamNames();
  if (at == std::string::npos || !names) return text;
  const std::string first(names, std::strcspn(names, ","));
  const char16_t* wide = error.GetWideStringParam(first.c_str());
  const char* narrow = wide ? nullptr : error.GetStringParam(first.c_str());
  if (!wide && !narrow) return text;
  return text.replace(at, 3, wide ? Common::ToUtf8(wide) : std::string(narrow));
}

// The engine's text with its code, then each reason's.
std::string Describe(const Session& session, const Common::Error& error) {
  if (session.verbose) return ErrorLine(session, error);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", error.Code());
  std::string line = FilledText(error) + " (" + hex + ")";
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

// As find's %y names kinds.
char FindKindLetter(uint32_t kind) {
  const char letter = KindLetter(kind);
  return letter == '-' ? 'f' : letter;
}

// A local name's bytes: the characters U+F880 to U+F8FF stand for the bytes
// 0x80 to 0xFF that were no UTF-8.
std::string NameBytes(const std::u16string& name) {
  std::string out;
  // Most names are ASCII: their bytes are their units.
  size_t ascii = 0;
  while (ascii < name.size() && name[ascii] < 0x80) ++ascii;
  if (ascii == name.size()) {
    out.resize(ascii);
    for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(name[i]);
    return out;
  }
  size_t from = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && (name[i] < 0xF880 || name[i] > 0xF8FF)) continue;
    out += Common::ToUtf8JoiningPairs(name.substr(from, i - from));
    if (i < name.size()) out += static_cast<char>(name[i] - 0xF800);
    from = i + 1;
  }
  return out;
}

// `value` in `base` (8 or 10), as printf's %o and %llu write it.
// Each base divides by a constant: a division by a variable costs the
// listing more than the rest of its line.
template <unsigned kBase>
void AppendDigits(std::string& out, uint64_t value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % kBase);
    value /= kBase;
  } while (value != 0);
  out.append(digits + at, sizeof digits - at);
}

void AppendNumber(std::string& out, uint64_t value, unsigned base) {
  if (base == 8)
    AppendDigits<8>(out, value);
  else
    AppendDigits<10>(out, value);
}

bool IsDotName(const std::u16string& name) { return name == u"." || name == u".."; }

struct Listing {
  const Session* session;
  FILE* out;
  bool detailed;
  bool recursive;
  // Local trees: kind, permissions, size, modification time and name as
  // find -printf '%y %m %s %T@ %f' shows them (times to the millisecond).
  bool local;
  std::string why;
  // Refilled for each entry: its nodes are taken again.
  FileManagement::Addon::PropertyMap properties;
  std::string line;
};

// One entry as its item's properties describe it.
struct ItemEntry {
  std::u16string name;
  uint32_t kind = 0;
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t modified = 0;
};

// Named once: a lookup by a literal would make a key string each time.
const std::string kFileNameKey = "FileName", kIdKey = "ID", kFileTypeKey = "FileType", kSizeKey = "Size",
                  kModifiedKey = "ModificationTime", kModeKey = "unix_permissions";
// What a listing prints of an entry; a folder to descend into that lists
// no entries of its own is asked its URI too.
const std::vector<std::string> kListedProperties = {kFileNameKey, kFileTypeKey, kSizeKey, kModifiedKey, kModeKey};

Common::Error DescribeItem(FileManagement::Addon::BrowsableItem& item, ItemEntry& entry,
                           FileManagement::Addon::PropertyMap& properties) {
  const Common::Error failed = item.GetNamedProperties(kListedProperties, properties);
  if (failed.Failed()) return failed;
  entry.name.clear();
  entry.kind = 0;
  entry.size = 0;
  entry.modified = 0;
  entry.mode = 0;
  // One pass over the few values asked for, instead of a lookup each.
  for (const auto& property : properties) {
    const std::string& key = property.first;
    const FileManagement::Addon::PropertyValue& value = property.second;
    if (Common::SameShortText(key, kFileNameKey)) {
      if (const auto* text = boost::get<std::u16string>(&value)) entry.name = *text;
    } else if (Common::SameShortText(key, kFileTypeKey)) {
      if (const auto* kind = boost::get<int32_t>(&value)) entry.kind = static_cast<uint32_t>(*kind);
    } else if (Common::SameShortText(key, kSizeKey)) {
      if (const auto* size = boost::get<uint64_t>(&value)) entry.size = *size;
    } else if (Common::SameShortText(key, kModifiedKey)) {
      if (const auto* time = boost::get<int64_t>(&value)) entry.modified = static_cast<uint64_t>(*time);
    } else if (Common::SameShortText(key, kModeKey)) {
      if (const auto* digits = boost::get<std::u16string>(&value))
        for (const char16_t c : *digits) {
          if (c < u'0' || c > u'9') break;
          entry.mode = entry.mode * 10 + static_cast<uint32_t>(c - u'0');
        }
    }
  }
  return Common::Error();
}

// What a listing lists: the root of the item's VFS, or where the item
// offers it, the item's own directory.
struct ListedPlace {
  FileManagement::Addon::BrowsableItem* item;
  bool own;
};

// Calls `each` with every entry of the place but "." and ".." and the
// entry's item; false with the reason when an entry could not be described
// or `each` failed. With `folders`, only folders are described; the others
// come with their kind alone. A template: the sink runs once an entry.
template <typename Each>
bool ForEachItem(Listing& l, const ListedPlace& place, const std::string& shown, bool folders, const Each& each) {
  std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
  Common::Error failed =
      place.own ? place.item->CreateOwnEnumerator(entries) : place.item->CreateEnumerator(entries);
  // No listing and no error: nothing to list (an empty device list).
  if (!failed.Failed() && !entries) return true;
  if (failed.Failed()) {
    l.why = shown + ": " + Describe(*l.session, failed);
    return false;
  }
  ItemEntry entry;
  while (entries->MoveNext()) {
    boost::shared_ptr<FileManagement::Addon::BrowsableItem> current = entries->GetCurrent();
    if (!current) {
      l.why = shown + ": an entry cannot be opened";
      return false;
    }
    entry.kind = 0;
    if (folders) failed = current->GetKind(entry.kind);
    if (!failed.Failed() && (!folders || EntryKinds::IsDirectory(entry.kind)))
      failed = DescribeItem(*current, entry, l.properties);
    if (failed.Failed()) {
      l.why = shown + ": " + Describe(*l.session, failed);
      return false;
    }
    if (IsDotName(entry.name)) continue;
    if (!each(entry, current)) return false;
    // Let go before the listing moves on: its item then serves the next
    // entry instead of opening a directory of its own.
    current.reset();
  }
  return true;
}

// Lists the place as `shown`; with -R its directories after it, each
// through its listed item where it lists its own entries, else as the item
// the browser makes of its URI (an item's enumerator lists the root of its
// own VFS); one enumerator and one held item per level at a time.
bool ListItem(Listing& l, FileManagement::Addon::VfsBrowser& browser, const ListedPlace& place,
              const std::string& shown, int depth) {
  if (depth > kMaxDepth) {
    l.why = shown + ": directories nested too deep";
    return false;
  }
  if (l.recursive) std::fprintf(l.out, "%s:\n", shown.c_str());
  bool hasDirectories = false;
  const bool listed = ForEachItem(l, place, shown, false, [&](const ItemEntry& entry,
                                                            const boost::shared_ptr<
                                                                FileManagement::Addon::BrowsableItem>&) {
    hasDirectories = hasDirectories || EntryKinds::IsDirectory(entry.kind);
    const std::string text = l.local ? NameBytes(entry.name) : Common::ToUtf8JoiningPairs(entry.name);
    if (l.detailed && l.local) {
      // Written by hand: formatting is most of the host's own time per entry.
      std::string& line = l.line;
      line.assign(1, FindKindLetter(entry.kind));
      line += ' ';
      AppendNumber(line, entry.mode & 07777, 8);
      line += ' ';
      AppendNumber(line, entry.size, 10);
      line += ' ';
      AppendNumber(line, entry.modified / 1000, 10);
      const unsigned ms = static_cast<unsigned>(entry.modified % 1000);
      line += '.';
      line += static_cast<char>('0' + ms / 100);
      line += static_cast<char>('0' + ms / 10 % 10);
      line += static_cast<char>('0' + ms % 10);
      line += ' ';
      // Up to a NUL, as the name is printed everywhere else.
      line.append(text.c_str());
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), l.out);
    } else if (l.detailed)
      std::fprintf(l.out, "%c %llu %s\n", KindLetter(entry.kind), static_cast<unsigned long long>(entry.size),
                   text.c_str());
    else
      std::fprintf(l.out, "%s\n", text.c_str());
    return true;
  });
  if (!listed) return false;
  if (!l.recursive || !hasDirectories) return true;
  // Again for the folders alone: the others are only asked their kind.
  return ForEachItem(l, place, shown, true, [&](const ItemEntry& entry,
                                                 const boost::shared_ptr<FileManagement::Addon::BrowsableItem>& current) {
    if (!EntryKinds::IsDirectory(entry.kind)) return true;
    const std::string path =
        (shown == "/" ? "" : shown) + "/" + (l.local ? NameBytes(entry.name) : Common::ToUtf8JoiningPairs(entry.name));
    if (current->ListsOwnEntries()) return ListItem(l, browser, ListedPlace{current.get(), true}, path, depth + 1);
    const std::vector<std::string> idOnly = {kIdKey};
    Common::Error failed = current->GetNamedProperties(idOnly, l.properties);
    const auto found = l.properties.find(kIdKey);
    const std::u16string* id = found == l.properties.end() ? nullptr : boost::get<std::u16string>(&found->second);
    boost::shared_ptr<FileManagement::Addon::BrowsableItem> below;
    if (!failed.Failed() && id) failed = browser.GetItem(*id, below);
    if (failed.Failed() || !below) {
      l.why = path + ": " + (failed.Failed() ? Describe(*l.session, failed) : std::string("cannot be opened"));
      return false;
    }
    return ListItem(l, browser, ListedPlace{below.get(), false}, path, depth + 1);
  });
}

// Keeps what the add-on hands out, in its order.
class ProviderList : public FileManagement::Addon::VfsProviderSink {
 public:
  void Add(const boost::shared_ptr<FileManagement::Addon::VfsProvider>& provider) override {
    providers.push_back(provider);
  }
  std::vector<boost::shared_ptr<FileManagement::Addon::VfsProvider>> providers;
};

FileManagement::Addon::VfsAddon* FindVfsAddon(PluginComponents& components) {
  for (const auto& addon : components.Addons()) {
    void* cast = addon->Cast(Common::DynamicCasterImpl::InterfaceName<FileManagement::Addon::VfsAddon>());
    if (cast) return static_cast<FileManagement::Addon::VfsAddon*>(cast);
  }
  return nullptr;
}

// The host's credentials: the anonymous guest login, with no password (as
// `smbclient -N`); a place that refuses guests is refused.
class GuestCredentials : public FileManagement::Addon::CredentialsSource {
 public:
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {u"guest", u""}; }
};

// The provider prefix of a URI text and the URI the item is asked for: a
// local path goes to "avfs:/localos" with the path as location.
void SplitForAddon(const std::string& uri, std::string& prefix, std::string& item) {
  if (!uri.empty() && uri[0] == '/') {
    prefix = "avfs:/localos";
    item = prefix + "?" + uri;
    return;
  }
  prefix = uri.substr(0, uri.find_first_of("?#"));
  // Share and device URIs go to the provider of their scheme.
  // Schemes are read in any case.
  std::string scheme = uri.substr(0, uri.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* network : {"smb", "nfs", "ndas"})
    if (scheme == network) prefix = std::string("avfs:/") + network;
  item = uri;
}

// Prints each progress packet the plug-in posts as one line on stderr.
class PacketPrinter : public RequestContext {
 public:
  explicit PacketPrinter(FILE* err) : RequestContext("vfs-du"), err_(err) {}
  void PostProgress(Core::ProgressRecord& record) override {
    std::string text(record.GetData().begin(), record.GetData().end());
    // One line a packet: the byte-order mark and line breaks go.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(err_, "progress: %s\n", text.c_str());
  }

 private:
  FILE* err_;
};

// Loads the plug-in and collects the providers its add-on offers; false
// after the error line (prefixed with `what` when it is not empty).
bool CollectProviders(Session& session, PluginComponents& components, const std::string& what, ProviderList& list) {
  const std::string lead = what.empty() ? std::string() : what + ": ";
  // Loaded once: the disk manager a caller already asked for views keeps
  // them for the add-on's dmx places.
  if (!components.Find(kDiskManagerId) && !LoadComponents(session, components)) return false;
  FileManagement::Addon::VfsAddon* addon = FindVfsAddon(components);
  if (!addon) {
    ReportError(session, session.subject, lead + "the plug-in offers no file-management add-on");
    return false;
  }
  try {
    addon->EnumerateProviders(list);
  } catch (const Common::Error& caught) {
    ReportError(session, session.subject, lead + Describe(session, caught));
    return false;
  }
  return true;
}

// Why no provider of the add-on serves `uri`, as the registry answers it.
std::string WhyNoProvider(const Session& session, PluginComponents& components, const std::string& uri,
                          const std::string& prefix) {
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* opener = entry ? static_cast<FileManagement::VfsOpener*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<FileManagement::VfsOpener>()))
                       : nullptr;
  if (opener) {
    std::unique_ptr<FileManagement::VFS> vfs;
    Common::Error opened;
    try {
      opened = opener->OpenVfs(Common::ToUtf16(uri), vfs);
    } catch (const Common::Error& caught) {
      opened = caught;
    }
    if (opened.Failed()) return Describe(session, opened);
  }
  return "no provider serves " + prefix;
}

// The add-on's Vfs of the provider of the URI's prefix and the URI it
// takes; false after the error line when no provider serves it, else
// `failed` says.
bool VfsOf(Session& session, PluginComponents& components, const std::string& uri,
           boost::shared_ptr<FileManagement::Addon::Vfs>& vfs, std::string& itemUri, Common::Error& failed) {
  std::string prefix;
  SplitForAddon(uri, prefix, itemUri);
  ProviderList list;
  if (!CollectProviders(session, components, uri, list)) return false;
  boost::shared_ptr<FileManagement::Addon::VfsProvider> provider;
  for (const auto& p : list.providers)
    if (Common::ToUtf8(p->GetPrefix()) == prefix) provider = p;
  if (!provider) {
    // The registry says why: a text that is no URI, or a scheme no
    // provider takes.
    ReportError(session, session.subject, uri + ": " + WhyNoProvider(session, components, uri, prefix));
    return false;
  }
  boost::shared_ptr<FileManagement::Addon::CredentialsSource> credentials(new GuestCredentials);
  failed = provider->CreateVfs(credentials, vfs);
  return true;
}

// The add-on's item for the URI through the provider of its prefix, and
// the browser that made it; false after the error line when no provider
// serves it, else `failed` says.
bool ItemOf(Session& session, PluginComponents& components, const std::string& uri,
            boost::shared_ptr<FileManagement::Addon::BrowsableItem>& item, Common::Error& failed,
            boost::shared_ptr<FileManagement::Addon::VfsBrowser>* browserOut = nullptr) {
  std::string itemUri;
  boost::shared_ptr<FileManagement::Addon::Vfs> vfs;
  boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser;
  if (!VfsOf(session, components, uri, vfs, itemUri, failed)) return false;
  if (!failed.Failed()) failed = vfs->CreateBrowser(browser);
  if (!failed.Failed()) failed = browser->GetItem(Common::ToUtf16(itemUri), item);
  // A place that is not there may open lazily; its kind tells.
  uint32_t kind = 0;
  if (!failed.Failed()) failed = item->GetKind(kind);
  if (browserOut) *browserOut = browser;
  return true;
}

// A property value as text: texts as their bytes, numbers in decimal,
// "Hidden" as 0 or 1.
struct ValueText : boost::static_visitor<std::string> {
  std::string operator()(const std::u16string& text) const { return NameBytes(text); }
  std::string operator()(uint64_t value) const { return std::to_string(value); }
  std::string operator()(int32_t value) const { return std::to_string(value); }
  std::string operator()(int64_t value) const { return std::to_string(value); }
  std::string operator()(bool value) const { return value ? "1" : "0"; }
  std::string operator()(uint32_t value) const { return std::to_string(value); }
};

}  // namespace

std::string DescribeVfsError(const Session& session, const Common::Error& error) { return Describe(session, error); }

bool ManagerOf(Session& session, PluginComponents& components, const std::string& uri,
               boost::shared_ptr<FileManagement::Addon::VfsManager>& manager, std::u16string& path,
               Common::Error& failed) {
  std::string itemUri;
  boost::shared_ptr<FileManagement::Addon::Vfs> vfs;
  if (!VfsOf(session, components, uri, vfs, itemUri, failed)) return false;
  if (!failed.Failed()) failed = vfs->CreateManager(manager);
  path = Common::ToUtf16(itemUri);
  return true;
}

// Parses the one URI argument, makes its item and runs `work` on it; the
// failure line names the URI.
int RunOnItem(Session& session, int argc, char** argv, const CommandSyntax& syntax,
              const std::function<Common::Error(FileManagement::Addon::BrowsableItem&)>& work) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  const std::string uri = flags.Positional()[0];
  PluginComponents components;
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item;
  Common::Error failed;
  if (!ItemOf(session, components, uri, item, failed)) return kFailed;
  if (!failed.Failed()) failed = work(*item);
  if (failed.Failed()) {
    ReportError(session, session.subject, uri + ": " + Describe(session, failed));
    return kFailed;
  }
  return 0;
}

int VfsInfo(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-info",
      "URI",
      "Print every property of the item a URI names, one \"NAME VALUE\" line each in name order, as the "
      "file-management add-on answers them (texts as their bytes, times in milliseconds since 1970).",
      {},
      1,
      1};
  return RunOnItem(session, argc, argv, syntax, [&](FileManagement::Addon::BrowsableItem& item) {
    FileManagement::Addon::PropertyMap properties;
    const Common::Error failed = item.GetProperties(properties);
    if (failed.Failed()) return failed;
    for (const auto& property : properties)
      std::fprintf(session.out, "%s %s\n", property.first.c_str(),
                   boost::apply_visitor(ValueText(), property.second).c_str());
    return Common::Error();
  });
}

int VfsUsage(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-du",
      "URI",
      "Count the files (with links), folders and bytes of the tree a URI names, through the file-management "
      "add-on's item; each progress packet it posts (\"FileInfoProgressData\") is printed on stderr after "
      "\"progress: \". Devices, FIFOs and sockets count nothing.",
      {},
      1,
      1};
  return RunOnItem(session, argc, argv, syntax, [&](FileManagement::Addon::BrowsableItem& item) {
    uint64_t bytes = 0, files = 0, folders = 0;
    Common::Error failed;
    {
      PacketPrinter printer(session.err);
      ScopedRequestContext installed(printer);
      failed = item.GetStatistics(bytes, files, folders);
    }
    if (failed.Failed()) return failed;
    std::fprintf(session.out, "files %llu\nfolders %llu\nbytes %llu\n", static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(folders), static_cast<unsigned long long>(bytes));
    return Common::Error();
  });
}

namespace {

// Prints one line per notice, at once.
class NoticePrinter : public FileManagement::Addon::BrowsableItemObserver {
 public:
  explicit NoticePrinter(FILE* out) : out_(out) {}
  void OnChanged(boost::shared_ptr<FileManagement::Addon::BrowsableItem>& item) override {
    std::string uri;
    try {
      uri = NameBytes(item->GetUri());
    } catch (const Common::Error&) {
      uri = "?";
    }
    std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(out_, "changed %s\n", uri.c_str());
    std::fflush(out_);
  }

 private:
  FILE* out_;
  std::mutex lock_;
};

}  // namespace

int VfsWatch(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-watch",
      "URI [--seconds S]",
      "Watch the folder a URI names and print \"changed URI\" for each change notice, for S seconds (default "
      "10); \"watching URI\" on stderr says the watch is on.",
      {{"--seconds", "S", "how long to watch"}},
      1,
      1};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  uint64_t seconds = 10;
  if (flags.Has("--seconds") && !NumberFlag(syntax, flags, "--seconds", seconds, session.err)) return kBadUsage;
  const std::string uri = flags.Positional()[0];
  PluginComponents components;
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item;
  Common::Error failed;
  if (!ItemOf(session, components, uri, item, failed)) return kFailed;
  boost::shared_ptr<NoticePrinter> printer(new NoticePrinter(session.out));
  if (!failed.Failed()) failed = item->EnableNotification(printer);
  if (failed.Failed()) {
    ReportError(session, session.subject, uri + ": " + Describe(session, failed));
    return kFailed;
  }
  std::fprintf(session.err, "watching %s\n", uri.c_str());
  std::fflush(session.err);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  try {
    failed = item->DisableNotification();
  } catch (const Common::Error& caught) {
    failed = caught;
  }
  if (failed.Failed()) {
    ReportError(session, session.subject, uri + ": " + Describe(session, failed));
    return kFailed;
  }
  return 0;
}

int VfsProviders(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-providers",
      "",
      "Print each URI prefix the file-management add-on offers, in prefix order, with its flags in hexadecimal "
      "(0x1: hidden from the default listing, 0x2: the local provider).",
      {},
      0,
      0};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  PluginComponents components;
  ProviderList list;
  if (!CollectProviders(session, components, std::string(), list)) return kFailed;
  for (const auto& provider : list.providers)
    std::fprintf(session.out, "%s 0x%x\n", Common::ToUtf8(provider->GetPrefix()).c_str(), provider->GetFlags());
  return 0;
}

int VfsList(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-ls",
      "URI [-l] [-R] [--disk N --partition P]",
      "List the place a URI names: a local path or \"avfs:/localos?PATH\", the drive tree \"avfs:/local\", or "
      "a volume of a view through \"avfs:/dmx?...\" (items viewID, volumeID, zpath, file_name, display_name), "
      "the SMB network \"avfs:/smb\" and its \"smb://HOST/SHARE/PATH\" places, NFS exports (\"avfs:/nfs\", "
      "\"nfs://...\", on the boot media) and NDAS devices (\"avfs:/ndas\"). "
      "With --disk and --partition the view's and the partition's identifiers replace an avfs:/dmx URI's; -v "
      "prints the URI used on stderr. With -l a local entry shows its kind, permissions, size, modification "
      "time and name (as find -printf '%y %m %s %T@ %f'), a volume's entry its kind and size.",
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
  if (flags.Has("--disk") && !IsDmxUri(uri)) {
    ReportError(session, session.subject, uri + ": --disk and --partition choose a volume of an avfs:/dmx URI");
    return kFailed;
  }

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::FileTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::FileTreeAccess>()))
                       : nullptr;
  if (!access) {
    ReportError(session, session.subject, "the plug-in offers no access to file trees");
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

  // Through the add-on, as the host's own browser lists a place: the
  // provider of the prefix, its browser's item, the item's enumerator and
  // each entry's properties.
  Listing listing{&session, session.out, flags.Has("-l"), flags.Has("-R"), !IsDmxUri(uri), std::string(), {}, {}};
  boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser;
  boost::shared_ptr<FileManagement::Addon::BrowsableItem> item;
  Common::Error failed;
  if (!ItemOf(session, components, uri, item, failed, &browser)) return kFailed;
  if (failed.Failed()) {
    ReportError(session, session.subject, uri + ": " + Describe(session, failed));
    return kFailed;
  }
  try {
    if (!ListItem(listing, *browser, ListedPlace{item.get(), false}, "/", 0)) {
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
