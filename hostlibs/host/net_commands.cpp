/*
 * Lists directories and prints files on network shares through the network tree interface of a
 * plug-in component. Both commands parse their flags, then share one opening step that loads the
 * components, finds the disk manager entry, casts it to that interface and gets a directory object
 * back. One command walks that directory with an iterator, the other opens a file in it and copies
 * the bytes out. Failures are reported under the session's subject, which the opening step sets
 * with the password masked.
 */
#include "hostlibs/host/net_commands.h"

#include <memory>
#include <string>

#include "component/entry/interface_map.h"
#include "common/text.h"
#include "component/entry/network_tree_access.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

namespace {

const CommandSyntax kNetListSyntax{
    "net-ls", "WHERE [-l]",
    "List a share URI (smb://[user[:password]@]HOST/share/path, nfs://HOST/export:/path) or a network path "
    "(net, net\\GROUP, \\\\HOST\\share\\path).",
    {{"-l", nullptr, "each entry with its kind number"}}, 1, 1};

const CommandSyntax kNetCatSyntax{"net-cat", "WHERE FILE", "Print a file of the directory WHERE names.", {}, 2, 2};

// Hides the password of a URI's user information in what is shown.
std::string Shown(const std::string& where) {
  const std::size_t scheme = where.find("://");
  if (scheme == std::string::npos) return where;
  const std::size_t hostEnd = where.find('/', scheme + 3);
  const std::size_t at = where.rfind('@', hostEnd);
  if (at == std::string::npos || at < scheme) return where;
  const std::size_t colon = where.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return where;
  return where.substr(0, colon + 1) + "***" + where.substr(at);
}

bool OpenWhere(Session& session, PluginComponents& components, const std::string& where,
               boost::shared_ptr<rio_dir>& dir) {
  // Set before the first step that can fail, so that error lines name the masked form; the open
  // below still gets the full text with its password.
  session.subject = Shown(where);
  if (!LoadComponents(session, components)) return false;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::NetworkTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::NetworkTreeAccess>()))
                       : nullptr;
  if (!access) {
    ReportError(session, session.subject, "the plug-in offers no access to network shares");
    return false;
  }
  const Common::Error error = access->OpenNetworkDirectory(Common::ToUtf16(where), dir);
  // An empty directory counts as a failure even without an error code, so callers may dereference
  // dir after true.
  if (error.Failed() || !dir) {
    ReportError(session, session.subject, ErrorLine(session, error));
    return false;
  }
  return true;
}

}  // namespace

int NetList(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kNetListSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  PluginComponents components;
  boost::shared_ptr<rio_dir> dir;
  if (!OpenWhere(session, components, flags.Positional()[0], dir)) return kFailed;
  std::unique_ptr<i_dir::iterator> it(dir->CreateIterator());
  if (!it) {
    ReportError(session, session.subject, ErrorLine(session, dir->TakeError()));
    return kFailed;
  }
  // Names are gathered first and printed after the walk, so a listing that fails midway prints no
  // entries.
  std::string listing;
  for (; !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    if (!name) break;
    if (flags.Has("-l")) listing += std::to_string(it->GetFileType()) + "\t";
    listing += Common::ToUtf8(name) + "\n";
  }
  const Common::Error end = it->TakeError();
  // Running off the end may leave kErrFileEnd in the iterator; that is the normal finish.
  if (end.Failed() && end.Code() != Common::kErrFileEnd) {
    ReportError(session, session.subject, ErrorLine(session, end));
    return kFailed;
  }
  std::fputs(listing.c_str(), session.out);
  return 0;
}

int NetCat(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kNetCatSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  PluginComponents components;
  boost::shared_ptr<rio_dir> dir;
  if (!OpenWhere(session, components, flags.Positional()[0], dir)) return kFailed;
  const std::u16string name = Common::ToUtf16(flags.Positional()[1]);
  std::unique_ptr<ri_file> file(dir->OpenFile(name.c_str(), true));
  if (!file) {
    ReportError(session, session.subject + ": " + flags.Positional()[1], ErrorLine(session, dir->TakeError()));
    return kFailed;
  }
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer, sizeof buffer, got);
    // Checked before the count, so a failed read is not taken for the end of the file. Blocks
    // already written stay in the output, which may be partial when kFailed is returned.
    if (file->HasError()) {
      ReportError(session, session.subject + ": " + flags.Positional()[1], ErrorLine(session, file->TakeError()));
      return kFailed;
    }
    if (got == 0) break;
    std::fwrite(buffer, 1, got, session.out);
  }
  return 0;
}

}  // namespace Host
