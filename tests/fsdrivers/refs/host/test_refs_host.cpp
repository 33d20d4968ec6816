// The host's ls, cat and cp-out on ReFS partitions end to end over the real
// plug-in: generated volumes of 512 MiB and 1 GiB at 512- and 4096-byte
// sectors in a dos partition of type 07 list, read and copy out as the
// generator laid them out; damage below the root stops the command with an
// error naming the path; no command changes a byte of the image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"
#include "tests/fsdrivers/refs/support/refs_tree_damage.h"
#include "tests/fsdrivers/refs/support/sparse_digest.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using RefsTestImage::Generator;
using RefsTestImage::Options;
using RefsTestImage::TreeEntry;
using TestSupport::RunProgram;
using TestSupport::RunResult;
namespace G = RefsTestImage;

constexpr uint64_t kPartitionByte = 1 << 20;

// The sample tree's links as ls -l shows them (the bare junction has none).
const std::map<std::u16string, std::string> kTargets = {
    {u"link", "C:\\docs\\a.txt"},
    {u"relative-link", "docs\\a.txt"},
    {u"junction", "C:\\docs"},
    {u"drive", "D:\\"},
    {u"volume", "\\\\?\\Volume{0d1e2f3a-0000-0000-0000-100000000000}\\"},
    {u"dirlink", "Nested"},
};

// The image's SHA-256 over its data extents: a write into a hole shows too.
std::string Sha256(const std::string& path) { return G::SparseDigest(path); }

std::string PathOf(const std::vector<TreeEntry>& tree, int i) {
  std::u16string p;
  for (; i >= 0; i = tree[i].parent) p = u"/" + tree[i].name + p;
  return Common::ToUtf8(p);
}

std::string FileText(const std::string& path) { return TestSupport::FileBytes(path); }

std::string ContentText(const std::vector<TreeEntry>& tree, size_t i) {
  const G::Bytes b = Generator::Content(tree, i);
  return std::string(b.begin(), b.end());
}

class RefsHost : public ::testing::Test {
 protected:
  // A disk holding the volume in its one partition, from 1 MiB on.
  std::string Make(const Options& o, const G::Damage* damage = nullptr) {
    const std::string image = dir_ / ("disk" + std::to_string(++images_) + ".img");
    const uint64_t s = o.sectorSize;
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(o.volumeBytes + 2 * kPartitionByte), image}).status, 0);
    // A dos table of one type-07 entry, in the disk's own sectors (sfdisk
    // lays out 512-byte sectors only).
    G::Bytes mbr(512, 0);
    uint8_t* entry = &mbr[446];
    entry[4] = 0x07;
    G::Put32(entry + 8, static_cast<uint32_t>(kPartitionByte / s));
    G::Put32(entry + 12, static_cast<uint32_t>(o.volumeBytes / s));
    G::Put32(&mbr[440], 0x79B79B00);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const auto pieces = Generator(o).Pieces();
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, mbr.data(), mbr.size(), 0), 512);
    for (const auto& p : pieces)
      EXPECT_EQ(pwrite(fd, p.second.data(), p.second.size(), static_cast<off_t>(kPartitionByte + p.first)),
                static_cast<ssize_t>(p.second.size()));
    close(fd);
    if (damage) G::ApplyPatch(*damage, o, image, kPartitionByte);
    return image;
  }

  RunResult Host(const std::string& image, uint32_t sector, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image",
                               image + ":" + std::to_string(sector)});
    return RunProgram(args);
  }

  TestSupport::TempDir dir_{"refs-host"};
  int images_ = 0;
};

