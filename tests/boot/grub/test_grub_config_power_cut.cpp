// Power cuts over the write-back of an edited configuration, on a device
// that caches writes until a flush: the edit loads the file (finishing a
// half-done replacement), changes a menu entry and replaces the file through
// the engine's ext4 or FAT driver, cut after every write and with every
// subset of the writes between two flushes landed. After each cut the
// loader, with its recovery, reads the old or the new text whole; the
// kind's own tool then finds it under its name alone, and the checker finds
// only what a cut may leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "boot/grub/grub_config.h"
#include "boot/grub/grub_config_store.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/volume_root.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// The same name as the tools' ASCII "grub.cfg" below, in UTF-16 for the engine; the two spellings
// must change together.
constexpr char16_t kName[] = u"grub.cfg";

// Every mount in the process gets a key of its own, the first being 0x6C2F0001: the test mounts
// many devices in turn that differ only in what a cut let land, and no two of them share a key.
uint32_t NextCacheKey() {
  static uint32_t key = 0x6C2F0000;
  return ++key;
}

// Installs both drivers on every call, so one helper serves either kind and is called again for
// each mount. Returns null when the volume does not mount, which callers check. The device is a
// plain pointer, so it has to outlive the returned root; callers declare it first.
std::unique_ptr<rio_dir> MountRoot(Fdisk::SimpleDisk* device, uint64_t sectors) {
  InstallExtfsDriver();
  InstallFATDriver();
  return TestSupport::MountVolumeRoot(device, sectors, NextCacheKey());
}

// The outcome is taken from the root's error state after the request, not from what Control
// returns.
bool FlushAll(rio_dir& root) {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root.Control(request);
  return !root.HasError();
}

// Entries differ only in their number and share one kernel line. Forty entries with the 6.1 kernel
// come to 4940 bytes: a 30-byte head, ten entries of 122 bytes and thirty of 123. That is five
// 1024-byte blocks on the ext4 image, or ten one-sector clusters on the FAT one.
std::string Menu(int entries, const char* kernel) {
  std::string text = "set default=\"0\"\nset timeout=5\n";
  for (int i = 0; i < entries; ++i)
    text += "menuentry 'Linux " + std::to_string(i) + "' --class os {\n\tinsmod ext2\n\tlinux\t" + kernel +
            " root=/dev/sda1 ro quiet\n\tinitrd\t/boot/initrd.img\n}\n";
  return text;
}

class GrubConfigPowerCut : public ::testing::TestWithParam<const char*> {};

