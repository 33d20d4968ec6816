// Contexts and analyses by operation code: the "Context"/"Analysis" wrapper
// as the packet savers write it, what each code leaves out, the refusal of a
// record that names another operation than its wrapper, and narrowing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <typeinfo>
#include <set>
#include <string>
#include <vector>

#include "component/contexts/operation_contexts.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace PacketTesting;
using PacketSamples::G;

// Codes whose record carries a "SectorSize" element. Each is also in kVolumeCodes, but not the
// other way round: code 10 is a volume code whose SectorSize is left out on save.
const std::set<int32_t> kWithSectorSize = {2, 3, 4, 14, 18};
// Codes whose context derives from VolumeContext. The static_casts below rest on this set, so a
// code whose class has another base must not be added: the cast would be undefined behaviour.
const std::set<int32_t> kVolumeCodes = {2, 3, 4, 10, 11, 12, 13, 14, 15, 18, 22};

// Base is deduced from the static type of the pointer, and so picks the Context or the Analysis
// form of Save. Callers holding a derived pointer therefore convert it to the base pointer first.
template <class Base>
Bytes Saved(const boost::shared_ptr<Base>& record) {
  return Packet([&](Serialization::Serializer& s) { Serialization::Save(s, record); });
}

// Gives the read's status, 0 on success. The target comes in by reference so that a test can see
// whether a load replaced what it held.
template <class Base>
uint32_t Loaded(const Bytes& packet, boost::shared_ptr<Base>& target) {
  return Read(packet, 5, [&](Serialization::Deserializer& d) { Serialization::Load(d, target); });
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The packet with its wrapper's "operationCode" text replaced.
Bytes WithWrapperCode(const Bytes& packet, const char* wrapper, const std::u16string& code) {
  // Only the wrapper's code changes; the "Opcode" inside "impl" stays. The tag must already have a
  // text, because front() of an empty list is undefined.
  return Edited(packet, {"arg", wrapper, "operationCode", "OperationCode"},
                [&](xml_parser::tag& t) { t.texts.front() = code; });
}

Bytes WithRecordCode(const Bytes& packet, const char* wrapper, const std::u16string& code) {
  // The counterpart of WithWrapperCode: the record's own code changes and the wrapper's stays, so
  // the two disagree.
  return Edited(packet, {"arg", wrapper, "impl", "Opcode", "OperationCode"},
                [&](xml_parser::tag& t) { t.texts.front() = code; });
}

TEST(OperationContexts, EveryCodeSavesItsWrapperAndLoadsBackAsItsClass) {
  for (int32_t code = 1; code <= 22; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    boost::shared_ptr<Context> context = MakeContext(code);
    // These two codes have context classes, but MakeContext makes no object for them.
    if (code == OPERATION_CHECK_FILE_SYSTEM || code == OPERATION_DEFRAG_FILE_SYSTEM) {
      ASSERT_FALSE(context);
      continue;
    }
    ASSERT_TRUE(context);
    EXPECT_EQ(context->Opcode, code);
    if (kVolumeCodes.count(code)) {
      auto& volume = static_cast<VolumeContext&>(*context);
      // Both fields are set for each volume code, even where SectorSize will not be written. Size
      // is the control: it must survive for each of them, so a missing SectorSize means that field
      // was left out, not that the record was lost.
      volume.SectorSize = 4096;
      volume.Size = 1u << 20;
    }
    const Bytes packet = Saved(context);
    const auto paths = ElementPaths(packet);
    // Comparing vectors also fixes the order: the code comes before the record it describes.
    EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/arg/Context"), (std::vector<std::string>{"operationCode", "impl"}));
    const auto impl = ChildrenOf(paths, "XML_SERIALIZER/arg/Context/impl");
    EXPECT_TRUE(Has(impl, "Opcode"));
    // Checked in both directions and for non-volume codes too, so an element that appears where it
    // should not fails as well as one that is missing.
    EXPECT_EQ(Has(impl, "SectorSize"), kWithSectorSize.count(code) == 1);

    boost::shared_ptr<Context> read;
    ASSERT_EQ(Loaded(packet, read), 0u);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Opcode, code);
    // The code alone could be right on an object of the wrong class, so the classes of the two
    // objects are compared as well.
    EXPECT_EQ(typeid(*read), typeid(*context));
    if (kVolumeCodes.count(code)) {
      const auto& volume = static_cast<const VolumeContext&>(*read);
      EXPECT_TRUE(volume.Size.IsInit);
      // For code 2 the 4096 comes back; for code 10 the field was set before the save but is unset
      // after the load.
      EXPECT_EQ(volume.SectorSize.IsInit, kWithSectorSize.count(code) == 1);
      if (volume.SectorSize.IsInit) {
        EXPECT_EQ(volume.SectorSize.Value, 4096u);
      }
    }
  }
}

