// The resource store: items found in the resource section of ELF files the
// test builds with objcopy, damaged archives reported through the error
// chain, the override hook and the two forms of the module path.
#include "hostlibs/pellicor/pellicor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlibs/hostlibs_support.h"

namespace HostlibsTest {
namespace {

constexpr uint32_t kReadError = 0x40001;
constexpr uint32_t kCorrupted = 0x4000D;

const char kTable[] = "0\tfirst\n1\tsecond\n1161\twindows-850\\0\n6390\tlast\n";

// Everything an opened item serves, read in small pieces.
bool ReadAll(uint32_t item, Bytes& data, uint32_t chunk = 1000) {
  data.clear();
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    uint32_t count = 12345;
    if (!ResItemRead(item, buffer.data(), chunk, &count)) return false;
    if (count > chunk) return false;
    if (count == 0) return true;
    data.insert(data.end(), buffer.begin(), buffer.begin() + count);
  }
}

class PellicorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "m.tsv", std::string(kTable));
    RunResult r = RunProgram({CORVANE_TEST_MSGZIP, dir_ / "m.tsv", zip()});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult x = RunProgram({"unzip", "-p", zip(), "CorvaneEx.msg"});
    ASSERT_EQ(x.status, 0) << x.err;
    expected_.assign(x.out.begin(), x.out.end());
    store_ = ResStoreOpen();
    ASSERT_NE(store_, 0u);
  }
  void TearDown() override { ResStoreClose(store_); }

  std::string zip() const { return dir_ / "res.zip"; }

  // Opens `name` from the module at `path` given as UTF-16; 0 when absent.
  uint32_t Open(const std::u16string& path, const char* name = "CorvaneEx.msg",
                int* result = nullptr) {
    uint32_t item = 0xDEADBEEF;
    int r = ResItemOpenExternal(&item, path.c_str(), name, store_);
    if (result) *result = r;
    if (item == 0) {
      EXPECT_EQ(r, 0);
    }
    return item;
  }
  uint32_t Open(const std::string& path, const char* name = "CorvaneEx.msg",
                int* result = nullptr) {
    return Open(Widen(path), name, result);
  }

  TempDir dir_;
  Bytes expected_;
  uint32_t store_ = 0;
};

TEST_F(PellicorTest, ServesItemsOfElf64AndElf32Modules) {
  MakeElf64Carrier(dir_ / "mod64", zip());
  MakeElf32Carrier(dir_ / "mod32", zip());
  RunResult xml = RunProgram({"unzip", "-p", zip(), "resource.xml"});
  ASSERT_EQ(xml.status, 0);
  for (const char* module : {"mod64", "mod32"}) {
    SCOPED_TRACE(module);
    int result = 0;
    const uint32_t item = Open(dir_ / module, "CorvaneEx.msg", &result);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(result, 1);
    uint64_t size = 0;
    ASSERT_TRUE(ResItemSize(item, &size));
    EXPECT_EQ(size, expected_.size());
    Bytes data;
    ASSERT_TRUE(ReadAll(item, data, 777));
    EXPECT_EQ(data, expected_);

    const uint32_t other = Open(dir_ / module, "resource.xml");
    ASSERT_NE(other, 0u);
    EXPECT_NE(other, item);
    ASSERT_TRUE(ReadAll(other, data));
    EXPECT_EQ(std::string(data.begin(), data.end()), xml.out);
    ResItemClose(other);
    ResItemClose(item);
  }
}

TEST_F(PellicorTest, RewindStartsOverAndReadsStopAtTheEnd) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const uint32_t item = Open(dir_ / "mod");
  ASSERT_NE(item, 0u);
  uint8_t header[8];
  uint32_t count = 0;
  ASSERT_TRUE(ResItemRead(item, header, sizeof header, &count));
  ASSERT_EQ(count, 8u);
  Bytes rest;
  ASSERT_TRUE(ReadAll(item, rest));
  EXPECT_EQ(rest.size(), expected_.size() - 8);
  // At the end: success with nothing read, as often as asked.
  count = 99;
  EXPECT_TRUE(ResItemRead(item, header, sizeof header, &count));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(ResItemRewind(item));
  Bytes again;
  ASSERT_TRUE(ReadAll(item, again, 4096));
  EXPECT_EQ(again, expected_);
  // An intact item has no error to give.
  std::vector<uint8_t> buffer(4096, 0xAA);
  EXPECT_FALSE(ResItemLastError(item, buffer.data(), 4096, 0));
  ResItemClose(item);
  // A closed handle serves nothing.
  EXPECT_FALSE(ResItemRewind(item));
  EXPECT_FALSE(ResItemRead(item, header, sizeof header, &count));
  uint64_t size = 0;
  EXPECT_FALSE(ResItemSize(item, &size));
}

