// Random edit sequences through the API view and Commit on random dos and
// gpt layouts that sfdisk made and that are pattern-filled. After every
// commit the table is read back from the image's bytes by the test's own
// checker, and by sfdisk and parted: the table must be sound, list what the
// view lists, and every partition nobody edited must hold its bytes. A
// refused edit must change nothing, and queueing an edit must write nothing.
//
// CORVANE_RANDOM_EDITS=N runs N sequences in all (split over the shards);
// CORVANE_RANDOM_SEED=S runs the one sequence S and prints what it did.
// A failing sequence names its seed and the shortest prefix that fails.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "api/commands/command_builders.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "engine/core/parameter_keys.h"
#include "tests/api/edits/random_layouts.h"
#include "tests/api/view/commit_testing.h"
#include "tests/support/sanitizer.h"
#include "tests/support/partition_table_checker.h"

namespace {

using boost::shared_ptr;
using RandomLayouts::Random;
using TableCheck::DataEntry;
using TableCheck::Table;

enum Family : uint64_t { kGpt = 0, kDosPrimaries = 1, kDosExtended = 2 };
constexpr uint64_t kFamilies = 3;
constexpr int kShards = 12;

using TestSupport::kSanitized;

// Sequences per run over all families and shards; a sanitized build runs
// about three times slower, so it runs half as many.
uint64_t TotalSequences() {
  if (const char* text = std::getenv("CORVANE_RANDOM_EDITS")) return std::strtoull(text, nullptr, 10);
  return kSanitized ? 1008 : 2016;
}

bool ReplayedSeed(uint64_t& seed) {
  const char* text = std::getenv("CORVANE_RANDOM_SEED");
  if (text == nullptr || *text == '\0') return false;
  seed = std::strtoull(text, nullptr, 10);
  return true;
}

const char* FamilyName(uint64_t seed) {
  switch (seed % kFamilies) {
    case kGpt:
      return "gpt";
    case kDosPrimaries:
      return "dos without an extended partition";
    default:
      return "dos with an extended partition";
  }
}

std::string Range(uint64_t start, uint64_t size) {
  return "[" + std::to_string(start) + ", " + std::to_string(start + size) + ")";
}

// The type of a line that matches every type.
const char kAnyType[] = "*";

// A data partition as one comparable line: start, size, type and, on gpt,
// the unique GUID.
std::string LineOf(uint64_t start, uint64_t size, const std::string& type, const std::string& uuid) {
  std::string line = std::to_string(start) + " " + std::to_string(size) + " " + type;
  if (!uuid.empty()) line += " " + uuid;
  return line;
}

std::vector<std::string> CheckerLines(const Table& table, bool withUuid) {
  std::vector<std::string> lines;
  for (const DataEntry& entry : table.entries)
    lines.push_back(LineOf(entry.start, entry.size, entry.type, withUuid ? entry.uuid : ""));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lines of the same partitions, a type of "*" matching any; no two
// partitions share a start, so both lists sort alike.
bool SameLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    std::istringstream x(a[i]), y(b[i]);
    std::string xs, xz, xt, ys, yz, yt;
    x >> xs >> xz >> xt;
    y >> ys >> yz >> yt;
    if (xs != ys || xz != yz || (xt != kAnyType && yt != kAnyType)) return false;
  }
  return true;
}

// The engine writes a FAT type in the CHS or LBA form the partition's
// place calls for, whichever of the family was asked.
uint32_t TypeFamily(uint32_t type) {
  switch (type) {
    case 0x04:
    case 0x06:
    case 0x0E:
      return 0x06;
    case 0x0B:
    case 0x0C:
      return 0x0B;
    default:
      return type;
  }
}

