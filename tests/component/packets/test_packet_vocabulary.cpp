// The element vocabulary, the enumerations and the component descriptions:
// the wrappers' edge cases, the exact text of a few records, the number
// fallback of the enumerations and the binary form of version 2.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/serialization/credentials.h"
#include "common/trace.h"
#include "component/packets/component_info.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;

// The byte order mark, the declaration and the line ends are part of the comparison, so a change
// of a single space in the writer's frame shows up in the exact-text tests.
const std::string kHead = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<XML_SERIALIZER>";
const std::string kTail = "</XML_SERIALIZER>\r\n";

// The errors traced while it lives.
class TraceCapture {
 public:
  // The list outlives a capture, so it is emptied before the sink is added; otherwise errors from
  // an earlier test would be counted here. Captures share the one list and should not overlap.
  TraceCapture() {
    Entries().clear();
    Common::AddTraceSink(&Trace, nullptr, &TraceError);
  }
  ~TraceCapture() { Common::RemoveTraceSink(&Trace); }
  // The sink functions are static and get no object passed to them, so what they record has to
  // live in static storage.
  static std::vector<std::pair<int32_t, Common::Error>>& Entries() {
    static std::vector<std::pair<int32_t, Common::Error>> entries;
    return entries;
  }

 private:
  // Plain trace lines are dropped; the tests count error objects only.
  static void Trace(int32_t, uint32_t, uint32_t, const char16_t*) {}
  // Stores a copy of the error, so the entry stays readable after the sink call has returned.
  static void TraceError(int32_t level, const Common::Error* error) { Entries().emplace_back(level, *error); }
};

TEST(PacketText, RecordsWriteTheirExactText) {
  SearchResult none;
  EXPECT_EQ(Text(Packet([&](Serialization::Serializer& s) { Serialization::Save(s, none); }, "result")),
            kHead + "<result><Position><optional><is_init>0</is_init></optional></Position></result>" + kTail);
  SearchResult found;
  found.Position = Opt<uint64_t>(4096);
  EXPECT_EQ(Text(Packet([&](Serialization::Serializer& s) { Serialization::Save(s, found); }, "result")),
            kHead +
                "<result><Position><optional><is_init>1</is_init><value>4096</value></optional></Position></result>" +
                kTail);

  // The operation code is written twice, once beside the record, where it selects the class, and
  // once inside it as Opcode. The loader refuses a packet in which the two differ.
  auto del = boost::make_shared<DeleteVolumeContext>();
  del->VolumeID = G(1);
  EXPECT_EQ(Text(Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, del); })),
            kHead +
                "<arg><Context><operationCode><OperationCode>OPERATION_DELETE_VOLUME</OperationCode></operationCode>"
                "<impl><Opcode><OperationCode>OPERATION_DELETE_VOLUME</OperationCode></Opcode>"
                "<VolumeID>10000001-0001-4000-0708-090A0B0C0D0E</VolumeID>"
                "<WipePassCount><optional><is_init>0</is_init></optional></WipePassCount></impl></Context></arg>" +
                kTail);

  // At writer version 0 the triple's "value" carries version 5 of its own.
  Optional<Version> os = Opt(Version{6, 1, 7601});
  EXPECT_EQ(Text(Packet([&](Serialization::Serializer& s) {
              Serialization::SaveElement(s, Serialization::ElementInfo("OSVersion"), os);
            })),
            kHead +
                "<arg><OSVersion><optional><is_init>1</is_init><value version=\"5\"><Major>6</Major><Minor>1</Minor>"
                "<Build>7601</Build></value></optional></OSVersion></arg>" +
                kTail);

  // A newly made view, as a routine binding writes it.
  const std::string empty = xml_parser::ToUtf8Text(EncodeCredentialText(u""));
  // Empty credentials are not written as empty elements but as whatever EncodeCredentialText makes
  // of an empty string, hence the computed text. Null pointers are a mark of 0 with no "ptr_value"
  // after it.
  EXPECT_EQ(Text(SaveInArgument(View())),
            kHead +
                "<arg><Script /><SourceArchiveUri /><Target><shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr>"
                "</shared_ptr></Target><Source><shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>"
                "</Source><ID>00000000-0000-0000-0000-000000000000</ID><CryptoInformation /><LoginCredentials>"
                "<UserName>" + empty + "</UserName><Password>" + empty + "</Password></LoginCredentials>"
                "<VerifyBefore>0</VerifyBefore><VerifyAfter>0</VerifyAfter></arg>" +
                kTail);
}

