// The packets the host and the plug-in exchange over sfdisk images (GPT, dos
// with logical partitions, an EBR chain that loops back to itself, with and
// without a hybrid table's protective entry, a chain of 100 EBRs), for a
// view and for a queued delete: each reads into the one tree model and writes
// back byte for byte (a request: reads back to the same tree), the host's
// light tree reads each to the same tree, and a second run sends and answers
// the same packets (identifiers aside), so the tree keeps every piece of text
// and every child in its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/light_tree.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;

// Images no tool writes, made here.
enum class Made { kSfdisk, kLoop, kHybridLoop, kChain };

struct Layout {
  const char* name;
  const char* script;  // for sfdisk
  uint64_t bytes;
  const char* partition;  // the one the queued delete names
  Made made = Made::kSfdisk;
};

const Layout kLayouts[] = {
    {"gpt", "label: gpt\nsize=2048\nsize=2048\nsize=2048\nsize=2048\nsize=2048\n", 8ull << 20, "2"},
    {"dos", "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=7\n"
            "start=6144, size=2048, type=c\nstart=8192, type=5\n"
            "size=2048, type=83\nsize=2048, type=82\nsize=2048, type=83\nsize=2048, type=b\n",
     16ull << 20, "6"},
    {"loop", nullptr, 16ull << 20, "1", Made::kLoop},
    {"hybrid", nullptr, 16ull << 20, "1", Made::kHybridLoop},
    {"chain", nullptr, 0, "5", Made::kChain},
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

void PutEntry(std::vector<uint8_t>& sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
  uint8_t* e = &sector[446 + 16 * slot];
  e[4] = type;
  Common::PutLE32(e + 8, start);
  Common::PutLE32(e + 12, count);
}

// A primary, and an extended container whose only EBR names a logical and
// then itself as the next link; a hybrid table adds a GPT's protective entry.
void MakeLoop(const std::string& path, uint64_t bytes, bool hybrid) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> mbr(512, 0), ebr(512, 0);
  Common::PutLE32(&mbr[440], 0x1234ABCD);
  PutEntry(mbr, 0, 0x83, 2048, 2048);
  PutEntry(mbr, 1, 0x05, 8192, 8192);
  if (hybrid) PutEntry(mbr, 2, 0xEE, 1, 2047);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  PutEntry(ebr, 0, 0x83, 64, 1024);
  PutEntry(ebr, 1, 0x05, 0, 8192);
  ebr[510] = 0x55;
  ebr[511] = 0xAA;
  out.write(reinterpret_cast<const char*>(mbr.data()), 512);
  out.seekp(8192 * 512);
  out.write(reinterpret_cast<const char*>(ebr.data()), 512);
  out.close();
  std::filesystem::resize_file(path, bytes);
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  return TestSupport::FileByteVector(path.string());
}

// Identifiers are made afresh on every run: each becomes its rank of first
// appearance.
std::string Masked(const std::vector<uint8_t>& bytes) {
  static const std::regex guid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  const std::string text(bytes.begin(), bytes.end());
  std::map<std::string, size_t> rank;
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator m(text.begin(), text.end(), guid), end; m != end; ++m) {
    out.append(last, (*m)[0].first);
    out += "G" + std::to_string(rank.emplace(m->str(), rank.size()).first->second);
    last = (*m)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

bool Read(const std::vector<uint8_t>& bytes, std::unique_ptr<xml_parser::tag>& root) {
  buf_ifile<unsigned char> in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t line = 0;
  uint32_t column = 0;
  return xml_parser::ParseDocument(root, in, line, column);
}

std::vector<uint8_t> Write(const xml_parser::tag& root) {
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(&root, out, xml_parser::ByteOrderMark);
  return out.Take();
}

class HostPacketTrees : public ::testing::TestWithParam<Layout> {
 protected:
  // The packets of one run, by file name.
  std::map<std::string, std::vector<uint8_t>> Packets(const std::string& image, std::vector<std::string> command,
                                                      const std::string& folder) {
    std::filesystem::create_directories(folder);
    command.insert(command.begin(),
                   {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "--packets", folder});
    const TestSupport::RunResult run = RunProgram(command);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::vector<uint8_t>> packets;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      packets[entry.path().filename().string()] = ReadAll(entry.path());
    return packets;
  }

  TestSupport::TempDir dir_{"corvane-packet-trees"};
};

TEST_P(HostPacketTrees, EveryPacketReadsAndWritesBackUnchanged) {
  const Layout& layout = GetParam();
  const std::string image = dir_.Path() + "/disk.img";
  if (layout.made == Made::kLoop || layout.made == Made::kHybridLoop) {
    MakeLoop(image, layout.bytes, layout.made == Made::kHybridLoop);
  } else if (layout.made == Made::kChain) {
    // A hundred logical partitions of 16 sectors, one EBR each: the reply
    // of a long chain at a cost this test can bear.
    const HostileImages::Image chain(image, HostileImages::ChainSectors(100, 16));
    HostileImages::PutEbrChain(chain, 100, 16);
  } else {
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, layout.bytes);
    const TestSupport::RunResult made = RunProgram({"sfdisk", "-q", image}, layout.script);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"view"}, {"delete-volume", "--disk", "0", "--partition", layout.partition}};
  for (size_t c = 0; c < commands.size(); ++c) {
    const auto first = Packets(image, commands[c], dir_.Path() + "/a" + std::to_string(c));
    const auto second = Packets(image, commands[c], dir_.Path() + "/b" + std::to_string(c));
    ASSERT_GE(first.size(), 2u) << commands[c][0];
    ASSERT_EQ(first.size(), second.size()) << commands[c][0];
    for (const auto& packet : first) {
      const std::string what = std::string(layout.name) + " " + commands[c][0] + " " + packet.first;
      std::unique_ptr<xml_parser::tag> root;
      ASSERT_TRUE(Read(packet.second, root)) << what;
      const std::vector<uint8_t> written = Write(*root);
      // The plug-in's replies come from the streamed writer, which writes
      // what the tree writer does; the host writes its requests tighter, so
      // those must read back to the tree they came from.
      if (packet.second.size() >= 3 && packet.second[0] == 0xEF) {
        EXPECT_TRUE(written == packet.second) << what << ": written back differs";
      } else {
        std::unique_ptr<xml_parser::tag> reread;
        ASSERT_TRUE(Read(written, reread)) << what;
        EXPECT_TRUE(Write(*reread) == written) << what << ": read back differs";
      }
      // A deep copy writes the same.
      const xml_parser::tag copy(*root);
      EXPECT_TRUE(Write(copy) == written) << what << ": the copy differs";
      // The host's light tree reads the same tree, the reply on its plain
      // road.
      xml_parser::light_tree light;
      uint32_t line = 0;
      uint32_t column = 0;
      ASSERT_TRUE(light.Read(packet.second, line, column)) << what;
      EXPECT_TRUE(light.Plain()) << what;
      EXPECT_TRUE(Write(*light.Root().ToTag()) == written) << what << ": the light tree reads otherwise";
      const auto again = second.find(packet.first);
      ASSERT_NE(again, second.end()) << what;
      EXPECT_EQ(Masked(again->second), Masked(packet.second)) << what << ": a second run differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, HostPacketTrees, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
