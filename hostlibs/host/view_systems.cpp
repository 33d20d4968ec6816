/*
 * Turns the operating-system records of a view into a list of systems, then prints that list as
 * text or splices it into an existing JSON document. ListSystems reads the packet's elements and
 * resolves space and group ids to positions in the disk and group listings it is given; the two
 * writers work from the finished list alone. Those positions mean something only beside the same
 * listings in the same order, so all output should come from one set of them. A negative position
 * stands for unknown, and is written as "none" or null.
 */
#include "hostlibs/host/view_systems.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>

#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"
#include "hostlibs/host/partition_numbers.h"

namespace Host {
namespace {

// Returns an owned copy, made while scratch is still alive, because the view may point into
// scratch rather than into the packet.
std::string ElementText(Element e) {
  std::string scratch;
  return std::string(e.TextView(scratch));
}

// An optional's value counts only when its is_init text is exactly "1"; any other text, an empty
// one included, reads as unset.
bool IsSet(Element optional) { return ElementText(optional.Child("is_init")) == "1"; }

// Matches the full enumeration name only, so a type given as a number comes out as "unknown",
// unlike the values EnumText reads.
std::string TypeName(const std::string& type) {
  if (type == "OS_TYPE_WINDOWS") return "windows";
  if (type == "OS_TYPE_LINUX") return "linux";
  if (type == "OS_TYPE_MACOS") return "macos";
  return "unknown";
}

using Place = std::pair<int, int>;

// Only the disk index is tested for being unknown, as placeOf sets both halves to -1 together.
std::string PlaceText(const Place& place) {
  if (place.first < 0) return "none";
  return "disk " + std::to_string(place.first) + " partition " + std::to_string(place.second);
}

std::string JsonNumber(int value) { return value < 0 ? "null" : std::to_string(value); }
// An empty string means not known here, so it becomes null instead of "".
std::string JsonText(const std::string& text) { return text.empty() ? "null" : Common::JsonString(text); }

// An enumeration's text: the engine writes it inside an element named for
// its type ("<Type><OperatingSystemType>OS_TYPE_WINDOWS</...>"); a bare
// text is taken as it is.
std::string EnumValueText(Element value) {
  // The first named child wins; unnamed nodes are passed over.
  for (Element inner = value.FirstChild(); inner; inner = inner.NextSibling())
    if (!inner.Name().empty()) return ElementText(inner);
  return ElementText(value);
}

// An enumeration's value as the record writes it: by name, or by number.
std::string EnumText(Element value, const char* const names[], size_t count, const std::string& prefix) {
  const std::string text = EnumValueText(value);
  // With the platform names, both "OS_PLATFORM_X86_64" and "1" give "X86_64". The order of the
  // names array is therefore part of the format: reordering it changes what a number means.
  for (size_t i = 0; i < count; ++i)
    if (text == prefix + names[i] || text == std::to_string(i)) return names[i];
  // An unlisted value gives the empty string, which the text output leaves out and the JSON writes
  // as null.
  return "";
}

// Fills only the fields whose optional is set; the others keep the defaults of SystemListing.
void ReadVersion(Element block, SystemListing& s) {
  static const char* const kPlatforms[] = {"X86", "X86_64"};
  static const char* const kProducts[] = {"WORKSTATION", "SERVER", "DOMAIN_CONTROLLER"};
  const Element os = Child(block, {"OSVersion", "optional"});
  if (os && IsSet(os)) {
    const Element v = os.Child("value");
    // The three parts are always joined with two dots, and WithSystemsJson relies on that when it
    // splits the version again.
    s.version = ElementText(v.Child("Major")) + "." + ElementText(v.Child("Minor")) + "." + ElementText(v.Child("Build"));
  }
  const Element pack = Child(block, {"ServicePackVersion", "optional"});
  // atoi gives 0 for text that is no number, and SystemsAsText prints no service pack for 0.
  if (pack && IsSet(pack)) s.servicePack = std::atoi(ElementText(pack.Child("value").Child("Major")).c_str());
  const Element platform = Child(block, {"PlatformType", "optional"});
  if (platform && IsSet(platform)) s.platform = EnumText(platform.Child("value"), kPlatforms, 2, "OS_PLATFORM_");
  const Element product = Child(block, {"ProductType", "optional"});
  if (product && IsSet(product)) s.product = EnumText(product.Child("value"), kProducts, 3, "OS_PRODUCT_TYPE_");
  for (char& c : s.platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Underscores become spaces here but not in the platform, so "DOMAIN_CONTROLLER" reads "domain
  // controller" while "X86_64" stays "x86_64".
  for (char& c : s.product) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::vector<SystemListing> ListSystems(Element view, const std::vector<DiskListing>& disks,
                                       const std::vector<GroupListing>& groups) {
  // Where each space of the listing stands, by its id.
  std::map<std::string, Place> places;
  // The disk half of a place is the index in disks, and the partition half is the number
  // NumberPartitions gives. emplace keeps the first place when an id turns up twice.
  for (size_t d = 0; d < disks.size(); ++d)
    for (const auto& [number, extent] : NumberPartitions(disks[d]))
      places.emplace(extent->id, Place(static_cast<int>(d), static_cast<int>(number)));
  // An id that no numbered partition carries, such as that of a dynamic volume, gives -1 for both
  // halves.
  const auto placeOf = [&places](const std::string& id) {
    const auto found = places.find(id);
    return found == places.end() ? Place(-1, -1) : found->second;
  };

  const SystemsListing ids = ListOperatingSystems(view);
  std::vector<SystemListing> systems;
  for (const Element record : OperatingSystemRecords(view)) {
    SystemListing s;
    s.id = ElementText(record.Child("ID"));
    s.name = xml_parser::ToUtf8Text(record.Child("DisplayName").WideText());
    // The display name is the first entry of names; SystemsAsText prints a names line only once a
    // further one has been added.
    s.names.push_back(s.name);
    s.type = TypeName(EnumValueText(record.Child("Type")));
    // The empty check keeps a record without an id from counting as running when the view names no
    // running system.
    s.running = !ids.online.empty() && ids.online == s.id;
    s.media = ElementText(record.Child("IsBootableMedia")) == "1";
    const Element root = Child(record, {"RootFolder", "optional"});
    if (IsSet(root)) s.root = xml_parser::ToUtf8Text(root.Child("value").WideText());
    const Element space = Child(record, {"SpaceID", "optional"});
    if (IsSet(space)) std::tie(s.systemDisk, s.systemPartition) = placeOf(ElementText(space.Child("value")));
    const Element boots = Child(record, {"BootSpacesIDs", "optional"});
    if (IsSet(boots)) {
      const Element vector = Child(boots, {"value", "vector"});
      // Only the first item is used, even when its space has no place in the listing; later boot
      // spaces are not tried.
      for (Element item = vector.FirstChild(); item; item = item.NextSibling()) {
        if (item.Name() != "item") continue;
        std::tie(s.bootDisk, s.bootPartition) = placeOf(ElementText(item));
        break;
      }
    }
    ReadVersion(record.Child("VersionInformation"), s);
    const Element group = Child(record, {"PrimaryDynamicGroupID", "optional"});
    if (group && IsSet(group)) {
      const std::string id = ElementText(group.Child("value"));
      // Stores the group's index, not its id. Without a match primaryGroup keeps its default.
      for (size_t g = 0; g < groups.size(); ++g)
        if (groups[g].id == id) s.primaryGroup = static_cast<int>(g);
    }
    systems.push_back(std::move(s));
  }
  return systems;
}

std::string SystemsAsText(const std::vector<SystemListing>& systems) {
  std::string out;
  for (size_t n = 0; n < systems.size(); ++n) {
    const SystemListing& s = systems[n];
    // A blank line ends the section before it, as before each group.
    if (n == 0) out += "\n";
    out += "system " + std::to_string(n) + ": " + s.name + " (" + s.type + ", " + (s.running ? "running" : "offline") +
           (s.media ? ", media" : "") + "), id " + s.id + "\n";
    out += "system: " + PlaceText({s.systemDisk, s.systemPartition}) + (s.root.empty() ? "" : " " + s.root) +
           ", boot: " + PlaceText({s.bootDisk, s.bootPartition}) + "\n";
    if (!s.version.empty()) {
      out += "version: " + s.version;
      if (s.servicePack > 0) out += ", service pack " + std::to_string(s.servicePack);
      if (!s.platform.empty()) out += ", " + s.platform;
      if (!s.product.empty()) out += ", " + s.product;
      out += "\n";
    }
    if (s.primaryGroup >= 0) out += "primary group: " + std::to_string(s.primaryGroup) + "\n";
    if (s.names.size() > 1) {
      out += "names:";
      for (size_t k = 0; k < s.names.size(); ++k) out += (k ? ", " : " ") + s.names[k];
      out += "\n";
    }
  }
  return out;
}

std::string WithSystemsJson(std::string json, const std::vector<SystemListing>& systems) {
  // With no systems the document goes back unchanged, without a "systems" member. The size check
  // keeps the resize below from wrapping around.
  if (systems.empty() || json.size() < 2) return json;
  std::string out = std::move(json);
  // The input must end in exactly these two characters, as they are cut unchecked to reopen the
  // outer object; the end of this function writes them back, so another member can be added the
  // same way.
  out.resize(out.size() - 2);  // "}\n"
  out += ",\n \"systems\": [";
  for (size_t n = 0; n < systems.size(); ++n) {
    const SystemListing& s = systems[n];
    out += n ? ",\n  " : "\n  ";
    out += "{\"system\": " + std::to_string(n) + ", \"id\": " + Common::JsonString(s.id) +
           ", \"name\": " + Common::JsonString(s.name) + ", \"names\": [";
    for (size_t k = 0; k < s.names.size(); ++k) out += (k ? ", " : "") + Common::JsonString(s.names[k]);
    out += "], \"type\": " + Common::JsonString(s.type) + ", \"running\": " + (s.running ? "true" : "false") +
           ", \"media\": " + (s.media ? "true" : "false") +
           ", \"root\": " + (s.root.empty() ? "null" : Common::JsonString(s.root)) +
           ", \"systemdisk\": " + JsonNumber(s.systemDisk) + ", \"systempartition\": " + JsonNumber(s.systemPartition) +
           ", \"bootdisk\": " + JsonNumber(s.bootDisk) + ", \"bootpartition\": " + JsonNumber(s.bootPartition);
    out += ", \"version\": ";
    if (s.version.empty()) {
      out += "null";
    } else {
      // For "10.0.19045" the dots are at 2 and 4, which gives major 10, minor 0 and build 19045.
      // The parts are written unquoted, as JSON numbers.
      const size_t minor = s.version.find('.'), build = s.version.find('.', minor + 1);
      out += "{\"major\": " + s.version.substr(0, minor) + ", \"minor\": " +
             s.version.substr(minor + 1, build - minor - 1) + ", \"build\": " + s.version.substr(build + 1) + "}";
    }
    out += ", \"servicepack\": " + JsonNumber(s.servicePack) + ", \"platform\": " + JsonText(s.platform) +
           ", \"product\": " + JsonText(s.product) + ", \"primarygroup\": " + JsonNumber(s.primaryGroup) + "}";
  }
  out += "\n]}\n";
  return out;
}

}  // namespace Host