TEST_F(PellicorTest, AbsentItemsLeaveTheHandleZero) {
  MakeElf64Carrier(dir_ / "mod", zip());
  std::filesystem::copy_file("/bin/true", dir_ / "plain");
  std::filesystem::create_directory(dir_ / "folder");
  WriteFile(dir_ / "empty", std::string());
  struct Case {
    const char* what;
    std::string path;
    const char* name;
  } cases[] = {
      {"unknown name", dir_ / "mod", "Other.msg"},
      {"name differing in case", dir_ / "mod", "corvaneex.msg"},
      {"prefix of a name", dir_ / "mod", "CorvaneEx"},
      {"module without the section", dir_ / "plain", "CorvaneEx.msg"},
      {"module that does not exist", dir_ / "nothing", "CorvaneEx.msg"},
      {"a folder", dir_ / "folder", "CorvaneEx.msg"},
      {"an empty file", dir_ / "empty", "CorvaneEx.msg"},
      {"the bare zip, no ELF", zip(), "CorvaneEx.msg"},
  };
  for (const Case& c : cases) EXPECT_EQ(Open(c.path, c.name), 0u) << c.what;

  uint32_t item = 7;
  EXPECT_EQ(ResItemOpenExternal(&item, nullptr, "CorvaneEx.msg", store_), 0);
  EXPECT_EQ(item, 0u);
  const std::u16string path = Widen(dir_ / "mod");
  item = 7;
  EXPECT_EQ(ResItemOpenExternal(&item, path.c_str(), nullptr, store_), 0);
  EXPECT_EQ(item, 0u);
  EXPECT_EQ(ResItemOpenExternal(nullptr, path.c_str(), "CorvaneEx.msg", store_), 0);
}

TEST_F(PellicorTest, StoreHandles) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const std::u16string path = Widen(dir_ / "mod");
  const uint32_t second = ResStoreOpen();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, store_);
  uint32_t item = 0;
  // Without a store (the engine passes 0 when it has none) items still open.
  EXPECT_EQ(ResItemOpenExternal(&item, path.c_str(), "CorvaneEx.msg", 0), 1);
  EXPECT_NE(item, 0u);
  ResItemClose(item);
  ResStoreClose(second);
  item = 0;
  EXPECT_EQ(ResItemOpenExternal(&item, path.c_str(), "CorvaneEx.msg", second), 0);
  EXPECT_EQ(item, 0u);
}

// Offsets of the parts of the archive msgzip wrote (its first item is the
// message file).
struct ZipLayout {
  size_t firstData;
  size_t directory;
  size_t end;
};

ZipLayout Layout(const Bytes& z) {
  ZipLayout l;
  l.firstData = 30 + (z[26] | (z[27] << 8));
  l.end = z.size() - 22;
  l.directory = LE32(z, l.end + 16);
  return l;
}