// A hidden FAT or NTFS type byte (the visible one with 0x10 added) is a
// hidden partition of the visible type, as any table reader takes it.
uint32_t VisibleType(uint32_t type) {
  switch (type) {
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1B:
    case 0x1C:
    case 0x1E:
      return type & ~0x10u;
    default:
      return type;
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n      " + line;
  return text.empty() ? " (none)" : text;
}

// What `sfdisk --json` lists, extended containers left out; false with
// the reason when sfdisk cannot read the table.
bool SfdiskLines(const std::string& image, std::vector<std::string>& lines, std::string& why) {
  const TestSupport::RunResult json = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", image});
  if (json.status != 0) {
    why = "sfdisk --json exits with " + std::to_string(json.status) + ": " + json.err;
    return false;
  }
  try {
    boost::property_tree::ptree tree;
    std::istringstream in(json.out);
    boost::property_tree::read_json(in, tree);
    const boost::property_tree::ptree& table = tree.get_child("partitiontable");
    if (const auto partitions = table.get_child_optional("partitions")) {
      for (const auto& item : *partitions) {
        const boost::property_tree::ptree& p = item.second;
        const std::string type = ViewTesting::Lower(p.get<std::string>("type"));
        if (type == "5" || type == "f" || type == "85") continue;
        lines.push_back(LineOf(p.get<uint64_t>("start"), p.get<uint64_t>("size"), type,
                               ViewTesting::Lower(p.get<std::string>("uuid", ""))));
      }
    }
  } catch (const std::exception& error) {
    why = std::string("sfdisk --json is not read: ") + error.what();
    return false;
  }
  std::sort(lines.begin(), lines.end());
  return true;
}

// parted reads the table as it is, without an error or warning.
std::string PartedComplaint(const std::string& image) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({PlatformTest::SbinTool("parted"), "-s", "-m", image, "unit", "s", "print"});
  const std::string all = r.out + r.err;
  if (r.status != 0 || !r.err.empty() || all.find("Error") != std::string::npos ||
      all.find("Warning") != std::string::npos)
    return "parted exits with " + std::to_string(r.status) + ": " + all;
  return "";
}

// The view's MBR and GPT volumes as lines.
class ViewVolumes : public Zoapi::DiskSpace::ConstLazyVisitor {
 public:
  explicit ViewVolumes(bool withUuid) : withUuid_(withUuid) {}
  using Zoapi::DiskSpace::ConstLazyVisitor::Visit;
  void Visit(const shared_ptr<const Zoapi::MbrVolume>& volume) override {
    // A hidden volume shows its visible type, and the table holds it in a
    // hidden form of the engine's choice: only its place is compared.
    lines.push_back(LineOf(volume->GetStart(), volume->GetSize(),
                           volume->IsHidden() ? kAnyType : TableCheck::Detail::Hex(volume->GetPartitionType()), ""));
  }
  void Visit(const shared_ptr<const Zoapi::GptVolume>& volume) override {
    lines.push_back(LineOf(volume->GetStart(), volume->GetSize(),
                           ViewTesting::Lower(Common::Guid::ToString(volume->GetPartitionType())),
                           withUuid_ ? ViewTesting::Lower(Common::Guid::ToString(volume->GetPartitionId())) : ""));
  }
  std::vector<std::string> lines;

 private:
  bool withUuid_;
};

std::vector<std::string> ViewLines(const Zoapi::View& view, bool withUuid) {
  ViewVolumes shown(withUuid);
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) spaces.Current()->Accept(shown);
  std::sort(shown.lines.begin(), shown.lines.end());
  return shown.lines;
}

// Writes random bytes into a few sectors at the head and the tail of the
// entry and one in its middle.
bool FillPattern(Random& random, const std::string& image, const DataEntry& entry) {
  const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uint64_t edge = std::min<uint64_t>(entry.size, 8);
  std::vector<std::pair<uint64_t, uint64_t>> pieces{{entry.start, edge}, {entry.End() - edge, edge}};
  if (entry.size > 64) pieces.push_back({random.Between(entry.start + 8, entry.End() - 9), 1});
  bool ok = true;
  for (const auto& piece : pieces) {
    std::vector<uint8_t> bytes(piece.second * TableCheck::kSector);
    for (uint8_t& byte : bytes) byte = random.Byte();
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece.first * TableCheck::kSector)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  close(fd);
  return ok;
}

enum class Edit { kCreate, kDelete, kType, kActive, kHide, kShow };