TEST_F(RefsHost, ListsReadsAndCopiesOutTheTree) {
  const struct {
    uint32_t sector;
    uint64_t bytes;
  } shapes[] = {{512, 512ull << 20}, {4096, 512ull << 20}, {512, 1ull << 30}, {4096, 1ull << 30}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.sector) + " " + std::to_string(shape.bytes));
    Options o;
    o.sectorSize = shape.sector;
    o.volumeBytes = shape.bytes;
    o.tree = G::SampleTree();
    const auto& tree = o.tree;
    const std::string image = Make(o);
    const std::string before = Sha256(image);

    // ls -R: every entry once, directories (links and junctions among
    // them) marked; -l adds the sizes.
    std::set<std::string> names, detailed;
    for (size_t i = 0; i < tree.size(); ++i) {
      const std::string path = PathOf(tree, static_cast<int>(i));
      names.insert(path + (tree[i].directory ? "/" : ""));
      // Kind, size, modification time in UTC seconds, path, link target.
      const time_t seconds = static_cast<time_t>((tree[i].times[1] - 116444736000000000ull) / 10000000);
      struct tm utc {};
      gmtime_r(&seconds, &utc);
      const auto target = kTargets.find(tree[i].name);
      const char kind = tree[i].directory ? 'd' : target != kTargets.end() ? 'l' : '-';
      char line[96];
      std::snprintf(line, sizeof line, "%c %12llu %04d-%02d-%02d %02d:%02d:%02d ", kind,
                    static_cast<unsigned long long>(tree[i].directory ? 0 : tree[i].size), utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      detailed.insert(line + path + (target == kTargets.end() ? "" : " -> " + target->second));
    }
    const RunResult ls = Host(image, shape.sector, {"ls", "/", "-R"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = ls.out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(ls.out.substr(at, end - at));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), names);
    EXPECT_EQ(lines.size(), names.size());
    const RunResult ll = Host(image, shape.sector, {"ls", "/", "-R", "-l"});
    ASSERT_EQ(ll.status, 0) << ll.err;
    std::set<std::string> shown;
    for (size_t at = 0, end; (end = ll.out.find('\n', at)) != std::string::npos; at = end + 1)
      shown.insert(ll.out.substr(at, end - at));
    EXPECT_EQ(shown, detailed);

    // cat: checked and unchecked runs, stale data past the valid length,
    // a sparse tail, an empty file, a non-ASCII name, a deep path.
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 11}) {
      const std::string path = PathOf(tree, static_cast<int>(i));
      SCOPED_TRACE(path);
      const RunResult cat = Host(image, shape.sector, {"cat", path});
      EXPECT_EQ(cat.status, 0) << cat.err;
      EXPECT_TRUE(cat.out == ContentText(tree, i)) << cat.out.size();
    }

    // cp-out: the whole tree, every file's data, nothing else.
    const std::string dest = dir_ / ("out" + std::to_string(images_));
    const RunResult cp = Host(image, shape.sector, {"cp-out", "/", dest});
    ASSERT_EQ(cp.status, 0) << cp.err;
    std::set<std::string> copied;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest))
      copied.insert("/" + std::filesystem::relative(e.path(), dest).string() + (e.is_directory() ? "/" : ""));
    EXPECT_EQ(copied, names);
    for (size_t i = 0; i < tree.size(); ++i) {
      const std::string path = PathOf(tree, static_cast<int>(i));
      if (!tree[i].directory) {
        EXPECT_TRUE(FileText(dest + path) == ContentText(tree, i)) << path;
      }
    }
    std::filesystem::remove_all(dest);
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST_F(RefsHost, ChangesAreRefusedAsReadOnlyAndWriteNothing) {
  Options o;
  o.tree = G::SampleTree();
  const std::string image = Make(o);
  const std::string before = Sha256(image);
  const std::string local = dir_ / "local.txt";
  ASSERT_EQ(RunProgram({"sh", "-c", "echo hi > " + local}).status, 0);
  const std::vector<std::vector<std::string>> runs = {
      {"put", local, "/new.txt", "--commit"},   {"put", local, "/readme.txt", "--commit"},
      {"mkdir", "/docs/new", "--commit"},       {"rm", "/readme.txt", "--commit"},
      {"rm", "/docs", "--commit"},              {"mv", "/readme.txt", "/docs/readme.txt", "--commit"},
      {"mv", "/docs", "/documents", "--commit"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0] + " " + run[run.size() - 2]);
    const RunResult r = Host(image, 512, run);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("partition 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST_F(RefsHost, DamageStopsTheCommandNamingThePath) {
  for (const G::Damage& d : G::Damages()) {
    SCOPED_TRACE(d.name);
    Options o;
    o.tree = G::SampleTree();
    G::ApplyOptions(d, o);
    const std::string image = Make(o, &d);
    const std::string before = Sha256(image);
    const std::string dest = dir_ / ("bad" + std::to_string(images_));
    const struct {
      std::vector<std::string> run;
      // The damage is met in the directory, or only in its file.
      const char* inDirectory;
      const char* inFile;
    } commands[] = {
        {{"ls", "/", "-R"}, "/docs", nullptr},
        {{"cat", "/docs/a.txt"}, "/docs/a.txt", "/docs/a.txt"},
        {{"cp-out", "/", dest}, "/docs", "/docs/a.txt"},
    };
    const bool inDirectory = std::string(d.name).find("run") == std::string::npos &&
                             std::string(d.name).find("checksum length") == std::string::npos &&
                             std::string(d.name).find("data page") == std::string::npos;
    for (const auto& c : commands) {
      SCOPED_TRACE(c.run[0]);
      const char* path = inDirectory ? c.inDirectory : c.inFile;
      const RunResult r = Host(image, 512, c.run);
      if (path == nullptr) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("The file is corrupted."), std::string::npos) << r.err;
      EXPECT_EQ(Sha256(image), before);
    }
    std::filesystem::remove_all(dest);
  }
}

// A directory entry naming an ancestor: the walks end with the error.
TEST_F(RefsHost, ADirectoryCycleEndsTheWalk) {
  Options o;
  o.tree = G::SampleTree();
  o.tweak = [](uint64_t, G::Bytes& p) { G::SetEntryId(p, u"void", G::kFirstDirectoryId); };
  const std::string image = Make(o);
  const std::string before = Sha256(image);
  const std::string dest = dir_ / "cycle";
  for (const std::vector<std::string>& run : {std::vector<std::string>{"ls", "/", "-R"}, {"cp-out", "/", dest}}) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Host(image, 512, run);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("/docs/Nested/void"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The file is corrupted."), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), before);
  }
}

}  // namespace