TEST(OperationAnalyses, EveryCodeWithAClassSavesItsWrapperAndLoadsBackAsItsClass) {
  for (int32_t code = 1; code <= 22; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    boost::shared_ptr<Analysis> analysis = MakeAnalysis(code);
    // One code more than for contexts: changing a disk has a context class but no analysis class.
    if (code == OPERATION_CHANGE_DISK || code == OPERATION_CHECK_FILE_SYSTEM || code == OPERATION_DEFRAG_FILE_SYSTEM) {
      EXPECT_FALSE(analysis);
      continue;
    }
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->Opcode, code);
    const Bytes packet = Saved(analysis);
    const auto paths = ElementPaths(packet);
    EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/arg/Analysis"), (std::vector<std::string>{"operationCode", "impl"}));
    boost::shared_ptr<Analysis> read;
    ASSERT_EQ(Loaded(packet, read), 0u);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Opcode, code);
    EXPECT_EQ(typeid(*read), typeid(*analysis));
  }
}

TEST(OperationContexts, NullPointersAndCodesWithoutAClassLoadAsNoObject) {
  // A null pointer is the bare wrapper.
  const Bytes nullContext = Saved(boost::shared_ptr<Context>());
  const Bytes nullAnalysis = Saved(boost::shared_ptr<Analysis>());
  EXPECT_EQ(ElementPaths(nullContext), (std::vector<std::string>{"XML_SERIALIZER", "XML_SERIALIZER/arg",
                                                                  "XML_SERIALIZER/arg/Context"}));
  EXPECT_EQ(ElementPaths(nullAnalysis), (std::vector<std::string>{"XML_SERIALIZER", "XML_SERIALIZER/arg",
                                                                   "XML_SERIALIZER/arg/Analysis"}));

  // The check and defragment contexts travel by their own routines.
  const Bytes check = Saved(boost::shared_ptr<Context>(boost::make_shared<CheckFileSystemContext>()));
  const Bytes defrag = Saved(boost::shared_ptr<Context>(boost::make_shared<DefragFileSystemContext>()));
  EXPECT_EQ(ChildrenOf(ElementPaths(check), "XML_SERIALIZER/arg/Context"), (std::vector<std::string>{"operationCode"}));
  EXPECT_EQ(ChildrenOf(ElementPaths(defrag), "XML_SERIALIZER/arg/Context"), (std::vector<std::string>{"operationCode"}));

  // A change-disk context has an "impl", but no analysis class.
  const Bytes changeDisk = Saved(MakeContext(OPERATION_CHANGE_DISK));
  std::string text = Text(changeDisk);
  // "Context>" ends both the opening and the closing tag, so each pair stays matched. The loop
  // ends because "Analysis>" does not contain the text searched for.
  for (size_t at; (at = text.find("Context>")) != std::string::npos;) text.replace(at, 8, "Analysis>");
  const Bytes changeDiskAnalysis(text.begin(), text.end());
  EXPECT_EQ(ChildrenOf(ElementPaths(changeDiskAnalysis), "XML_SERIALIZER/arg/Analysis"),
            (std::vector<std::string>{"operationCode", "impl"}));

  auto convertSample = boost::make_shared<ConvertDiskContext>();
  convertSample->DiskID = G(5);
  const Bytes fromText = WithWrapperCode(Saved(boost::shared_ptr<Context>(convertSample)), "Context", u"5");
  // 23 is one above the highest code the loops above go through, and the next packet's text names
  // no operation. Both load with status 0 and make no object, which differs from a mismatched
  // record, whose load fails.
  const Bytes above = WithWrapperCode(Saved(MakeContext(OPERATION_CLEAR_DISK)), "Context", u"23");
  const Bytes noName = WithWrapperCode(Saved(MakeContext(OPERATION_CLEAR_DISK)), "Context", u"NOT_A_CODE");

  // The target starts with an object because a null one could not tell "left alone" from "reset to
  // null".
  const boost::shared_ptr<Context> heldContext = boost::make_shared<CloseComputerContext>();
  for (const Bytes* packet : {&nullContext, &check, &defrag, &above, &noName}) {
    boost::shared_ptr<Context> target = heldContext;
    EXPECT_EQ(Loaded(*packet, target), 0u) << Text(*packet);
    EXPECT_EQ(target, heldContext) << Text(*packet);
  }
  const boost::shared_ptr<Analysis> heldAnalysis = boost::make_shared<CloseComputerAnalysis>();
  for (const Bytes* packet : {&nullAnalysis, &changeDiskAnalysis}) {
    boost::shared_ptr<Analysis> target = heldAnalysis;
    EXPECT_EQ(Loaded(*packet, target), 0u) << Text(*packet);
    EXPECT_EQ(target, heldAnalysis) << Text(*packet);
  }

  // A decimal code selects its class like its name.
  boost::shared_ptr<Context> convert;
  ASSERT_EQ(Loaded(fromText, convert), 0u);
  ASSERT_TRUE(convert);
  EXPECT_EQ(ContextCast<ConvertDiskContext>(*convert).DiskID, G(5));
}

