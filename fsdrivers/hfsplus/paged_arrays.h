#pragma once
// Paged arrays: elements in pages of a fixed size, a page added at a time,
// so growing never moves the elements already placed.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

template <typename T, typename CountT>
class Pool {
 public:
  explicit Pool(CountT perPage) : perPage_(perPage ? perPage : 1) { AddPage(); }
  virtual ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint32_t Count() const { return count_; }

  void Append(T value) {
    if (pages_.back()->size() == perPage_) AddPage();
    pages_.back()->push_back(std::move(value));
    ++count_;
  }

  T& At(uint32_t index) {
    const uint32_t page = index / perPage_, position = index % perPage_;
    if (page >= pages_.size() || position >= pages_[page]->size()) HFSPLUS_CORRUPTED();
    return (*pages_[page])[position];
  }

  // Later elements move down one place, across pages.
  void RemoveAt(uint32_t index) {
    if (index >= count_) HFSPLUS_CORRUPTED();
    for (uint32_t i = index; i + 1 < count_; ++i) std::swap(At(i), At(i + 1));
    pages_.back()->pop_back();
    --count_;
    while (pages_.size() > 1 && pages_.back()->empty()) pages_.pop_back();
  }

  void Clear() {
    pages_.resize(1);
    pages_[0]->clear();
    count_ = 0;
  }

 private:
  void AddPage() {
    pages_.push_back(std::make_unique<std::vector<T>>());
    pages_.back()->reserve(static_cast<size_t>(perPage_) + 1);
  }

  CountT perPage_;
  std::vector<std::unique_ptr<std::vector<T>>> pages_;
  uint32_t count_ = 0;
};

// Value objects, destroyed when removed.
template <typename T, typename CountT>
using DataPool = Pool<T, CountT>;

// Owns what its elements point to.
template <typename T, typename CountT>
class ObjectsByPointersHolder : public Pool<std::unique_ptr<T>, CountT> {
 public:
  using Pool<std::unique_ptr<T>, CountT>::Pool;
  void Append(T* object) {
    if (!object) HFSPLUS_NOT_SUPPORTED();
    Pool<std::unique_ptr<T>, CountT>::Append(std::unique_ptr<T>(object));
  }
  T& Object(uint32_t index) { return *this->At(index); }
};

}  // namespace hfsplus
