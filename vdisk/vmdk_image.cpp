/*
 * Opens a virtual disk image with its parents, serves sector reads and writes over its extents,
 * and creates new images. LoadDescriptor tells what sort of file a name holds, and OpenChain turns
 * that into extents in ascending sector order plus an optional read-only parent. Read and Write
 * walk the extents through Find, one run at a time, and use FillFromParent where a grain was not
 * yet written. FinishWrites has to follow the last Write, because sparse extents may still hold
 * map blocks in their caches. CreateImage works apart from open images and writes the descriptor
 * after the extent files.
 */
#include "vdisk/vmdk_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/random.h"
#include "vdisk/esx_marker.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

// Flat pieces are moved at most this many sectors at a time.
constexpr uint32_t kFlatPiece = 2048;
constexpr uint64_t kMinCreateSectors = 209715;
constexpr uint64_t kMaxCreateSectors = 1992294400;
// In bytes these are 2146435072 and 2147221504, both just under 2^31. PlanImageFiles cuts to these
// lengths only when asked to limit extents.
constexpr uint64_t kMaxSparseExtent = 0x3FF800;
constexpr uint64_t kMaxFlatExtent = 0x3FFE00;

// Only the exact text "1" allows it. The environment is read on each call, and OpenChain asks
// while opening, so a change affects images opened later and not those already open.
bool RawDeviceWritesAllowed() {
  const char* value = std::getenv("CORVANE_VMDK_RDM_WRITE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

Common::Error VmdkImage::Open(ExtentDirectory& directory, const std::string& name, bool writable,
                              std::unique_ptr<VmdkImage>& image, ExtentDirectory* working) {
  std::set<std::string> chain;
  return OpenChain(directory, name, writable, image, working, chain, 0);
}

// The file is opened read-only here just to be classified, and let go on return; OpenChain opens
// it again with the access it needs. For kCowd and kEsx the text comes back empty.
Common::Error VmdkImage::LoadDescriptor(ExtentDirectory& directory, std::string& text, FileKind& kind) {
  kind = FileKind::kText;
  Common::Error error;
  std::unique_ptr<ExtentFile> file = directory.OpenFile(name_, false, error);
  if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, name_, error);
  const uint64_t size = file->GetSize();
  uint8_t sector[kSectorBytes] = {};
  const uint32_t head = size < kSectorBytes ? static_cast<uint32_t>(size) : kSectorBytes;
  error = file->ReadAt(0, sector, head);
  if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, kReadFailed, name_, error);
  uint64_t areaOffset = 0, areaSize = 0;
  if (IsTextDescriptor(sector, head)) {
    areaSize = size;
  } else if (head == kSectorBytes && IsSparseMagic(sector)) {
    SparseHeader header;
    DecodeSparseHeader(sector, header);
    // The product is used only after the check below has held the offset to the file's size. An
    // offset of 1 and a size of 20 give bytes 512 to 10751.
    areaOffset = header.descriptorOffset * kSectorBytes;
    areaSize = (header.descriptorSize & 0xFFFFFFFFu) * kSectorBytes;
    if (header.descriptorOffset > size / kSectorBytes) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
  } else if (head == kSectorBytes && IsCowdMagic(sector)) {
    // A COWD file carries its size, parent and adapter itself; its counter
    // allocates past any marker sector, so none is required.
    text.clear();
    kind = FileKind::kCowd;
    return Common::Error();
  } else if (head == kSectorBytes && size >= 2 * kSectorBytes) {
    uint8_t last[kSectorBytes];
    // Dividing and multiplying drops a partial last sector: for 1300 bytes the read starts at 512.
    // The size test above keeps this from being the first sector again.
    error = file->ReadAt(size / kSectorBytes * kSectorBytes - kSectorBytes, last, kSectorBytes);
    if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, kReadFailed, name_, error);
    if (IsEsxImageMarker(last)) {
      text.clear();
      kind = FileKind::kEsx;
      return Common::Error();
    }
  }
  // The size is still 0 for a file of no known form, and also for a sparse header that gives a
  // descriptor size of 0.
  if (areaSize == 0) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
  if (areaSize > kMaxDescriptorBytes) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
  text.assign(static_cast<size_t>(areaSize), '\0');
  error = file->ReadAt(areaOffset, &text[0], static_cast<uint32_t>(areaSize));
  if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, kReadFailed, name_, error);
  // An embedded area is a whole number of sectors, so the text in it ends at the first NUL.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return Common::Error();
}