// A record whose own "Opcode" names another operation than its wrapper is
// refused: the object is not made and the target keeps what it held.
TEST(OperationContexts, ARecordNamingAnotherOperationIsRefusedAndTheTargetKept) {
  auto create = boost::make_shared<CreateVolumeContext>();
  create->Size = 10;
  auto convert = boost::make_shared<ConvertDiskContext>();  // its code is its last element
  convert->DiskID = G(1);
  auto copyAnalysis = boost::make_shared<CopyDiskAnalysis>();
  copyAnalysis->MinimumTargetDiskSize = 7;

  struct ContextCase {
    const char* name;
    Bytes packet;
  };
  // The disagreement is made from either side, by editing the record or the wrapper. The convert
  // case matters on its own: its code is read last, so the refusal has to hold after DiskID has
  // been read.
  const std::vector<ContextCase> contexts = {
      {"create as format", WithRecordCode(Saved(boost::shared_ptr<Context>(create)), "Context",
                                          u"OPERATION_FORMAT_VOLUME")},
      {"format record under a create wrapper",
       WithWrapperCode(Saved(MakeContext(OPERATION_FORMAT_VOLUME)), "Context", u"OPERATION_CREATE_VOLUME")},
      {"convert as delete", WithRecordCode(Saved(boost::shared_ptr<Context>(convert)), "Context",
                                           u"OPERATION_DELETE_VOLUME")},
      {"record code no name", WithRecordCode(Saved(boost::shared_ptr<Context>(create)), "Context", u"garbage")},
  };
  for (const auto& c : contexts) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, shared by `held` and `target`. Its fields are checked along
    // with the pointer, since a load that wrote into the held object would leave the pointer
    // equal.
    auto held = boost::make_shared<DeleteVolumeContext>();
    held->VolumeID = G(9);
    boost::shared_ptr<Context> target = held;
    EXPECT_EQ(Loaded(c.packet, target), 0x950033u);
    EXPECT_EQ(target, held);
    EXPECT_EQ(held->Opcode, OPERATION_DELETE_VOLUME);
    EXPECT_EQ(held->VolumeID, G(9));
  }

  // The same refusal with an empty target, which must stay empty.
  boost::shared_ptr<Analysis> target;
  EXPECT_EQ(Loaded(WithRecordCode(Saved(boost::shared_ptr<Analysis>(copyAnalysis)), "Analysis",
                                  u"OPERATION_COPY_VOLUME"),
                   target),
            0x950033u);
  EXPECT_FALSE(target);

  // The same record with its own code loads.
  boost::shared_ptr<Context> fine;
  // Shows that the refusals above come from the edited code and not from the rest of the record.
  EXPECT_EQ(Loaded(Saved(boost::shared_ptr<Context>(create)), fine), 0u);
  ASSERT_TRUE(fine);
  EXPECT_EQ(ContextCast<CreateVolumeContext>(*fine).Size.Value, 10u);
}

