// Items' enumerators and change notices over local folders: the entries as
// items, one notice for a created file, a second watch refused, nothing
// after the watch stops, and no notice after an item is gone even while the
// watching thread delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "tests/support/process.h"
#include "vfs/addon/addon.h"

namespace enumeration_cases {

using FileManagement::Addon::BrowsableItem;

struct NoCredentials : FileManagement::Addon::CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {}; }
};

boost::shared_ptr<FileManagement::Addon::VfsBrowser> LocalBrowser() {
  FileManagement::Addon::VfsAddonImpl addon;
  struct Sink : FileManagement::Addon::VfsProviderSink {
    void Add(const boost::shared_ptr<FileManagement::Addon::VfsProvider>& p) override {
      if (p->GetPrefix() == u"avfs:/localos") provider = p;
    }
    boost::shared_ptr<FileManagement::Addon::VfsProvider> provider;
  } sink;
  addon.EnumerateProviders(sink);
  boost::shared_ptr<FileManagement::Addon::Vfs> vfs;
  boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser;
  EXPECT_FALSE(sink.provider->CreateVfs(boost::shared_ptr<NoCredentials>(new NoCredentials), vfs).Failed());
  EXPECT_FALSE(vfs->CreateBrowser(browser).Failed());
  return browser;
}

// The browser is a temporary here, so the item has to work after the caller's hold on its browser
// is gone. The path goes into the URI unescaped, which suits the temporary folders passed in; do
// not use it for paths with characters a URI must escape.
boost::shared_ptr<BrowsableItem> ItemOf(const std::string& path) {
  boost::shared_ptr<BrowsableItem> item;
  EXPECT_FALSE(LocalBrowser()->GetItem(u"avfs:/localos?" + Common::ToUtf16(path), item).Failed());
  return item;
}