TEST_P(GrubConfigPowerCut, TheLoaderReadsTheOldOrTheNewTextWholeAtEveryCut) {
  const std::string kind = GetParam();
  const bool ext = kind == "ext4";
  TestSupport::TempDir dir("grubcfg-power");
  const std::string image = dir / "cut.img";
  // Large enough that the new text spans several blocks.
  const std::string old = Menu(40, "/boot/vmlinuz-6.1");
  {
    // The starting text must parse: the loader's reader below labels a text that does not parse as
    // missing, so a slip in Menu would otherwise show up as a lost file.
    boost::shared_ptr<Grub::Config> config;
    ASSERT_FALSE(Grub::LoadConfigFromText(old, config).Failed());
  }
  if (ext) {
    const std::string src = dir / "src";
    std::filesystem::create_directories(src);
    std::ofstream(src + "/grub.cfg", std::ios::binary) << old;
    std::ofstream(src + "/keep", std::ios::binary) << "keep\n";
    // A 4 MiB volume filled from the source folder by mke2fs itself, so the starting state owes
    // nothing to the driver under test.
    ExtfsTest::Make(image, 4ull << 20, {"mke2fs", "-t", "ext4", "-b", "1024", "-O", "^metadata_csum", "-d", src});
  } else {
    FatTest::MakeFat(image, {"-F", "16", "-s", "1"}, 8000);
    const std::string local = dir / "grub.cfg";
    std::ofstream(local, std::ios::binary) << old;
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {local, "::/"}).status, 0);
  }
  // A fatal assertion inside a helper returns only from that helper; this stops the test before it
  // goes on with an image that was not made.
  if (HasFatalFailure()) return;
  const uint64_t sectors = FatTest::FileBytes(image) / 512;

  // The new text as the edit leaves it.
  std::string fresh;
  // Shared by the expected text and the edit under test, so both apply the same change. Only the
  // first menu entry is touched; an entry without a kernel command ends the edit with
  // FindCommand's error.
  const auto edit = [](const std::string& text, std::string& out) {
    boost::shared_ptr<Grub::Config> config;
    Common::Error e = Grub::LoadConfigFromText(text, config);
    if (e.Failed()) return e;
    for (Grub::Position it = config->Begin(); it != config->End(); ++it) {
      // The type check is what makes the static_cast below valid.
      if ((*it)->GetType() != Grub::kMenuEntry) continue;
      Grub::Position kernel;
      e = static_cast<Grub::MenuEntry&>(**it).FindCommand(Grub::Kinds::kKernel, kernel);
      if (e.Failed()) return e;
      static_cast<Grub::Command&>(**kernel).SetArguments({"/boot/vmlinuz-6.2", "root=/dev/sdb1", "ro"});
      break;
    }
    return config->GetText(out);
  };
  ASSERT_FALSE(edit(old, fresh).Failed());
  // With equal texts the old and new labels could not be told apart, and every cut would pass.
  ASSERT_NE(fresh, old);

  TestSupport::PowerCutEdit cut;
  cut.name = "grub-config over " + kind;
  cut.image = image;
  cut.writeCache = true;
  // Returns an empty string on success, otherwise the step that failed. It starts from what it
  // reads off the device rather than from the old text in memory, so the read path is cut as well.
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
    if (!root) return "not mounted";
    std::string text, out;
    Common::Error e = Grub::ReadConfigFile(*root, kName, true, text);
    if (!e.Failed()) e = edit(text, out);
    if (!e.Failed()) e = Grub::ReplaceConfigFile(*root, kName, out);
    if (e.Failed()) return "error " + std::to_string(e.Code());
    // Without this last flush the final writes could still sit in the device's cache when the run
    // ends.
    return FlushAll(*root) ? "" : "flush failed";
  };
  // Old and new are matched on the whole text, so a truncated file or a mixture of the two falls
  // through to the last line, where its size hints at what happened.
  const auto label = [&](const char* reader, bool found, const std::string& text) {
    if (!found) return std::string(reader) + ": missing";
    if (text == old) return std::string(reader) + ": old";
    if (text == fresh) return std::string(reader) + ": new";
    return std::string(reader) + ": " + std::to_string(text.size()) + " other bytes";
  };
  // The loader with its recovery, over a copy of the state (the recovery
  // writes), then the kind's own tool over what it left.
  const TestSupport::PowerCutReader loader{"loader", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    // Runs on the state as the cut left it; after the recovery has written, the leftovers of the
    // cut might be gone.
    const std::string fsck = ext ? ExtfsTest::CutLeftovers(img) : FatTest::FsckAfterCut(img);
    seen.insert(fsck.empty() ? "checker: what a cut may leave" : "checker: " + fsck);
    const std::string copy = img + ".recovered";
    std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
    {
      // The inner scope closes the root and then the disk, so the outside tools below open the
      // copy only once the engine has let go of it.
      TestSupport::FileSimpleDisk disk(copy, TestSupport::ScratchDisk(512));
      std::unique_ptr<rio_dir> root = MountRoot(&disk, sectors);
      if (!root) {
        seen.insert("loader: not mounted");
      } else {
        std::string text;
        const Common::Error e = Grub::ReadConfigFile(*root, kName, true, text);
        boost::shared_ptr<Grub::Config> config;
        // Text that reads back but does not parse counts as not found, since a loader could not
        // use it either.
        const bool loaded = !e.Failed() && !Grub::LoadConfigFromText(text, config).Failed();
        seen.insert(label("loader", loaded, text));
        if (!FlushAll(*root)) seen.insert("loader: flush failed");
      }
    }
    RunResult r;
    if (ext) {
      r = RunProgram({"debugfs", "-R", "cat /grub.cfg", copy});
      // A missing name is recognised by debugfs's message on the error stream, whereas mtype below
      // is judged by its exit status.
      seen.insert(label("debugfs", r.err.find("not found") == std::string::npos, r.out));
      // From here r holds the listing of the root for either kind, which the check for spare names
      // searches.
      r = RunProgram({"debugfs", "-R", "ls /", copy});
    } else {
      r = FatTest::Mtools("mtype", copy, {"::/grub.cfg"});
      seen.insert(label("mtype", r.status == 0, r.out));
      r = FatTest::Mtools("mdir", copy, {"-b", "::/"});
    }
    // Spare names are looked for in the long spelling and in an upper-case 8.3 one.
    const bool beside = r.out.find("grub.cfg.new") != std::string::npos || r.out.find("grub.cfg.old") != std::string::npos ||
                        r.out.find("GRUB.NEW") != std::string::npos || r.out.find("GRUB.OLD") != std::string::npos;
    seen.insert(beside ? "names: a replacement left beside" : "names: grub.cfg alone");
    std::filesystem::remove(copy);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, {loader});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // Guards against an edit that hardly reaches the device, where there would be almost nothing to
  // cut.
  EXPECT_GT(report.writes, 2u) << report.Writes();
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