TEST_F(PellicorTest, DamagedArchivesFailWithAReadableChain) {
  const Bytes good = ReadFile(zip());
  const ZipLayout l = Layout(good);
  struct Case {
    const char* what;
    void (*damage)(Bytes& z, const ZipLayout& l);
  } cases[] = {
      {"flipped byte in the packed data",
       [](Bytes& z, const ZipLayout& l) { z[l.firstData + 40] ^= 0x55; }},
      {"wrong CRC in the directory",
       [](Bytes& z, const ZipLayout& l) { z[l.directory + 16] ^= 1; }},
      {"size claimed too small",
       [](Bytes& z, const ZipLayout& l) { z[l.directory + 24] = 0, z[l.directory + 25] = 0; }},
      {"end record cut off", [](Bytes& z, const ZipLayout& l) { z.resize(l.end + 10); }},
      {"directory offset past the end", [](Bytes& z, const ZipLayout& l) { z[l.end + 19] = 0x7F; }},
      {"directory signature broken", [](Bytes& z, const ZipLayout& l) { z[l.directory] = 'X'; }},
      {"local header offset into the directory",
       [](Bytes& z, const ZipLayout& l) {
         const uint32_t at = static_cast<uint32_t>(l.directory);
         for (int i = 0; i < 4; ++i) z[l.directory + 42 + i] = static_cast<uint8_t>(at >> (8 * i));
       }},
      {"packed size past the data",
       [](Bytes& z, const ZipLayout& l) { z[l.directory + 23] = 0x10; }},
      {"not a zip at all", [](Bytes& z, const ZipLayout&) { z.assign(100, 0x42); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.damage(bad, l);
    WriteFile(dir_ / "bad.zip", bad);
    MakeElf64Carrier(dir_ / "mod", dir_ / "bad.zip");

    int result = 1;
    const uint32_t item = Open(dir_ / "mod", "CorvaneEx.msg", &result);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(result, 0);
    uint8_t byte;
    uint32_t count = 5;
    EXPECT_FALSE(ResItemRead(item, &byte, 1, &count));
    uint64_t size = 0;
    EXPECT_FALSE(ResItemSize(item, &size));
    EXPECT_FALSE(ResItemRewind(item));

    Bytes buffer(4096, 0xAA);
    ASSERT_TRUE(ResItemLastError(item, buffer.data(), 4096, 0));
    std::vector<ChainRecord> chain;
    size_t used = 0;
    ASSERT_TRUE(ParseChain(buffer, chain, used));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].code, kCorrupted);
    EXPECT_EQ(chain[0].code >> 16, 4u);
    EXPECT_EQ(chain[0].text, "The file is corrupted.");
    ASSERT_EQ(chain[0].params.size(), 1u);
    EXPECT_EQ(chain[0].params[0].name, "$module");
    EXPECT_EQ(chain[0].params[0].type, 'A');
    EXPECT_EQ(chain[0].params[0].text, "pellicor");
    // Nothing after the record but the zeroed rest of the buffer.
    for (size_t i = used; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << "at " << i;

    // Exactly large enough fits; one byte less does not and writes nothing.
    Bytes tight(used, 0xAA);
    EXPECT_TRUE(ResItemLastError(item, tight.data(), static_cast<uint32_t>(used), 0));
    Bytes small(used - 1, 0xAA);
    EXPECT_FALSE(ResItemLastError(item, small.data(), static_cast<uint32_t>(used - 1), 0));
    EXPECT_EQ(small, Bytes(used - 1, 0xAA));
    ResItemClose(item);
  }
}

// Where the file header keeps the section table fields, by ELF class (the
// copied /bin/true is of the machine's own class).
struct ElfFields {
  size_t shoff, shentsize, shstrndx;
};
ElfFields FieldsOf(const Bytes& elf) {
  return elf.at(4) == 2 ? ElfFields{0x28, 0x3A, 0x3E} : ElfFields{0x20, 0x2E, 0x32};
}

TEST_F(PellicorTest, DamagedElfTablesFail) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const Bytes good = ReadFile(dir_ / "mod");
  const ElfFields f = FieldsOf(good);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"section table past the end", f.shoff + 3, 0x7F},
      {"section entries too small", f.shentsize, 0x10},
      {"name table index too large", f.shstrndx, 0xF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    bad[c.at] = c.value;
    WriteFile(dir_ / "bad", bad);
    const uint32_t item = Open(dir_ / "bad");
    ASSERT_NE(item, 0u);
    uint64_t size;
    EXPECT_FALSE(ResItemSize(item, &size));
    Bytes buffer(4096);
    ASSERT_TRUE(ResItemLastError(item, buffer.data(), 4096, 0));
    std::vector<ChainRecord> chain;
    size_t used = 0;
    ASSERT_TRUE(ParseChain(buffer, chain, used));
    EXPECT_EQ(chain[0].code, kCorrupted);
    ResItemClose(item);
  }
}

// Damage anywhere in the archive or in the ELF tables gives either the right
// bytes or a failure, never a crash or a read outside the file.
TEST_F(PellicorTest, RandomDamageIsContained) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const Bytes good = ReadFile(dir_ / "mod");
  const Bytes archive = ReadFile(zip());
  const auto at = std::search(good.begin(), good.end(), archive.begin(), archive.end());
  ASSERT_NE(at, good.end());
  const size_t zipStart = static_cast<size_t>(at - good.begin());
  const size_t tableStart = static_cast<size_t>(LE32(good, FieldsOf(good).shoff));

  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = good;
    // Alternate between the archive, the section table and the file header.
    const size_t base = round % 3 == 0 ? zipStart : round % 3 == 1 ? tableStart : 0;
    const size_t span = round % 3 == 0 ? archive.size() : round % 3 == 1 ? 64 * 40 : 64;
    for (int flips = 1 + round % 4; flips > 0; --flips) {
      const size_t pos = base + random() % span;
      if (pos < bad.size()) bad[pos] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    WriteFile(dir_ / "bad", bad);
    const uint32_t item = Open(dir_ / "bad");
    if (item == 0) continue;
    Bytes data;
    if (ReadAll(item, data)) {
      // Whatever it serves passed the CRC check.
      EXPECT_EQ(data, expected_) << "round " << round;
    } else {
      Bytes buffer(4096);
      std::vector<ChainRecord> chain;
      size_t used = 0;
      EXPECT_TRUE(ResItemLastError(item, buffer.data(), 4096, 0)) << "round " << round;
      EXPECT_TRUE(ParseChain(buffer, chain, used)) << "round " << round;
    }
    ResItemClose(item);
  }
}