TEST(ItemEnumerator, HandsOutEachEntryAsAnItem) {
  // Entries of every kind come out as items, files too: a name ending in
  // '/' is a folder, "~" a FIFO, "@" a dangling link, else a file.
  struct Row {
    std::vector<std::string> entries;
  };
  const Row rows[] = {{{}}, {{"a/"}}, {{"a/", "b/", "c/"}}, {{"f", "a/", "~p", "@l"}}, {{"only"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entries.size());
    TestSupport::TempDir dir("corvane-vfs-enum");
    std::set<std::string> expected;
    std::map<std::string, uint32_t> kinds;
    for (const std::string& e : row.entries) {
      const bool folder = e.back() == '/';
      // Strips the marker of the row's notation: "a/" becomes a, "~p" becomes p, "@l" becomes l,
      // and "f" stays as it is.
      const std::string name = folder ? e.substr(0, e.size() - 1) : e[0] == '~' || e[0] == '@' ? e.substr(1) : e;
      if (folder) {
        ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
      } else if (e[0] == '~') {
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
      } else if (e[0] == '@') {
        ASSERT_EQ(symlink("nowhere", (dir / name).c_str()), 0);
      } else {
        std::ofstream(dir / name) << "bytes";
      }
      const std::string path = dir.Path() + "/" + name + (folder ? "/" : "");
      expected.insert(path);
      kinds[path] = folder ? EntryKinds::kDirectory : e[0] == '~' ? EntryKinds::kFifo
                                                  : e[0] == '@' ? EntryKinds::kSymlink
                                                                : EntryKinds::kRegular;
    }
    boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
    ASSERT_TRUE(item);
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
    ASSERT_FALSE(item->CreateEnumerator(entries).Failed());
    EXPECT_FALSE(entries->GetCurrent()) << "nothing before the first MoveNext";
    std::set<std::string> seen;
    while (entries->MoveNext()) {
      // Each GetCurrent makes a new item for the same entry: another address, an equal URI. A
      // caller can thus keep one and let the other go, and later tests rely on it to ask two items
      // about one entry.
      boost::shared_ptr<BrowsableItem> a = entries->GetCurrent(), b = entries->GetCurrent();
      ASSERT_TRUE(a && b);
      EXPECT_NE(a.get(), b.get());
      EXPECT_EQ(Common::ToUtf8(a->GetUri()), Common::ToUtf8(b->GetUri()));
      const std::string path = Common::ToUtf8(a->GetPath());
      seen.insert(path);
      uint32_t kind = 0;
      ASSERT_FALSE(a->GetKind(kind).Failed()) << path;
      EXPECT_EQ(kind, kinds[path]) << path;
    }
    EXPECT_FALSE(entries->MoveNext());
    EXPECT_EQ(seen, expected);
  }
}

// Each listed entry's named properties, against a fresh item's whole set
// and against stat: files, folders, FIFOs and dangling links, into a map
// still holding another entry's values.
TEST(ItemEnumerator, NamedPropertiesAreTheWholeSetsAndStats) {
  TestSupport::TempDir dir("corvane-vfs-named");
  std::ofstream(dir / "file") << "twelve bytes";
  ASSERT_EQ(chmod((dir / "file").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // name|size|raw mode in hex|modification time to the millisecond
  std::map<std::string, std::string> stats;
  const std::string shown = TestSupport::ToolOutput({"stat", "-c", "%n|%s|%f|%.3Y", dir / "file", dir / "folder",
                                                dir / "fifo", dir / "dangling"});
  // Splits stat's lines into the entry name and the rest: "/tmp/x/file|12|81a0|1700000000.123" is
  // stored under file as "12|81a0|1700000000.123". A last line without a newline also ends the
  // loop, as npos is mapped to the end of the text.
  for (size_t at = 0; at < shown.size();) {
    const size_t end = shown.find('\n', at);
    const std::string line = shown.substr(at, end - at);
    const size_t bar = line.find('|');
    const std::string path = line.substr(0, bar);
    stats[path.substr(path.rfind('/') + 1)] = line.substr(bar + 1);
    at = end == std::string::npos ? shown.size() : end + 1;
  }
  ASSERT_EQ(stats.size(), 4u) << shown;

  std::vector<std::string> many = {"FileName", "Size", "unix_permissions", "ModificationTime", "FileType", "ID"};
  // Grows the list from 6 real names to 71 by adding absent0 to absent64, names that no entry has
  // and that must leave no trace in the answer.
  for (int i = 0; many.size() <= 70; ++i) many.push_back("absent" + std::to_string(i));
  struct Row {
    const char* what;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"what a listing prints", {"FileName", "FileType", "Size", "ModificationTime", "unix_permissions"}},
      {"with the URI", {"ID", "FileName", "FileType", "Size", "ModificationTime", "unix_permissions"}},
      {"names repeated, lacking and of the VFS",
       {"Size", "Size", "volume_label", "no such", "local", "PathSeparator", "Hidden", "FileType"}},
      {"more names than are marked", many},
      {"none", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
    ASSERT_TRUE(item);
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
    ASSERT_FALSE(item->CreateEnumerator(entries).Failed());
    // Declared outside the loop, so from the second entry on it also holds the previous entry's
    // values. The name "stale" is in no row and must vanish; Size starts with a value of another
    // type and must be replaced or, where it is not asked for, go.
    FileManagement::Addon::PropertyMap named;
    named["stale"] = std::u16string(u"left from before");
    named["Size"] = std::u16string(u"of another kind");
    std::set<std::string> seen;
    while (entries->MoveNext()) {
      // Two items of one entry: the first is asked for the chosen names only, the second for
      // everything, so the two answers come from separate objects and not from values one of them
      // has kept.
      boost::shared_ptr<BrowsableItem> listed = entries->GetCurrent(), whole = entries->GetCurrent();
      ASSERT_TRUE(listed && whole);
      ASSERT_FALSE(listed->GetNamedProperties(row.names, named).Failed());
      FileManagement::Addon::PropertyMap all, expected;
      ASSERT_FALSE(whole->GetProperties(all).Failed());
      // A name the entry lacks must be absent from the map, not present without a value, and a
      // name asked twice appears once. With no names asked the expected map is empty.
      for (const std::string& name : row.names)
        if (all.count(name)) expected[name] = all.at(name);
      EXPECT_TRUE(named == expected) << Common::ToUtf8(boost::get<std::u16string>(all.at("FileName")));
      // Asked again after the whole set was read, the same.
      FileManagement::Addon::PropertyMap again;
      ASSERT_FALSE(whole->GetNamedProperties(row.names, again).Failed());
      EXPECT_TRUE(again == expected);

      const std::string name = Common::ToUtf8(boost::get<std::u16string>(all.at("FileName")));
      seen.insert(name);
      ASSERT_EQ(stats.count(name), 1u) << name;
      const std::string& st = stats[name];
      // With "12|81a0|1700000000.123" a is 2 and b is 7: size 12, mode 0x81a0 = 33184, time
      // 1700000000 * 1000 + 123. Adding the fraction as a plain number holds because %.3Y prints
      // three digits, so .007 gives 7.
      const size_t a = st.find('|'), b = st.find('|', a + 1);
      const uint64_t size = std::stoull(st.substr(0, a));
      const unsigned long mode = std::stoul(st.substr(a + 1, b - a - 1), nullptr, 16);
      const std::string time = st.substr(b + 1);
      const int64_t millis = std::stoll(time.substr(0, time.find('.'))) * 1000 + std::stoll(time.substr(time.find('.') + 1));
      if (name != "folder") EXPECT_EQ(boost::get<uint64_t>(all.at("Size")), size) << name;
      EXPECT_EQ(Common::ToUtf8(boost::get<std::u16string>(all.at("unix_permissions"))), std::to_string(mode)) << name;
      EXPECT_EQ(boost::get<int64_t>(all.at("ModificationTime")), millis) << name;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"file", "folder", "fifo", "dangling"}));
  }
}

// An entry removed or renamed once listed is no success with values, and
// leaves nothing of the entry described before it in the map.
TEST(ItemEnumerator, AnEntryGoneBeforeItIsDescribedFails) {
  struct Row {
    const char* what;
    std::function<int(const std::string&)> change;
  };
  const Row rows[] = {
      {"removed", [](const std::string& path) { return unlink(path.c_str()); }},
      {"renamed", [](const std::string& path) { return rename(path.c_str(), (path + ".moved").c_str()); }},
      {"a folder removed", [](const std::string& path) { return rmdir(path.c_str()); }},
  };
  const std::vector<std::string> names = {"FileName", "FileType", "Size", "ModificationTime", "unix_permissions"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("corvane-vfs-gone");
    // The label decides what is created: a row whose text has "folder" in it gets empty folders,
    // which rmdir can remove, and the others get files for unlink and rename. Keep the word in
    // step with the change.
    const bool folders = std::string(row.what).find("folder") != std::string::npos;
    for (const char* name : {"a", "b", "c"}) {
      if (folders)
        ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
      else
        std::ofstream(dir / name) << name;
    }
    boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
    ASSERT_TRUE(item);
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
    ASSERT_FALSE(item->CreateEnumerator(entries).Failed());
    FileManagement::Addon::PropertyMap named;
    ASSERT_TRUE(entries->MoveNext());
    boost::shared_ptr<BrowsableItem> first = entries->GetCurrent();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->GetNamedProperties(names, named).Failed());
    ASSERT_EQ(named.size(), names.size());
    ASSERT_TRUE(entries->MoveNext());
    // The next entry's name, from an item of its own, then it goes.
    boost::shared_ptr<BrowsableItem> peek = entries->GetCurrent();
    // The order of a listing is not fixed, so the entry it stands on has to be asked for its name.
    // The item that told it is dropped before the change, and a new one is requested after it.
    ASSERT_TRUE(peek);
    FileManagement::Addon::PropertyMap peeked;
    ASSERT_FALSE(peek->GetNamedProperties({"FileName"}, peeked).Failed());
    const std::string gone = Common::ToUtf8(boost::get<std::u16string>(peeked.at("FileName")));
    peek.reset();
    ASSERT_EQ(row.change(dir / gone), 0) << gone;
    boost::shared_ptr<BrowsableItem> current = entries->GetCurrent();
    if (!current) continue;  // not opened: nothing to describe
    // Either outcome is accepted: no item at all, or an item whose description fails. What is
    // ruled out is success with the values of an entry that is gone, or a map still holding those
    // of the first entry.
    EXPECT_TRUE(current->GetNamedProperties(names, named).Failed()) << gone;
    EXPECT_TRUE(named.empty()) << gone;
  }
}