// The image is built in made and handed to image only at the end of a branch, so a failure leaves
// image null and destroys what was built. Each parent is a nested call with depth + 1 and writable
// false, and it shares chain, which gets one entry per image.
Common::Error VmdkImage::OpenChain(ExtentDirectory& directory, const std::string& name, bool writable,
                                   std::unique_ptr<VmdkImage>& image, ExtentDirectory* working,
                                   std::set<std::string>& chain, uint32_t depth) {
  image.reset();
  // A descriptor naming itself, or a loop of parents, would recurse without
  // end.
  if (depth > kMaxChainDepth) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name);
  // Two names with the same identity count as a repeat. Without an identity the name stands in,
  // and then only an equal name is caught.
  std::string identity = directory.Identity(name);
  if (identity.empty()) identity = "name:" + name;
  if (!chain.insert(identity).second) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name);

  std::unique_ptr<VmdkImage> made(new VmdkImage());
  made->name_ = name;
  made->path_ = directory.PathOf(name);
  made->writable_ = writable;
  std::string bytes;
  FileKind kind = FileKind::kText;
  Common::Error error = made->LoadDescriptor(directory, bytes, kind);
  if (error.Failed()) return error;

  if (kind == FileKind::kCowd) {
    std::unique_ptr<ExtentFile> file = directory.OpenFile(name, writable, error);
    if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, name, error);
    CowdFacts facts;
    error = ReadCowdFacts(*file, facts);
    if (error.Failed() || facts.capacity == 0) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name, error.Reason());
    Extent extent;
    extent.file = name;
    extent.path = made->path_;
    extent.count = facts.capacity;
    extent.cowd.reset(new CowdExtent(std::move(file), 0, extent.count));
    error = extent.cowd->Open();
    if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, error.Code(), name, error.Reason());
    made->extents_.push_back(std::move(extent));
    made->capacity_ = facts.capacity;
    made->adapterType_ = facts.adapterType;
    if (!facts.parentName.empty()) {
      if (!IsContainedName(facts.parentName)) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, facts.parentName);
      // The parent is opened read-only even for a writable child, since a write goes to the
      // child's extents alone.
      error = OpenChain(directory, facts.parentName, false, made->parent_, working, chain, depth + 1);
      if (error.Failed()) return error;
    }
    image = std::move(made);
    return Common::Error();
  }
  if (kind == FileKind::kEsx) {
    // A file whose last sector is the ESX marker: all but that sector is
    // the disk.
    std::unique_ptr<ExtentFile> file = directory.OpenFile(name, writable, error);
    if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, name, error);
    Extent extent;
    extent.file = name;
    extent.path = made->path_;
    // LoadDescriptor reports kEsx only for two sectors or more, which leaves at least 1 here: a
    // file of 5120 bytes gives 9.
    extent.count = file->GetSize() / kSectorBytes - 1;
    extent.flat.reset(new FlatExtent(std::move(file), 0, extent.count, 0));
    made->extents_.push_back(std::move(extent));
    made->capacity_ = made->extents_.back().count;
    made->adapterType_ = kAdapterScsi;
    image = std::move(made);
    return Common::Error();
  }

  DescriptorText text(bytes);
  std::string value;
  if (!text.FindValue("createType", value)) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name);
  if (!IsKnownCreateType(value)) return VmdkErrorNaming(COMMON_LINE_TAG, kUnknownFormat, name);
  if (text.FindValue("ddb.adapterType", value)) made->adapterType_ = AdapterFromText(value);

  std::vector<ExtentLine> lines;
  error = text.GetExtents(lines);
  if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name);
  HostDirectory here("");
  for (const ExtentLine& line : lines) {
    const bool rawDevice = SameWord(line.kind, "VMFSRDM");
    // Extent files stay inside the descriptor's folder; only a raw device
    // is named from anywhere, and written only when that is asked for.
    if (!rawDevice && !IsContainedName(line.fileName))
      return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, line.fileName);
    // Raw devices are found through working, or through here when the caller gave none; other
    // extents come from the descriptor's own directory.
    ExtentDirectory& from = rawDevice ? (working ? *working : here) : directory;
    const bool writeExtent = writable && (!rawDevice || RawDeviceWritesAllowed());
    std::unique_ptr<ExtentFile> file = from.OpenFile(line.fileName, writeExtent, error);
    if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, line.fileName, error);
    Extent extent;
    extent.file = line.fileName;
    extent.path = from.PathOf(line.fileName);
    // This is recorded without regard to writable, because ListFiles reports what a writable open
    // would write.
    extent.writtenWhenWritable = !rawDevice || RawDeviceWritesAllowed();
    extent.first = line.firstSector;
    extent.count = line.sectorCount;
    // GetExtents lets five keywords through, so the last branch takes FLAT, VMFS and VMFSRDM.
    // line.dataOffset stays 0 for the latter two.
    if (SameWord(line.kind, "SPARSE")) {
      extent.sparse.reset(new SparseExtent(std::move(file), line.firstSector, line.sectorCount));
      error = extent.sparse->Open();
    } else if (SameWord(line.kind, "VMFSSPARSE")) {
      extent.cowd.reset(new CowdExtent(std::move(file), line.firstSector, line.sectorCount));
      error = extent.cowd->Open();
    } else {
      extent.flat.reset(new FlatExtent(std::move(file), line.firstSector, line.sectorCount, line.dataOffset));
      error = extent.flat->Open();
    }
    if (error.Failed()) return VmdkErrorNaming(COMMON_LINE_TAG, error.Code(), line.fileName, error.Reason());
    made->extents_.push_back(std::move(extent));
  }
  if (made->extents_.empty()) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name);
  // An empty list had to be refused first, as back() needs an element. GetExtents lays extents end
  // to end from 0, so the end of the last one is the capacity: 100 and 50 sectors give 150.
  made->capacity_ = made->extents_.back().first + made->extents_.back().count;

  if (text.FindValue("parentFileNameHint", value) && !value.empty()) {
    if (!IsContainedName(value)) return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, value);
    error = OpenChain(directory, value, false, made->parent_, working, chain, depth + 1);
    if (error.Failed()) return error;
  }
  image = std::move(made);
  return Common::Error();
}

