#pragma once
// A read-only tree over the bytes of one packet, for a reader that only looks
// things up: its elements sit in one array, names and text pieces are spans
// of the packet's own bytes, decoded only when asked for. It reads exactly
// what the full reader (ParseDocument) reads: a document that does not take
// the plain road (comments, CDATA, binary packets, anything malformed) is
// handed to the full reader, whose tree or refusal it then gives.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/serialization/xml_tag.h"

namespace xml_parser {

class light_tree;

// One element of a light_tree, or none; a small value, valid while its tree
// lives.
class light_element {
 public:
  light_element() = default;
  explicit operator bool() const { return tree_ != nullptr; }
  std::string_view Name() const;
  light_element FirstChild() const;
  light_element NextSibling() const;
  // The first child named `name`, or none.
  light_element Child(std::string_view name) const;
  // The first text piece as the full reader's tree holds it, and as UTF-8
  // the way ToUtf8Text gives it.
  std::u16string WideText() const;
  std::string Text() const;
  // The first text piece as UTF-8: a span of the packet where it is its own
  // spelling, else decoded into `scratch`.
  std::string_view TextView(std::string& scratch) const;
  // Deep copy into the full tree model.
  std::unique_ptr<tag> ToTag() const;

 private:
  friend class light_tree;
  light_element(const light_tree* tree, uint32_t index) : tree_(tree), index_(index) {}
  const light_tree* tree_ = nullptr;
  uint32_t index_ = 0;
};

class light_tree {
 public:
  // Room after the bytes the reader writes into while it reads: a vector
  // handed to Read with this much spare capacity is never copied.
  static constexpr size_t kTailRoom = 16;

  light_tree() = default;
  light_tree(const light_tree&) = delete;
  light_tree& operator=(const light_tree&) = delete;

  // Reads a document (text or binary) and keeps its bytes. False when the
  // full reader refuses it, with the line and column it gives; the tree is
  // then empty.
  bool Read(std::vector<uint8_t> bytes, uint32_t& line, uint32_t& column);
  // Whether the last Read took the plain road (no full tree was built).
  bool Plain() const { return full_ == nullptr && !nodes_.empty(); }
  light_element Root() const { return nodes_.empty() ? light_element() : light_element(this, 0); }

 private:
  friend class light_element;
  static constexpr uint32_t kNone = UINT32_MAX;
  // How a piece's bytes become its text.
  enum Form : uint8_t {
    kSpelled = 0,   // printable ASCII or UTF-8 without whitespace or references: the bytes are the text
    kContent = 1,   // whitespace to fold or references to decode; leading whitespace is folded to one space
    kLeading = 2,   // the same, its leading whitespace dropped (the first piece of an element, a value)
    kOwned = 3,     // from the full reader's tree: `begin` indexes owned_
  };
  // A piece is 8 bytes, its form in the length's top bits: the plain road
  // takes packets below kPlainLimit, so no piece of it is longer.
  static constexpr uint32_t kFormShift = 30;
  static constexpr uint32_t kPlainLimit = 1u << kFormShift;
  struct Piece {
    Piece() = default;
    Piece(uint32_t at, uint32_t length, Form form)
        : begin(at), packed(length | static_cast<uint32_t>(form) << kFormShift) {}
    uint32_t Length() const { return packed & (kPlainLimit - 1); }
    Form GetForm() const { return static_cast<Form>(packed >> kFormShift); }
    // Piece() is the empty piece; a piece made without it (in a node) is
    // left uninitialized.
    uint32_t begin;
    uint32_t packed;
  };
  // Nodes are most of a reply's tree, so they hold what every reader looks
  // at and no more: an element's attributes run up to the next element's
  // first, and the rare piece after an element sits in tails_. A node is
  // made uninitialized (the plain road sizes the array ahead of need) and
  // every field of it is then set once.
  struct Node {
    uint32_t name;  // in bytes_, or in names_ when the full reader built the tree
    uint32_t nameLength;
    uint32_t firstChild;
    uint32_t nextSibling;
    uint32_t firstAttribute;
    Piece text;  // the first piece
  };
  // An allocator that leaves a node made without a value uninitialized.
  template <typename T>
  struct Uninitialized : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = Uninitialized<U>;
    };
    Uninitialized() = default;
    template <typename U>
    Uninitialized(const Uninitialized<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
      ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  };
  struct Attribute {
    uint32_t name = 0;
    uint32_t nameLength = 0;
    Piece value = Piece();
  };
  // The piece after element `node` in its parent; only those not empty,
  // sorted by node once the tree is read.
  struct Tail {
    uint32_t node = 0;
    Piece piece = Piece();
  };

  bool ReadPlain();
  // Past a start tag's closing ">" or "/>" (then `empty`), or nullptr when it is not plain.
  struct TagEnd {
    const uint8_t* at;
    bool empty;
  };
  TagEnd ReadAttributes(const uint8_t* at);
  void Adopt(std::unique_ptr<tag> root);
  uint32_t AdoptNode(const tag& t);
  Piece Own(const std::u16string& text);
  std::string_view NameOf(uint32_t at, uint32_t length) const;
  // A piece's text; `childFollows` keeps a trailing fold of whitespace as one space.
  std::u16string Wide(const Piece& piece, bool childFollows) const;
  std::string_view Utf8(const Piece& piece, bool childFollows, std::string& scratch) const;
  std::unique_ptr<tag> ToTag(uint32_t index) const;
  uint32_t AttributesEnd(uint32_t index) const;
  Piece TailOf(uint32_t index) const;
  void SortTails();

  std::vector<uint8_t> bytes_;
  std::vector<Node, Uninitialized<Node>> nodes_;
  std::vector<Attribute> attributes_;
  std::vector<Tail> tails_;
  // Only when the full reader built the tree: it, its names and its pieces.
  std::unique_ptr<tag> full_;
  std::string names_;
  std::vector<const std::u16string*> owned_;
};

}  // namespace xml_parser
