// Records whose plain fields go straight into the packet text, and whose
// wrappers open by their literal names, against the same records written
// through the writer's calls one field and one element at a time: random
// records from fixed seeds, in the places a record is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;

// A packet writer that takes none of the short ways it is not told to:
// with `oneStep` it still takes the one-step field and pointer calls (the
// way records went before their text was lent), without it every value is
// an element of its own.
class LongWay : public Serialization::XMLPacketSerializer {
 public:
  explicit LongWay(bool oneStep) : XMLPacketSerializer(2), oneStep_(oneStep) {}

  Serialization::PacketText* OpenFieldText() override { return nullptr; }
  bool BeginNamed(const char*, size_t, uint64_t) override { return false; }
  bool WriteUnsetOptional(const char* name, size_t length) override {
    return oneStep_ && XMLPacketSerializer::WriteUnsetOptional(name, length);
  }
  bool WriteFieldText(const char* name, size_t length, const char* ascii, size_t asciiLength,
                      const std::u16string* wide) override {
    return oneStep_ && XMLPacketSerializer::WriteFieldText(name, length, ascii, asciiLength, wide);
  }
  bool WriteSetOptional(const char* name, size_t length, const char* ascii, size_t asciiLength) override {
    return oneStep_ && XMLPacketSerializer::WriteSetOptional(name, length, ascii, asciiLength);
  }
  bool BeginPointer(bool present, uint64_t version) override {
    return oneStep_ && XMLPacketSerializer::BeginPointer(present, version);
  }

 private:
  bool oneStep_;
};

// Texts with every kind of unit the escape treats on its own: spaces at the
// ends and doubled, markup, line ends (CDATA where allowed), control units,
// surrogates alone and paired, "]]>", and texts past a block of sixteen.
class Texts {
 public:
  explicit Texts(std::mt19937& random) : random_(random) {}
  std::u16string Next() {
    static const std::u16string kPieces[] = {u"",      u" ",      u"  ",     u"a",     u"Data",  u"C:",
                                             u"<",     u">",      u"&",      u"\"",    u"]]>",   u"\n",
                                             u"\r\n",  u"\t",     u"\x01",   u"\xE9",  u"\x4E2D", u"\xD83D\xDE00",
                                             u"\xD800", u"\xDC00", u"/dev/sda1", u"LDM_VOLSTATE_HEALTHY"};
    std::u16string text;
    const int count = Pick(0, 6);
    for (int i = 0; i < count; ++i) text += kPieces[Pick(0, sizeof kPieces / sizeof kPieces[0] - 1)];
    return text;
  }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::mt19937& random_;
};

template <class T>
T Number(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return std::numeric_limits<T>::min();
    case 1:
      return std::numeric_limits<T>::max();
    case 2:
      return T(0);
    default:
      return static_cast<T>(random() * 2654435761ull + random());
  }
}

template <class T>
Optional<T> MaybeNumber(std::mt19937& random) {
  if (random() % 2 == 0) return Optional<T>();
  return Opt(Number<T>(random));
}

Guid RandomGuid(std::mt19937& random) {
  Guid g;
  g.data1 = static_cast<uint32_t>(random());
  g.data2 = static_cast<uint16_t>(random());
  g.data3 = static_cast<uint16_t>(random());
  for (uint8_t& b : g.data4) b = static_cast<uint8_t>(random());
  return random() % 5 == 0 ? Guid() : g;
}

FileSystem RandomFileSystem(std::mt19937& random, Texts& texts) {
  FileSystem f;
  f.Label = texts.Next();
  f.Size = Number<uint64_t>(random);
  f.BlockSize = Number<uint64_t>(random);
  f.BlockCount = Number<uint64_t>(random);
  f.FreeBlockCount = Number<uint64_t>(random);
  f.FSType = texts.Next();
  f.FSTypeHuman = texts.Next();
  f.UsefulInformation = Number<uint64_t>(random);
  f.SerialNumber = texts.Next();
  f.FilesCount = Number<uint64_t>(random);
  f.FoldersCount = Number<uint64_t>(random);
  // An error takes the writer's own way, set or not.
  if (random() % 3 == 0) f.Error = Common::Error::ErrorA(random(), 0x9C0002, "broken");
  f.InodeSize = MaybeNumber<uint32_t>(random);
  f.InodeCount = MaybeNumber<uint64_t>(random);
  f.BytesPerInode = MaybeNumber<uint32_t>(random);
  f.FreeInodeCount = MaybeNumber<uint64_t>(random);
  f.HardLinkCount = MaybeNumber<uint64_t>(random);
  f.SymLinkCount = MaybeNumber<uint64_t>(random);
  f.SafeShrinkSize = MaybeNumber<uint64_t>(random);
  f.ReservedSectors = MaybeNumber<uint32_t>(random);
  f.FATCount = MaybeNumber<uint8_t>(random);
  f.RootSize = MaybeNumber<uint32_t>(random);
  return f;
}

