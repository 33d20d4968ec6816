#pragma once
// The engine's bounded containers: an owning holder, fixed-capacity pages,
// a paged sequence addressed by position, its value and pointer
// refinements, and the counted pointer array on top. Every index, count,
// page number and page size is of the container's index type, which bounds
// its size; owners keep within it. Page storage comes from the framework's
// buffers, zero-filled; elements are copied into slots and destroyed in
// place, and vacated slots are zeroed again.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

[[noreturn]] void ThrowIndexOutOfOrder();
[[noreturn]] void ThrowNoFreeSpace();
[[noreturn]] void ThrowNullPointer();
[[noreturn]] void ThrowCannotConstruct();

enum class PointersBehavior : uint8_t { Owning = 0, Referencing = 1 };

template <class I, class J = I>
struct ArrayAndItemIndexPair {
  virtual ~ArrayAndItemIndexPair() = default;
  ArrayAndItemIndexPair() = default;
  ArrayAndItemIndexPair(I array, J item) : arrayIndex(array), itemIndex(item) {}
  ArrayAndItemIndexPair(const ArrayAndItemIndexPair&) = default;
  ArrayAndItemIndexPair& operator=(const ArrayAndItemIndexPair&) = default;
  I arrayIndex = 0;
  J itemIndex = 0;
};

template <class X>
class TemplatePtr {
 public:
  TemplatePtr() = default;
  explicit TemplatePtr(X* object) : object_(object) {}
  virtual ~TemplatePtr() { Reset(); }
  TemplatePtr(const TemplatePtr&) = delete;
  TemplatePtr& operator=(const TemplatePtr&) = delete;

  X& Get() const {
    if (object_ == nullptr) ThrowNullPointer();
    return *object_;
  }
  bool IsEmpty() const { return object_ == nullptr; }
  // Deletes what was held before.
  void Reset(X* object = nullptr) {
    X* old = object_;
    object_ = object;
    delete old;
  }
  // Hands the object over without deleting it.
  X* Take() {
    X* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  X* object_ = nullptr;
};

// One page: `capacity` slots, the first `count` in use, and an overflow
// slot that carries an element on to the next page. Elements move between
// slots as bytes and are destroyed only when they leave, so each is
// constructed and destroyed exactly once; element types keep no pointer
// into themselves.
template <class T, class Index>
class TemplateArray {
  static_assert(std::is_unsigned<Index>::value && sizeof(Index) <= 4, "8, 16 or 32-bit index");

 public:
  explicit TemplateArray(Index capacity) : capacity_(capacity) {
    const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(T);
    if (bytes > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
    AllocateAlignedBuffer(storage_, static_cast<uint32_t>(bytes), alignof(T));
    std::memset(storage_.data, 0, static_cast<size_t>(bytes));
    std::memset(overflow_, 0, sizeof overflow_);
  }
  // Frees the storage only: the elements' owner destroys them first.
  virtual ~TemplateArray() = default;
  TemplateArray(const TemplateArray&) = delete;
  TemplateArray& operator=(const TemplateArray&) = delete;

  Index Capacity() const { return capacity_; }
  Index Count() const { return count_; }
  bool IsFull() const { return count_ == capacity_; }
  bool HasOverflow() const { return hasOverflow_; }

  T& At(Index position) {
    if (position >= count_) ThrowIndexOutOfOrder();
    return Slot(position);
  }

  void Append(const T& element) {
    if (static_cast<uint64_t>(count_) + 1 > capacity_) ThrowNoFreeSpace();
    new (&Slot(count_)) T(element);
    ++count_;
  }

  // Before an existing element; a full page pushes its last one into the
  // overflow slot.
  void InsertAt(Index position, const T& element) {
    if (position >= count_) ThrowIndexOutOfOrder();
    alignas(T) unsigned char made[sizeof(T)];
    new (made) T(element);
    InsertBytes(position, made);
  }

  // Element 0 into the overflow slot, the others down by one.
  void TakeFront() {
    if (count_ == 0) ThrowIndexOutOfOrder();
    std::memcpy(overflow_, SlotBytes(0), sizeof(T));
    hasOverflow_ = true;
    Close(0);
  }

  // Destroys the element at the position and moves the rest down.
  void RemoveAt(Index position) {
    if (position >= count_) ThrowIndexOutOfOrder();
    Slot(position).~T();
    Close(position);
  }

  // The next page's overflow element, at the end of this one.
  void TakeOverflowOf(TemplateArray& next) {
    if (!next.hasOverflow_) return;
    if (count_ == capacity_) ThrowNoFreeSpace();
    std::memcpy(SlotBytes(count_), next.overflow_, sizeof(T));
    ++count_;
    next.ClearOverflow();
  }
  // The previous page's overflow element, in front of this one's.
  void TakeOverflowAtFront(TemplateArray& previous) {
    if (!previous.hasOverflow_) return;
    if (count_ == 0) {
      std::memcpy(SlotBytes(0), previous.overflow_, sizeof(T));
      ++count_;
    } else {
      InsertBytes(0, previous.overflow_);
    }
    previous.ClearOverflow();
  }

  // Every element destroyed in place; storage zeroed.
  void DestroyAll() {
    while (count_ > 0) {
      --count_;
      Slot(count_).~T();
      std::memset(SlotBytes(count_), 0, sizeof(T));
    }
  }
  // Storage zeroed without destroying: the owner has dealt with the
  // elements.
  void Forget() {
    std::memset(storage_.data, 0, static_cast<size_t>(capacity_) * sizeof(T));
    count_ = 0;
    ClearOverflow();
  }

 private:
  unsigned char* SlotBytes(Index position) { return storage_.data + static_cast<size_t>(position) * sizeof(T); }
  T& Slot(Index position) { return *reinterpret_cast<T*>(SlotBytes(position)); }
  void InsertBytes(Index position, const unsigned char* bytes) {
    if (count_ == capacity_) {
      std::memcpy(overflow_, SlotBytes(static_cast<Index>(count_ - 1)), sizeof(T));
      hasOverflow_ = true;
      --count_;
    }
    std::memmove(SlotBytes(static_cast<Index>(position + 1)), SlotBytes(position),
                 static_cast<size_t>(count_ - position) * sizeof(T));
    std::memcpy(SlotBytes(position), bytes, sizeof(T));
    ++count_;
  }
  // Moves the slots after the position down by one and zeroes the last.
  void Close(Index position) {
    std::memmove(SlotBytes(position), SlotBytes(static_cast<Index>(position + 1)),
                 static_cast<size_t>(count_ - position - 1) * sizeof(T));
    --count_;
    std::memset(SlotBytes(count_), 0, sizeof(T));
  }
  void ClearOverflow() {
    std::memset(overflow_, 0, sizeof overflow_);
    hasOverflow_ = false;
  }

  Buffer storage_;
  Index capacity_;
  Index count_ = 0;
  alignas(T) unsigned char overflow_[sizeof(T)];
  bool hasOverflow_ = false;
};

// A paged sequence: item i lives in page i / pageSize at i mod pageSize.
// Every page but the last is full; only a pool's single page may be empty.
template <class T, class Index>
class Pool {
 public:
  using Page = TemplateArray<T, Index>;
  using Position = ArrayAndItemIndexPair<Index, Index>;