std::string TextOf(const FileManagement::Addon::PropertyMap& map, const char* name) {
  const auto found = map.find(name);
  // The pointer form of boost::get gives null for another type instead of throwing, so a missing
  // name and a value that is no text both come out as an empty string.
  const std::u16string* text = found == map.end() ? nullptr : boost::get<std::u16string>(&found->second);
  return text ? Common::ToUtf8(*text) : std::string();
}

// What stat tells of one path: kind and mode in hex, size, modification
// time to the millisecond; empty when it is not there.
std::string StatLine(const std::string& path) {
  struct stat seen;
  if (lstat(path.c_str(), &seen) != 0) return std::string();
  return TestSupport::ToolOutput({"stat", "-c", "%f %s %.3Y", path});
}

// The same fields from an item's named properties.
std::string PropertiesLine(const FileManagement::Addon::PropertyMap& map) {
  if (!map.count("Size") || !map.count("ModificationTime") || !map.count("unix_permissions")) return "incomplete";
  char hex[16];
  // The property is the mode in decimal text and stat's %f is hex: 33184 becomes 81a0. The time is
  // brought to stat's form too, 1700000000007 milliseconds becoming 1700000000.007, where %03
  // keeps the leading zeros.
  std::snprintf(hex, sizeof hex, "%lx", std::stoul(TextOf(map, "unix_permissions")));
  const int64_t millis = boost::get<int64_t>(map.at("ModificationTime"));
  char time[48];
  std::snprintf(time, sizeof time, "%lld.%03lld", static_cast<long long>(millis / 1000),
                static_cast<long long>(millis % 1000));
  return std::string(hex) + " " + std::to_string(boost::get<uint64_t>(map.at("Size"))) + " " + time + "\n";
}

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return 0;
  // Names starting with a dot are . and .., not descriptors. The directory opened here has an
  // entry of its own, which the return value takes off again, so two counts with nothing left open
  // in between are equal.
  while (const dirent* e = readdir(fds))
    if (e->d_name[0] != '.') ++count;
  closedir(fds);
  // Less the listing's own descriptor.
  return count - 1;
}