void VmdkImage::ListFiles(std::vector<ImageFile>& files) const {
  bool own = true;
  for (const VmdkImage* at = this; at != nullptr; at = at->parent_.get(), own = false) {
    // A file that is its own descriptor is listed once, as its extent.
    bool described = false;
    for (const Extent& extent : at->extents_) described = described || extent.path == at->path_;
    if (!described) files.push_back(ImageFile{at->path_, false});
    for (const Extent& extent : at->extents_) files.push_back(ImageFile{extent.path, own && extent.writtenWhenWritable});
  }
}

uint32_t VmdkImage::AdapterType() const noexcept {
  for (const VmdkImage* at = this; at != nullptr; at = at->parent_.get()) {
    // The nearest image that names an adapter wins, so a child whose descriptor has no
    // ddb.adapterType takes its parent's.
    if (at->adapterType_ != 0) return at->adapterType_;
  }
  return 0;
}

Fdisk::Locus VmdkImage::Geometry() const noexcept { return ComputeGeometry(AdapterType(), capacity_); }

Common::Error VmdkImage::Named(const Common::Error& error, const Extent& extent) const {
  // A parent's failure names its own file already.
  const std::string text = ToNarrow(error.Text());
  // The file name is added just when the text has neither this extent's file nor the image's name,
  // so an error isn't wrapped twice. The code and reason are kept.
  if (text.find(extent.file) != std::string::npos || text.find(name_) != std::string::npos) return error;
  return VmdkErrorNaming(COMMON_LINE_TAG, error.Code(), extent.file, error.Reason());
}