TEST_F(PellicorTest, BadReadArgumentsRecordAReadError) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const uint32_t item = Open(dir_ / "mod");
  ASSERT_NE(item, 0u);
  uint8_t byte;
  EXPECT_FALSE(ResItemRead(item, &byte, 1, nullptr));
  uint32_t count = 0;
  EXPECT_FALSE(ResItemRead(item, nullptr, 1, &count));
  EXPECT_FALSE(ResItemSize(item, nullptr));
  Bytes buffer(4096);
  ASSERT_TRUE(ResItemLastError(item, buffer.data(), 4096, 0));
  std::vector<ChainRecord> chain;
  size_t used = 0;
  ASSERT_TRUE(ParseChain(buffer, chain, used));
  EXPECT_EQ(chain[0].code, kReadError);
  EXPECT_EQ(chain[0].text, "Error occurred while reading the file.");
  // The item itself is still fine.
  Bytes data;
  EXPECT_TRUE(ReadAll(item, data));
  EXPECT_EQ(data, expected_);
  EXPECT_FALSE(ResItemLastError(item, nullptr, 4096, 0));
  ResItemClose(item);
}

TEST_F(PellicorTest, OverrideServesGivenBytesUntilCleared) {
  std::filesystem::copy_file("/bin/true", dir_ / "plain");
  MakeElf64Carrier(dir_ / "mod", zip());
  const uint8_t damaged[] = {0x01, 0x02, 0x00, 0x03};
  PellicorSetItemOverride("CorvaneEx.msg", damaged, sizeof damaged);
  for (const char* module : {"plain", "mod", "nothing"}) {
    SCOPED_TRACE(module);
    const uint32_t item = Open(dir_ / module);
    ASSERT_NE(item, 0u);
    Bytes data;
    ASSERT_TRUE(ReadAll(item, data, 3));
    EXPECT_EQ(data, Bytes(damaged, damaged + sizeof damaged));
    ResItemClose(item);
  }
  // Other names are untouched.
  const uint32_t xml = Open(dir_ / "mod", "resource.xml");
  EXPECT_NE(xml, 0u);
  ResItemClose(xml);
  // An empty override is an empty item.
  PellicorSetItemOverride("CorvaneEx.msg", damaged, 0);
  uint32_t item = Open(dir_ / "plain");
  ASSERT_NE(item, 0u);
  uint64_t size = 1;
  ASSERT_TRUE(ResItemSize(item, &size));
  EXPECT_EQ(size, 0u);
  ResItemClose(item);

  PellicorSetItemOverride("CorvaneEx.msg", nullptr, 0);
  EXPECT_EQ(Open(dir_ / "plain"), 0u);
  item = Open(dir_ / "mod");
  ASSERT_NE(item, 0u);
  Bytes data;
  ASSERT_TRUE(ReadAll(item, data));
  EXPECT_EQ(data, expected_);
  ResItemClose(item);
}

TEST_F(PellicorTest, ModulePathAsUtf8OrAsWidenedBytes) {
  const std::string latin1Dir = dir_ / "d\xFF\xE9x";              // not UTF-8
  const std::string utf8Dir = dir_ / "caf\xC3\xA9-\xE2\x82\xAC";  // "café-€"
  std::filesystem::create_directory(latin1Dir);
  std::filesystem::create_directory(utf8Dir);
  MakeElf64Carrier(latin1Dir + "/mod", zip());
  MakeElf64Carrier(utf8Dir + "/mod", zip());
  struct Case {
    const char* what;
    std::u16string path;
    bool found;
  } cases[] = {
      {"non-UTF-8 bytes widened", Widen(latin1Dir + "/mod"), true},
      {"UTF-8 decoded", DecodeUtf8(utf8Dir + "/mod"), true},
      {"UTF-8 bytes widened", Widen(utf8Dir + "/mod"), true},
      {"wide units with no file", DecodeUtf8(dir_ / "\xE2\x82\xAC/mod"), false},
      {"lone surrogate", Widen(dir_.Path()) + u"/\xD800/mod", false},
  };
  for (const Case& c : cases) {
    const uint32_t item = Open(c.path);
    EXPECT_EQ(item != 0, c.found) << c.what;
    if (item != 0) {
      Bytes data;
      EXPECT_TRUE(ReadAll(item, data)) << c.what;
      EXPECT_EQ(data, expected_) << c.what;
      ResItemClose(item);
    }
  }
  // A path longer than any the system can open is refused without reading on.
  const std::u16string endless(5000, u'a');
  EXPECT_EQ(Open(endless), 0u);
}

TEST_F(PellicorTest, ItemsOpenAndReadOnManyThreads) {
  MakeElf64Carrier(dir_ / "mod", zip());
  const std::u16string path = Widen(dir_ / "mod");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        uint32_t item = 0;
        ResItemOpenExternal(&item, path.c_str(), "CorvaneEx.msg", store_);
        Bytes data;
        if (item == 0 || !ReadAll(item, data, 513) || data != expected_) ++failures;
        ResItemClose(item);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace HostlibsTest
