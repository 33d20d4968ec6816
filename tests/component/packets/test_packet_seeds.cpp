// The seeds of the packet loaders' fuzz target are this test's packets, in
// text and binary form: with CORVANE_PACKET_SEED_DIR set the test writes
// them there; it always checks that every committed seed loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/support/packet_loaders.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;

// The loader is a name that LoaderIndex can find; the packet is the text form, from which the test
// derives the binary one.
struct Seed {
  std::string loader;
  Bytes packet;
};

// The order matters for the written files: the seed at position i gets the numbers 2i and 2i + 1,
// so one inserted in the middle renames the files of those after it. Each seed must load at
// version 5.
std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  seeds.push_back({"view", SaveInArgument(SampleView())});
  {
    Checkpoint checkpoint;
    checkpoint.Precondition = SampleView();
    auto create = boost::make_shared<CreateVolumeContext>();
    FillVolumeContext(*create);
    // Three kinds of list entry in one packet: a filled record, one with its default values, and
    // an empty pointer.
    checkpoint.Contexts = {create, boost::make_shared<CopyDiskContext>(), boost::shared_ptr<Context>()};
    seeds.push_back({"checkpoints", SaveInArgument(std::list<Checkpoint>{checkpoint})});
  }
  {
    auto split = boost::make_shared<SplitVolumeContext>();
    FillVolumeContext(*split);
    split->Paths = {u"/a"};
    // Contexts and analyses go through savers of their own, which put the operation code in front
    // of the body so that the loader can pick the class.
    seeds.push_back({"context", Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, split); })});
    auto migrate = boost::make_shared<MigrateDisksContext>();
    migrate->SourceDisks = Opt(std::vector<Guid>{G(1)});
    seeds.push_back({"context", Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, migrate); })});
  }
  {
    auto create = boost::make_shared<CreateVolumeAnalysis>();
    FillVolumeAnalysis(*create);
    seeds.push_back({"analysis", Packet([&](Serialization::Serializer& s) { Serialization::SaveAnalysis(s, create); })});
    auto copy = boost::make_shared<CopyDiskAnalysis>();
    copy->ProportionalCopy = Opt(std::set<AnalyseSetValue>{CAN_BE_TRUE});
    seeds.push_back({"analysis", Packet([&](Serialization::Serializer& s) { Serialization::SaveAnalysis(s, copy); })});
  }
  seeds.push_back({"check", SaveInArgument(boost::make_shared<CheckFileSystemContext>())});
  seeds.push_back({"defrag", SaveInArgument(boost::make_shared<DefragFileSystemContext>())});
  seeds.push_back({"computer", SaveInArgument(SampleComputer())});
  {
    SearchResult found;
    found.Position = Opt<uint64_t>(4096);
    seeds.push_back({"search_result", SaveInArgument(found)});
  }
  // Spelled out by hand, but the credentials still have to pass through EncodeCredentialText,
  // since the loader decodes them.
  seeds.push_back({"computer_id",
                   Fixture("<arg><ID>10000001-0001-4000-0708-090A0B0C0D0E</ID><ArchiveUri>u</ArchiveUri>"
                           "<SliceID>10000001-0001-4000-0708-090A0B0C0D0E</SliceID><LoginCredentials><UserName>" +
                           xml_parser::ToUtf8Text(EncodeCredentialText(u"u")) + "</UserName><Password>" +
                           xml_parser::ToUtf8Text(EncodeCredentialText(u"p")) + "</Password></LoginCredentials></arg>")});
  seeds.push_back({"restore_options",
                   Fixture("<arg><UseQuillmend><optional><is_init>1</is_init><value>0</value></optional>"
                           "</UseQuillmend></arg>")});
  seeds.push_back({"fill_pattern", Fixture("<arg><Blob>AAEC</Blob></arg>")});
  // CodePage is set and so must carry a value; the optionals with is_init 0 need none.
  seeds.push_back({"search_request",
                   Fixture("<arg version=\"1\"><Pattern>AQI=</Pattern><CodePage><optional><is_init>1</is_init>"
                           "<value>1252</value></optional></CodePage><IgnoreCase><optional><is_init>0</is_init>"
                           "</optional></IgnoreCase><SearchAtSectorOffset><optional><is_init>0</is_init></optional>"
                           "</SearchAtSectorOffset></arg>")});
  return seeds;
}

// An unknown name fails the test without stopping it, and the 0 returned lets the caller go on
// indexing, provided the table is not empty.
size_t LoaderIndex(const std::string& name) {
  const auto& loaders = FuzzSupport::PacketLoaders();
  for (size_t i = 0; i < loaders.size(); ++i)
    if (name == loaders[i].name) return i;
  ADD_FAILURE() << "no loader " << name;
  return 0;
}

const std::string kSeedDir = std::string(CORVANE_SOURCE_DIR) + "/fuzz/seeds/fuzz_packet_loaders";

TEST(PacketSeeds, EverySeedLoadsThroughItsLoader) {
  if (const char* out = std::getenv("CORVANE_PACKET_SEED_DIR")) {
    // Writing comes before the checks, so pointing the variable at kSeedDir refreshes the
    // committed seeds and tests them in the same run. Files of the same name are overwritten;
    // others stay.
    std::filesystem::create_directories(out);
    int n = 0;
    for (const Seed& seed : Seeds()) {
      // Text gets the even number and binary the odd one: view_0 and view_1, then checkpoints_2
      // and checkpoints_3.
      const Bytes forms[] = {seed.packet, ToBinary(seed.packet)};
      for (const Bytes& form : forms) {
        std::ofstream file(std::string(out) + "/" + seed.loader + "_" + std::to_string(n++), std::ios::binary);
        // The first byte is the loader's position in the table, so reordering that table sends
        // committed seeds to other loaders until they are written again.
        file.put(static_cast<char>(LoaderIndex(seed.loader)));
        // The second byte is the version to read at; the check below takes it modulo 7, which
        // leaves 5 as it is.
        file.put(static_cast<char>(5));
        file.write(reinterpret_cast<const char*>(form.data()), static_cast<std::streamsize>(form.size()));
      }
    }
  }
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.loader);
    EXPECT_TRUE(FuzzSupport::PacketLoaders()[LoaderIndex(seed.loader)].run(seed.packet, 5, nullptr));
  }
  size_t committed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSeedDir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Has to stop the test, because the lines below read two bytes and start the packet after
    // them. Exactly two bytes would give an empty packet.
    ASSERT_GE(bytes.size(), 2u);
    const auto& loaders = FuzzSupport::PacketLoaders();
    Bytes saved;
    // The remainders keep any byte in range: a loader inside the table and a version from 0 to 6,
    // so 12 would read at version 5.
    EXPECT_TRUE(loaders[bytes[0] % loaders.size()].run(Bytes(bytes.begin() + 2, bytes.end()), bytes[1] % 7, &saved));
    ++committed;
  }
  // Two forms for each seed, so the 14 seeds above need at least 28 files. More are welcome, as
  // long as they load; the count does not tell which seed is missing.
  EXPECT_GE(committed, 2 * Seeds().size());
}

}  // namespace