TEST(PacketText, ScriptKeepsItsCarriageReturnAsACharacterReference) {
  View view;
  // XML reads a literal carriage return and line feed as a lone line feed, so without the
  // reference the script would come back as "a\nb".
  view.Script = "a\r\nb";
  const std::string text = Text(SaveInArgument(view));
  EXPECT_NE(text.find("&#13;"), std::string::npos) << text;
  View back;
  ASSERT_EQ(LoadFromArgument(SaveInArgument(view), back), 0u);
  EXPECT_EQ(back.Script, "a\r\nb");
}

TEST(PacketVocabulary, OptionalsResetTheTargetAndNeedAValueWhenSet) {
  // Starts out set to 9, so that the reset is visible: with is_init 0 the 5 in the packet is
  // ignored and the value becomes 0, not 9 or 5.
  Optional<uint64_t> target = Opt<uint64_t>(9);
  EXPECT_EQ(LoadAsElement(Fixture("<arg><optional><is_init>0</is_init><value>5</value></optional></arg>"), target), 0u);
  EXPECT_FALSE(target.IsInit);
  EXPECT_EQ(target.Value, 0u);
  // Given a value again, to show that a failing load clears the target too: the missing value is
  // an error, yet the old 9 does not survive as a set optional.
  target = 9;
  EXPECT_EQ(LoadAsElement(Fixture("<arg><optional><is_init>1</is_init></optional></arg>"), target), 0x9C0002u);
  EXPECT_FALSE(target.IsInit);
  // Any non-zero number is set.
  Optional<bool> flag;
  EXPECT_EQ(LoadAsElement(Fixture("<arg><optional><is_init>7</is_init><value>0</value></optional></arg>"), flag), 0u);
  EXPECT_TRUE(flag.IsInit);
  EXPECT_FALSE(flag.Value);
}

TEST(PacketVocabulary, ContainersEmptyTheTargetAndStopAtAnotherName) {
  std::list<std::u16string> paths = {u"old"};
  EXPECT_EQ(LoadAsElement(Fixture("<arg><list /></arg>"), paths), 0u);
  EXPECT_TRUE(paths.empty());
  // Items are taken as long as the next element is called "item". Here "other" ends the list after
  // a and b, and the c behind it is skipped without an error.
  EXPECT_EQ(LoadAsElement(Fixture("<arg><list><item>a</item><item>b</item><other /><item>c</item></list></arg>"), paths),
            0u);
  EXPECT_EQ(paths, (std::list<std::u16string>{u"a", u"b"}));

  std::set<uint64_t> sizes;
  EXPECT_EQ(LoadAsElement(Fixture("<arg><set><item>8</item><item>4</item><item>8</item></set></arg>"), sizes), 0u);
  EXPECT_EQ(sizes, (std::set<uint64_t>{4, 8}));
  // Texts are compared by code unit, so both spellings stay in the set, and the upper-case one
  // sorts first because N is 0x4E and n is 0x6E.
  std::set<std::u16string> kinds;
  EXPECT_EQ(LoadAsElement(Fixture("<arg><set><item>ntfs</item><item>NTFS</item></set></arg>"), kinds), 0u);
  EXPECT_EQ(*kinds.begin(), u"NTFS");
  // A set whose read fails part-way stays empty.
  EXPECT_EQ(LoadAsElement(Fixture("<arg><set><item>1</item><item>x</item></set></arg>"), sizes), 0x9C0004u);
  // The set held 4 and 8 before, and the packet's 1 was readable, yet none of them is left.
  EXPECT_TRUE(sizes.empty());

  // Of two entries with the same key the first one wins: the later 0 does not replace the 1, and
  // no error is reported.
  DiskOnlineStatusMap online;
  const std::string a = "<first>10000001-0001-4000-0708-090A0B0C0D0E</first>";
  EXPECT_EQ(LoadAsElement(Fixture("<arg><map><item>" + a + "<second>1</second></item><item>" + a +
                                  "<second>0</second></item></map></arg>"),
                          online),
            0u);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_TRUE(online.begin()->second);
}

