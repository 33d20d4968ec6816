/*
 * Works out once, when the static detector is built, which system object stands for the machine,
 * and answers from it whether that system is Windows. The detector visits the platform, which
 * calls back VisitX86, and keeps the system object the platform creates. Each later question sends
 * a small visitor into that object, whose Accept picks the callback; only a Windows callback for
 * the wanted platform leaves a result.
 */
#include "engine/platform/system_info.h"

namespace Fdisk {
namespace SysInfo {

uint32_t GetMajorVersion(const PlatformOS& os) { return 0; }
uint32_t GetProductType(const PlatformOS& os) { return 0; }
uint32_t GetOption(const PlatformOS& os) { return 0; }
uint32_t GetRevision(const PlatformOS& os) { return 0; }
uint32_t QueryOSVersion(const PlatformOS& os) { return os.Answer(PlatformOS::Query::kVersion); }
uint32_t QueryOSEdition(const PlatformOS& os) { return os.Answer(PlatformOS::Query::kEdition); }
bool QueryOSVariant(const PlatformOS& os) { return os.Answer(PlatformOS::Query::kVariant) != 0; }
bool QueryOSOverride(const PlatformOS& os) { return os.Answer(PlatformOS::Query::kOverride) != 0; }

std::unique_ptr<Platform> CreatePlatform() { return std::unique_ptr<Platform>(new PlatformX86()); }

}  // namespace SysInfo

namespace {

// Keeps the system it visits when it is Windows on the wanted platform.
template <bool X86>
class WindowsVisitor : public SysInfo::PlatformOSVisitor {
 public:
  void VisitWindowsX86(const SysInfo::PlatformOS& os) override {
    if (X86) result = &os;
  }
  void VisitWindowsA64(const SysInfo::PlatformOS& os) override {
    if (!X86) result = &os;
  }
  const SysInfo::PlatformOS* result = nullptr;
};

const WindowsOSDetector g_detector;

}  // namespace

WindowsOSDetector::WindowsOSDetector() {
  std::unique_ptr<SysInfo::Platform> platform = SysInfo::CreatePlatform();
  // PlatformX86 calls VisitX86, so x86OS_ is filled and a64OS_ stays null. The platform object
  // dies with this constructor; the system it created belongs to the detector and lives on.
  platform->Accept(*this);
}

const WindowsOSDetector& WindowsOSDetector::Instance() { return g_detector; }

void WindowsOSDetector::VisitX86(const SysInfo::Platform& platform) { x86OS_ = platform.CreateOS(); }
void WindowsOSDetector::VisitA64(const SysInfo::Platform& platform) { a64OS_ = platform.CreateOS(); }

const SysInfo::PlatformOS* WindowsOSDetector::GetX86WindowsOS() const {
  if (!x86OS_) return nullptr;
  WindowsVisitor<true> visitor;
  // LinuxOSx86 answers with VisitLinuxX86, which this visitor does not override, so result stays
  // null.
  x86OS_->Accept(visitor);
  return visitor.result;
}

const SysInfo::PlatformOS* WindowsOSDetector::GetA64WindowsOS() const {
  if (!a64OS_) return nullptr;
  WindowsVisitor<false> visitor;
  a64OS_->Accept(visitor);
  return visitor.result;
}

bool WindowsOSDetector::IsWindows() const { return GetX86WindowsOS() != nullptr || GetA64WindowsOS() != nullptr; }

// The first Windows system found decides alone, x86 before A64, each against its own threshold.
// Without one the answer is false, even for thresholds of 0.
bool WindowsOSDetector::IsWindowsAtLeast(uint32_t x86Major, uint32_t a64Major) const {
  if (const SysInfo::PlatformOS* os = GetX86WindowsOS()) return SysInfo::GetMajorVersion(*os) >= x86Major;
  if (const SysInfo::PlatformOS* os = GetA64WindowsOS()) return SysInfo::GetMajorVersion(*os) >= a64Major;
  return false;
}

}  // namespace Fdisk