const VmdkImage::Extent* VmdkImage::Find(uint64_t sector) const noexcept {
  // upper_bound finds the first extent that starts after sector, so the one before it is the only
  // candidate. With 100 sectors from 0 and 50 from 100, sector 120 lies 20 into the second, while
  // 150 would be 50 in and gives null.
  auto after = std::upper_bound(extents_.begin(), extents_.end(), sector,
                                [](uint64_t s, const Extent& e) { return s < e.first; });
  if (after == extents_.begin()) return nullptr;
  const Extent& extent = *(after - 1);
  return sector - extent.first < extent.count ? &extent : nullptr;
}

Common::Error VmdkImage::FillFromParent(void* context, uint64_t sector, uint8_t* buffer, uint32_t sectors) {
  VmdkImage* self = static_cast<VmdkImage*>(context);
  // Clearing the whole buffer first covers both a missing parent and a shorter one. With a parent
  // of 100 sectors, a request for 8 sectors from 96 gets 4 from the parent and 4 of zeros.
  std::memset(buffer, 0, uint64_t{sectors} * kSectorBytes);
  if (!self->parent_ || sector >= self->parent_->capacity_) return Common::Error();
  uint64_t n = self->parent_->capacity_ - sector;
  if (n > sectors) n = sectors;
  // The parent's Read fills its own holes in the same way, so one call can go down the whole
  // chain.
  return self->parent_->Read(sector, n, buffer);
}

Common::Error VmdkImage::Read(uint64_t first, uint64_t count, void* buffer) {
  // Subtracting, instead of adding first and count, keeps a huge count from wrapping past the
  // test. A count of 0 at first == capacity_ succeeds.
  if (first > capacity_ || capacity_ - first < count) return VmdkErrorNaming(COMMON_LINE_TAG, kReadFailed, name_);
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    Extent* extent = Find(first);
    if (extent == nullptr) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
    uint64_t inExtent = extent->first + extent->count - first;
    if (inExtent > count) inExtent = count;
    uint32_t served = 0;
    Common::Error error;
    if (extent->sparse || extent->cowd) {
      RunKind kind = RunKind::kData;
      error = extent->sparse ? extent->sparse->ReadRun(first, at, inExtent, served, kind)
                             : extent->cowd->ReadRun(first, at, inExtent, served, kind);
      // Only a hole goes to the parent. A kZero run is this image's own content and hides what the
      // parent has there.
      if (!error.Failed() && kind == RunKind::kHole) error = FillFromParent(this, first, at, served);
    } else {
      served = static_cast<uint32_t>(inExtent < kFlatPiece ? inExtent : kFlatPiece);
      error = extent->flat->Read(first, at, served);
    }
    if (error.Failed()) return Named(error, *extent);
    // A run of 0 sectors would make the loop repeat forever, so it ends in an error.
    if (served == 0) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
    AdvanceRun(first, at, count, served);
  }
  return Common::Error();
}

Common::Error VmdkImage::Write(uint64_t first, uint64_t count, const void* buffer) {
  if (!writable_) return VmdkErrorNaming(COMMON_LINE_TAG, kReadOnly, name_);
  if (first > capacity_ || capacity_ - first < count) return VmdkErrorNaming(COMMON_LINE_TAG, kWriteFailed, name_);
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  while (count != 0) {
    Extent* extent = Find(first);
    if (extent == nullptr) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
    uint64_t inExtent = extent->first + extent->count - first;
    if (inExtent > count) inExtent = count;
    uint32_t served = 0;
    Common::Error error;
    if (extent->sparse) {
      // Without a parent the fill is null and the rest of a new grain becomes zeros.
      // FillFromParent casts its context back to VmdkImage, so the last argument has to be this.
      error = extent->sparse->WriteRun(first, at, inExtent, served, parent_ ? &FillFromParent : nullptr, this);
    } else if (extent->cowd) {
      error = extent->cowd->WriteRun(first, at, inExtent, served, parent_ ? &FillFromParent : nullptr, this);
    } else {
      served = static_cast<uint32_t>(inExtent < kFlatPiece ? inExtent : kFlatPiece);
      error = extent->flat->Write(first, at, served);
    }
    if (error.Failed()) return Named(error, *extent);
    if (served == 0) return VmdkErrorNaming(COMMON_LINE_TAG, kCorrupted, name_);
    first += served;
    at += uint64_t{served} * kSectorBytes;
    count -= served;
  }
  return Common::Error();
}