TEST(PacketVocabulary, PointersAreWrittenInFullAndReadAsRecordsOfTheirOwn) {
  // One record held twice goes out as two records. After reading, the entries are separate
  // objects, so a change to one no longer shows in the other.
  auto shared = boost::make_shared<SubDisk>(SampleSubDisk(1));
  Space space;
  space.SubDisks = {shared, shared};
  Space back;
  ASSERT_EQ(LoadAsElement(SaveAsElement(space), back), 0u);
  ASSERT_EQ(back.SubDisks.size(), 2u);
  EXPECT_NE(back.SubDisks[0], back.SubDisks[1]);
  EXPECT_EQ(back.SubDisks[1]->InPlexIndex, 2u);

  // Any mark but 0 is a record; a mark of 0 ignores a "ptr_value".
  boost::shared_ptr<SizeRange> range = boost::make_shared<SizeRange>();
  // The pointer holds a record beforehand, so that being emptied by the mark of 0 can be seen.
  EXPECT_EQ(LoadAsElement(Fixture("<arg><shared_ptr><raw_ptr><ptr_mark>0</ptr_mark><ptr_value /></raw_ptr>"
                                  "</shared_ptr></arg>"),
                          range),
            0u);
  EXPECT_FALSE(range);
  EXPECT_EQ(LoadAsElement(Fixture("<arg><shared_ptr><raw_ptr><ptr_mark>2</ptr_mark><ptr_value><Min>1</Min>"
                                  "<Max>2</Max></ptr_value></raw_ptr></shared_ptr></arg>"),
                          range, 5),
            0u);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Max, 2u);
  // A record that fails to read leaves the target as it was.
  EXPECT_EQ(LoadAsElement(Fixture("<arg><shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value><Min>1</Min>"
                                  "</ptr_value></raw_ptr></shared_ptr></arg>"),
                          range, 5),
            0x9C0002u);
  // The packet ends after Min, so the load fails at Max. The pointer still holds the record from
  // the load before, with its Max of 2.
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Max, 2u);
}

TEST(PacketVocabulary, AnItemThatFailsLeavesNoEntryEvenWhenTheFieldIsTolerated) {
  // A group of version 0 whose second disk item is broken: the field's
  // failure is dropped, and the vector holds the first disk only.
  DiskGroup group = SampleGroup();
  // The sample group brings one disk of its own, so the list is now a full disk, a second full
  // disk and an empty pointer.
  group.Disks.push_back(boost::make_shared<Disk>(SampleDisk()));
  group.Disks.push_back(boost::shared_ptr<Disk>());
  // Clearing the attributes removes the version, so the group is read at version 0, where a
  // failure in Disks does not fail the load.
  Bytes packet = Edited(SaveAsElement(group), {"arg"}, [](xml_parser::tag& t) { t.attributes.clear(); });
  packet = Edited(packet, {"arg", "Disks", "vector"}, [](xml_parser::tag& t) {
    // From the vector down to the second item, its "shared_ptr" and its "raw_ptr".
    xml_parser::tag& raw = *t.children[1]->children[0]->children[0];
    RemoveChild(raw, 0);  // no "ptr_mark"
  });
  DiskGroup back;
  ASSERT_EQ(LoadAsElement(packet, back), 0u);
  // Reading stops at the broken second item, so the third is not reached although it is intact.
  // The second must not leave an empty pointer behind, as that would look like a real empty entry.
  ASSERT_EQ(back.Disks.size(), 1u);
  EXPECT_TRUE(back.Disks[0]);
  // An empty pointer in the packet stays an empty entry.
  ASSERT_EQ(LoadAsElement(SaveAsElement(group), back), 0u);
  ASSERT_EQ(back.Disks.size(), 3u);
  EXPECT_FALSE(back.Disks[2]);
  EXPECT_EQ(back.SchemeHuman, u"");
}