Volume RandomVolume(std::mt19937& random, Texts& texts) {
  Volume v;
  if (random() % 4 != 0) v.VolumeFileSystem = boost::make_shared<FileSystem>(RandomFileSystem(random, texts));
  v.VolumeLayoutType = texts.Next();
  v.State = texts.Next();
  v.TypeShort = texts.Next();
  v.TypeLong = texts.Next();
  v.VolumeGuid = RandomGuid(random);
  v.HiddenType = texts.Next();
  v.IsActive = random() % 2;
  v.IsPrimary = random() % 2;
  v.Number = Number<uint32_t>(random);
  v.IsSystem = random() % 2;
  v.Letter = texts.Next();
  v.Strid = texts.Next();
  v.DeviceName = texts.Next();
  v.HumanName = texts.Next();
  v.IsRetained = random() % 2;
  v.MbrSpecificPartitionType = Number<uint8_t>(random);
  v.PartitionNumber = Number<uint32_t>(random);
  return v;
}

std::vector<boost::shared_ptr<SubDisk>> RandomSubDisks(std::mt19937& random) {
  std::vector<boost::shared_ptr<SubDisk>> subDisks;
  for (int i = static_cast<int>(random() % 3); i > 0; --i) {
    auto s = boost::make_shared<SubDisk>();
    s->DiskID = RandomGuid(random);
    s->Start = Number<uint64_t>(random);
    s->Size = Number<uint64_t>(random);
    s->SectorSize = Number<uint32_t>(random);
    s->PlexIndex = Number<uint32_t>(random);
    s->VolumeOffset = Number<uint64_t>(random);
    subDisks.push_back(random() % 6 == 0 ? boost::shared_ptr<SubDisk>() : s);
  }
  return subDisks;
}

Computer RandomComputer(std::mt19937& random) {
  Texts texts(random);
  Computer c;
  c.ID = RandomGuid(random);
  for (int g = texts.Pick(0, 2); g > 0; --g) {
    auto group = boost::make_shared<DiskGroup>();
    group->ID = RandomGuid(random);
    for (int n = texts.Pick(0, 3); n > 0; --n) {
      auto space = boost::make_shared<Space>();
      space->ID = RandomGuid(random);
      space->Size = Number<uint64_t>(random);
      space->SubDisks = RandomSubDisks(random);
      if (random() % 3 != 0) space->SpaceVolume = boost::make_shared<Volume>(RandomVolume(random, texts));
      space->DisplayName = texts.Next();
      space->PsType = texts.Next();
      space->PsTypeHuman = texts.Next();
      space->InExtended = random() % 2;
      group->Spaces.push_back(space);
    }
    auto disk = boost::make_shared<Disk>();
    disk->ID = RandomGuid(random);
    disk->SubDisks = RandomSubDisks(random);
    disk->BiosNumber = Number<uint8_t>(random);
    disk->BaseSchema = texts.Next();
    for (int n = texts.Pick(0, 2); n > 0; --n) disk->Schemes.push_back(texts.Next());
    disk->NtNumber = Number<uint64_t>(random);
    disk->NTSignature = Number<uint32_t>(random);
    disk->DeviceName = texts.Next();
    disk->IsOffline = random() % 2;
    disk->Heads = Number<uint32_t>(random);
    group->Disks.push_back(disk);
    c.Disks.push_back(disk);
    group->Scheme = texts.Next();
    group->DiskGroupGuid = RandomGuid(random);
    group->IsForeign = random() % 2;
    c.Groups.push_back(group);
  }
  if (random() % 2) c.OperatingSystems.push_back(boost::make_shared<OperatingSystem>(SampleOperatingSystem()));
  if (random() % 2) c.OnlineOperatingSystemID = Opt(RandomGuid(random));
  return c;
}

