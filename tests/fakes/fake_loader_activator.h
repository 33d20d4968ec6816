#pragma once
// Stand-ins for the boot-loader activation's activator and the OS-detection
// workspace (the BIOS and UEFI activators and qir's engine workspace replace
// them).
//
// While a ScopedFakeActivation lives, LoaderActivator::CreateActivator and
// qir::CreateComputersWorkspace hand out recorders that log every call into
// the scope's log; Proceed answers the scripted error record.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "boot/loader_activator.h"
#include "boot/qir/computers_workspace.h"
#include "common/error.h"

namespace Fakes {

struct ActivationLog {
  std::vector<std::string> calls;
  // How many workspaces were made.
  int workspaces = 0;
  Common::Error proceedAnswer;
};

class RecordingWorkspace : public qir::zo2_computers_workspace {
 public:
  std::shared_ptr<qir::zo2_computer_info> GetSelectedComputer() override { return nullptr; }
};

class RecordingActivator : public LoaderActivator::Activator {
 public:
  explicit RecordingActivator(ActivationLog& log) : log_(log) {}
  void SetLoaderDirectory(rio_dir* directory) override { Add("directory", directory != nullptr); }
  void SetLoaderFile(rio_dir* directory, const std::u16string& name, uint32_t flag) override {
    Add("loader " + Narrow(name) + " " + std::to_string(flag), directory != nullptr);
  }
  void SetScriptFile(rio_dir* directory, const std::u16string& name) override {
    Add("script " + Narrow(name), directory != nullptr);
  }
  void AddFile(rio_dir* directory, const std::u16string& name, const char* narrow, uint32_t flag) override {
    Add("file " + Narrow(name) + " " + narrow + " " + std::to_string(flag), directory != nullptr);
  }
  void SetImageName(const std::u16string& name) override { Add("image " + Narrow(name), true); }
  Common::Error Proceed(qir::zo2_computers_workspace&, const std::shared_ptr<qir::zo2_computer_info>&,
                        uint32_t flags) override {
    char text[32];
    snprintf(text, sizeof text, "proceed %#x", flags);
    Add(text, true);
    return log_.proceedAnswer;
  }

 private:
  void Add(const std::string& call, bool withDirectory) {
    log_.calls.push_back(withDirectory ? call : call + " (no directory)");
  }
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  ActivationLog& log_;
};

class ScopedFakeActivation {
 public:
  ScopedFakeActivation() {
    Current().store(&log);
    LoaderActivator::Activator::SetMaker(&MakeActivator);
    qir::zo2_computers_workspace::SetMaker(&MakeWorkspace);
  }
  ~ScopedFakeActivation() {
    LoaderActivator::Activator::SetMaker(nullptr);
    qir::zo2_computers_workspace::SetMaker(nullptr);
    Current().store(nullptr);
  }
  ScopedFakeActivation(const ScopedFakeActivation&) = delete;
  ScopedFakeActivation& operator=(const ScopedFakeActivation&) = delete;

  ActivationLog log;

 private:
  static std::atomic<ActivationLog*>& Current() {
    static std::atomic<ActivationLog*> current{nullptr};
    return current;
  }
  static std::unique_ptr<LoaderActivator::Activator> MakeActivator() {
    Current().load()->calls.push_back("create");
    return std::unique_ptr<LoaderActivator::Activator>(new RecordingActivator(*Current().load()));
  }
  static std::shared_ptr<qir::zo2_computers_workspace> MakeWorkspace(const Fdisk::WiseObject<Fdisk::Stage>& stage,
                                                                     uint32_t flags) {
    ++Current().load()->workspaces;
    Current().load()->calls.push_back(std::string("workspace ") + (stage ? "over a stage " : "without stage ") +
                                      std::to_string(flags));
    return std::make_shared<RecordingWorkspace>();
  }
};

}  // namespace Fakes