TEST(PacketVocabulary, NumbersThatDoNotParseFailFromTheFieldsVersionOn) {
  const std::string head = "<MaximumLength>12x</MaximumLength><LegalLettersRegexp>a</LegalLettersRegexp>";
  // The 5 lets the test tell an untouched number from one read as 12 or 0. A plain number must
  // parse as a whole, unlike the enumerations further down, where trailing letters are ignored.
  LabelConstraints rules{5, u""};
  EXPECT_EQ(LoadAsElement(Fixture("<arg version=\"5\">" + head + "</arg>"), rules), 0x9C0004u);
  EXPECT_EQ(rules.MaximumLength, 5u);
  // Without a version the same bad number is dropped, the 5 stays, and reading goes on with the
  // next field, which is why the expression arrives.
  EXPECT_EQ(LoadAsElement(Fixture("<arg>" + head + "</arg>"), rules), 0u);
  EXPECT_EQ(rules.MaximumLength, 5u);
  EXPECT_EQ(rules.LegalLettersRegexp, u"a");
  // An empty number reads as 0; a bool is any decimal, non-zero true.
  EXPECT_EQ(LoadAsElement(Fixture("<arg version=\"5\"><MaximumLength /><LegalLettersRegexp /></arg>"), rules), 0u);
  EXPECT_EQ(rules.MaximumLength, 0u);
  Volume volume;
  // Replaces the written flag with 42, which reads as true like any other non-zero number.
  Bytes packet = Edited(SaveAsElement(Volume()), {"arg", "IsSystem"},
                        [](xml_parser::tag& t) { t.texts.front() = u"42"; });
  ASSERT_EQ(LoadAsElement(packet, volume), 0u);
  EXPECT_TRUE(volume.IsSystem);
}

// A field newer than its record reads as absent, whether the record ends
// before it or holds another element there (which the failed read steps
// past); from the field's own version on, a missing one fails, traced.
TEST(PacketVocabulary, AFieldNewerThanItsRecordIsDroppedOnlyBeforeItsVersion) {
  // The variables start at 7, 8 and 9, so one of these numbers in its own column means that the
  // field was left alone. In the third row the packet holds a C of 3, but the failed read of B has
  // stepped past it, so C finds nothing and stays 9.
  struct Case {
    const char* arg;
    uint32_t code;
    uint32_t a, b, c;
    size_t traced;
  } cases[] = {
      {"<arg version=\"5\"><A>1</A></arg>", 0, 1, 8, 9, 0},
      {"<arg version=\"5\"><A>1</A><B>2</B><C>3</C></arg>", 0, 1, 2, 3, 0},
      {"<arg version=\"5\"><A>1</A><C>3</C></arg>", 0, 1, 8, 9, 0},
      {"<arg version=\"5\"></arg>", 0x9C0002, 7, 8, 9, 1},
      {"<arg version=\"6\"><A>1</A></arg>", 0x9C0002, 1, 8, 9, 1},
      {"<arg version=\"6\"><A>1</A><B>2</B><C>3</C></arg>", 0, 1, 2, 3, 0},
  };
  TraceCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Cleared for each row, so the count below belongs to that row alone.
    TraceCapture::Entries().clear();
    const Bytes packet = Fixture(c.arg);
    std::unique_ptr<Serialization::Deserializer> reader;
    Serialization::CreateXMLPacketDeserializer(reader, packet.data(), packet.size(), 0);
    uint32_t a = 7, b = 8, rest = 9, code = 0;
    // A failure arrives as an exception, and what was read before it is kept: in the fifth row A
    // is already 1 when B fails.
    try {
      Serialization::DeserializerElementGuard guard(*reader, Serialization::ElementInfo("arg"));
      // The last argument is the version from which the field is required. A missing A therefore
      // fails a record of version 5, while B and C may be absent there and are required at 6.
      Serialization::LoadField(*reader, "A", a, 1);
      Serialization::LoadField(*reader, "B", b, 6);
      Serialization::LoadField(*reader, "C", rest, 6);
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(rest, c.c);
    EXPECT_EQ(TraceCapture::Entries().size(), c.traced);
  }
}

