#include "common/serialization/xml_tag.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace xml_parser {

namespace {

// Slabs of element slots, shared by the threads of one module. Trivially
// destructible and constant-initialized, so it outlives every tree; its slabs
// are given back once the last element is gone, so an idle module holds none.
class TagPool {
 public:
  void* Take() {
    const Guard guard(busy_);
    if (free_ != nullptr) {
      Slot* slot = free_;
      free_ = slot->next;
      ++live_;
      return slot;
    }
    if (next_ == end_) Grow();
    void* slot = next_;
    next_ += kSlotSize;
    ++live_;
    return slot;
  }

  void Give(void* p) noexcept {
    const Guard guard(busy_);
    Slot* slot = static_cast<Slot*>(p);
    slot->next = free_;
    free_ = slot;
    if (--live_ == 0) Release();
  }

 private:
  // The pool is held for a few instructions at a time: a spin that yields
  // costs less than a mutex there.
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& busy) noexcept : busy_(busy) {
      while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { busy_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic<bool>& busy_;
  };
  struct Slot {
    Slot* next;
  };
  struct Slab {
    Slab* next;
  };
  static constexpr size_t kSlotSize = (sizeof(tag) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                      alignof(std::max_align_t);
  static constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(Slab) ? alignof(std::max_align_t)
                                                                              : sizeof(Slab);
  static constexpr size_t kSlotsPerSlab = 256;

  void Grow() {
    char* bytes = static_cast<char*>(::operator new(kHeader + kSlotSize * kSlotsPerSlab));
    Slab* slab = reinterpret_cast<Slab*>(bytes);
    slab->next = slabs_;
    slabs_ = slab;
    next_ = bytes + kHeader;
    end_ = next_ + kSlotSize * kSlotsPerSlab;
  }

  void Release() noexcept {
    while (slabs_ != nullptr) {
      Slab* slab = slabs_;
      slabs_ = slab->next;
      ::operator delete(slab);
    }
    free_ = nullptr;
    next_ = end_ = nullptr;
  }

  std::atomic<bool> busy_{false};
  Slab* slabs_ = nullptr;
  Slot* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t live_ = 0;
};

static_assert(std::is_trivially_destructible<TagPool>::value, "the pool must outlive every tree");
TagPool pool;

// Under the address sanitizer every element keeps an allocation of its own,
// so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

}  // namespace

// Out of line: inlined at a new-expression, GCC pairs the global
// allocation inside with the class's delete and calls it a mismatch.
__attribute__((noinline)) void* tag::operator new(std::size_t size) {
  if (!kPooled || size != sizeof(tag)) return ::operator new(size);
  return pool.Take();
}

void tag::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (!kPooled || size != sizeof(tag)) {
    ::operator delete(p);
    return;
  }
  pool.Give(p);
}

std::string NarrowText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : text) out.push_back(static_cast<char>(static_cast<uint8_t>(u)));
  return out;
}

std::u16string WidenText(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return out;
}

tag::tag(std::string tagName) : name(std::move(tagName)) { texts.emplace_back(); }

tag::tag(const tag& other)
    : name(other.name), attributes(other.attributes), texts(other.texts), parent(nullptr) {
  children.reserve(other.children.size());
  for (const auto& c : other.children) {
    children.emplace_back(new tag(*c));
    children.back()->parent = this;
  }
}

tag::~tag() {
  // Unlinks the subtree level by level, so that destroying a deep tree does
  // not recurse once per level. Children that are leaves go with the list.
  bool deep = false;
  for (const auto& c : children)
    if (!c->children.empty()) {
      deep = true;
      break;
    }
  if (!deep) return;
  std::vector<std::unique_ptr<tag>> pending;
  pending.reserve(children.size());
  for (auto& c : children) pending.push_back(std::move(c));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<tag> t = std::move(pending.back());
    pending.pop_back();
    for (auto& c : t->children) pending.push_back(std::move(c));
    t->children.clear();
  }
}

tag* tag::InsertChild(size_t position, std::unique_ptr<tag> child) {
  if (position > texts.size()) position = texts.size();
  size_t index = position == 0 ? 0 : position - 1;
  if (index > children.size()) index = children.size();
  child->parent = this;
  tag* raw = child.get();
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(position), std::u16string());
  return raw;
}

tag* tag::AppendChild(std::unique_ptr<tag> child) {
  // With one piece more than children, as every reader builds them, the
  // child and its piece go to the ends.
  if (texts.size() != children.size() + 1) return InsertChild(texts.size(), std::move(child));
  child->parent = this;
  children.push_back(std::move(child));
  texts.emplace_back();
  return children.back().get();
}

tag* tag::FindChild(const std::string& childName) {
  for (auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

const tag* tag::FindChild(const std::string& childName) const {
  for (const auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

std::u16string tag::GetAttributeW(const std::string& attr, const std::u16string& def) const {
  auto it = attributes.find(attr);
  return it == attributes.end() ? def : it->second;
}

std::string tag::GetAttribute(const std::string& attr, const std::string& def) const {
  auto it = attributes.find(attr);
  return it == attributes.end() ? def : NarrowText(it->second);
}

int32_t tag::GetAttributeInt(const std::string& attr, int32_t def) const {
  auto it = attributes.find(attr);
  if (it == attributes.end()) return def;
  std::string s = NarrowText(it->second);
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t tag::GetAttributeUInt(const std::string& attr, uint32_t def) const {
  auto it = attributes.find(attr);
  if (it == attributes.end()) return def;
  std::string s = NarrowText(it->second);
  // strtoul of a 32-bit platform: the magnitude saturates, then a minus sign
  // negates it in 32 bits.
  const char* p = s.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  errno = 0;
  unsigned long long v = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE) return UINT32_MAX;
  unsigned long long magnitude = negative ? (0ULL - v) : v;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - m) : m;
}

void tag::SetAttributeW(const std::string& attr, const std::u16string& value) { attributes[attr] = value; }

void tag::SetAttribute(const std::string& attr, const std::string& value) { SetAttributeW(attr, WidenText(value)); }

void tag::SetAttributeInt(const std::string& attr, int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  SetAttributeW(attr, WidenText(buf));
}

}  // namespace xml_parser
