/*
 * Turns each activation step into a line of text, so a test can compare the whole sequence in
 * order. The scope owns the log and publishes its address in a static pointer, since the maker is
 * a plain function that can carry no state of its own. Each recorder then writes through a
 * reference into that log, so the scope has to outlive the recorders made in it. Only one scope
 * can be in force at a time.
 */
#pragma once
// Stand-in for the boot-loader activation's activator (the BIOS and UEFI
// activators replace it).
//
// While a ScopedFakeActivation lives, LoaderActivator::CreateActivator hands
// out recorders that log every call into the scope's log; Proceed logs the
// workspace's current computer and answers the scripted error record.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "boot/loader_activator.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace Fakes {

struct ActivationLog {
  std::vector<std::string> calls;
  Common::Error proceedAnswer;
};

class RecordingActivator : public LoaderActivator::Activator {
 public:
  explicit RecordingActivator(ActivationLog& log) : log_(log) {}
  void SetTargetDirectory(i_dir* directory) override { Add("directory", directory != nullptr); }
  void SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) override {
    Add("loader " + Narrow(name) + " " + std::to_string(flag), directory != nullptr);
  }
  void SetConfigFile(i_dir* directory, const std::u16string& name) override {
    Add("script " + Narrow(name), directory != nullptr);
  }
  void AddFile(i_dir* directory, const std::u16string& name, const char* narrow, uint32_t flag) override {
    Add("file " + Narrow(name) + " " + narrow + " " + std::to_string(flag), directory != nullptr);
  }
  void SetFinalName(const std::u16string& name) override { Add("image " + Narrow(name), true); }
  Common::Error Proceed(qir::computers_workspace& workspace, const boost::shared_ptr<qir::computer_info>& computer,
                        uint32_t flags) override {
    const boost::shared_ptr<qir::computer_info> current = workspace.get_current_computer();
    Add(std::string("workspace ") + (current && current->is_current() ? "with" : "without") + " its current computer" +
            (computer && computer->is_current() ? ", handed" : ", not handed"),
        true);
    char text[32];
    // The # flag puts 0x before nonzero flags only: 16 is logged as "proceed 0x10", zero as
    // "proceed 0".
    snprintf(text, sizeof text, "proceed %#x", flags);
    Add(text, true);
    return log_.proceedAnswer;
  }

 private:
  void Add(const std::string& call, bool withDirectory) {
    log_.calls.push_back(withDirectory ? call : call + " (no directory)");
  }
  // Cuts each UTF-16 unit down to one char, so names stay readable in the log as long as they are
  // ASCII.
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  ActivationLog& log_;
};

class ScopedFakeActivation {
 public:
  ScopedFakeActivation() {
    // The log goes in before the maker, and the destructor takes them out in reverse, because
    // MakeActivator dereferences the pointer without testing it.
    Current().store(&log);
    LoaderActivator::Activator::SetMaker(&MakeActivator);
  }
  ~ScopedFakeActivation() {
    LoaderActivator::Activator::SetMaker(nullptr);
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
    // Logged here rather than by the recorder, so "create" precedes each call made on it.
    Current().load()->calls.push_back("create");
    return std::unique_ptr<LoaderActivator::Activator>(new RecordingActivator(*Current().load()));
  }
};

}  // namespace Fakes