TEST(PacketVocabulary, ClassVersionFiveIsWrittenWhereItChangesAndInheritedBelow) {
  // The version stands on the outermost element only. The nested volume has the same one, so its
  // first child is a field and not another version attribute.
  const std::vector<std::string> paths = ElementPaths(SaveAsElement(SampleSpace()));
  EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/arg").front(), "@version");
  EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/arg/SpaceVolume/shared_ptr/raw_ptr/ptr_value").front(),
            "VolumeFileSystem");
  // Written at version 0, the pointer's value carries the version itself.
  const Bytes loose = Packet([](Serialization::Serializer& s) {
    Serialization::SaveSharedPtr(s, Serialization::ElementInfo("v"), boost::make_shared<Volume>());
  });
  EXPECT_NE(Text(loose).find("<ptr_value version=\"5\">"), std::string::npos);
  uint64_t seen = 0;
  EXPECT_EQ(Read(SaveAsElement(SampleSpace()), 0,
                 [&](Serialization::Deserializer& d) {
                   // Reads the version from inside a child that carries none: the 5 comes down
                   // from the enclosing element, although the read itself was started with 0.
                   Serialization::DeserializerElementGuard id(d, Serialization::ElementInfo("ID"));
                   seen = d.GetVersion();
                 }),
            0u);
  EXPECT_EQ(seen, 5u);
}

TEST(PacketEnums, NamesTravelAndEverythingElseFallsBackToNumbersWithAWarning) {
  TraceCapture capture;
  struct Case {
    std::string text;
    int32_t expected;
    bool warned;
  };
  // Names match by exact case. Anything else is read as a leading number with a warning: blanks in
  // front and letters behind are ignored, so " 12ab" gives 12, "abc" and the empty text give 0,
  // and numbers beyond 32 bits stop at the nearest limit. Even a clean "3" warns.
  const Case cases[] = {
      {"OPERATION_CREATE_VOLUME", 2, false}, {"OPERATION_REPAIR_COLUMN", 22, false},
      {"operation_create_volume", 0, true},  {"3", 3, true},
      {" 12ab", 12, true},                   {"-1", -1, true},
      {"abc", 0, true},                      {"99999999999", 2147483647, true},
      {"-99999999999", -2147483647 - 1, true}, {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TraceCapture::Entries().clear();
    OperationCode code = OPERATION_MOVE_VOLUME;
    EXPECT_EQ(LoadAsElement(Fixture("<arg><OperationCode>" + c.text + "</OperationCode></arg>"), code), 0u);
    EXPECT_EQ(code, c.expected);
    // Stops the test on a wrong count, because the lines below access the first entry.
    ASSERT_EQ(TraceCapture::Entries().size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(TraceCapture::Entries()[0].first, 3);
      EXPECT_EQ(TraceCapture::Entries()[0].second.Code(), 0x9C0008u);
    }
  }
  // A value without a name is written as its number, with a warning.
  TraceCapture::Entries().clear();
  // 7 has no name, yet it survives the round trip: it is written as a number and read back through
  // the number fallback.
  RebootMode mode = RebootMode(7);
  const Bytes packet = SaveAsElement(mode);
  EXPECT_NE(Text(packet).find("<RebootMode>7</RebootMode>"), std::string::npos);
  ASSERT_EQ(TraceCapture::Entries().size(), 1u);
  EXPECT_EQ(xml_parser::ToUtf8Text(TraceCapture::Entries()[0].second.Text()), "Invalid enum value: 7");
  RebootMode back = NOT_NEEDED;
  EXPECT_EQ(LoadAsElement(packet, back), 0u);
  EXPECT_EQ(back, 7);
  // A missing enumeration element fails; the target keeps its value.
  MountPointType type = MOUNT_POINT_FOLDER;
  EXPECT_EQ(LoadAsElement(Fixture("<arg><Other>MOUNT_POINT_ROOT</Other></arg>"), type), 0x9C0002u);
  EXPECT_EQ(type, MOUNT_POINT_FOLDER);
  // An empty element is not a missing one: its text reads as 0, which is MOUNT_POINT_ROOT, so the
  // target does change here.
  EXPECT_EQ(LoadAsElement(Fixture("<arg><MountPointType /></arg>"), type), 0u);
  EXPECT_EQ(type, MOUNT_POINT_ROOT);
}

TEST(PacketPolymorphic, CodesWithoutAClassCarryNoBodyAndLeaveTheTarget) {
  // This operation writes its code but no "impl". Loading such a packet reports success and leaves
  // the pointer as it was, so a caller who reuses a pointer cannot tell from the code alone that
  // nothing was read.
  auto check = boost::make_shared<CheckFileSystemContext>();
  const Bytes packet = Packet([&](Serialization::Serializer& s) {
    Serialization::SaveContext(s, boost::shared_ptr<Context>(check));
  });
  EXPECT_EQ(ChildrenOf(ElementPaths(packet), "XML_SERIALIZER/arg/Context"), (std::vector<std::string>{"operationCode"}));
  boost::shared_ptr<Context> held = boost::make_shared<CloseComputerContext>();
  // A second pointer to the same object, so the checks below compare identity and would notice an
  // equal but newly made record.
  const boost::shared_ptr<Context> before = held;
  EXPECT_EQ(Read(packet, 5, [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, held); }), 0u);
  EXPECT_EQ(held, before);
  // With no operation code at all the outcome is the same: success, and the target keeps its
  // record.
  EXPECT_EQ(Read(Fixture("<arg><Context /></arg>"), 5,
                 [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, held); }),
            0u);
  EXPECT_EQ(held, before);

  // A record whose own code names another operation is refused.
  auto create = boost::make_shared<CreateVolumeAnalysis>();
  Bytes analysis = Packet([&](Serialization::Serializer& s) { Serialization::SaveAnalysis(s, create); });
  // Changes only the inner code; the outer one still names the create operation. The class is
  // chosen by the outer code, and the disagreement is found when the record's own code is read.
  analysis = Edited(analysis, {"arg", "Analysis", "impl", "Opcode", "OperationCode"},
                    [](xml_parser::tag& t) { t.texts.front() = u"OPERATION_FORMAT_VOLUME"; });
  boost::shared_ptr<Analysis> read;
  EXPECT_EQ(Read(analysis, 5, [&](Serialization::Deserializer& d) { Serialization::LoadAnalysis(d, read); }),
            0x950033u);
  EXPECT_FALSE(read);
  // A record whose code was changed after it was made is refused, not
  // written with another class's fields.
  auto split = boost::make_shared<SplitVolumeContext>();
  // The field can be changed after construction, and the saver goes by it. It now names an
  // operation of another class than the object has, so the save throws instead of writing.
  split->Opcode = OPERATION_BREAK_MIRROR;
  Common::Error failure;
  try {
    Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, split); });
  } catch (const Common::Error& e) {
    failure = e;
  }
  EXPECT_EQ(failure.Code(), 0x9C0001u);
}

