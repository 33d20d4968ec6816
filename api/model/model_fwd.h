#pragma once
// The classes of the client-facing model, for headers that only name them.
class rio_dir;

namespace Zoapi {

class View;
class Computer;
class LocalComputer;
class ForeignComputer;
class ArchiveComputer;
class Archive;
class Device;
class Disk;
class FixedDisk;
class MissingDisk;
class RaidDevice;
class DeviceSpace;
class DiskGroup;
class DiskSpace;
class Volume;
class BasicVolume;
class FreeSpace;
class BasicFreeSpace;
class MbrVolume;
class ApmVolume;
class GptVolume;
class RawVolume;
class LdmVolume;
class LvmVolume;
class MdVolume;
class UnsupportedVolume;
class MbrFreeSpace;
class ApmFreeSpace;
class GptFreeSpace;
class RawFreeSpace;
class LdmFreeSpace;
class LvmFreeSpace;
class MdFreeSpace;
class UnsupportedFreeSpace;
class OperatingSystem;
class WindowsOperatingSystem;
class LinuxOperatingSystem;
class MacOperatingSystem;
class UnsupportedOperatingSystem;
class FileSystem;
class FileSystemProvider;
class VolumeMountProvider;
class OSMountProvider;
class DiskSimpleDiskProvider;
class SimpleDisk;

}  // namespace Zoapi