Common::Error VmdkImage::FinishWrites() {
  if (!writable_) return Common::Error();
  // Only this image's extents are finished, as parents are opened read-only. The first failure
  // returns at once, and the extents after it are then not finished.
  for (Extent& extent : extents_) {
    Common::Error error = extent.sparse ? extent.sparse->FinishWrites()
                          : extent.cowd ? extent.cowd->FinishWrites()
                                        : extent.flat->FinishWrites();
    if (error.Failed()) return Named(error, extent);
  }
  return Common::Error();
}

Common::Error CheckCreateParameters(uint64_t sectors, uint32_t sectorSize, uint32_t adapterType) {
  if (sectorSize != kSectorBytes)
    return Common::Error(COMMON_LINE_TAG, 0x3C003A,
                         "The target sector size of the virtual disk is not supported by the selected virtual machine.");
  if (adapterType != kAdapterScsi && adapterType != kAdapterIde)
    return Common::Error(COMMON_LINE_TAG, 0x3C000A, "Error: invalid adapter.");
  if (sectors < kMinCreateSectors || sectors > kMaxCreateSectors)
    return Common::Error(COMMON_LINE_TAG, 0x3C000B,
                         "Error: target size of the virtual disk is not supported by the selected virtual machine.");
  return Common::Error();
}

// The two lists are paired by index: extentNames[i] is the file for extentSectors[i] sectors.
// CreateImage relies on that, and on sectors not being 0, which would give a name without a
// length.
NewImageFiles PlanImageFiles(const std::string& leaf, uint64_t sectors, uint32_t flags, bool limitExtents) {
  NewImageFiles plan;
  // "disk.vmdk" splits into "disk" and ".vmdk", so the suffix goes between them, as in
  // "disk-s001.vmdk".
  const size_t dot = leaf.rfind('.');
  const std::string base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  const std::string ending = dot == std::string::npos ? std::string() : leaf.substr(dot);
  const uint32_t kind = flags & kCreateKindMask;
  const bool flat = (flags & kCreateFlat) != 0;
  uint64_t most = UINT64_MAX;
  if (kind != kCreateKindEsx2 && kind != kCreateKindVmfs && limitExtents)
    most = flat ? kMaxFlatExtent : kMaxSparseExtent;
  // With the sparse limit of 4192256, 10000000 sectors become 4192256, 4192256 and 1615488.
  for (uint64_t left = sectors; left != 0;) {
    const uint64_t length = left < most ? left : most;
    plan.extentSectors.push_back(length);
    left -= length;
  }
  const size_t n = plan.extentSectors.size();
  if (kind == kCreateKindVmfs) {
    plan.extentNames.push_back(base + "-flat" + ending);
    plan.separateDescriptor = true;
  } else if (n >= 2 || (flat && kind != kCreateKindEsx2)) {
    char number[8];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(i + 1));
      plan.extentNames.push_back(base + "-" + (flat ? "f" : "s") + number + ending);
    }
    plan.separateDescriptor = true;
  } else {
    // A single sparse extent or an ESX 2 image keeps leaf itself; the sparse file then holds the
    // descriptor inside.
    plan.extentNames.push_back(leaf);
  }
  return plan;
}

bool NeedsSmallExtents(ExtentDirectory& directory) {
  const std::string kind = directory.FileSystemName();
  if (kind.empty()) return true;
  for (const char* fat : {"FAT", "FAT12", "FAT16", "FAT32", "VFAT", "MSDOS", "EXFAT"})
    if (SameWord(kind, fat)) return true;
  return false;
}