  explicit Pool(Index pageSize) : pageSize_(pageSize) {
    if (pageSize == 0) ThrowCannotConstruct();
    auto* directory = new TemplatePtr<Page>[1];
    try {
      directory[0].Reset(new Page(pageSize));
    } catch (...) {
      delete[] directory;
      throw;
    }
    pages_ = directory;
    pageCount_ = 1;
    pageSlots_ = 1;
  }
  // Pages and directory only; the refinements' destructors release the
  // elements first.
  virtual ~Pool() { FreePages(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  virtual void Release() = 0;
  virtual void Remove(Index index) { RemoveItem(index); }
  virtual void Clear() { ClearPages(); }

  Index PageCount() const { return pageCount_; }
  Index PageSlots() const { return pageSlots_; }
  Index PageSize() const { return pageSize_; }
  Index PageItems(Index page) const {
    if (page >= pageCount_) ThrowIndexOutOfOrder();
    return pages_[page].Get().Count();
  }

  Position Locate(Index index) const {
    const Index page = static_cast<Index>(index / pageSize_);
    const Index position = static_cast<Index>(index % pageSize_);
    if (pages_ == nullptr || page >= pageCount_) ThrowIndexOutOfOrder();
    if (position >= pages_[page].Get().Count()) ThrowIndexOutOfOrder();
    return Position(page, position);
  }

  T& At(Index index) {
    const Position where = Locate(index);
    return pages_[where.arrayIndex].Get().At(where.itemIndex);
  }

  void Append(const T& element) {
    if (pages_[pageCount_ - 1].Get().IsFull()) AddPage();
    pages_[pageCount_ - 1].Get().Append(element);
  }

  void Insert(Index index, const T& element) {
    const Position where = Locate(index);
    Index page = where.arrayIndex;
    pages_[page].Get().InsertAt(where.itemIndex, element);
    while (pages_[page].Get().HasOverflow() && page + 1 < pageCount_) {
      pages_[page + 1].Get().TakeOverflowAtFront(pages_[page].Get());
      ++page;
    }
    if (pages_[page].Get().HasOverflow()) {
      AddPage();
      pages_[pageCount_ - 1].Get().TakeOverflowAtFront(pages_[page].Get());
    }
  }

  void AddPage() {
    if (pageSlots_ > pageCount_) {
      pages_[pageCount_].Reset(new Page(pageSize_));
      ++pageCount_;
      return;
    }
    auto* directory = new TemplatePtr<Page>[static_cast<size_t>(pageCount_) + 1];
    try {
      directory[pageCount_].Reset(new Page(pageSize_));
    } catch (...) {
      delete[] directory;
      throw;
    }
    for (Index i = 0; i < pageCount_; ++i) directory[i].Reset(pages_[i].Take());
    delete[] pages_;
    pages_ = directory;
    ++pageSlots_;
    ++pageCount_;
  }

 protected:
  void RemoveItem(Index index) {
    const Index p = static_cast<Index>(index / pageSize_);
    const Index k = static_cast<Index>(index % pageSize_);
    if (pages_ == nullptr || p >= pageCount_ || k >= pages_[p].Get().Count()) ThrowIndexOutOfOrder();
    // Each following page gives its first item to the end of the page
    // before it, from the last page down.
    for (Index q = static_cast<Index>(pageCount_ - 1); q > p; --q) {
      pages_[q].Get().TakeFront();
      PassOverflowDown(q);
    }
    pages_[p].Get().RemoveAt(k);
    if (p + 1 == pageCount_) {
      if (pages_[p].Get().Count() == 0 && pageCount_ > 1) DropLastPage();
      return;
    }
    PassOverflowDown(p);
  }

  void ClearPages() {
    while (pageCount_ > 1) {
      pages_[pageCount_ - 1].Get().Forget();
      DropLastPage();
    }
    pages_[0].Get().Forget();
  }

  // Every element in index order.
  template <class F>
  void ForEach(F&& visit) {
    if (pages_ == nullptr) return;
    for (Index p = 0; p < pageCount_; ++p) {
      Page& page = pages_[p].Get();
      for (Index i = 0; i < page.Count(); ++i) visit(page.At(i));
    }
  }

  void ForEachPage(void (Page::*operation)()) {
    if (pages_ == nullptr) return;
    for (Index p = 0; p < pageCount_; ++p) (pages_[p].Get().*operation)();
  }

  void FreePages() {
    if (pages_ == nullptr) return;
    ForEachPage(&Page::Forget);
    delete[] pages_;
    pages_ = nullptr;
    pageCount_ = 0;
  }

 private:
  // Page q + 1's taken front goes to the end of page q; a last page left
  // empty goes.
  void PassOverflowDown(Index q) {
    if (q + 1 >= pageCount_) return;
    Page& next = pages_[q + 1].Get();
    pages_[q].Get().TakeOverflowOf(next);
    if (q + 2 == pageCount_ && next.Count() == 0) DropLastPage();
  }
  void DropLastPage() {
    pages_[pageCount_ - 1].Reset();
    --pageCount_;
  }

  Index pageCount_ = 0;
  Index pageSlots_ = 0;
  Index pageSize_;
  TemplatePtr<Page>* pages_ = nullptr;
};

// Value elements, destroyed in place whenever they leave the pool.
template <class T, class Index>
class DataPool : public Pool<T, Index> {
 public:
  explicit DataPool(Index pageSize) : Pool<T, Index>(pageSize) {}
  ~DataPool() override { Release(); }

  void Release() override {
    this->ForEachPage(&TemplateArray<T, Index>::DestroyAll);
    this->FreePages();
  }
  // The page's removal destroys the element it vacates.
  void Remove(Index index) override { this->RemoveItem(index); }
  void Clear() override {
    this->ForEachPage(&TemplateArray<T, Index>::DestroyAll);
    this->ClearPages();
  }
};

// Pointers, whose objects are deleted when the pool owns them.
template <class T, class Index, PointersBehavior B>
class PointersPool : public Pool<T*, Index> {
 public:
  explicit PointersPool(Index pageSize) : Pool<T*, Index>(pageSize) {}
  ~PointersPool() override { Release(); }

  void Release() override {
    if (B == PointersBehavior::Owning)
      this->ForEach([](T*& object) {
        delete object;
        object = nullptr;
      });
    this->FreePages();
  }
  void Remove(Index index) override {
    if (B == PointersBehavior::Owning) {
      T*& object = this->At(index);
      delete object;
      object = nullptr;
    }
    this->RemoveItem(index);
  }
  void Clear() override {
    if (B == PointersBehavior::Owning)
      this->ForEach([](T*& object) {
        delete object;
        object = nullptr;
      });
    this->ClearPages();
  }
};

template <class T, class Index, PointersBehavior B>
class ArrayOfPointers {
 public:
  explicit ArrayOfPointers(Index pageSize) : pool_(pageSize) {}
  virtual ~ArrayOfPointers() = default;
  ArrayOfPointers(const ArrayOfPointers&) = delete;
  ArrayOfPointers& operator=(const ArrayOfPointers&) = delete;

  Index Count() const { return count_; }

  void Add(T* object) {
    if (object == nullptr) ThrowNullPointer();
    pool_.Append(object);
    ++count_;
  }
  void Insert(Index index, T* object) {
    if (object == nullptr) ThrowNullPointer();
    pool_.Insert(index, object);
    ++count_;
  }
  T* Get(Index index) {
    if (index >= count_) ThrowIndexOutOfOrder();
    return pool_.At(index);
  }
  void Remove(Index index) {
    if (index >= count_) ThrowIndexOutOfOrder();
    pool_.Remove(index);
    --count_;
  }
  void Clear() {
    pool_.Clear();
    count_ = 0;
  }
  const PointersPool<T, Index, B>& PoolOf() const { return pool_; }

 private:
  PointersPool<T, Index, B> pool_;
  Index count_ = 0;
};

}  // namespace hfsplus
}  // namespace resizer
