// The reader of a backup's stored description of its systems, over a fake
// computer whose disks and partitions the references name: each document
// in both forms the landed writer makes, XML text and BXML. Every field,
// references required and optional, the document's failures, the fields'
// readings, the workspace's own errors, the stored path's conditions, and a
// cost linear in the references.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/stored_os_information.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "tests/boot/fake_workspace.h"

namespace {
namespace stored {

using boost::shared_ptr;
using TestBoot::FakeComputerPlan;
using TestBoot::FakeDiskPlan;
using TestBoot::FakePartitionPlan;

// Layout() and Filter() have to agree on this value. Disks planned with it can be reached by a
// reference, while disk 2, planned with container 0, exists so that "2-1" names a real partition
// the filter must refuse.
constexpr uint32_t kContainer = 7;

// Disks 0 and 1 of the container, then a disk 2 outside it, then a second
// disk numbered 1 (the first one wins).
FakeComputerPlan Layout() {
  FakeComputerPlan c;
  // Partition numbers come from the position: starts[i] gets number i + 1, so on disk 0 the
  // reference "0-2" means the partition that starts at 200. Each start is used once in the whole
  // layout and none is 0, which lets the tests tell a partition by its start alone.
  const auto disk = [](uint32_t number, uint32_t container, std::vector<uint64_t> starts) {
    FakeDiskPlan d;
    d.number = number;
    d.container = container;
    for (size_t i = 0; i < starts.size(); ++i) {
      FakePartitionPlan p;
      p.start = starts[i];
      p.number = static_cast<uint32_t>(i + 1);
      d.partitions.push_back(p);
    }
    return d;
  };
  // The index in this list is not the disk number. disks[1] is the first disk numbered 1, which
  // later tests change through that index, and the last disk repeats number 1 with start 3100, so
  // a wrong choice for "1-1" would show as 3100 instead of 1100.
  c.disks = {disk(0, kContainer, {100, 200, 300}), disk(1, kContainer, {1100, 1200}), disk(2, 0, {2100}),
             disk(1, kContainer, {3100})};
  return c;
}

shared_ptr<qir::disk_identifier> Filter() { return TestBoot::IdOrNone<TestBoot::FakeDiskId>(kContainer); }

// The elements of one "os", by name; an empty text leaves the element out.
using OsParts = std::map<std::string, std::string>;
// Os() walks this array because OsParts is a map and would give the elements sorted by key. A part
// stored under a key that is not listed here never reaches the document.
const char* const kOrder[] = {"name",           "boot_partition",     "system_partition", "linux_swap_partitions",
                              "boot_config_path", "system_root",      "os_type",          "mounted_partitions",
                              "is_server_os",   "system_platform",    "can_boot_from_bios", "can_boot_from_uefi"};

// A complete system that reads without error, from which a test replaces or empties single parts.
// Its two references, "0-1" and "0-2", stay on disk 0, so they still resolve when a test makes the
// walk of disk 1 throw.
OsParts DefaultOs() {
  return {{"name", "<name>Windows 7</name>"},
          {"boot_partition", "<boot_partition value=\"0-1\"/>"},
          {"system_partition", "<system_partition value=\"0-2\"/>"},
          {"linux_swap_partitions", ""},
          {"boot_config_path", "<boot_config_path value=\"\\Boot\\BCD\"/>"},
          {"system_root", "<system_root value=\"\\Windows\"/>"},
          {"os_type", "<os_type value=\"nt7\"/>"},
          {"mounted_partitions", ""},
          {"is_server_os", "<is_server_os value=\"0\"/>"},
          {"system_platform", "<system_platform value=\"2\"/>"},
          {"can_boot_from_bios", "<can_boot_from_bios value=\"1\"/>"},
          {"can_boot_from_uefi", "<can_boot_from_uefi is_init=\"1\" value=\"0\"/>"}};
}

// The parts come by value because operator[] adds an empty text for a key that is not there. A
// missing key and an empty text thus give the same result, an "os" without that element. The extra
// text goes behind the known elements.
std::string Os(OsParts parts, const std::string& extra = "") {
  std::string text = "<os>";
  for (const char* name : kOrder) text += parts[name];
  return text + extra + "</os>";
}

// Passing an empty version leaves the "serializer_version" element out, which the reader answers
// with kCorrupted even when the systems themselves are complete.
std::string Document(const std::string& oses, const std::string& version = "<serializer_version value=\"3\"/>") {
  return "<XML_SERIALIZER><oses>" + version + oses + "</oses></XML_SERIALIZER>";
}

// Forms() returns these in a fixed order, text at index 0 and BXML at index 1. Callers rely on it,
// both by index and by the first letter of the name.
struct Form {
  const char* name;
  std::string bytes;
};

// The document as the landed writer puts it, as text (the form every packet
// takes: byte-order mark, declaration, compact layout) and as BXML.
std::vector<Form> Forms(const std::string& text) {
  // A text that does not parse is only recorded as a failure here, and the writer below still gets
  // the root. Texts given to this function therefore have to be well formed; malformed input goes
  // straight to Read().
  std::unique_ptr<xml_parser::tag> root;
  buf_ifile<char> in(text.data(), static_cast<uint32_t>(text.size()));
  uint32_t line = 0, column = 0;
  EXPECT_TRUE(xml_parser::ParseDocument(root, in, line, column)) << text;
  std::vector<Form> forms;
  // Both forms are written from the same parsed tree, so when only one of them reads differently,
  // the cause lies in the form and not in the content.
  for (const auto& f : {std::make_pair("text", uint32_t(xml_parser::ByteOrderMark)),
                        std::make_pair("BXML", uint32_t(xml_parser::Binary))}) {
    buf_ofile<char> out;
    xml_parser::WriteDocument(root.get(), out, f.second);
    forms.push_back({f.first, std::string(out.Data().begin(), out.Data().end())});
  }
  // Without this check a writer that ignored the binary flag would go unnoticed, and the loops
  // over both forms would read text twice.
  EXPECT_EQ(forms[1].bytes.compare(0, 4, "BXML"), 0);
  return forms;
}

// A code other than 0 does not mean that the records are empty: systems completed before the
// failure stay in the list, and some tests count them.
struct Outcome {
  uint32_t code = 0;  // thrown Common::Error, 0 for a completed read
  std::list<qir::OsSerializedInfo> records;
};

// The reader fills o.records by reference, so what it had appended before a throw survives the
// catch. Failures are expected as exceptions only, hence the check that a call which returns gives
// code 0. An exception of another type is not caught here and fails the test.
Outcome Read(const std::string& bytes, const FakeComputerPlan& plan = Layout()) {
  Outcome o;
  try {
    EXPECT_EQ(qir::OsInfoReader(o.records, TestBoot::MakeFakeComputer(TestBoot::Share(plan)), Filter(), bytes).Code(),
              0u);
  } catch (const Common::Error& e) {
    o.code = e.Code();
  }
  return o;
}

// A null partition gives 0, which no planned partition has as its start. An unresolved reference
// thus fails a comparison instead of crashing the test.
uint64_t StartOf(const shared_ptr<qir::partition_info>& p) { return p ? p->get_start() : 0; }

// The order of the list is kept, so comparing the result checks the order of the references as
// well as the partitions they name.
std::vector<uint64_t> Starts(const std::list<shared_ptr<qir::partition_info>>& list) {
  std::vector<uint64_t> starts;
  for (const auto& p : list) starts.push_back(StartOf(p));
  return starts;
}

TEST(StoredOsInformation, EveryFieldOfEverySystemInDocumentOrder) {
  // All twelve parts are replaced for the second system, so a value left over from the first
  // record would show up in the comparisons below.
  OsParts linux = DefaultOs();
  // Only the text before the first child element counts as the name: "Debian" is expected, and
  // "second piece" after the inner element is dropped.
  linux["name"] = "<name>Debian<extra/>second piece</name>";
  linux["boot_partition"] = "<boot_partition value=\"1-1\" unused=\"x\"/>";
  linux["system_partition"] = "<system_partition value=\"0x1-2\"/>";
  // Swaps and mounts that do not resolve are left out, the rest kept in order.
  linux["linux_swap_partitions"] =
      "<linux_swap_partitions><partition value=\"0-3\"/><partition value=\"9-9\"/>"
      "<partition value=\"0-1\"/></linux_swap_partitions>";
  linux["boot_config_path"] = "";
  linux["system_root"] = "<system_root value=\"/\"/>";
  linux["os_type"] = "<os_type value=\"LINUX\"/>";
  linux["mounted_partitions"] =
      "<mounted_partitions><mounted_partition><partition value=\"0-3\"/><mounted_partition value=\"/home\"/>"
      "</mounted_partition><mounted_partition><partition value=\"2-1\"/></mounted_partition>"
      "<mounted_partition><partition value=\"1-2\"/><mounted_partition value=\"C:\\\"/></mounted_partition>"
      "</mounted_partitions>";
  // Numbers are read leniently. A flag is true for a value other than 0, so 2 here and 5 in the
  // UEFI element both give true, and the platform "12abc" gives 12, the digits before the first
  // letter.
  linux["is_server_os"] = "<is_server_os value=\"2\"/>";
  linux["system_platform"] = "<system_platform value=\"12abc\"/>";
  linux["can_boot_from_bios"] = "<can_boot_from_bios value=\"0\"/>";
  linux["can_boot_from_uefi"] = "<can_boot_from_uefi is_init=\"1\" value=\"5\"/>";
  // The version element has to be there, but its value "x" does no harm. An unknown element inside
  // a system and a foreign element between two systems are passed over.
  const std::string text =
      Document(Os(DefaultOs(), "<unknown value=\"1\"/>") + "<comment/>" + Os(linux), "<serializer_version value=\"x\"/>");
  for (const Form& form : Forms(text)) {
    SCOPED_TRACE(form.name);
    const Outcome o = Read(form.bytes);
    ASSERT_EQ(o.code, 0u);
    ASSERT_EQ(o.records.size(), 2u);
    const qir::OsSerializedInfo& win = o.records.front();
    EXPECT_EQ(win.name, u"Windows 7");
    EXPECT_EQ(StartOf(win.bootPartition), 100u);
    EXPECT_EQ(StartOf(win.systemPartition), 200u);
    EXPECT_TRUE(win.swapPartitions.empty());
    EXPECT_EQ(win.bootConfigPath, u"\\Boot\\BCD");
    EXPECT_EQ(win.systemRoot, u"\\Windows");
    EXPECT_EQ(win.osType, 23u);
    EXPECT_TRUE(win.mountedPartitions.empty());
    EXPECT_FALSE(win.isServer);
    EXPECT_EQ(win.platform, 2u);
    EXPECT_TRUE(win.canBootFromBios);
    // This field has three states. It must be set before its value is looked at, since "set to
    // false", as here, differs from "not stored".
    ASSERT_TRUE(win.canBootFromUefi);
    EXPECT_FALSE(*win.canBootFromUefi);

    const qir::OsSerializedInfo& lin = o.records.back();
    EXPECT_EQ(lin.name, u"Debian");
    EXPECT_EQ(StartOf(lin.bootPartition), 1100u);
    EXPECT_EQ(StartOf(lin.systemPartition), 1200u);
    // Of the three swap references "0-3", "9-9" and "0-1" the middle one names no disk, which
    // leaves 300 and 100 in document order. Likewise three mounts give two, because "2-1" lies on
    // the disk outside the container.
    EXPECT_EQ(Starts(lin.swapPartitions), (std::vector<uint64_t>{300, 100}));
    EXPECT_EQ(lin.bootConfigPath, u"");
    EXPECT_EQ(lin.systemRoot, u"/");
    EXPECT_EQ(lin.osType, 33u);
    ASSERT_EQ(lin.mountedPartitions.size(), 2u);
    EXPECT_EQ(StartOf(lin.mountedPartitions.front()->GetPartition()), 300u);
    EXPECT_EQ(lin.mountedPartitions.front()->GetMountName(), u"/home");
    EXPECT_EQ(StartOf(lin.mountedPartitions.back()->GetPartition()), 1200u);
    EXPECT_EQ(lin.mountedPartitions.back()->GetMountName(), u"C:\\");
    EXPECT_TRUE(lin.isServer);
    EXPECT_EQ(lin.platform, 12u);
    EXPECT_FALSE(lin.canBootFromBios);
    ASSERT_TRUE(lin.canBootFromUefi);
    EXPECT_TRUE(*lin.canBootFromUefi);
  }
}

TEST(StoredOsInformation, ReferencesRequiredFailAndOptionalOnesAreLeftOut) {
  struct Case {
    const char* reference;
    uint64_t start;  // 0: does not resolve
  };
  // The last reference is 2^64 + 1. A parser that wrapped at 64 bits would read it as disk 1 and
  // find the partition at 1100, so the case shows that an overflowing number is refused. Trailing
  // characters and a third number are refused too, while a 0x prefix or an H suffix marks a
  // hexadecimal disk number.
  const std::vector<Case> cases{
      {"0-1", 100},
      {"1-2", 1200},
      {"0x1-2", 1200},  // a hexadecimal disk part
      {"1H-1", 1100},
      {" 1 - 2 ", 1200},  // blanks around each number
      {"1-1", 1100},      // the first disk numbered 1, not the later one
      {"-1", 0},
      {"1", 0},
      {"", 0},
      {"1-", 0},
      {"9-1", 0},
      {"0-9", 0},
      {"2-1", 0},  // a disk the filter does not admit
      {"0-1-2", 0},
      {"1-2x", 0},
      {"18446744073709551617-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("reference '") + c.reference + "'");
    // Each reference is tried in two systems of one document: as the required boot partition of
    // the first, and as a swap and a mount of the second. A resolving reference is thus checked in
    // all three places with one read.
    OsParts required = DefaultOs();
    required["boot_partition"] = std::string("<boot_partition value=\"") + c.reference + "\"/>";
    OsParts optional = DefaultOs();
    optional["linux_swap_partitions"] =
        std::string("<linux_swap_partitions><partition value=\"") + c.reference + "\"/></linux_swap_partitions>";
    optional["mounted_partitions"] = std::string("<mounted_partitions><mounted_partition><partition value=\"") +
                                     c.reference + "\"/><mounted_partition value=\"M\"/></mounted_partition>"
                                     "</mounted_partitions>";
    for (const Form& form : Forms(Document(Os(required) + Os(optional)))) {
      SCOPED_TRACE(form.name);
      const Outcome o = Read(form.bytes);
      // The required reference throws in the first system, so the second one is never reached and
      // this read says nothing about optional references. They are read again in a document of
      // their own, in the same form as the current round.
      if (c.start == 0) {
        EXPECT_EQ(o.code, qir::StoredOsCodes::kCorrupted);
        EXPECT_TRUE(o.records.empty());
        // Alone, the optional forms read and leave the reference out.
        const Outcome alone = Read(Forms(Document(Os(optional)))[form.name[0] == 'B' ? 1 : 0].bytes);
        ASSERT_EQ(alone.code, 0u);
        ASSERT_EQ(alone.records.size(), 1u);
        EXPECT_TRUE(alone.records.front().swapPartitions.empty());
        EXPECT_TRUE(alone.records.front().mountedPartitions.empty());
      } else {
        ASSERT_EQ(o.code, 0u);
        ASSERT_EQ(o.records.size(), 2u);
        EXPECT_EQ(StartOf(o.records.front().bootPartition), c.start);
        // The braces make a list of one element holding the start. With parentheses the number
        // would be taken as the length of the vector.
        EXPECT_EQ(Starts(o.records.back().swapPartitions), std::vector<uint64_t>{c.start});
        ASSERT_EQ(o.records.back().mountedPartitions.size(), 1u);
        EXPECT_EQ(StartOf(o.records.back().mountedPartitions.front()->GetPartition()), c.start);
      }
    }
  }
}

TEST(StoredOsInformation, AMissingDocumentOrElementFailsTheWholeRead) {
  // Emptying a part makes Os() leave the element out, so the document differs from a readable one
  // in this single place.
  const auto without = [](const char* element) {
    OsParts parts = DefaultOs();
    parts[element] = "";
    return Document(Os(parts));
  };
  const auto with = [](const char* element, const std::string& xml) {
    OsParts parts = DefaultOs();
    parts[element] = xml;
    return Document(Os(parts));
  };
  struct Case {
    const char* what;
    std::string document;  // XML text, written in both forms
    uint32_t code;
    size_t records;
  };
  // The two codes separate two situations. kMissing stands for bytes that do not parse or a root
  // without an "oses" child, even if one lies deeper. kCorrupted stands for an "oses" that was
  // found but whose contents lack something required or hold a foreign element in a list.
  const uint32_t missing = qir::StoredOsCodes::kMissing, corrupted = qir::StoredOsCodes::kCorrupted;
  // For mounts the partition is resolved before the name is demanded. With "0-1" a missing name is
  // a failure, with "5-1" the entry is dropped before its name matters, and an entry without a
  // partition is dropped as well. In the last case the first system is complete, so one record
  // stays beside the error.
  const std::vector<Case> cases{
      {"no \"oses\"", "<XML_SERIALIZER><os/></XML_SERIALIZER>", missing, 0},
      {"\"oses\" deeper down", "<a><b><oses/></b></a>", missing, 0},
      {"no \"serializer_version\"", Document(Os(DefaultOs()), ""), corrupted, 0},
      {"no \"os\": an empty list", Document(""), 0, 0},
      {"no name", without("name"), corrupted, 0},
      {"no boot partition", without("boot_partition"), corrupted, 0},
      {"no system partition", without("system_partition"), corrupted, 0},
      {"no OS type", without("os_type"), corrupted, 0},
      {"no server flag", without("is_server_os"), corrupted, 0},
      {"no platform", without("system_platform"), corrupted, 0},
      {"no BIOS flag", without("can_boot_from_bios"), corrupted, 0},
      {"no UEFI element", without("can_boot_from_uefi"), corrupted, 0},
      {"no boot configuration path or root: empty", without("boot_config_path"), 0, 1},
      {"a swap list holding another element",
       with("linux_swap_partitions", "<linux_swap_partitions><partition value=\"0-1\"/><swap value=\"0-2\"/>"
                                     "</linux_swap_partitions>"),
       corrupted, 0},
      {"a mount list holding another element",
       with("mounted_partitions", "<mounted_partitions><mount/></mounted_partitions>"), corrupted, 0},
      {"a resolved mount without its name",
       with("mounted_partitions", "<mounted_partitions><mounted_partition><partition value=\"0-1\"/>"
                                  "</mounted_partition></mounted_partitions>"),
       corrupted, 0},
      {"an unresolved mount without its name is skipped",
       with("mounted_partitions", "<mounted_partitions><mounted_partition><partition value=\"5-1\"/>"
                                  "</mounted_partition><mounted_partition/></mounted_partitions>"),
       0, 1},
      {"a failure in the second system", Document(Os(DefaultOs()) + "<os><name>x</name></os>"), corrupted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Form& form : Forms(c.document)) {
      SCOPED_TRACE(form.name);
      const Outcome o = Read(form.bytes);
      EXPECT_EQ(o.code, c.code);
      // A failed read leaves what it had read so far; the caller drops it.
      EXPECT_EQ(o.records.size(), c.records);
    }
  }
  // Bytes that are no document at all.
  struct Bad {
    const char* what;
    std::string bytes;
  };
  // The damaged BXML inputs start from a real BXML document. One is cut in half, and another has
  // the two bytes behind the four-letter magic replaced by 3 and 1, with the rest kept from byte 6
  // on.
  const std::string bxml = Forms(Document(Os(DefaultOs())))[1].bytes;
  for (const Bad& b : std::vector<Bad>{{"empty", ""},
                                       {"not XML", "oses"},
                                       {"unclosed", "<XML_SERIALIZER><oses>"},
                                       {"cut BXML", bxml.substr(0, bxml.size() / 2)},
                                       {"BXML magic alone", "BXML"},
                                       {"BXML of version 3", "BXML\x03\x01" + bxml.substr(6)}}) {
    SCOPED_TRACE(b.what);
    const Outcome o = Read(b.bytes);
    EXPECT_EQ(o.code, missing);
    EXPECT_TRUE(o.records.empty());
  }
  // The thrown records carry the system's texts.
  try {
    std::list<qir::OsSerializedInfo> records;
    // Read() keeps only the code of an error, so the texts are checked by calling the reader
    // directly.
    qir::OsInfoReader(records, TestBoot::MakeFakeComputer(TestBoot::Share(Layout())), Filter(), without("name"));
    // Reached only when the reader did not throw. Without this line such a read would let the test
    // pass, as the check on the text sits in the catch block.
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Text(), u"Information about operating systems in the backup is corrupted.");
  }
  try {
    std::list<qir::OsSerializedInfo> records;
    qir::OsInfoReader(records, TestBoot::MakeFakeComputer(TestBoot::Share(Layout())), Filter(), "");
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Text(), u"Information about operating systems in the backup is missing.");
  }
}

TEST(StoredOsInformation, TypeKeysAndTheUefiFlagRead) {
  struct Type {
    const char* key;
    uint32_t code;
  };
  // Keys match in any letter case but only as a whole: "nt" and "nt7x" give 57 just like the empty
  // and the invented key. The key "unknown" is one of the known ones and has its own code, 40.
  for (const Type& t : std::vector<Type>{{"nt7", 23}, {"NT7", 23}, {"nT7", 23}, {"ntfuture", 26}, {"kernel", 55},
                                         {"linuxuefi", 54}, {"drdos", 1}, {"unknown", 40}, {"", 57}, {"nt7x", 57}, {"nt", 57},
                                         {"bogus", 57}}) {
    SCOPED_TRACE(t.key);
    OsParts parts = DefaultOs();
    parts["os_type"] = std::string("<os_type value=\"") + t.key + "\"/>";
    // The text goes in as Document() builds it, without the byte-order mark and declaration that
    // Forms() would add, so this loop also covers the bare form.
    const Outcome o = Read(Document(Os(parts)));
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records.front().osType, t.code);
  }
  struct Uefi {
    const char* attributes;
    bool set;
    bool value;
  };
  // is_init alone decides whether the flag is set. When it is 0 or absent, a value of 1 is
  // ignored; another number, such as 7, counts as set; and a set flag without a value reads as
  // false.
  for (const Uefi& u : std::vector<Uefi>{{"is_init=\"0\" value=\"1\"", false, false},
                                         {"value=\"1\"", false, false},
                                         {"is_init=\"1\"", true, false},
                                         {"is_init=\"1\" value=\"1\"", true, true},
                                         {"is_init=\"7\" value=\"0\"", true, false}}) {
    SCOPED_TRACE(u.attributes);
    OsParts parts = DefaultOs();
    parts["can_boot_from_uefi"] = std::string("<can_boot_from_uefi ") + u.attributes + "/>";
    for (const Form& form : Forms(Document(Os(parts)))) {
      const Outcome o = Read(form.bytes);
      ASSERT_EQ(o.records.size(), 1u);
      EXPECT_EQ(static_cast<bool>(o.records.front().canBootFromUefi), u.set);
      if (u.set) EXPECT_EQ(*o.records.front().canBootFromUefi, u.value);
    }
  }
}