// Version 2 of the binary form, made by hand: one search result.
Bytes Varint(uint32_t v) {
  Bytes out;
  // Seven bits at a time, lowest first, with the high bit set on each byte that has another after
  // it: 300 becomes 0xAC 0x02. Values below 0x80 take one byte, and 0 is a single zero byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Make a new writer for each document. Document starts the output over but keeps the name table,
// so a second document would refer to names that it does not spell out.
class V2Writer {
 public:
  Bytes Document(const xml_parser::tag& root) {
    out_ = {'B', 'X', 'M', 'L', 2, 1};
    Element(root);
    return out_;
  }

 private:
  void Add(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A name is spelled out once, as index, length and letters, and later uses give the index alone:
  // "arg", "ID", "arg" become 1 3 arg, 2 2 ID, 1. Elements and attributes share the table. Indexes
  // start at 1 because a 0 in place of a name ends a list.
  void Name(const std::string& name) {
    auto known = names_.find(name);
    if (known != names_.end()) return Add(Varint(known->second));
    const uint32_t index = static_cast<uint32_t>(names_.size()) + 1;
    // Taken before the insertion on the next line, which raises the size itself.
    names_[name] = index;
    Add(Varint(index));
    Add(Varint(static_cast<uint32_t>(name.size())));
    Add(Bytes(name.begin(), name.end()));
  }
  // The length counts UTF-8 bytes, not characters, and is shifted left by one, leaving the lowest
  // bit clear: "ab" is written as 4, a, b, and an empty text as a single 0.
  void Item(const std::u16string& text) {
    const std::string utf8 = xml_parser::ToUtf8Text(text);
    Add(Varint(static_cast<uint32_t>(utf8.size()) << 1));
    Add(Bytes(utf8.begin(), utf8.end()));
  }
  // The first 0 ends the attributes and the last one ends the children. Texts and children
  // alternate, starting and ending with a text, so the tag must have one more text than it has
  // children: x, child, y. Empty texts are written as well, since the reader counts on their
  // places.
  void Element(const xml_parser::tag& t) {
    Name(t.name);
    for (const auto& a : t.attributes) {
      Name(a.first);
      Item(a.second);
    }
    out_.push_back(0);
    Item(t.texts[0]);
    for (size_t i = 0; i < t.children.size(); ++i) {
      Element(*t.children[i]);
      Item(t.texts[i + 1]);
    }
    out_.push_back(0);
  }

  Bytes out_;
  std::map<std::string, uint32_t> names_;
};

TEST(PacketBinary, VersionTwoPacketsReadLikeTheirText) {
  Checkpoint checkpoint;
  checkpoint.Precondition = SampleView();
  checkpoint.Contexts = {boost::make_shared<CloseComputerContext>()};
  checkpoint.RebootRequired = NEEDED_SHUTDOWN;
  const Bytes text = SaveAsElement(checkpoint);
  buf_ifile<unsigned char> in(text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  ASSERT_TRUE(xml_parser::ParseDocument(root, in, line, column));
  // Built from the parsed text packet, so both forms hold the same tree and a difference in the
  // result comes from reading the binary form.
  const Bytes v2 = V2Writer().Document(*root);
  Checkpoint back;
  ASSERT_EQ(LoadAsElement(v2, back), 0u);
  // Saves what was read and compares whole texts, which covers the written fields without naming
  // them one by one.
  EXPECT_EQ(Text(SaveAsElement(back)), Text(text));
}

TEST(ComponentInfo, DescriptionsAnswerTheirFixedValues) {
  const Core::ComponentInfo& disk = GetDiskManagerComponentInfo();
  const Core::ComponentInfo& editor = GetSectoriaManagerComponentInfo();
  // The same object is returned on a second call, so comparing addresses is meaningful.
  EXPECT_EQ(&disk, &GetDiskManagerComponentInfo());
  EXPECT_EQ(disk.GetComponentId(), 187u);
  EXPECT_EQ(editor.GetComponentId(), 367u);
  EXPECT_EQ(disk.GetFlag(), 1u);
  EXPECT_EQ(editor.GetFlag(), 0u);
  for (const Core::ComponentInfo* info : {&disk, &editor}) {
    EXPECT_EQ(info->GetAuxiliaryValue(), 0u);
    EXPECT_EQ(info->GetComponentVersion(), 5u);
    EXPECT_EQ(info->GetMinimumComponentVersion(), 1u);
  }
  // The version passed in starts as 9, 9, so these numbers in a row mean that the call refused the
  // routine and left it alone. The rows sit at the edges: routines 1 to 14 for the disk manager
  // and up to 20 for the editor, with 0 and the next number above refused. A version of 0, 0 comes
  // with code 0 and is an answer, not a refusal.
  struct Case {
    const Core::ComponentInfo* info;
    uint32_t routine;
    uint32_t code;
    uint32_t first;
    uint32_t second;
  };
  const Case cases[] = {
      {&disk, 0, 0xB9000C, 9, 9},   {&disk, 15, 0xB9000C, 9, 9},   {&disk, 1, 0, 2, 1},   {&disk, 14, 0, 2, 1},
      {&editor, 0, 0xB9000C, 9, 9}, {&editor, 21, 0xB9000C, 9, 9}, {&editor, 5, 0, 2, 1}, {&editor, 6, 0, 0, 0},
      {&editor, 16, 0, 0, 0},       {&editor, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    // Made anew for each row; a version left from the row before would hide whether a refused call
    // wrote to it.
    Core::RoutineVersion version{9, 9};
    EXPECT_EQ(c.info->GetRoutineVersion(c.routine, version).Code(), c.code);
    EXPECT_EQ(version.first, c.first);
    EXPECT_EQ(version.second, c.second);
  }
}

}  // namespace