// The test compares the value with "ext4" only; any other string takes the FAT path.
INSTANTIATE_TEST_SUITE_P(Kinds, GrubConfigPowerCut, ::testing::Values("ext4", "fat16"));

// A batch of three files sharing its flushes, over FAT16 on a write-cache
// device: one new, one replacing its old self, one replacing in the same
// step; at every cut each reads old (or absent, for the new one) or new
// whole, mtools' own reading, in the root and in a folder. A writer that
// fails leaves no trace.
TEST(FileBatchPowerCut, EveryFileIsOldOrNewWholeAtEveryCut) {
  TestSupport::TempDir dir("file-batch-power");
  const std::string image = dir / "cut.img";
  FatTest::MakeFat(image, {"-F", "16", "-s", "1"}, 8000);
  // Both names must spell the same file, one for the engine and one for mtools. An empty old text
  // means the file does not exist before the batch.
  struct File {
    const char16_t* name;
    const char* dosName;
    std::string old, fresh;
  };
  // The order matters: the failing-writer check uses the first as the new file and the second as
  // the replaced one. On 512-byte clusters kernel.dat takes 59 (30010 bytes), boot.efi goes from
  // 10 to 14, and boot.xml stays within one.
  const std::vector<File> files = {
      {u"kernel.dat", "kernel.dat", "", std::string(30000, 'k') + "new kernel"},
      {u"boot.efi", "boot.efi", std::string(5000, 'o') + "old loader", std::string(7000, 'n') + "new loader"},
      {u"boot.xml", "boot.xml", "<old/>", "<new configuration/>"},
  };
  for (const File& f : files) {
    if (f.old.empty()) continue;
    const std::string local = dir / "put.bin";
    std::ofstream(local, std::ios::binary) << f.old;
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {local, std::string("::/") + f.dosName}).status, 0);
  }
  const uint64_t sectors = FatTest::FileBytes(image) / 512;
  // The bytes are captured by value, as the returned function outlives the argument.
  const auto writer = [](const std::string& bytes) {
    return [bytes](ro_file& created) {
      uint32_t put = 0;
      created.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), put);
      return created.LastError().Failed() ? created.LastError() : Common::Error();
    };
  };

  {
    // A failing writer: nothing committed, no NAME.new left.
    const std::string copy = dir / "fail.img";
    // Works on a copy, because both layouts below start from the untouched image.
    std::filesystem::copy_file(image, copy);
    {
      TestSupport::FileSimpleDisk disk(copy, TestSupport::ScratchDisk(512));
      std::unique_ptr<rio_dir> root = MountRoot(&disk, sectors);
      ASSERT_NE(root, nullptr);
      Grub::FileBatch batch(*root, true);
      // The first file is added successfully, so there is something to clean up when the second is
      // refused.
      ASSERT_FALSE(batch.Add(files[0].name, writer(files[0].fresh)).Failed());
      const Common::Error refused =
          batch.Add(files[1].name, [](ro_file&) { return Common::FileError(0, Common::kErrFileWrite); });
      EXPECT_EQ(refused.Code(), Common::kErrFileWrite);
    }
    // Listed after the block, when the batch has been destroyed without a Commit and the disk is
    // closed.
    const RunResult listed = FatTest::Mtools("mdir", copy, {"-b", "::/"});
    EXPECT_EQ(listed.out, "::/boot.efi\n::/boot.xml\n");
    EXPECT_EQ(FatTest::Mtools("mtype", copy, {"::/boot.efi"}).out, files[1].old);
  }

  // In the root, one block of the driver's; and in a folder of one-sector
  // clusters behind fillers, so that each NAME.new lies in another block
  // than NAME: a switch landing before the spare name's removal would
  // name one chain twice.
  struct Layout {
    const char* name;
    std::string folder;
    int fillers;
  };
  for (const Layout& layout : {Layout{"root", "", 0}, Layout{"folder", "SUB/", 20}}) {
    SCOPED_TRACE(layout.name);
    const std::string laid = dir / (std::string("cut-") + layout.name + ".img");
    std::filesystem::copy_file(image, laid);
    const std::string at = "::/" + layout.folder;
    std::set<std::string> expected;
    // The names after a completed batch, so kernel.dat belongs here although it is absent at the
    // start.
    for (const File& f : files) expected.insert(at + f.dosName);
    if (!layout.folder.empty()) {
      ASSERT_EQ(FatTest::Mtools("mmd", laid, {"::/SUB"}).status, 0);
      for (const File& f : files) {
        if (f.old.empty()) continue;
        const std::string local = dir / "put.bin";
        std::ofstream(local, std::ios::binary | std::ios::trunc) << f.old;
        ASSERT_EQ(FatTest::Mtools("mcopy", laid, {local, at + f.dosName}).status, 0);
      }
      // The old files are copied before the fillers. A 512-byte cluster holds 16 directory entries
      // of 32 bytes; dot, dot-dot, two files and 20 fillers make at least 24, so names added later
      // land beyond the first cluster.
      std::vector<std::string> fillers;
      for (int k = 0; k < layout.fillers; ++k) {
        const std::string leaf = "FILL" + std::to_string(10 + k) + ".BIN";
        fillers.push_back(dir / leaf);
        std::ofstream(fillers.back(), std::ios::binary) << leaf;
        expected.insert(at + leaf);
      }
      // mcopy takes its last argument as the target, so the folder is appended after the sources.
      fillers.push_back(at);
      ASSERT_EQ(FatTest::Mtools("mcopy", laid, fillers).status, 0);
    }
    TestSupport::PowerCutEdit cut;
    cut.name = std::string("file batch over fat16, ") + layout.name;
    cut.image = laid;
    cut.writeCache = true;
    cut.pick = TestSupport::SampleLongSegments;
    cut.sampledSubsets = 24;
    // A fixed seed keeps the sampled subsets the same from run to run, so a failure can be
    // repeated.
    cut.subsetSeed = 61;
    cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
      if (!root) return "not mounted";
      std::unique_ptr<rio_dir> sub(layout.folder.empty() ? nullptr : root->OpenDirectory(u"SUB"));
      if (!layout.folder.empty() && !sub) return "no folder";
      // Declared after root and sub, so it is destroyed before the directory it refers to.
      Grub::FileBatch batch(sub ? *sub : *root, true);
      for (const File& f : files) {
        const Common::Error e = batch.Add(f.name, writer(f.fresh));
        if (e.Failed()) return "add " + std::to_string(e.Code());
      }
      const Common::Error e = batch.Commit();
      if (e.Failed()) return "commit " + std::to_string(e.Code());
      return FlushAll(*root) ? "" : "flush failed";
    };
    // One reader per file: a cut may leave some files old and others new, and each is judged by
    // itself.
    std::vector<TestSupport::PowerCutReader> readers;
    for (const File& f : files) {
      readers.push_back({f.dosName, [&f, at](const std::string& img) {
                           const RunResult r = FatTest::Mtools("mtype", img, {at + f.dosName});
                           // For the file that did not exist before, being absent is its old
                           // state; for the others it is a loss.
                           if (r.status != 0) return TestSupport::PartitionSet{f.old.empty() ? "old" : "missing"};
                           if (r.out == f.old) return TestSupport::PartitionSet{"old"};
                           if (r.out == f.fresh) return TestSupport::PartitionSet{"new"};
                           return TestSupport::PartitionSet{std::to_string(r.out.size()) + " other bytes"};
                         }});
    }
    readers.push_back({"fsck.fat", [](const std::string& img) {
                         const std::string fsck = FatTest::FsckAfterCut(img);
                         return TestSupport::PartitionSet{fsck.empty() ? "what a cut may leave" : fsck};
                       }});
    // Stricter than the readers: all files must hold their new text, and the folder must list
    // exactly the expected names, so a leftover spare name fails too. Comparing sets makes the
    // listing's order irrelevant.
    cut.verify = [&, at, expected](const std::string& img) {
      std::string wrong;
      for (const File& f : files)
        if (FatTest::Mtools("mtype", img, {at + f.dosName}).out != f.fresh) wrong += f.dosName;
      std::string listed = FatTest::Mtools("mdir", img, {"-b", at}).out;
      std::istringstream lines(listed);
      std::set<std::string> names;
      for (std::string line; std::getline(lines, line);) names.insert(line);
      if (names != expected) wrong += " listed " + listed;
      return wrong;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, readers);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 2u) << report.Writes();
  }
}

}  // namespace