// Returns the code of the error the cast throws, or 0 when it throws nothing, so a cast that
// wrongly succeeds fails the comparison with 0x950033.
uint32_t CastFailure(const std::function<void()>& cast) {
  try {
    cast();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Text(), u"There is a context cast error.");
    return e.Code();
  }
  return 0;
}

TEST(OperationContexts, NarrowingComparesTheCodeWithTheExpectedClass) {
  boost::shared_ptr<Context> create = MakeContext(OPERATION_CREATE_VOLUME);
  EXPECT_EQ(ContextCast<CreateVolumeContext>(create).get(), create.get());
  const Context& constCreate = *create;
  EXPECT_EQ(&ContextCast<CreateVolumeContext>(constCreate), create.get());
  EXPECT_EQ(CastFailure([&] { ContextCast<FormatVolumeContext>(*create); }), 0x950033u);
  // A null pointer is refused like a wrong class; it does not pass through as null.
  EXPECT_EQ(CastFailure([&] { ContextCast<CreateVolumeContext>(boost::shared_ptr<Context>()); }), 0x950033u);
  // A code rewritten after the record was made does not reach another class.
  create->Opcode = OPERATION_FORMAT_VOLUME;
  // Opcode now fits FormatVolumeContext but the object is still a CreateVolumeContext, so
  // comparing codes alone would let this through. The next line is the reverse: the class fits and
  // the code does not. Narrowing needs both to agree.
  EXPECT_EQ(CastFailure([&] { ContextCast<FormatVolumeContext>(*create); }), 0x950033u);
  EXPECT_EQ(CastFailure([&] { ContextCast<CreateVolumeContext>(*create); }), 0x950033u);

  boost::shared_ptr<Analysis> copy = MakeAnalysis(OPERATION_COPY_DISK);
  EXPECT_EQ(AnalysisCast<CopyDiskAnalysis>(copy).get(), copy.get());
  EXPECT_EQ(CastFailure([&] { AnalysisCast<CopyVolumeAnalysis>(*copy); }), 0x950033u);
  EXPECT_EQ(CastFailure([&] { AnalysisCast<CopyDiskAnalysis>(boost::shared_ptr<Analysis>()); }), 0x950033u);
}

TEST(OperationContexts, ACopiedVolumeContextKeepsItsExtentsApartFromTheSource) {
  ChangeVolumeContext source;
  std::list<SubDisk> extents;
  // The extents start at 0, 100 and 200, so the loop below notices a lost or reordered one.
  for (uint32_t i = 0; i < 3; ++i) extents.push_back(SubDisk{G(i), i * 100u, 50, 512, 0, i, 0});
  source.Space = extents;
  ChangeVolumeContext copy(source);
  EXPECT_EQ(copy.Opcode, OPERATION_CHANGE_VOLUME);
  ASSERT_EQ(copy.Space.Value.size(), 3u);
  auto it = copy.Space.Value.begin();
  for (uint32_t i = 0; i < 3; ++i, ++it) EXPECT_EQ(it->Start, i * 100u);
  // Writing 999 into the copy must leave the source's first start at 0; a shared list would show
  // 999 in both.
  copy.Space.Value.front().Start = 999;
  EXPECT_EQ(source.Space.Value.front().Start, 0u);

  const CreateVolumeContext fresh;
  // An unset field still has a readable Value, here an empty list, so IsInit is what tells "not
  // given" from "given but empty".
  EXPECT_FALSE(fresh.Space.IsInit || fresh.PreferableSpace.IsInit || fresh.ExactSpace.IsInit);
  EXPECT_TRUE(fresh.Space.Value.empty() && fresh.PreferableSpace.Value.empty() && fresh.ExactSpace.Value.empty());
  // The two indexes start differently: PlexIndex is 0 from the outset, while ColumnIndex is unset
  // until someone assigns it.
  EXPECT_EQ(BreakMirrorContext().PlexIndex, 0u);
  EXPECT_FALSE(RepairRaidColumnContext().ColumnIndex.IsInit);
}

}  // namespace