Common::Error CreateImage(ExtentDirectory& directory, const std::string& leaf, uint64_t sectors,
                          uint32_t adapterType, uint32_t flags, bool limitExtents, bool anySize) {
  // anySize puts the minimum in place of the real size, which passes both limits. A size of 0 is
  // still handed on and refused, as PlanImageFiles needs at least one sector.
  Common::Error error = CheckCreateParameters(anySize && sectors != 0 ? kMinCreateSectors : sectors, kSectorBytes,
                                              adapterType);
  if (error.Failed()) return error;
  // The leaf alone: its folder is the directory's business.
  if (!IsContainedName(leaf) || leaf.find('/') != std::string::npos)
    return VmdkErrorNaming(COMMON_LINE_TAG, 0x3C0001, leaf);
  const uint32_t kind = flags & kCreateKindMask;
  const bool flat = (flags & kCreateFlat) != 0;
  const bool forced = (flags & kCreateSplit) != 0;
  // The same value goes to BuildDescriptorText as split, so the creation type agrees with how the
  // extents were cut.
  const bool limit = kind != kCreateKindEsx2 && kind != kCreateKindVmfs && (limitExtents || forced);
  NewImageFiles plan = PlanImageFiles(leaf, sectors, flags, limit);
  // Nothing of the user's is ever emptied: every name must be free first.
  std::vector<std::string> all = plan.extentNames;
  if (plan.separateDescriptor) all.push_back(leaf);
  for (const std::string& name : all) {
    if (directory.Exists(name)) return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, name);
  }
  std::vector<std::string> made;
  // made holds only names created by this call, so undo leaves all other files alone.
  auto undo = [&]() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) directory.DeleteFile(*it);
  };
  std::vector<NewExtentLine> lines;
  for (size_t i = 0; i < plan.extentNames.size(); ++i) {
    const std::string& name = plan.extentNames[i];
    NewExtentLine line;
    line.sectorCount = plan.extentSectors[i];
    line.fileName = name;
    if (kind == kCreateKindEsx2) {
      error = CreateEsxImageFile(directory, name, line.sectorCount);
    } else if (kind == kCreateKindVmfs) {
      line.keyword = "VMFS";
      error = FlatExtent::CreateFile(directory, name, line.sectorCount);
    } else if (flat) {
      line.keyword = "FLAT";
      line.offsetText = "0";
      error = FlatExtent::CreateFile(directory, name, line.sectorCount);
    } else {
      line.keyword = "SPARSE";
      // A sparse extent that shares leaf with the descriptor has to reserve the area now, because
      // WriteDescriptor fills it further down.
      error = SparseExtent::CreateFile(directory, name, line.sectorCount, !plan.separateDescriptor);
    }
    if (error.Failed()) {
      undo();
      return error;
    }
    made.push_back(name);
    lines.push_back(line);
  }
  // An ESX 2 image has no descriptor text.
  if (kind == kCreateKindEsx2) return Common::Error();
  uint32_t cid = 0;
  uint8_t random[4] = {};
  Common::GetRandomBytes(random, sizeof random);
  cid = Common::GetLE32(random);
  const std::string text = BuildDescriptorText(lines, sectors, limit, adapterType, flags, 3, cid);
  if (plan.separateDescriptor) {
    std::unique_ptr<ExtentFile> file = directory.CreateFile(leaf, error);
    if (!file) {
      undo();
      return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, leaf, error);
    }
    // The write runs first, as an argument, and FinishNewFile gets its result. leaf isn't in made
    // on this path, so undo covers the extents only.
    error = FinishNewFile(directory, leaf, file, file->WriteAt(0, text.data(), static_cast<uint32_t>(text.size())));
    if (error.Failed()) undo();
    return error;
  }
  std::unique_ptr<ExtentFile> file = directory.OpenFile(leaf, true, error);
  if (!file) {
    undo();
    return VmdkErrorNaming(COMMON_LINE_TAG, kOpenFailed, leaf, error);
  }
  // On this path leaf was made as the one extent in the loop and is in made, so undo deletes it
  // too.
  SparseExtent extent(std::move(file), 0, sectors);
  error = extent.WriteDescriptor(text);
  if (error.Failed()) {
    undo();
    return VmdkErrorNaming(COMMON_LINE_TAG, error.Code(), leaf, error.Reason());
  }
  return Common::Error();
}

}  // namespace VirtualDisks
