// The image sections of an elilo.conf as boot entries. They carry no GRUB
// device: the root is the "root" key's value and the kernel parameters are
// the words of the "append" value.
#include "boot/restore_linux/boot_config_helpers.h"
#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

const char kEliloRootPrefix[] = "root=";
const char kEliloResumePrefix[] = "resume=";

bool IsQuote(char c) { return c == '"' || c == '\''; }

class ELiloBootEntry : public BootEntry {
 public:
  ELiloBootEntry(const boost::shared_ptr<Grub::Command>& label, const boost::shared_ptr<Grub::Command>& image,
                 const boost::shared_ptr<Grub::Command>& initrd, const boost::shared_ptr<Grub::Command>& root,
                 const boost::shared_ptr<Grub::Command>& append) {
    Read(title_, label);
    Read(kernel_, image);
    Read(root_, root);
    if (initrd) Read(initrd_, initrd);
    if (append) Read(append_, append);
    const std::string first = title_.parameters.empty() ? std::string() : title_.parameters[0];
    if (append && append_.parameters.empty()) Missing(first, "Append");
    if (append && !append_.parameters[0].empty()) SplitAppend(append_.parameters[0], words_);
    if (first.empty()) Missing(first, "Title");
    if (kernel_.parameters.empty() || kernel_.parameters[0].empty()) Missing(first, "Kernel");
    if (root_.parameters.size() != 1 || root_.parameters[0].empty()) Missing(first, "Root");
    if (initrd && (initrd_.parameters.empty() || initrd_.parameters[0].empty())) Missing(first, "Initrd");
  }

  // Words at blanks outside quotes, the quote characters dropped, so that
  // console="ttyS0,115200" stays the one word console=ttyS0,115200; one
  // pair of quotes around the whole value is the value's own.
  static void SplitAppend(const std::string& value, std::vector<std::string>& words) {
    std::string text = value;
    if (text.size() > 1 && IsQuote(text[0]) && text.back() == text[0]) text = text.substr(1, text.size() - 2);
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : text) {
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          word.push_back(c);
        }
      } else if (IsQuote(c)) {
        quote = c;
        inWord = true;
      } else if (c == ' ') {
        if (inWord) words.push_back(word);
        word.clear();
        inWord = false;
      } else {
        word.push_back(c);
        inWord = true;
      }
    }
    if (inWord) words.push_back(word);
  }

  std::u16string GetTitle() override { return DecodeTitle(title_.parameters[0]); }
  std::string GetKernelPath() override { return kernel_.parameters[0]; }
  std::string GetInitrdPath() override { return initrd_.parameters.empty() ? std::string() : initrd_.parameters[0]; }
  GrubLocation GetRootLocation() override { return GrubLocation(); }
  std::string GetRootParameter() override { return root_.parameters[0]; }
  std::string GetResumeParameter() override {
    auto it = Find(kEliloResumePrefix);
    return it == words_.end() ? std::string() : it->substr(sizeof(kEliloResumePrefix) - 1);
  }
  bool HasKernelParameter(const std::string& prefix) override {
    // The root key stands for a root= word.
    if (StartsWith(kEliloRootPrefix, prefix)) return true;
    return Find(prefix) != words_.end();
  }
  bool IsModuleKernel() override { return false; }
  bool IsEliloEntry() override { return true; }

  void SetRootParameter(const std::string& value) override {
    root_.parameters[0] = value;
    StoreParameters(root_);
  }
  void SetResumeParameter(const std::string& value) override {
    auto it = Find(kEliloResumePrefix);
    if (it == words_.end()) return;
    *it = kEliloResumePrefix + value;
    WriteAppend();
  }
  void SetRootLocation(const GrubLocation&) override {}
  void RemoveKernelParameter(const std::string& prefix) override {
    std::vector<std::string> kept;
    for (const std::string& word : words_)
      if (!StartsWith(word, prefix)) kept.push_back(word);
    if (kept.size() == words_.size()) return;
    words_ = std::move(kept);
    WriteAppend();
  }

 private:
  static void Read(CommandRecord& record, const boost::shared_ptr<Grub::Command>& command) {
    record.command = command;
    const Common::Error error = command->GetArguments(record.parameters);
    if (error.Failed()) ThrowError(error);
  }

  [[noreturn]] static void Missing(const std::string& title, const char* what) {
    ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, Common::Msg(kBootMissingParameterMessage), title, what));
  }

  std::vector<std::string>::iterator Find(const std::string& prefix) {
    for (auto it = words_.begin(); it != words_.end(); ++it)
      if (StartsWith(*it, prefix)) return it;
    return words_.end();
  }

  void WriteAppend() {
    std::string joined = "\"";
    for (const std::string& word : words_) joined += word + " ";
    if (words_.empty()) {
      joined += "\"";
    } else {
      joined.back() = '"';
    }
    append_.parameters[0] = joined;
    StoreParameters(append_);
  }

  CommandRecord title_;
  CommandRecord kernel_;
  CommandRecord initrd_;
  CommandRecord root_;
  CommandRecord append_;
  std::vector<std::string> words_;
};

class ELiloBootEntriesList : public BootEntriesList {
 public:
  void ExtractOSBootEntry(const boost::shared_ptr<Grub::MenuEntry>& menu) override {
    boost::shared_ptr<Grub::Command> title, kernel, initrd, root, append;
    for (Grub::Position it = menu->Begin(); it != menu->End(); ++it) {
      if (!*it || (*it)->GetType() != Grub::kCommandEntry) continue;
      boost::shared_ptr<Grub::Command> command = boost::dynamic_pointer_cast<Grub::Command>(*it);
      if (!command) continue;
      std::string name;
      switch (command->GetKind()) {
        case Grub::Kinds::kTitle: title = command; break;
        case Grub::Kinds::kKernel: kernel = command; break;
        case Grub::Kinds::kInitrd: initrd = command; break;
        case Grub::Kinds::kRoot: root = command; break;
        case 0:
          if (!command->GetKeyword(name).Failed() && name == "append") append = command;
          break;
        default: break;
      }
    }
    std::string titleText = "Unknown title";
    if (title) {
      std::string text;
      if (!title->GetText(text).Failed()) titleText = text;
    }
    const std::u16string wideTitle = detail::WidenText(titleText);
    if (!initrd) TraceNoRamDisk(wideTitle);
    if (!title || !kernel || !root) {
      TraceFormatted("ELILO ExtractOSBootEntry: '{0}' FAIL, no info.", wideTitle);
      return;
    }
    try {
      push_back(BootEntryPtr(new ELiloBootEntry(title, kernel, initrd, root, append)));
      TraceFormatted("ELILO ExtractOSBootEntry: Created BootEntry '{0}' successfully.", wideTitle);
    } catch (const Common::Error& cause) {
      Common::Error error =
          MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, Common::Msg(kBootInvalidEntryMessage), titleText);
      error.SetReason(cause);
      Common::TraceError(kBootTraceWarning, error);
    }
  }
};

}  // namespace

boost::shared_ptr<BootEntriesList> CreateEliloBootEntriesList() {
  return boost::shared_ptr<BootEntriesList>(new ELiloBootEntriesList());
}

}  // namespace RestoreAnywhere
