#pragma once
// The machine the engine runs on: its processor platform and operating
// system, each reached through a visitor, and the process-wide detector
// that tells whether that system is Windows (on this platform: never).
#include <cstdint>
#include <memory>

namespace Fdisk {
namespace SysInfo {

class PlatformOS;
class LinuxOSx86;

class PlatformOSVisitor {
 public:
  virtual ~PlatformOSVisitor() = default;
  virtual void VisitWindowsX86(const PlatformOS& os) {}
  virtual void VisitWindowsA64(const PlatformOS& os) {}
  virtual void VisitLinuxX86(const PlatformOS& os) {}
  virtual void VisitOther1(const PlatformOS& os) {}
  virtual void VisitOther2(const PlatformOS& os) {}
};

class PlatformOS {
 public:
  enum class Query : uint32_t { kVersion = 0, kEdition = 1, kVariant = 2, kOverride = 3 };

  virtual ~PlatformOS() = default;
  virtual void Accept(PlatformOSVisitor& visitor) const = 0;
  // What a Windows system reports of itself; this platform's kinds answer 0.
  virtual uint32_t Answer(Query) const { return 0; }
};

class LinuxOSx86 : public PlatformOS {
 public:
  void Accept(PlatformOSVisitor& visitor) const override { visitor.VisitLinuxX86(*this); }
};

// Version queries of a Windows system; no Windows system is ever built here.
uint32_t GetMajorVersion(const PlatformOS& os);
uint32_t GetProductType(const PlatformOS& os);
uint32_t GetOption(const PlatformOS& os);
uint32_t GetRevision(const PlatformOS& os);
// Version index 0..9, edition index (1..4 where known), and two yes/no flags.
uint32_t QueryOSVersion(const PlatformOS& os);
uint32_t QueryOSEdition(const PlatformOS& os);
bool QueryOSVariant(const PlatformOS& os);
bool QueryOSOverride(const PlatformOS& os);

class Platform;
class PlatformVisitor {
 public:
  virtual ~PlatformVisitor() = default;
  virtual void VisitX86(const Platform& platform) {}
  // No 64-bit platform class exists here; the visit serves visitors of both.
  virtual void VisitA64(const Platform& platform) {}
};

class Platform {
 public:
  virtual ~Platform() = default;
  // A new system object of this platform, owned by the caller.
  virtual std::unique_ptr<PlatformOS> CreateOS() const = 0;
  virtual void Accept(PlatformVisitor& visitor) const = 0;
};

class PlatformX86 : public Platform {
 public:
  std::unique_ptr<PlatformOS> CreateOS() const override { return std::unique_ptr<PlatformOS>(new LinuxOSx86()); }
  void Accept(PlatformVisitor& visitor) const override { visitor.VisitX86(*this); }
};

std::unique_ptr<Platform> CreatePlatform();

}  // namespace SysInfo

class WindowsOSDetector : public SysInfo::PlatformVisitor {
 public:
  static const WindowsOSDetector& Instance();

  // The Windows system of each platform, or null.
  const SysInfo::PlatformOS* GetX86WindowsOS() const;
  const SysInfo::PlatformOS* GetA64WindowsOS() const;
  bool IsWindows() const;
  bool IsWindowsAtLeast(uint32_t x86Major, uint32_t a64Major) const;

  void VisitX86(const SysInfo::Platform& platform) override;
  void VisitA64(const SysInfo::Platform& platform) override;

  WindowsOSDetector();

 private:
  std::unique_ptr<SysInfo::PlatformOS> x86OS_;
  std::unique_ptr<SysInfo::PlatformOS> a64OS_;
};

}  // namespace Fdisk