// What one run of a sequence found.
struct Outcome {
  std::string script;
  std::vector<std::string> log;
  std::vector<std::string> problems;
  // The edit after which the first problem showed (0: before any edit).
  size_t failedAt = 0;
  size_t edits = 0;
};

class RandomEdits : public CommitTesting::ImageComputerTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    view_.reset();
    CommitTesting::ImageComputerTest::TearDown();
  }

  void RunShard(Family family) {
    uint64_t seed = 0;
    if (ReplayedSeed(seed)) {
      if (seed % kFamilies != family || GetParam() != 0) GTEST_SKIP() << "replaying seed " << seed << " elsewhere";
      const Outcome outcome = Run(seed, SIZE_MAX);
      if (outcome.problems.empty())
        std::cout << Describe(seed, outcome, outcome.edits) << std::endl;
      else
        Report(seed, outcome);
      return;
    }
    const uint64_t perShard = (TotalSequences() + kFamilies * kShards - 1) / (kFamilies * kShards);
    const auto began = std::chrono::steady_clock::now();
    size_t failures = 0;
    for (uint64_t i = 0; i < perShard; ++i) {
      const uint64_t seed = kFamilies * (static_cast<uint64_t>(GetParam()) * perShard + i) + family;
      const Outcome outcome = Run(seed, SIZE_MAX);
      if (outcome.problems.empty()) continue;
      // Only the first few failures of a shard look for their shortest
      // prefix, so that a fault met everywhere does not multiply the run.
      if (++failures <= 3) {
        Report(seed, outcome);
      } else {
        ADD_FAILURE() << "seed " << seed << " (" << FamilyName(seed) << ") fails after edit " << outcome.failedAt
                      << ": " << outcome.problems.front();
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << perShard << " sequences of " << FamilyName(family) << " in " << seconds << " s, " << failures
              << " failing" << std::endl;
  }

  // Names the seed and the shortest prefix of its edits that fails.
  void Report(uint64_t seed, const Outcome& outcome) {
    size_t shortest = outcome.failedAt;
    Outcome prefix = outcome;
    for (size_t length = 0; length < outcome.failedAt; ++length) {
      Outcome shorter = Run(seed, length);
      if (!shorter.problems.empty()) {
        shortest = length;
        prefix = shorter;
        break;
      }
    }
    if (shortest == outcome.failedAt && outcome.failedAt > 0) {
      // The failing prefix itself must fail again, or the failure does not
      // replay from its seed.
      prefix = Run(seed, outcome.failedAt);
      if (prefix.problems.empty()) prefix = outcome;
    }
    ADD_FAILURE() << Describe(seed, prefix, shortest) << "\n  replay: CORVANE_RANDOM_SEED=" << seed;
  }

  static std::string Describe(uint64_t seed, const Outcome& outcome, size_t shown) {
    std::ostringstream text;
    text << "seed " << seed << " (" << FamilyName(seed) << "), " << outcome.edits << " edits";
    if (!outcome.problems.empty()) text << "; shortest failing prefix: " << shown << " edits";
    text << "\n  layout:\n" << outcome.script;
    for (size_t i = 0; i < outcome.log.size() && i < std::max<size_t>(shown, 1); ++i)
      text << "  edit " << i + 1 << ": " << outcome.log[i] << "\n";
    for (const std::string& problem : outcome.problems) text << "  problem: " << problem << "\n";
    return text.str();
  }

  // One sequence: the layout of the seed, then at most `limit` of its
  // edits, each committed and checked.
  Outcome Run(uint64_t seed, size_t limit) {
    Outcome outcome;
    Random random(seed);
    TestSupport::TempDir dir("corvane-edits");
    image_ = dir / "disk.img";
    const RandomLayouts::Layout layout = seed % kFamilies == kGpt
                                             ? RandomLayouts::Gpt(random, image_)
                                             : RandomLayouts::Dos(random, image_, seed % kFamilies == kDosExtended);
    outcome.script = layout.script;
    outcome.edits = random.Between(1, 8);
    if (!MakeImage(layout, outcome)) return outcome;
    const Table made = TableCheck::Read(image_);
    for (const std::string& problem : made.problems) outcome.problems.push_back("as sfdisk made it: " + problem);
    if (!outcome.problems.empty()) return outcome;
    tracked_.clear();
    for (const DataEntry& entry : made.entries) Track(random, entry, outcome);

    Reload();
    const std::string untouched = TableCheck::RangeDigest(image_, 0, made.sectors);
    try {
      view_ = Zoapi::Executor::GetInstance()->CreateView(false);
      Zoapi::EnsureLocalComputer(*view_);
    } catch (const Common::Error& error) {
      outcome.problems.push_back("the view is not built: " + Fdisk::Log::ErrorToString(error));
    }
    if (outcome.problems.empty() && TableCheck::RangeDigest(image_, 0, made.sectors) != untouched)
      outcome.problems.push_back("building the view wrote to the image");
    if (outcome.problems.empty()) Compare("before any edit", made, outcome);
    for (size_t i = 0; i < outcome.edits && i < limit && outcome.problems.empty(); ++i) {
      Step(random, outcome);
      if (!outcome.problems.empty()) outcome.failedAt = i + 1;
    }
    view_.reset();
    CloseLocalComputer();
    HallornReset();
    return outcome;
  }

  bool MakeImage(const RandomLayouts::Layout& layout, Outcome& outcome) {
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(layout.bytes)) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      outcome.problems.push_back("cannot make " + image_);
      return false;
    }
    const TestSupport::RunResult made =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image_}, layout.script);
    if (made.status != 0) outcome.problems.push_back("sfdisk refuses the layout: " + made.err);
    return made.status == 0;
  }

  // A fresh master and device table over the image.
  void Reload() {
    view_.reset();
    CloseLocalComputer();
    HallornReset();
    Serve(image_);
  }

  void Track(Random& random, const DataEntry& entry, Outcome& outcome) {
    if (!FillPattern(random, image_, entry)) outcome.problems.push_back("cannot fill " + Range(entry.start, entry.size));
    tracked_[entry.start] = {entry.size, TableCheck::RangeDigest(image_, entry.start, entry.size)};
  }

  // The table is sound and the checker, sfdisk, parted and the view all
  // see the same partitions; every tracked partition holds its bytes.
  void Compare(const std::string& when, const Table& table, Outcome& outcome) {
    for (const std::string& problem : table.problems) outcome.problems.push_back(when + ": " + problem);
    const bool gpt = table.label == "gpt";
    const std::vector<std::string> checked = CheckerLines(table, gpt);
    std::vector<std::string> listed;
    std::string why;
    if (!SfdiskLines(image_, listed, why))
      outcome.problems.push_back(when + ": " + why);
    else if (listed != checked)
      outcome.problems.push_back(when + ": sfdisk lists" + Joined(listed) + "\n    the image holds" + Joined(checked));
    const std::vector<std::string> shown = ViewLines(*view_, gpt);
    if (!SameLines(shown, checked))
      outcome.problems.push_back(when + ": the view shows" + Joined(shown) + "\n    the image holds" + Joined(checked));
    const std::string parted = PartedComplaint(image_);
    if (!parted.empty()) outcome.problems.push_back(when + ": " + parted);
    for (const auto& held : tracked_) {
      const auto found = std::find_if(table.entries.begin(), table.entries.end(), [&](const DataEntry& entry) {
        return entry.start == held.first && entry.size == held.second.first;
      });
      if (found == table.entries.end())
        outcome.problems.push_back(when + ": " + Range(held.first, held.second.first) +
                                   ", which no edit named, is gone from the table");
      else if (TableCheck::RangeDigest(image_, held.first, held.second.first) != held.second.second)
        outcome.problems.push_back(when + ": the bytes of " + Range(held.first, held.second.first) + " changed");
    }
  }

  struct Target {
    shared_ptr<Zoapi::BasicVolume> volume;
    uint64_t start = 0;
    uint64_t size = 0;
  };

  std::vector<Target> Volumes() {
    std::vector<Target> volumes;
    for (auto spaces = view_->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const auto volume = boost::dynamic_pointer_cast<Zoapi::BasicVolume>(spaces.Current());
      if (volume) volumes.push_back({volume, volume->GetStart(), volume->GetSize()});
    }
    std::sort(volumes.begin(), volumes.end(), [](const Target& a, const Target& b) { return a.start < b.start; });
    return volumes;
  }

  std::vector<shared_ptr<Zoapi::BasicFreeSpace>> FreeSpaces() {
    std::vector<shared_ptr<Zoapi::BasicFreeSpace>> spaces;
    for (auto all = view_->EnumerateDiskSpaces(); all.IsValid(); all.Next()) {
      const auto space = boost::dynamic_pointer_cast<Zoapi::BasicFreeSpace>(all.Current());
      if (space) spaces.push_back(space);
    }
    std::sort(spaces.begin(), spaces.end(),
              [](const auto& a, const auto& b) { return a->GetStart() < b->GetStart(); });
    return spaces;
  }

  Fdisk::NamedVars::VarContainer TargetBag(const Target& target) {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
    (void)bag.Set(Zoapi::VmTagPortionSymbol, target.volume->GetSymbol());
    return bag;
  }

  // The create's parameters: a start at the free space's head, inside it,
  // aligned, one past its head or left out, and a size to its end, inside
  // it, tiny, or a little more than there is.
  Zoapi::BasicVolumeCreationParams CreateParams(Random& random, const Zoapi::BasicFreeSpace& free) {
    Zoapi::BasicVolumeCreationParams params;
    const uint64_t first = free.GetStart();
    const uint64_t length = free.GetSize();
    uint64_t start = first;
    // Draws 0 to 2 and 9 keep the head.
    const uint64_t where = random.Between(0, 9);
    if (where >= 3 && where <= 5)
      start = random.Between(first, first + length - 1);
    else if (where == 6)
      start = std::min(first + length - 1, (first + 2047) / 2048 * 2048);
    else if (where == 7)
      start = first + std::min<uint64_t>(1, length - 1);
    else if (where == 8 && first > 0)
      start = first - 1;
    if (random.Between(0, 9) != 9) params.start = start;
    const uint64_t rest = first + length > start ? first + length - start : 1;
    // Draws 0 to 2 leave the size out.
    const uint64_t how = random.Between(0, 9);
    if (how >= 3 && how <= 6)
      params.size = random.Between(1, rest);
    else if (how == 7)
      params.size = random.Between(1, std::min<uint64_t>(rest, 64));
    else if (how >= 8)
      params.size = rest + random.Between(1, 4096);
    return params;
  }

  // Draws one edit, queues it, commits it when the engine takes it, and
  // checks the image.
  void Step(Random& random, Outcome& outcome) {
    const Table before = TableCheck::Read(image_);
    const bool gpt = before.label == "gpt";
    const std::vector<Target> volumes = Volumes();
    const std::vector<shared_ptr<Zoapi::BasicFreeSpace>> spaces = FreeSpaces();
    Edit edit = static_cast<Edit>(random.Between(0, 9) < 4 ? 0 : random.Between(1, 5));
    if (edit == Edit::kCreate && spaces.empty()) edit = Edit::kDelete;
    if (edit != Edit::kCreate && volumes.empty()) edit = Edit::kCreate;
    if (edit == Edit::kCreate && spaces.empty()) {
      outcome.log.push_back("nothing to edit");
      return;
    }

    std::ostringstream what;
    Zoapi::CommandPtr command;
    Target target;
    shared_ptr<Zoapi::BasicFreeSpace> free;
    int kind = 0;  // create: 0 left to the engine, 1 primary, 2 logical
    std::string type;
    bool active = false;
    Common::Error built;
    if (edit == Edit::kCreate) {
      free = random.Pick(spaces);
      const Zoapi::BasicVolumeCreationParams params = CreateParams(random, *free);
      kind = gpt ? 0 : static_cast<int>(random.Between(0, 2));
      what << "create " << (kind == 0 ? "(kind left out)" : kind == 1 ? "primary" : "logical") << " on free space "
           << Range(free->GetStart(), free->GetSize()) << " start="
           << (params.start.IsInit ? std::to_string(params.start.Value) : "-")
           << " size=" << (params.size.IsInit ? std::to_string(params.size.Value) : "-");
      built = CommitTesting::ErrorOf([&] {
        Fdisk::NamedVars::VarContainer bag = Zoapi::Commands::BuildCreateParameters(*free, params);
        if (kind != 0) (void)bag.Set(Fdisk::MbrKeys::PrimaryFlag, kind == 1);
        command.reset(new Zoapi::Commands::Create(bag));
      });
    } else {
      target = random.Pick(volumes);
      Fdisk::NamedVars::VarContainer bag = TargetBag(target);
      const std::string on = " " + Range(target.start, target.size);
      switch (edit) {
        case Edit::kDelete:
          what << "delete" << on;
          command.reset(new Zoapi::Commands::Delete(bag));
          break;
        case Edit::kType:
          if (gpt) {
            type = random.Pick(RandomLayouts::GptTypes());
            Common::Guid guid;
            Common::Guid::FromString(guid, type.c_str());
            (void)bag.Set(Fdisk::GptKeys::PartitionType, guid);
          } else {
            type = random.Pick(RandomLayouts::DosTypes());
            (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(static_cast<uint32_t>(std::stoul(type, nullptr, 16))));
          }
          what << "change type of" << on << " to " << type;
          command.reset(new Zoapi::Commands::Change(bag));
          break;
        case Edit::kActive:
          active = random.Chance(2, 3);
          what << "set active=" << active << " on" << on;
          (void)bag.Set(Fdisk::MbrKeys::ActiveFlag, active);
          command.reset(new Zoapi::Commands::SetActive(bag));
          break;
        case Edit::kHide:
          what << "hide" << on;
          command.reset(new Zoapi::Commands::Hide(bag));
          break;
        default:
          what << "show" << on;
          command.reset(new Zoapi::Commands::Show(bag));
          break;
      }
    }
    const size_t waiting = view_->GetCommands().size();
    const std::string looked = TableCheck::RangeDigest(image_, 0, before.sectors);
    const Common::Error queued =
        built.Code() != 0 ? built : CommitTesting::ErrorOf([&] { (void)view_->ApplyCommand(command); });
    if (TableCheck::RangeDigest(image_, 0, before.sectors) != looked)
      outcome.problems.push_back("queueing the edit wrote to the image");
    if (queued.Code() != 0) {
      what << ": refused (" << std::hex << "0x" << queued.Code() << ")";
      outcome.log.push_back(what.str());
      if (view_->GetCommands().size() != waiting) outcome.problems.push_back("a refused edit stays queued");
      return;
    }
    const std::vector<std::string> promised = ViewLines(*view_, false);
    bool volatile cancel = false;
    const Common::Error committed = CommitTesting::ErrorOf([&] { (void)Zoapi::Commit(*view_, &cancel); });
    if (committed.Code() != 0) {
      what << ": the commit fails";
      outcome.problems.push_back("the commit of a queued edit fails: " + Fdisk::Log::ErrorToString(committed));
    }
    outcome.log.push_back(what.str());
    const Common::Error reloaded = CommitTesting::ErrorOf([&] { Zoapi::EnsureLocalComputer(*view_); });
    if (reloaded.Code() != 0) {
      outcome.problems.push_back("the view is not rebuilt: " + Fdisk::Log::ErrorToString(reloaded));
      return;
    }
    const Table after = TableCheck::Read(image_);
    if (edit == Edit::kDelete) tracked_.erase(target.start);
    Compare("after " + what.str(), after, outcome);
    const std::vector<std::string> written = CheckerLines(after, false);
    if (!SameLines(promised, written))
      outcome.problems.push_back("the queued view showed" + Joined(promised) + "\n    the commit wrote" +
                                 Joined(written));
    ExpectEdit(random, edit, target, free.get(), kind, type, active, before, after, outcome);
  }

  // What the accepted edit itself must have done; a new partition is filled
  // and tracked from now on.
  void ExpectEdit(Random& random, Edit edit, const Target& target, const Zoapi::BasicFreeSpace* free, int kind,
                  const std::string& type, bool active, const Table& before, const Table& after, Outcome& outcome) {
    const auto at = [](const Table& table, uint64_t start, uint64_t size) -> const DataEntry* {
      for (const DataEntry& entry : table.entries)
        if (entry.start == start && entry.size == size) return &entry;
      return nullptr;
    };
    const DataEntry* was = at(before, target.start, target.size);
    const DataEntry* now = at(after, target.start, target.size);
    switch (edit) {
      case Edit::kCreate: {
        std::vector<DataEntry> made;
        for (const DataEntry& entry : after.entries)
          if (at(before, entry.start, entry.size) == nullptr) made.push_back(entry);
        if (made.size() != 1) {
          outcome.problems.push_back("the create made " + std::to_string(made.size()) + " new partitions");
          return;
        }
        const DataEntry& entry = made.front();
        if (entry.start < free->GetStart() || entry.End() > free->GetStart() + free->GetSize())
          outcome.problems.push_back("the new partition " + Range(entry.start, entry.size) +
                                     " does not lie in its free space");
        if (kind != 0 && entry.logical != (kind == 2))
          outcome.problems.push_back("a create asked for a " + std::string(kind == 1 ? "primary" : "logical") +
                                     " made a " + (entry.logical ? "logical" : "primary"));
        Track(random, entry, outcome);
        return;
      }
      case Edit::kDelete:
        if (now != nullptr) outcome.problems.push_back("the deleted partition is still in the table");
        return;
      default:
        break;
    }
    if (now == nullptr) {
      outcome.problems.push_back("the edited partition is gone from the table");
      return;
    }
    const auto shown = boost::dynamic_pointer_cast<Zoapi::MbrVolume>(CommitTesting::VolumeAt(*view_, now->start));
    if (edit == Edit::kType && before.label == "gpt" && now->type != type)
      outcome.problems.push_back("the partition has type " + now->type + ", not " + type);
    // A hidden partition stays hidden: the view's visible type is the one
    // asked for; a hidden type asked for hides it.
    const uint32_t asked = edit == Edit::kType ? static_cast<uint32_t>(std::stoul(type, nullptr, 16)) : 0;
    if (edit == Edit::kType && before.label == "dos" &&
        (!shown || TypeFamily(shown->GetPartitionType()) != TypeFamily(VisibleType(asked)) ||
         (VisibleType(asked) != asked && !shown->IsHidden())))
      outcome.problems.push_back("the partition has type " + now->type + " (the view shows it as " +
                                 (shown ? TableCheck::Detail::Hex(shown->GetPartitionType()) : "gone") +
                                 "), not " + type);
    // A logical's boot flag is the engine's to ignore, as long as the view
    // says what the table holds.
    if (edit == Edit::kActive && before.label == "dos" &&
        (now->logical ? shown && shown->IsActive() != now->active : now->active != active)) {
      outcome.problems.push_back(std::string("the ") + (now->logical ? "logical" : "primary") +
                                 " partition's boot flag is " + (now->active ? "set" : "clear") + ", the view shows it " +
                                 (shown && shown->IsActive() ? "set" : "clear"));
    }
    // Other partitions keep their types.
    for (const DataEntry& entry : after.entries) {
      const DataEntry* old = at(before, entry.start, entry.size);
      if (old != nullptr && old != was && old->type != entry.type)
        outcome.problems.push_back("the type of " + Range(entry.start, entry.size) + " changed from " + old->type +
                                   " to " + entry.type);
    }
  }

  std::map<uint64_t, std::pair<uint64_t, std::string>> tracked_;
};

TEST_P(RandomEdits, OnGptLayouts) { RunShard(kGpt); }
TEST_P(RandomEdits, OnDosLayoutsWithoutAnExtendedPartition) { RunShard(kDosPrimaries); }
TEST_P(RandomEdits, OnDosLayoutsWithAnExtendedPartition) { RunShard(kDosExtended); }

INSTANTIATE_TEST_SUITE_P(Shards, RandomEdits, ::testing::Range(0, kShards));

}  // namespace