// The places a record is written: the routine's argument element, its own
// element under its class version, a list's item, and inside a comment,
// where nothing of it shows.
struct Place {
  const char* label;
  void (*write)(Serialization::Serializer&, const View&);
};

const Place kPlaces[] = {
    {"argument",
     [](Serialization::Serializer& s, const View& v) {
       Serialization::SerializerElementGuard guard(s, Serialization::ElementInfo("arg"));
       Serialization::Save(s, v);
     }},
    {"element", [](Serialization::Serializer& s, const View& v) { Serialization::SaveElement(s, "view", v); }},
    {"list item",
     [](Serialization::Serializer& s, const View& v) {
       Serialization::SaveElement(s, "views", std::list<View>{v, View()});
     }},
    {"inside a comment",
     [](Serialization::Serializer& s, const View& v) {
       Serialization::SerializerElementGuard comment(s, Serialization::ElementInfo("!--"));
       Serialization::Save(s, v);
     }},
};

std::string Written(Serialization::Serializer& writer, const Place& place, const View& view) {
  place.write(writer, view);
  return Text(writer.TakeDocument());
}

TEST(PacketWholeFields, RandomRecordsAreTheFieldByFieldBytes) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    View view;
    view.Script = "LoadLocalComputer\r\n{ }";
    view.Target = boost::make_shared<Computer>(RandomComputer(random));
    if (random() % 2) view.Source = boost::make_shared<Computer>(RandomComputer(random));
    view.ID = RandomGuid(random);
    view.VerifyAfter = random() % 2;
    for (const Place& place : kPlaces) {
      std::unique_ptr<Serialization::Serializer> direct = NewWriter();
      LongWay oneStep(true);
      LongWay stepwise(false);
      const std::string text = Written(*direct, place, view);
      EXPECT_EQ(text, Written(oneStep, place, view)) << "seed " << seed << " " << place.label;
      EXPECT_EQ(text, Written(stepwise, place, view)) << "seed " << seed << " " << place.label;
    }
  }
}

// The sample records, whose every field holds a value of its own, and the
// empty ones.
TEST(PacketWholeFields, SampleAndEmptyRecordsAreTheFieldByFieldBytes) {
  const View views[] = {SampleView(), View()};
  for (const View& view : views) {
    for (const Place& place : kPlaces) {
      std::unique_ptr<Serialization::Serializer> direct = NewWriter();
      LongWay stepwise(false);
      EXPECT_EQ(Written(*direct, place, view), Written(stepwise, place, view)) << place.label;
    }
  }
}

// The writers that build a tree lend no text: their records are the bytes
// the streaming writer's are, in their own layout.
TEST(PacketWholeFields, TreeFormsLendNoTextAndKeepTheirBytes) {
  std::mt19937 random(7);
  View view;
  view.Target = boost::make_shared<Computer>(RandomComputer(random));
  for (const uint32_t flags : {uint32_t(xml_parser::Indent | xml_parser::ByteOrderMark), uint32_t(xml_parser::Binary)}) {
    std::unique_ptr<Serialization::Serializer> writer;
    Serialization::CreateXMLPacketSerializer(writer, flags);
    EXPECT_EQ(writer->OpenFieldText(), nullptr) << flags;
    EXPECT_FALSE(writer->BeginNamed("a", 1, 0)) << flags;
  }
  // And a streaming writer lends none inside a comment nor once the root
  // has been taken.
  std::unique_ptr<Serialization::Serializer> writer = NewWriter();
  {
    Serialization::SerializerElementGuard comment(*writer, Serialization::ElementInfo("!--"));
    EXPECT_EQ(writer->OpenFieldText(), nullptr);
    EXPECT_FALSE(writer->BeginNamed("a", 1, 0));
  }
  EXPECT_FALSE(writer->BeginNamed("!--", 3, 0));
  EXPECT_NE(writer->OpenFieldText(), nullptr);
  (void)writer->TakeDocument();
  EXPECT_EQ(writer->OpenFieldText(), nullptr);
  EXPECT_FALSE(writer->BeginNamed("a", 1, 0));
}

}  // namespace
