// A view rebuilt in place over the same stage keeps its objects: after a
// LoadLocalComputer command ran, the symbols of what it opened are in the
// chain's mapping, so a second build through the refresher finds the
// computer, the disks, the groups and the volumes again. Free portions are
// not among the opened objects: their symbols are drawn for one build, so
// each build shows new free spaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "api/view/view_refresher.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/command_execution.h"

namespace {

using boost::shared_ptr;
using Fdisk::NamedVars::VarContainer;

class ViewRefreshOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string dos = ViewTesting::SfdiskImage(
        dir_ / "dos.img", 32u << 20,
        "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\nstart=16384, size=4096, type=7\n");
    const std::string gpt = ViewTesting::SfdiskImage(dir_ / "gpt.img", 32u << 20,
                                                     "label: gpt\nstart=2048, size=8192, name=data\n");
    SetManifest({dos + " 512", gpt + " 512"});
    // The master without its local computer: the command's operation loads it.
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }

  // The chain of a view whose LoadLocalComputer ran on the real stage.
  Zoapi::StoredCommandList LoadedChain() {
    Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
    const Zoapi::SymbolMapping before = mapping;
    bool volatile cancel = false;
    ExecutionTests::RecordingObserver observer;
    const Zoapi::CommandPtr load(new Zoapi::Commands::LoadLocalComputer(VarContainer()));
    load->Execute(Zoapi::DefaultCommandExecutionDataProvider::Create(master_->GetRealStage(), &mapping, &cancel,
                                                                     &observer));
    Zoapi::StoredCommandList chain{Zoapi::StoredCommand{master_->GetRealStage(), load, before}};
    chain.splice(chain.end(), Zoapi::MakeStoredCommandList(master_->GetRealStage(), mapping));
    return chain;
  }
};

struct Shown {
  std::vector<const void*> objects;
  std::vector<Zoapi::Symbol> symbols;
  std::vector<uint64_t> sizes;
};

template <class P>
void Add(Shown& shown, Zoapi::Enumerator<P> items, Shown* free = nullptr) {
  for (; items.IsValid(); items.Next()) {
    if (free != nullptr && boost::dynamic_pointer_cast<const Zoapi::FreeSpace>(items.Current())) {
      free->objects.push_back(items.Current().get());
      free->symbols.push_back(items.Current()->GetSymbol());
      continue;
    }
    shown.objects.push_back(items.Current().get());
    shown.symbols.push_back(items.Current()->GetSymbol());
    shown.sizes.push_back(items.Current()->GetSize());
  }
}

Shown Objects(Zoapi::View& view, Shown& free) {
  Shown shown;
  Add(shown, view.EnumerateDevices());
  Add(shown, view.EnumerateDiskSpaces(), &free);
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next()) {
    shown.objects.push_back(groups.Current().get());
    shown.symbols.push_back(groups.Current()->GetSymbol());
  }
  return shown;
}

TEST_F(ViewRefreshOnImages, ARebuildOnTheSameStageKeepsEveryOpenedObject) {
  const Zoapi::StoredCommandList chain = LoadedChain();
  Zoapi::ViewBuilder builder;
  const shared_ptr<Zoapi::View> view = Zoapi::ConstructView(1, chain, builder);
  ASSERT_TRUE(view->HasLocalComputer());
  const shared_ptr<Zoapi::LocalComputer> computer = view->GetLocalComputer();
  Shown freeBefore;
  const Shown before = Objects(*view, freeBefore);
  // Two disks, a group each, two volumes on the first and one on the
  // second, and free spaces between and after them.
  ASSERT_EQ(before.objects.size(), 7u);
  ASSERT_FALSE(freeBefore.objects.empty());
  std::vector<const void*> systems;
  for (auto all = view->EnumerateOperatingSystems(); all.IsValid(); all.Next()) systems.push_back(all.Current().get());

  Zoapi::ViewRefresher refresher(view);
  const Zoapi::StoredCommandList again(chain);
  EXPECT_EQ(Zoapi::ConstructView(1, again, refresher), view);
  EXPECT_EQ(view->GetLocalComputer(), computer);
  EXPECT_EQ(computer->GetSymbol(), chain.back().mapping.FindSymbol(real_->GetLocalComputerImpl().Lock()->GetHandle()));
  Shown freeAfter;
  const Shown after = Objects(*view, freeAfter);
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(after.symbols, before.symbols);
  EXPECT_EQ(after.sizes, before.sizes);
  ASSERT_EQ(freeAfter.objects.size(), freeBefore.objects.size());
  for (size_t i = 0; i < freeAfter.objects.size(); ++i) {
    EXPECT_NE(freeAfter.objects[i], freeBefore.objects[i]);
    EXPECT_NE(freeAfter.symbols[i], freeBefore.symbols[i]);
  }
  // Operating systems are made anew on every build.
  for (auto all = view->EnumerateOperatingSystems(); all.IsValid(); all.Next())
    for (const void* old : systems) EXPECT_NE(all.Current().get(), old);
}

}  // namespace