// NamesOf and PropertiesLine read their fields from maps asked for with these names, so dropping
// one of the five breaks one or the other. ID is not in the list; a test that needs the URI asks
// for it separately.
const std::vector<std::string> kListed = {"FileName", "FileType", "Size", "ModificationTime", "unix_permissions"};

// A folder listed, then removed or replaced before anyone descends into it:
// its item tells what stands there when it is asked (or fails), descending
// lists nothing, and the listing goes on to the other entries.
TEST(ItemEnumerator, AFolderChangedBetweenListingAndDescendingIsNotListed) {
  struct Row {
    const char* what;
    std::function<int(const std::string&)> change;
    bool gone;
    uint32_t kindAfter;
  };
  // A non-zero unlink or rmdir makes the whole || expression true, so 0 means that every step
  // worked. The inner file goes first because rmdir refuses a folder that is not empty. kindAfter
  // counts only where gone is false.
  const Row rows[] = {
      {"removed", [](const std::string& p) { return unlink((p + "/inner").c_str()) || rmdir(p.c_str()); }, true, 0},
      {"replaced by a file",
       [](const std::string& p) {
         if (unlink((p + "/inner").c_str()) || rmdir(p.c_str())) return -1;
         std::ofstream(p) << "now a file";
         return 0;
       },
       false, EntryKinds::kRegular},
      {"replaced by a FIFO",
       [](const std::string& p) { return unlink((p + "/inner").c_str()) || rmdir(p.c_str()) || mkfifo(p.c_str(), 0600); },
       false, EntryKinds::kFifo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("corvane-vfs-changed");
    std::ofstream(dir / "a") << "a";
    std::ofstream(dir / "z") << "z";
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::ofstream(dir / "sub/inner") << "inner";
    boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser = LocalBrowser();
    boost::shared_ptr<BrowsableItem> item;
    ASSERT_FALSE(browser->GetItem(u"avfs:/localos?" + Common::ToUtf16(dir.Path()), item).Failed());
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
    ASSERT_FALSE(item->CreateEnumerator(entries).Failed());
    std::set<std::string> seen;
    FileManagement::Addon::PropertyMap named;
    while (entries->MoveNext()) {
      boost::shared_ptr<BrowsableItem> current = entries->GetCurrent();
      ASSERT_TRUE(current);
      uint32_t kind = 0;
      ASSERT_FALSE(current->GetKind(kind).Failed());
      if (!EntryKinds::IsDirectory(kind)) {
        ASSERT_FALSE(current->GetNamedProperties({"FileName"}, named).Failed());
        seen.insert(TextOf(named, "FileName"));
        continue;
      }
      seen.insert("sub");
      ASSERT_EQ(row.change(dir / "sub"), 0);
      const Common::Error described = current->GetNamedProperties(kListed, named);
      if (row.gone) {
        EXPECT_TRUE(described.Failed());
        EXPECT_TRUE(named.empty());
      } else {
        ASSERT_FALSE(described.Failed());
        EXPECT_EQ(boost::get<int32_t>(named.at("FileType")), static_cast<int32_t>(row.kindAfter));
        EXPECT_EQ(PropertiesLine(named), StatLine(dir / "sub"));
      }
      // Descending through the URI it answers (if any) lists nothing.
      FileManagement::Addon::PropertyMap id;
      // A removed folder may fail to give its URI, and the browser may refuse it; both count as
      // nothing listed. An item that does come back must fail to make an enumerator.
      if (current->GetNamedProperties({"ID"}, id).Failed()) continue;
      boost::shared_ptr<BrowsableItem> below;
      if (browser->GetItem(boost::get<std::u16string>(id.at("ID")), below).Failed() || !below) continue;
      std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> inside;
      EXPECT_TRUE(below->CreateEnumerator(inside).Failed());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a", "sub", "z"}));
  }
}

// A local name's bytes: U+F880 to U+F8FF stand for the bytes that were no
// UTF-8.
std::string LocalBytes(const FileManagement::Addon::PropertyMap& map, const char* key) {
  const auto found = map.find(key);
  const std::u16string* text = found == map.end() ? nullptr : boost::get<std::u16string>(&found->second);
  if (!text) return std::string();
  std::string out;
  std::u16string run;
  for (const char16_t c : *text) {
    // Characters outside the range gather in run and are converted together, because a surrogate
    // pair must not be split. One inside the range first flushes run and then adds its byte:
    // U+F8FE - 0xF800 = 0xFE. The last run is flushed in the return.
    if (c < 0xF880 || c > 0xF8FF) {
      run += c;
      continue;
    }
    out += Common::ToUtf8(run) + static_cast<char>(c - 0xF800);
    run.clear();
  }
  return out + Common::ToUtf8(run);
}

// The names of a listing, with a "/" after folders' names; "failed" when
// it cannot be made.
std::set<std::string> NamesOf(const Common::Error& made,
                              std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator>& entries) {
  // made is the result of the call that filled entries. One entry that cannot be opened or
  // described turns the whole answer into "failed", so a partial listing cannot pass for a
  // complete one.
  if (made.Failed() || !entries) return {"failed"};
  std::set<std::string> names;
  FileManagement::Addon::PropertyMap named;
  while (entries->MoveNext()) {
    boost::shared_ptr<BrowsableItem> current = entries->GetCurrent();
    if (!current || current->GetNamedProperties(kListed, named).Failed()) return {"failed"};
    const std::string name = LocalBytes(named, "FileName");
    if (name == "." || name == "..") continue;
    names.insert(name + (EntryKinds::IsDirectory(static_cast<uint32_t>(boost::get<int32_t>(named.at("FileType"))))
                             ? "/"
                             : ""));
  }
  return names;
}

// Calls `each` with the name and item of every folder of the listing but
// "." and "..", while the listing stands on it.
void ForEachFolder(FileManagement::Addon::BrowsableItemEnumerator& entries,
                   const std::function<void(const std::string&, const boost::shared_ptr<BrowsableItem>&)>& each) {
  FileManagement::Addon::PropertyMap named;
  // An ASSERT in here or in the callback leaves only that function, not the calling test; callers
  // therefore check afterwards what the callback was to set.
  while (entries.MoveNext()) {
    boost::shared_ptr<BrowsableItem> current = entries.GetCurrent();
    ASSERT_TRUE(current);
    uint32_t kind = 0;
    ASSERT_FALSE(current->GetKind(kind).Failed());
    if (!EntryKinds::IsDirectory(kind)) continue;
    ASSERT_FALSE(current->GetNamedProperties({"FileName"}, named).Failed());
    const std::string name = LocalBytes(named, "FileName");
    if (name != "." && name != "..") each(name, current);
  }
}

// What find lists in one folder, as NamesOf writes it.
std::set<std::string> FindNames(const std::string& folder) {
  std::set<std::string> names;
  // %y puts the type letter in front of the name, so "dsub" becomes sub/ and "finner" becomes
  // inner. A link has the letter l and gets no slash even when it leads to a folder. The output is
  // read by line, so names with a newline do not fit.
  std::istringstream in(TestSupport::ToolOutput({"find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%y%f\n"}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line.substr(1) + (line[0] == 'd' ? "/" : ""));
  return names;
}

// A listed folder's own listing walks down a tree as the item made of its
// URI would list it, and as find does: deep folders, and names the URI
// must escape.
TEST(ItemEnumerator, AListedFolderListsItsOwnEntriesAsItsUriWould) {
  TestSupport::TempDir dir("corvane-vfs-own");
  const std::vector<std::string> names = {"plain", "a?b#c&d=e", "100%", "%41%00", "sp ace", "semi;colon",
                                          "back\\slash", "\xfe\x80 bytes", ".hidden", "pipe|bar"};
  // Each name a folder holding the next, 40 deep, with a file beside each.
  std::string at = dir.Path();
  // Ten names over 40 levels use each one four times, and the file's name is three places ahead:
  // level 0 holds "file %41%00", level 7 "file plain". A name such as %41%00 shows up a URI
  // unescaped once too often, as it would turn into A and a null byte.
  for (size_t level = 0; level < 40; ++level) {
    at += "/" + names[level % names.size()];
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
    std::ofstream(at + "/file " + names[(level + 3) % names.size()]) << level;
  }
  boost::shared_ptr<FileManagement::Addon::VfsBrowser> browser = LocalBrowser();
  boost::shared_ptr<BrowsableItem> top;
  ASSERT_FALSE(browser->GetItem(u"avfs:/localos?" + Common::ToUtf16(dir.Path()), top).Failed());
  EXPECT_FALSE(top->ListsOwnEntries()) << "the browser's item lists the root of its VFS";
  std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> own;
  // An item from the browser refuses this call, so ListsOwnEntries must be asked first; such an
  // item is listed with CreateEnumerator instead.
  EXPECT_TRUE(top->CreateOwnEnumerator(own).Failed());
  // Walk down: at each level the one folder's item lists itself.
  std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> level;
  ASSERT_FALSE(top->CreateEnumerator(level).Failed());
  std::string path = dir.Path();
  // Counts the folders found. After 40 descents the listing of the deepest folder holds a file
  // only, folder stays null and the loop breaks with depth at 40; one folder too many would bring
  // it to 41.
  size_t depth = 0;
  // Bounded: a listing that never ends below fails, not hangs.
  for (; depth <= 40; ++depth) {
    boost::shared_ptr<BrowsableItem> folder;
    ForEachFolder(*level, [&](const std::string& name, const boost::shared_ptr<BrowsableItem>& current) {
      ASSERT_FALSE(folder) << "one folder a level";
      folder = current;
      EXPECT_EQ(name, names[depth % names.size()]);
      path += "/" + name;
    });
    if (!folder) break;
    SCOPED_TRACE(path);
    ASSERT_TRUE(folder->ListsOwnEntries());
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> fromItem, fromUri;
    const Common::Error madeOwn = folder->CreateOwnEnumerator(fromItem);
    boost::shared_ptr<BrowsableItem> byUri;
    ASSERT_FALSE(browser->GetItem(folder->GetUri(), byUri).Failed());
    const std::set<std::string> own = NamesOf(madeOwn, fromItem);
    // NamesOf takes fromUri by reference and reads it in its body, after both arguments were
    // evaluated, so the enumerator made in the first argument is seen whatever their order.
    EXPECT_EQ(own, NamesOf(byUri->CreateEnumerator(fromUri), fromUri));
    EXPECT_EQ(own, FindNames(path));
    // NamesOf has used fromItem up, so the item is asked for a second enumerator to descend with.
    // Storing it in level frees the listing the folder came from, which the folder has to survive.
    ASSERT_FALSE(folder->CreateOwnEnumerator(level).Failed());
  }
  EXPECT_EQ(depth, 40u);
}

// A folder replaced after it was listed: its own listing fails where the
// new entry is no folder and lists the new folder's entries otherwise, as
// its URI does.
TEST(ItemEnumerator, AFolderReplacedAfterListingListsWhatStandsThere) {
  struct Row {
    const char* what;
    std::function<int(const std::string&, const std::string&)> change;
    std::set<std::string> expected;
  };
  auto emptied = [](const std::string& p) { return unlink((p + "/inner").c_str()) || rmdir(p.c_str()); };
  const Row rows[] = {
      {"removed", [&](const std::string& p, const std::string&) { return emptied(p); }, {"failed"}},
      {"replaced by a file",
       [&](const std::string& p, const std::string&) {
         if (emptied(p)) return -1;
         std::ofstream(p) << "now a file";
         return 0;
       },
       {"failed"}},
      {"replaced by a FIFO",
       [&](const std::string& p, const std::string&) { return emptied(p) || mkfifo(p.c_str(), 0600); }, {"failed"}},
      {"replaced by another folder",
       [&](const std::string& p, const std::string& other) { return emptied(p) || rename(other.c_str(), p.c_str()); },
       {"new one", "new/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("corvane-vfs-replaced");
    std::ofstream(dir / "a") << "a";
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::ofstream(dir / "sub/inner") << "inner";
    // Outside the listed folder until it moves in.
    TestSupport::TempDir other("corvane-vfs-replacement");
    // rename moves this folder into place in one step, which works only within one file system;
    // both temporary folders have to lie on the same one.
    ASSERT_EQ(mkdir((other / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other / "folder/new").c_str(), 0755), 0);
    std::ofstream(other / "folder/new one") << "new";
    boost::shared_ptr<BrowsableItem> top = ItemOf(dir.Path());
    ASSERT_TRUE(top);
    std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
    ASSERT_FALSE(top->CreateEnumerator(entries).Failed());
    // The callback skips other names and an ASSERT in it returns early, so this flag is what shows
    // that sub was met and checked to the end.
    bool descended = false;
    ForEachFolder(*entries, [&](const std::string& name, const boost::shared_ptr<BrowsableItem>& current) {
      if (name != "sub") return;
      ASSERT_EQ(row.change(dir / "sub", other / "folder"), 0);
      // Still true after the folder has gone or become a file: the answer belongs to the item as
      // it was listed, and only making the enumerator finds out what stands there now.
      ASSERT_TRUE(current->ListsOwnEntries());
      std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> inside;
      const Common::Error made = current->CreateOwnEnumerator(inside);
      EXPECT_EQ(NamesOf(made, inside), row.expected);
      if (row.expected != std::set<std::string>{"failed"}) {
        EXPECT_EQ(row.expected, FindNames(dir / "sub"));
      }
      descended = true;
    });
    EXPECT_TRUE(descended);
  }
}

// Items kept past their entry and past the listing answer as stat does, and
// neither they nor the listing keep a descriptor once it is gone.
TEST(ItemEnumerator, ItemsOutliveTheirListingWithoutDescriptors) {
  TestSupport::TempDir dir("corvane-vfs-held");
  std::ofstream(dir / "file") << "some bytes";
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  const std::set<std::string> names = {"file", "folder", "fifo", "dangling"};
  struct Row {
    const char* what;
    bool hold;
    bool askBefore;  // described while the listing stands on it
  };
  const Row rows[] = {{"dropped at once", false, true},
                      {"held, described while listed", true, true},
                      {"held, described after the listing", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = OpenDescriptors();
    std::vector<boost::shared_ptr<BrowsableItem>> held;
    std::set<std::string> seen;
    {
      // The block ends the life of the folder's item and of the listing, while held, declared
      // outside, keeps the entries' items. In the third row these have described nothing before,
      // so they must find their entry again without the listing.
      boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
      ASSERT_TRUE(item);
      std::unique_ptr<FileManagement::Addon::BrowsableItemEnumerator> entries;
      ASSERT_FALSE(item->CreateEnumerator(entries).Failed());
      while (entries->MoveNext()) {
        boost::shared_ptr<BrowsableItem> current = entries->GetCurrent();
        ASSERT_TRUE(current);
        if (row.askBefore) {
          FileManagement::Addon::PropertyMap named;
          ASSERT_FALSE(current->GetNamedProperties(kListed, named).Failed());
          const std::string name = TextOf(named, "FileName");
          seen.insert(name);
          EXPECT_EQ(PropertiesLine(named), StatLine(dir / name)) << name;
        }
        if (row.hold) held.push_back(current);
      }
      EXPECT_FALSE(entries->GetCurrent());
    }
    EXPECT_EQ(OpenDescriptors(), before) << "with the listing gone";
    for (const boost::shared_ptr<BrowsableItem>& item : held) {
      FileManagement::Addon::PropertyMap named;
      ASSERT_FALSE(item->GetNamedProperties(kListed, named).Failed());
      const std::string name = TextOf(named, "FileName");
      if (!row.askBefore) seen.insert(name);
      EXPECT_EQ(PropertiesLine(named), StatLine(dir / name)) << name;
      const bool folder = name == "folder";
      EXPECT_EQ(Common::ToUtf8(item->GetPath()), dir / name + (folder ? "/" : "")) << name;
      uint32_t kind = 0;
      ASSERT_FALSE(item->GetKind(kind).Failed());
      EXPECT_EQ(EntryKinds::IsDirectory(kind), folder) << name;
    }
    EXPECT_EQ(OpenDescriptors(), before) << "with the items asked";
    held.clear();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(seen, names);
  }
}

// Counts the notices; each must come while its watch is meant to be on.
struct Counting : FileManagement::Addon::BrowsableItemObserver {
  // May run on the watching thread while the test reads the counters, hence the atomics. A notice
  // after on was cleared counts as late whether or not it carries an item; count takes only those
  // with one.
  void OnChanged(boost::shared_ptr<BrowsableItem>& item) override {
    if (!on.load()) late.fetch_add(1);
    if (item) count.fetch_add(1);
  }
  std::atomic<int> count{0}, late{0};
  std::atomic<bool> on{true};
};

// Asks every 20 milliseconds and once more after the deadline, so a condition that came true
// during the last sleep is not missed. steady_clock keeps the limit right when the system time is
// set.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(ItemNotification, ACreatedFileGivesOneNoticeAndAStoppedWatchNone) {
  TestSupport::TempDir dir("corvane-vfs-watch");
  boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
  ASSERT_TRUE(item);
  // Stopping first must succeed and must not use up the item's one watch: the EnableNotification
  // after it works, and it is the second one that gets 0x920032.
  EXPECT_FALSE(item->DisableNotification().Failed()) << "stopping a watch never started";
  boost::shared_ptr<Counting> observer(new Counting);
  ASSERT_FALSE(item->EnableNotification(observer).Failed());
  EXPECT_EQ(item->EnableNotification(observer).Code(), 0x920032u);
  // The watcher takes its first look, then sees the new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Made only after the first look; a file already there would be part of what the watcher starts
  // from and give no notice. Creating and writing it has to arrive as a single notice, so the
  // extra 300 milliseconds leave room for a second one to show.
  std::ofstream(dir / "new") << "x";
  ASSERT_TRUE(WaitFor([&] { return observer->count.load() >= 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(observer->count.load(), 1) << "one change, one notice";
  ASSERT_FALSE(item->DisableNotification().Failed());
  // Cleared after DisableNotification has returned, so a notice still under way during that call
  // is not blamed; one that comes later is. The 1200 milliseconds that follow give a watch that
  // was still running time to see the second file.
  observer->on = false;
  std::ofstream(dir / "later") << "y";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(observer->late.load(), 0);
  EXPECT_EQ(item->EnableNotification(observer).Code(), 0x920032u) << "an item watches once";
}

// Items go while the watching thread may be delivering to them.
TEST(ItemNotification, NoNoticeAfterItsItemIsGone) {
  TestSupport::TempDir dir("corvane-vfs-race");
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Rewrites eight files, f0 to f7, one about every 5 milliseconds, so that a change is at hand
    // nearly whenever an item goes.
    for (int i = 0; writing.load(); ++i) {
      std::ofstream(dir / ("f" + std::to_string(i % 8))) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<boost::shared_ptr<Counting>> observers;
  for (int round = 0; round < 20; ++round) {
    boost::shared_ptr<BrowsableItem> item = ItemOf(dir.Path());
    ASSERT_TRUE(item);
    boost::shared_ptr<Counting> observer(new Counting);
    ASSERT_FALSE(item->EnableNotification(observer).Failed());
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    // The test's last hold on the item: its end must stop the watch and wait out a delivery in
    // progress, because on is cleared right after and a notice from then on is late.
    item.reset();
    observer->on = false;
    // Observers are kept past the loop, so a notice arriving after its round is still counted; the
    // writer goes on for 300 milliseconds more to provoke one.
    observers.push_back(observer);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writing = false;
  writer.join();
  for (const auto& o : observers) EXPECT_EQ(o->late.load(), 0);
}

}  // namespace enumeration_cases