TEST(StoredOsInformation, TheWorkspacesOwnErrorsPassForRequiredReferencesOnly) {
  FakeComputerPlan diskThrows = Layout();
  // References to disk 0 must still resolve with this plan, as the last case shows, so the walk
  // may not go further than the reference needs.
  diskThrows.throwAtDisk = 1;
  FakeComputerPlan partitionThrows = Layout();
  // The throw has to sit on disks[1], the first disk numbered 1, since that is the disk whose
  // partitions "1-2" makes the reader walk.
  partitionThrows.disks[1].throwAtPartition = 0;
  // This system meets the throwing place with its optional swap reference only. The next one keeps
  // that swap and also moves the required system partition to disk 1, so the same plan has to end
  // in an error there.
  OsParts swapOnDisk1 = DefaultOs();
  swapOnDisk1["linux_swap_partitions"] = "<linux_swap_partitions><partition value=\"1-2\"/></linux_swap_partitions>";
  OsParts systemOnDisk1 = swapOnDisk1;
  systemOnDisk1["system_partition"] = "<system_partition value=\"1-2\"/>";
  struct Case {
    const char* what;
    FakeComputerPlan plan;
    OsParts os;
    uint32_t code;
  };
  // The required cases expect the fake's own codes and not kCorrupted: an error thrown by the
  // workspace passes through unchanged, unlike a reference that merely names nothing.
  const std::vector<Case> cases{
      {"an optional reference into a throwing disk walk is left out", diskThrows, swapOnDisk1, 0},
      {"... into a throwing partition walk", partitionThrows, swapOnDisk1, 0},
      {"a required one gets the disk walk's error", diskThrows, systemOnDisk1, TestBoot::kFakeDiskThrow},
      {"... the partition walk's", partitionThrows, systemOnDisk1, TestBoot::kFakePartitionThrow},
      {"references before the throwing place resolve", diskThrows, DefaultOs(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Read(Document(Os(c.os)), c.plan);
    EXPECT_EQ(o.code, c.code);
    if (c.code == 0) {
      ASSERT_EQ(o.records.size(), 1u);
      EXPECT_TRUE(o.records.front().swapPartitions.empty());
      EXPECT_EQ(StartOf(o.records.front().systemPartition), 200u);
    }
  }
}

// A computer that carries a description.
class StoringComputer : public TestBoot::FakeComputer, public qir::StoredOsInfoSource {
 public:
  StoringComputer(TestBoot::PlanPointer plan, std::string description, uint32_t error)
      : FakeComputer(std::move(plan)), description_(std::move(description)), error_(error) {}
  // The description is handed out even when the returned error is not 0. The case of a failing
  // source therefore offers a perfectly readable document, and the caller must go by the error and
  // leave it alone.
  Common::Error Read(const shared_ptr<qir::disk_identifier>& filter, std::string& description) const override {
    EXPECT_TRUE(filter && filter->equals(TestBoot::FakeDiskId(kContainer)));
    ++reads;
    description = description_;
    return Common::Error(COMMON_LINE_TAG, error_);
  }
  // Counts the calls so that a test can tell "not asked" from "asked and refused". It is mutable
  // because Read() is const.
  mutable int reads = 0;

 private:
  std::string description_;
  uint32_t error_;
};

TEST(StoredOsInformation, TheStoredPathNeedsAFilterASourceAndAGoodRead) {
  const TestBoot::PlanPointer plan = TestBoot::Share(Layout());
  // Two systems, so that the count after a successful read differs from the single record the list
  // holds beforehand.
  const std::string good = Document(Os(DefaultOs()) + Os(DefaultOs()));
  struct Case {
    const char* what;
    shared_ptr<qir::computer_info> computer;
    shared_ptr<qir::disk_identifier> filter;
    bool taken;
    int reads;
  };
  const std::vector<Case> cases{
      {"a source, a filter, a good read", shared_ptr<qir::computer_info>(new StoringComputer(plan, good, 0)), Filter(),
       true, 1},
      {"no filter: the source is not asked", shared_ptr<qir::computer_info>(new StoringComputer(plan, good, 0)), {},
       false, 0},
      {"the source fails", shared_ptr<qir::computer_info>(new StoringComputer(plan, good, 0x390001)), Filter(), false,
       1},
      {"a computer without source", TestBoot::MakeFakeComputer(plan), Filter(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list starts with one stale record. A read that is taken has to replace it, giving 2 and
    // not 3, and a refused one has to leave the list empty instead of keeping the old entry.
    std::list<qir::OsSerializedInfo> records(1);
    EXPECT_EQ(qir::ReadStoredOsInformation(c.computer, c.filter, records), c.taken);
    EXPECT_EQ(records.size(), c.taken ? 2u : 0u);
    // The cast gives null for the plain fake computer, which has no counter; its reads are then
    // taken as 0. The same pointer tells whether a source should be found for this computer.
    const auto* storing = dynamic_cast<const StoringComputer*>(c.computer.get());
    EXPECT_EQ(storing != nullptr ? storing->reads : 0, c.reads);
    EXPECT_EQ(qir::GetStoredOsInfoSource(*c.computer) != nullptr, storing != nullptr);
  }
  // A description that does not read is the reader's error, not a quiet detection.
  const shared_ptr<qir::computer_info> broken(new StoringComputer(plan, "<oses/>", 0));
  std::list<qir::OsSerializedInfo> records;
  try {
    // Here "oses" is the root itself and not a child of the root, so the reader reports kMissing.
    // The error has to come out of this call as an exception, because a plain false would look
    // like a computer without a stored description.
    qir::ReadStoredOsInformation(broken, Filter(), records);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), qir::StoredOsCodes::kMissing);
  }
}

TEST(StoredOsInformation, ReferencesToEveryPartitionCostOneWalk) {
  constexpr size_t kPartitions = 3000;
  size_t gets = 0;
  FakeComputerPlan plan = Layout();
  // The plan keeps a pointer to the local counter, so the counter has to outlive the read that
  // uses the plan.
  plan.gets = &gets;
  for (size_t i = 0; i < kPartitions; ++i) {
    FakePartitionPlan p;
    p.start = 10000 + i;
    p.number = static_cast<uint32_t>(i + 1);
    plan.disks[1].partitions.push_back(p);
  }
  // The two partitions that Layout() gave this disk also have the numbers 1 and 2. Once they are
  // gone, number n belongs to one partition on the disk, the one that starts at 10000 + n - 1.
  plan.disks[1].partitions.erase(plan.disks[1].partitions.begin(), plan.disks[1].partitions.begin() + 2);
  // Named last to first, each once as a swap and once as a mount.
  std::string swaps = "<linux_swap_partitions>", mounts = "<mounted_partitions>";
  // Counting down puts each reference before the previous one on the disk, so a search that only
  // moves forward from its last hit could not serve them. The loop stops at 1 because n is
  // unsigned and a test for n >= 0 would always hold.
  for (size_t n = kPartitions; n >= 1; --n) {
    const std::string ref = "1-" + std::to_string(n);
    swaps += "<partition value=\"" + ref + "\"/>";
    mounts += "<mounted_partition><partition value=\"" + ref + "\"/><mounted_partition value=\"m\"/>"
              "</mounted_partition>";
  }
  OsParts parts = DefaultOs();
  parts["linux_swap_partitions"] = swaps + "</linux_swap_partitions>";
  parts["mounted_partitions"] = mounts + "</mounted_partitions>";
  const Outcome o = Read(Document(Os(parts)), plan);
  ASSERT_EQ(o.code, 0u);
  ASSERT_EQ(o.records.size(), 1u);
  const std::vector<uint64_t> starts = Starts(o.records.front().swapPartitions);
  ASSERT_EQ(starts.size(), kPartitions);
  // The swaps keep the order of the document, which names number 3000 first: 10000 + 3000 - 1 =
  // 12999 is at the front and 10000 at the back.
  EXPECT_EQ(starts.front(), 10000 + kPartitions - 1);
  EXPECT_EQ(starts.back(), 10000u);
  EXPECT_EQ(o.records.front().mountedPartitions.size(), kPartitions);
  // A lookup per reference would hand out about kPartitions^2 / 2 partitions.
  EXPECT_LT(gets, 3 * kPartitions);
}

}  // namespace stored
}  // namespace
