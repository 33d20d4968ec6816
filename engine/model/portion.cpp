#include "engine/model/portion.h"

#include <algorithm>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion_lock.h"
#include "engine/platform/volume.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

// Disk sources lead from portion to portion; far more than any stage holds.
constexpr uint32_t kMaxDiskSourceDepth = 1024;

[[noreturn]] void ThrowInternal(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

[[noreturn]] void ThrowPartitionNotFound(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

[[noreturn]] void ThrowExpired(uint64_t lineTag) {
  throw Common::Error(lineTag, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
}

}  // namespace

bool ExtentRangeContains(const ExtentRange& range, uint64_t value) {
  if (range.end < range.begin) return true;
  return value == range.begin || (value > range.begin && value < range.end);
}

void ExtentRangeIntersect(ExtentRange& range, const ExtentRange& other) {
  const uint64_t begin = std::max(range.begin, other.begin);
  const uint64_t end = std::min(range.end, other.end);
  if (begin >= end) {
    range.begin = 0;
    range.end = 0;
    return;
  }
  range.begin = begin;
  range.end = end;
}

namespace {

std::unique_ptr<LocationImpl> MakeLocation(const ComputerImpl* computer, const PS::DirectorImpl& director,
                                           const PS::Portion& scheme) {
  if (computer == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return LocationFactory::Make(*computer, director, scheme);
}

using Impl = PortionImpl::Impl;
using ImplGuard = Locking::ScopedGuard<Locking::ExclusiveOnly>;

// The borrower's copy as the eager copy would have made it: the lent
// holder's virtual copy, moved and reset as the borrower asked since.
WiseObject<FS::Holder> CopyOfLent(Impl::FsLoan& loan) {
  WiseObject<FS::Holder> copy;
  // A copy reset at once need not copy the record the reset drops.
  if (loan.resets != 0) copy = loan.lent->CreateResetCopy(loan.placed ? &loan.place : nullptr);
  if (copy) {
    --loan.resets;
  } else {
    copy = loan.lent->CreateVirtualCopy();
    if (loan.placed) copy->SetRange(loan.place.begin, loan.place.end, loan.place.extra);
  }
  loan.placed = false;
  for (; loan.resets != 0; --loan.resets) copy->Reset();
  return copy;
}

// Gives every borrower of the portion's holder its own copy; the caller
// holds the portion's mutex and is about to use the holder.
void SettleLoans(Impl& impl) {
  if (!impl.fsLender) return;
  const std::shared_ptr<Impl::FsLender> lender = std::move(impl.fsLender);
  std::lock_guard<std::mutex> lenderGuard(lender->mutex);
  const auto settle = [](const std::weak_ptr<Impl::FsLoan>& weak) {
    const std::shared_ptr<Impl::FsLoan> loan = weak.lock();
    if (!loan) return;
    std::lock_guard<std::mutex> loanGuard(loan->mutex);
    if (!loan->lent) return;
    loan->own = CopyOfLent(*loan);
    loan->lent = WiseObject<FS::Holder>();
  };
  settle(lender->first);
  for (const std::weak_ptr<Impl::FsLoan>& weak : lender->loans) settle(weak);
  lender->first.reset();
  lender->loans.clear();
}

// Lists a new loan with its lender; the caller holds the lender's mutex.
// Loans of stages gone are dropped once the list has grown.
void ListLoan(Impl::FsLender& lender, const std::shared_ptr<Impl::FsLoan>& loan) {
  if (lender.first.expired()) {
    lender.first = loan;
    return;
  }
  if (lender.loans.size() >= lender.pruneAt) {
    lender.loans.erase(std::remove_if(lender.loans.begin(), lender.loans.end(),
                                      [](const std::weak_ptr<Impl::FsLoan>& weak) { return weak.expired(); }),
                       lender.loans.end());
    lender.pruneAt = std::max<size_t>(8, 2 * lender.loans.size());
  }
  lender.loans.push_back(loan);
}

// The one way to a holder that may change or hand out its file system: a
// loan becomes the portion's own copy and every loan of it is settled.
// The caller holds the portion's mutex.
const WiseObject<FS::Holder>& OwnHolder(Impl& impl) {
  if (impl.fsLoan) {
    const std::shared_ptr<Impl::FsLoan> loan = std::move(impl.fsLoan);
    std::lock_guard<std::mutex> loanGuard(loan->mutex);
    impl.fsHolder = loan->own ? loan->own : CopyOfLent(*loan);
    loan->own = WiseObject<FS::Holder>();
    loan->lent = WiseObject<FS::Holder>();
  }
  SettleLoans(impl);
  return impl.fsHolder;
}

// Reads a field of the holder, lent or own, without taking a copy; a loan
// with resets or a move asked is taken as the portion's own first. The read
// runs under the loan's mutex, so a lender settling first waits for it.
template <class Read>
auto ReadHolder(Impl& impl, Read read) -> decltype(read(static_cast<const FS::Holder*>(nullptr))) {
  ImplGuard guard(&impl.mutex);
  if (impl.fsLoan) {
    std::lock_guard<std::mutex> loanGuard(impl.fsLoan->mutex);
    if (impl.fsLoan->own) return read(impl.fsLoan->own.get());
    if (impl.fsLoan->resets == 0 && !impl.fsLoan->placed) return read(impl.fsLoan->lent.get());
  }
  return read(OwnHolder(impl).get());
}

// Moves the copy a loan stands for to [0, size) without taking it, when
// the move resets nothing: the copy is moved there once it is taken. False
// when the portion has its own holder or the move is one that resets.
bool PlaceLoan(Impl& impl, uint64_t size) {
  ImplGuard guard(&impl.mutex);
  if (!impl.fsLoan) return false;
  Impl::FsLoan& loan = *impl.fsLoan;
  std::lock_guard<std::mutex> loanGuard(loan.mutex);
  if (loan.own || !loan.lent || loan.resets != 0) return false;
  // As MoveFsRange sees it: the empty range a load leaves is the whole.
  FS::SectorRange old = loan.placed ? loan.place : loan.lent->GetRange();
  if (old.begin == old.end && old.extra == 0) old = FS::SectorRange{0, size, 0};
  if (old.begin != 0 || old.end != size || old.extra != 0) return false;
  loan.placed = true;
  loan.place = FS::SectorRange{0, size, 0};
  return true;
}

// A portion and its count block in one allocation, with room for one
// thing its holder's sharing makes: the loan of a copy, or the lender of a
// portion read from the disks. A stage copy makes one portion per
// partition of every disk, each with a loan; the first copy of a read
// stage makes a lender for each of its portions.
class PortionBlock final : public Detail::SpCountedBase {
 public:
  // Provided, so that a new block's storage is not zeroed first.
  PortionBlock() noexcept {}
  PortionBlock(const PortionBlock&) = delete;
  PortionBlock& operator=(const PortionBlock&) = delete;
  ~PortionBlock() override = default;

  PortionImpl* Get() noexcept { return std::launder(reinterpret_cast<PortionImpl*>(&portion_)); }
  template <class... Args>
  void Construct(Args&&... args) {
    new (&portion_) PortionImpl(std::forward<Args>(args)...);
    constructed_ = true;
  }
  void Dispose() noexcept override {
    if (constructed_) Get()->~PortionImpl();
  }
  void* GetDeleter(const std::type_info&) const noexcept override { return nullptr; }

  // The room is handed out once, by the copy being made or under the
  // portion's mutex. What is made there may outlive the portion (a loan is
  // listed weakly, a lender held by its loans): it holds a weak reference
  // of this block until it is given back.
  void* TakeRoom(size_t bytes, size_t align) noexcept {
    if (roomTaken_ || bytes > sizeof(room_) || align > alignof(std::max_align_t)) return nullptr;
    roomTaken_ = true;
    WeakAddRef();
    return &room_;
  }
  const void* Room() const noexcept { return &room_; }

 private:
  std::aligned_storage_t<sizeof(PortionImpl), alignof(PortionImpl)> portion_;
  // Enough for a loan or a lender with its count block on every target; a
  // larger one is allocated on its own.
  alignas(std::max_align_t) unsigned char room_[192];
  bool constructed_ = false;
  bool roomTaken_ = false;
};

// Allocates in the room of a portion's block, or on its own when there is
// no block or its room is taken.
template <class T>
class BlockRoom {
 public:
  using value_type = T;
  explicit BlockRoom(PortionBlock* block) noexcept : block_(block), room_(block ? block->Room() : nullptr) {}
  template <class U>
  BlockRoom(const BlockRoom<U>& other) noexcept : block_(other.Block()), room_(other.RoomAddress()) {}

  T* allocate(size_t n) {
    void* room = block_ != nullptr ? block_->TakeRoom(n * sizeof(T), alignof(T)) : nullptr;
    return room != nullptr ? static_cast<T*>(room) : std::allocator<T>().allocate(n);
  }
  // Only what was made in the room keeps the block alive: anything else
  // may outlive it, so the block is not touched unless `p` is its room.
  void deallocate(T* p, size_t n) noexcept {
    if (room_ == nullptr || static_cast<const void*>(p) != room_) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    // The last reference may free the block, and the room with it.
    block_->WeakRelease();
  }

  PortionBlock* Block() const noexcept { return block_; }
  const void* RoomAddress() const noexcept { return room_; }
  template <class U>
  bool operator==(const BlockRoom<U>& other) const noexcept {
    return block_ == other.Block();
  }
  template <class U>
  bool operator!=(const BlockRoom<U>& other) const noexcept {
    return block_ != other.Block();
  }

 private:
  PortionBlock* block_;
  const void* room_;
};

// The block a held portion was made in; null for one made on its own.
PortionBlock* BlockOf(const PortionImpl& portion) noexcept {
  Detail::SpCountedBase* held = portion.WeakSelf().Block();
  return held != nullptr && typeid(*held) == typeid(PortionBlock) ? static_cast<PortionBlock*>(held) : nullptr;
}

// Holds what `block` has constructed.
WiseObject<PortionImpl> Hold(PortionBlock* block) {
  WiseObject<PortionImpl> held(block->Get(), block, Detail::AdoptTag());
  Detail::EnableSelf(&held, held.get(), held.get());
  return held;
}

// A loan of the source's holder for its copy, made with `room`; null when
// the holder is to be copied at once (a holder of the real stage reads its
// device when copied). The caller holds the source's mutex.
template <class Room>
std::shared_ptr<Impl::FsLoan> LendHolder(Impl& from, const Room& room) {
  const StageImpl* stage = from.computer != nullptr ? from.computer->GetStage() : nullptr;
  if (stage == nullptr || stage->GetMode() == 0) return nullptr;
  if (from.fsLoan) {
    // Lent on from the same lender while this portion has no copy of its own.
    const std::shared_ptr<Impl::FsLender> lender = from.fsLoan->lender;
    std::lock_guard<std::mutex> lenderGuard(lender->mutex);
    std::lock_guard<std::mutex> loanGuard(from.fsLoan->mutex);
    if (from.fsLoan->lent && from.fsLoan->resets == 0) {
      const std::shared_ptr<Impl::FsLoan> loan = std::allocate_shared<Impl::FsLoan>(room);
      loan->lender = lender;
      loan->lent = from.fsLoan->lent;
      loan->placed = from.fsLoan->placed;
      loan->place = from.fsLoan->place;
      ListLoan(*lender, loan);
      return loan;
    }
  }
  if (from.fsLoan) (void)OwnHolder(from);
  if (!from.fsHolder) return nullptr;
  if (!from.fsLender)
    from.fsLender = std::allocate_shared<Impl::FsLender>(BlockRoom<Impl::FsLender>(BlockOf(from.owner)));
  Impl::FsLender& lender = *from.fsLender;
  std::lock_guard<std::mutex> lenderGuard(lender.mutex);
  const std::shared_ptr<Impl::FsLoan> loan = std::allocate_shared<Impl::FsLoan>(room);
  loan->lender = from.fsLender;
  loan->lent = from.fsHolder;
  ListLoan(lender, loan);
  return loan;
}

}  // namespace

PortionImpl::PortionImpl(ComputerImpl* computer, PS::DirectorImpl& director, const PS::Portion& scheme)
    : PersistentIDObjectImpl(StageOf(computer)),
      computer_(computer),
      scheme_(scheme),
      location_(MakeLocation(computer, director, scheme)) {
  SetId(scheme_.GetId());
  impl_ = new (implRoom_) Impl(*this, computer);
}

PortionImpl::PortionImpl(ComputerImpl* computer, std::unique_ptr<LocationImpl> location, const PS::Portion& scheme)
    : PersistentIDObjectImpl(StageOf(computer)), computer_(computer), scheme_(scheme), location_(std::move(location)) {
  SetId(scheme_.GetId());
  impl_ = new (implRoom_) Impl(*this, computer);
}

PortionImpl::PortionImpl(ComputerImpl* computer, InternalID id)
    : PersistentIDObjectImpl(StageOf(computer)), computer_(computer), scheme_(uint32_t(1)) {
  SetId(id);
  impl_ = new (implRoom_) Impl(*this, computer);
}

PortionImpl::PortionImpl(ComputerImpl* computer, bool free)
    : PersistentIDObjectImpl(StageOf(computer)), computer_(computer), scheme_(uint32_t(free ? 1 : 0)) {
  impl_ = new (implRoom_) Impl(*this, computer);
}

PortionImpl::PortionImpl(const PortionImpl& source, ComputerImpl* computer, WiseObject<FS::Holder> fsHolder)
    : PersistentIDObjectImpl(source.GetHandle(), StageOf(computer)),
      PropertyObjectImpl(source),
      computer_(computer),
      scheme_(source.scheme_),
      location_(source.location_) {
  SetId(source.GetId());
  impl_ = new (implRoom_) Impl(*this, computer, std::move(fsHolder));
}

PortionImpl::~PortionImpl() {
  static_assert(sizeof(Impl) <= kImplRoom && alignof(Impl) <= alignof(std::max_align_t),
                "the portion's room for its private part is too small");
  if (impl_ != nullptr) impl_->~Impl();
}

namespace {

// What a copy takes over from its source, read under one hold of the
// source's mutex.
struct CopyParts {
  WiseObject<PortionImpl::Ghost> provider;
  WeakObject<Volume> volume;
  WiseObject<FS::Holder> holder;
  uint64_t readSpeed = 0;
  Portion::DiskSource diskSource;
  std::shared_ptr<Impl::FsLoan> loan;
};

template <class Room>
void TakeCopyParts(const PortionImpl& source, const Room& room, CopyParts& parts) {
  Impl& from = source.GetImpl();
  ImplGuard guard(&from.mutex);
  // The source's provider, made here as GetIOProvider makes it: one hold
  // of the source's mutex for the whole copy.
  if (!from.ioProvider)
    from.ioProvider = MakeWise<Impl::RealIOProviderImpl>(const_cast<PortionImpl&>(source).WiseFromThis(), false);
  parts.provider = from.ioProvider;
  parts.readSpeed = from.readSpeed;
  // A planning stage's holder is shared with the copy until either uses it.
  parts.loan = LendHolder(from, room);
  if (!parts.loan) {
    const WiseObject<FS::Holder>& own = OwnHolder(from);
    parts.holder = own ? own->CreateVirtualCopy() : WiseObject<FS::Holder>(new FS::Holder());
  }
  parts.diskSource = from.diskSource;
  parts.volume = from.volume;
}

void FinishCopy(PortionImpl& copy, CopyParts& parts) {
  Impl& to = copy.GetImpl();
  to.fsLoan = std::move(parts.loan);
  to.readSpeed = parts.readSpeed;
  to.diskSource = parts.diskSource;
  to.ioProvider = parts.provider;
  // A fresh copy is bound to nothing: only a live volume changes it.
  if (parts.volume.Lock()) copy.SetVolume(parts.volume);
}

}  // namespace

std::unique_ptr<PortionImpl> PortionImpl::CreateVirtualCopy(const PortionImpl& source, ComputerImpl* target) {
  CopyParts parts;
  TakeCopyParts(source, std::allocator<Impl::FsLoan>(), parts);
  std::unique_ptr<PortionImpl> copy(new PortionImpl(source, target, std::move(parts.holder)));
  FinishCopy(*copy, parts);
  return copy;
}

WiseObject<PortionImpl> PortionImpl::MakeVirtualCopy(const PortionImpl& source, ComputerImpl* target) {
  PortionBlock* block = new PortionBlock();
  CopyParts parts;
  try {
    TakeCopyParts(source, BlockRoom<Impl::FsLoan>(block), parts);
    block->Construct(source, target, std::move(parts.holder));
  } catch (...) {
    // The loan gives its room back; the block then goes with nothing in it.
    parts.loan.reset();
    block->Release();
    throw;
  }
  WiseObject<PortionImpl> copy = Hold(block);
  FinishCopy(*copy, parts);
  return copy;
}

WiseObject<PortionImpl> PortionImpl::MakeHeld(ComputerImpl* computer, std::unique_ptr<LocationImpl> location,
                                              const PS::Portion& scheme) {
  PortionBlock* block = new PortionBlock();
  try {
    block->Construct(computer, std::move(location), scheme);
  } catch (...) {
    block->Release();
    throw;
  }
  return Hold(block);
}

bool PortionImpl::IsFree() const { return scheme_.IsFree(); }

bool PortionImpl::IsSpecial() const { return scheme_.GetLocation().IsSpecial(); }

bool PortionImpl::HasVolume() const { return static_cast<bool>(GetVolume().Lock()); }

bool PortionImpl::IsLinked() const { return HasVolume(); }

NamedVars::VarContainer PortionImpl::GetVolumeProperties() const {
  const WiseObject<Volume> volume = GetVolume().Lock();
  return volume ? volume->GetProperties() : NamedVars::VarContainer();
}

WiseObject<SimpleDisk> PortionImpl::Open(bool forWrite) {
  return GetIOProvider()->OpenWithAccess(forWrite ? PortionAccessType::kWrite : PortionAccessType::kRead);
}

void PortionImpl::SetDiskSource(const DiskSource& source) {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  impl_->diskSource = source;
}

Portion::DiskSource PortionImpl::GetDiskSource() const {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  return impl_->diskSource;
}

std::set<Platform::DiskRange> PortionImpl::GetExtents() const { return scheme_.GetLocation().GetExtents(); }

uint32_t PortionImpl::GetSchemeType() const { return static_cast<uint32_t>(scheme_.GetLocation().GetType()); }

std::vector<WiseObject<DeviceImpl>> PortionImpl::EnumerateDevices() const {
  if (computer_ == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  // Held for the walk; a computer no engine pointer holds throws.
  const WiseObject<ComputerImpl> computer = computer_->WiseFromThis();
  std::vector<WiseObject<DeviceImpl>> devices;
  for (const Platform::DiskRange& extent : GetExtents()) {
    WiseObject<DeviceImpl> device = computer->FindDeviceById(InternalID(extent.GetDisk())).Lock();
    if (!device) ThrowExpired(COMMON_LINE_TAG);
    devices.push_back(device);
  }
  return devices;
}

namespace {
// A moved range is read again at the next question. The empty range a load
// leaves reads the whole portion, `whole` sectors when the portion stayed
// where it was (0 when it moved): giving it that range is no move, so the
// first command after a load keeps what was read.
void MoveFsRange(FS::Holder& holder, uint64_t begin, uint64_t end, uint32_t extra, uint64_t whole) {
  FS::SectorRange old = holder.GetRange();
  if (old.begin == old.end && old.extra == 0) old = FS::SectorRange{0, whole, 0};
  holder.SetRange(begin, end, extra);
  if (old.begin != begin || old.end != end || old.extra != extra) holder.Reset();
}
}  // namespace

void PortionImpl::SetSchemePortion(PS::DirectorImpl& director, const PS::Portion& scheme) {
  SetSchemePortion(MakeLocation(computer_, director, scheme), scheme);
}

void PortionImpl::SetSchemePortion(std::unique_ptr<LocationImpl> location, const PS::Portion& scheme) {
  const std::set<Platform::DiskRange> oldExtents = GetExtents();
  const ExtentRange place = GetFileSystemLocation();

  scheme_ = scheme;
  location_ = std::move(location);

  const std::set<Platform::DiskRange> newExtents = GetExtents();
  const uint64_t size = GetSize();
  FS::Holder& holder = GetFsHolder();
  if (oldExtents == newExtents) {
    MoveFsRange(holder, 0, size, 0, size);
    return;
  }
  SetVolume(WeakObject<Volume>());
  if (oldExtents.size() == 1 && newExtents.size() == 1 &&
      oldExtents.begin()->GetDisk() == newExtents.begin()->GetDisk()) {
    const Platform::DiskRange& before = *oldExtents.begin();
    const Platform::DiskRange& after = *newExtents.begin();
    // The file system's place in disk sectors, cut to the new range.
    ExtentRange onDisk{place.begin + before.GetBegin(), place.end + before.GetBegin(), place.word};
    ExtentRangeIntersect(onDisk, ExtentRange{after.GetBegin(), after.GetEnd(), 0});
    if (onDisk.begin == onDisk.end) {
      MoveFsRange(holder, 0, 0, place.word, 0);
      return;
    }
    MoveFsRange(holder, onDisk.begin - after.GetBegin(), onDisk.end - after.GetBegin(), place.word, 0);
    return;
  }
  MoveFsRange(holder, 0, size, 0, 0);
}

void PortionImpl::KeepSchemePortion(const PS::Portion& scheme) {
  scheme_ = scheme;
  const uint64_t size = GetSize();
  // Every update after a command keeps most records where they are: a lent
  // holder stays lent.
  if (PlaceLoan(*impl_, size)) return;
  MoveFsRange(GetFsHolder(), 0, size, 0, size);
}

bool PortionImpl::KeepSameSchemePortion(const PS::Portion& scheme) {
  if (!location_ || !scheme_.IsSameRecord(scheme)) return false;
  KeepSchemePortion(scheme);
  return true;
}

void PortionImpl::SetLocation(std::unique_ptr<LocationImpl> location) { location_ = std::move(location); }

uint64_t PortionImpl::GetSize() const { return location_ ? location_->GetSize() : 0; }

void PortionImpl::SetPortionGroup(const WeakObject<PortionGroupImpl>& group) {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  impl_->group = group;
}

void PortionImpl::SetPortionGroupUnshared(const WeakObject<PortionGroupImpl>& group) { impl_->group = group; }

WiseObject<PortionGroup> PortionImpl::GetPortionGroup() const { return GetPortionGroupImpl(); }

WiseObject<PortionGroupImpl> PortionImpl::GetPortionGroupImpl() const {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  return impl_->group.Lock();
}

FS::Holder& PortionImpl::GetFsHolder() const {
  FS::Holder* holder = GetFsHolderShared().get();
  if (holder == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return *holder;
}

WiseObject<FS::Holder> PortionImpl::GetFsHolderShared() const {
  ImplGuard guard(&impl_->mutex);
  return OwnHolder(*impl_);
}

int32_t PortionImpl::GetFsLevel() const {
  return ReadHolder(*impl_, [](const FS::Holder* holder) { return holder != nullptr ? holder->GetLevel() : -1; });
}

void PortionImpl::SetFsHolder(const WiseObject<FS::Holder>& holder) {
  ImplGuard guard(&impl_->mutex);
  (void)OwnHolder(*impl_);
  impl_->fsHolder = holder ? holder : WiseObject<FS::Holder>(new FS::Holder());
}

void PortionImpl::ResetFileSystem() {
  WiseObject<FS::Holder> holder;
  {
    ImplGuard guard(&impl_->mutex);
    if (impl_->fsLoan) {
      std::lock_guard<std::mutex> loanGuard(impl_->fsLoan->mutex);
      // Not copied yet: the copy made later is reset as often.
      if (!impl_->fsLoan->own) {
        ++impl_->fsLoan->resets;
        return;
      }
    }
    holder = OwnHolder(*impl_);
  }
  if (!holder) ThrowInternal(COMMON_LINE_TAG);
  holder->Reset();
}

WiseObject<FileSystemImpl> PortionImpl::GetFileSystemImpl(uint32_t level) const {
  return GetFsHolder().GetFileSystemAt(static_cast<int32_t>(level));
}

uint64_t PortionImpl::GetUsedSize() const {
  const WiseObject<FileSystemImpl> fileSystem = GetFileSystemImpl();
  if (!fileSystem || fileSystem->GetType() == 0) return GetSize();
  const uint64_t units = fileSystem->GetBlockCount();
  const uint64_t free = fileSystem->GetFreeBlockCount();
  // A free count above the unit count is a misread, not a huge use.
  return free >= units ? 0 : fileSystem->GetBlockSize() * (units - free);
}

bool PortionImpl::VolumeSupportsFileSystem() const {
  const WiseObject<Volume> volume = GetVolume().Lock();
  if (!volume) return false;
  const WiseObject<FileSystemImpl> fileSystem = GetFileSystemImpl();
  return volume->SupportsFileSystem(fileSystem ? fileSystem->GetType() : 0);
}

ExtentRange PortionImpl::GetFileSystemLocation() const {
  const FS::SectorRange place = ReadHolder(*impl_, [](const FS::Holder* holder) {
    if (holder == nullptr) ThrowInternal(COMMON_LINE_TAG);
    return holder->GetRange();
  });
  if (place.begin == place.end) return ExtentRange{0, GetSize(), 0};
  return ExtentRange{place.begin, place.end, place.extra};
}

namespace {
// Kept after each change of the binding, under the portion's mutex.
void NoteVolumeSet(Impl& impl) {
  impl.volumeSet.store(impl.volume.Block() != nullptr || static_cast<bool>(impl.volumeDisk), std::memory_order_release);
}
}  // namespace

WeakObject<Volume> PortionImpl::GetVolume() const {
  // Never bound, or unbound since: the empty binding, and nothing to unbind.
  if (!impl_->volumeSet.load(std::memory_order_acquire)) return WeakObject<Volume>();
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  return impl_->volume;
}

WiseObject<Volume> PortionImpl::HoldVolumeOrUnbind() {
  if (!impl_->volumeSet.load(std::memory_order_acquire)) return WiseObject<Volume>();
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  WiseObject<Volume> bound = impl_->volume.Lock();
  if (!bound) impl_->volumeDisk.reset();
  NoteVolumeSet(*impl_);
  return bound;
}

void PortionImpl::SetVolume(const WeakObject<Volume>& volume) {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  const WiseObject<Volume> next = volume.Lock();
  const WiseObject<Volume> current = impl_->volume.Lock();
  if (next == current) {
    if (!next) impl_->volumeDisk.reset();
    NoteVolumeSet(*impl_);
    return;
  }
  // Everything that can fail comes before the first change, so a refused
  // binding keeps the previous one and the held locks.
  if (next && IsFree()) ThrowPartitionNotFound(COMMON_LINE_TAG);
  WiseObject<SimpleDiskRestricted> view;
  if (next) view.reset(SimpleDiskRestricted::Create(next->GetSimpleDisk(), SimpleDiskRestricted::kFullAccess).release());

  if (current && impl_->locker) impl_->locker->Suspend();
  impl_->volume = next ? volume : WeakObject<Volume>();
  impl_->readSpeed = 0;
  impl_->volumeDisk = view;
  NoteVolumeSet(*impl_);
  if (impl_->locker) impl_->locker->Resume();
  if (impl_->fsLoan) {
    std::lock_guard<std::mutex> loanGuard(impl_->fsLoan->mutex);
    // Not copied yet: the copy made later is reset as often.
    if (!impl_->fsLoan->own) {
      ++impl_->fsLoan->resets;
      return;
    }
  }
  const WiseObject<FS::Holder>& holder = OwnHolder(*impl_);
  if (holder) holder->Reset();
}

WeakObject<SimpleDisk> PortionImpl::GetSimpleDisk() const {
  DiskSource source;
  WeakObject<SimpleDisk> volumeDisk;
  {
    Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
    source = impl_->diskSource;
    if (impl_->volumeDisk) volumeDisk = impl_->volumeDisk;
  }
  if (source.first != 0 && source.second != 0) return ResolveDiskSource(source, 0);
  if (!volumeDisk.expired()) return volumeDisk;
  return scheme_.GetDisk();
}

WeakObject<SimpleDisk> PortionImpl::ResolveDiskSource(const DiskSource& source, uint32_t depth) const {
  // Sources that lead round in a circle would never end.
  if (depth >= kMaxDiskSourceDepth) ThrowInternal(COMMON_LINE_TAG);
  StageImpl* stage = computer_ != nullptr ? computer_->GetStage() : nullptr;
  if (stage == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WiseObject<ComputerImpl> computer = FindStageComputer(*stage, source.computer).Lock();
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WiseObject<PortionImpl> portion = computer->FindPortion(source.portion).Lock();
  if (!portion) ThrowPartitionNotFound(COMMON_LINE_TAG);
  const DiskSource next = portion->GetDiskSource();
  if (next.first != 0 && next.second != 0) return portion->ResolveDiskSource(next, depth + 1);
  return portion->GetSimpleDisk();
}

uint32_t PortionImpl::GetSectorSize() const {
  const WiseObject<SimpleDisk> disk = GetSimpleDisk().Lock();
  if (!disk) ThrowExpired(COMMON_LINE_TAG);
  return disk->GetSectorSize();
}

WiseObject<PortionImpl::Ghost> PortionImpl::GetIOProvider() {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  if (!impl_->ioProvider) impl_->ioProvider = MakeWise<Impl::RealIOProviderImpl>(WiseFromThis(), false);
  return impl_->ioProvider;
}

void PortionImpl::SetIOProvider(const WiseObject<Ghost>& provider) {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  impl_->ioProvider = provider;
}

void PortionImpl::DisableIO() {
  WiseObject<Ghost> disabled = MakeWise<Impl::RealIOProviderImpl>(WiseFromThis(), true);
  SetIOProvider(disabled);
}

WiseObject<PortionImpl::GhostState> PortionImpl::CreateGhostState() { return MakeWise<GhostState>(GetIOProvider()); }

std::shared_ptr<PortionImpl::ScopedFSGuard> PortionImpl::CreateFSGuard() {
  return std::make_shared<ScopedFSGuard>(WiseFromThis());
}

WiseObject<SimpleDisk> PortionImpl::OpenWithAccess(PortionAccessType::ID access) {
  return GetIOProvider()->OpenWithAccess(access);
}

WiseObject<PortionImpl::GhostState> PortionImpl::GetGhostState() const {
  return const_cast<PortionImpl*>(this)->CreateGhostState();
}

void PortionImpl::SetGhostState(const GhostState& state) { SetIOProvider(state.GetIOProvider()); }

WiseObject<PortionImpl::Ghost> PortionImpl::PeekGhost() const {
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  return impl_->ioProvider;
}

PortionImpl::ScopedLockGuard::ScopedLockGuard(const WiseObject<PortionImpl>& portion, PortionAccessType::ID access)
    : access_(access) {
  if (portion) portion->Lock(access, true);
  portion_ = portion;
}

PortionImpl::ScopedLockGuard::~ScopedLockGuard() {
  if (!portion_) return;
  try {
    portion_->Lock(access_, false);
  } catch (...) {
    Locking::Detail::ReportReleaseFailure();
  }
}

PortionImpl::ScopedFSGuard::~ScopedFSGuard() {
  if (!portion_) return;
  try {
    portion_->ResetFileSystem();
  } catch (...) {
    Locking::Detail::ReportReleaseFailure();
  }
}

}  // namespace Fdisk
