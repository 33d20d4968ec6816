#pragma once
// Fills the numbered placeholders of a message template ("{ 0 }",
// "{ 1, bytesize, 2 }", "{3,choice,0#No|1#Yes}") one argument at a time, in
// the order 0, 1, 2, ...
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "common/noncopyable.h"
#include "common/number.h"

namespace Fdisk {

class SubformatBase {
 public:
  // Turns the argument text into the text that replaces the placeholder. The
  // result value is not used.
  virtual int Format(const std::u16string& argument, std::u16string& out,
                     const std::u16string& spec) = 0;
  virtual ~SubformatBase() = default;
};

// The argument unchanged.
class SubformatSimple : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override;
};

// "hex": the decimal argument in upper-case hexadecimal; any other spec keeps it.
class SubformatNumber : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override;
};

// Cuts a decimal text to the number of fraction digits the spec gives.
class SubformatCurrency : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override;
};

// A byte count with a unit ("1.50 GB"); the spec is the number of decimals.
class SubformatBytesize : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override;
};

// Picks one text of an option list such as "0#No|1#Yes" by the argument.
class SubformatChoice : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override;
};

// The object's string value is the text being formatted; once every argument
// has been given it is the result. Square brackets are literal text.
class FormatMessage : public std::u16string, Common::NonCopyable {
 public:
  explicit FormatMessage(const std::u16string& templ);
  explicit FormatMessage(const char16_t* templ);
  ~FormatMessage();

  // Substitutes `argument` into every placeholder numbered with the current
  // index. The index is left alone; see operator<< for the usual way in.
  void Arg(const std::u16string& argument);

  // Gives the argument for the current index, then moves to the next one.
  FormatMessage& operator<<(const std::u16string& argument);
  FormatMessage& operator<<(const char16_t* argument);
  template <typename T, typename std::enable_if<std::is_integral<T>::value &&
                                                    !std::is_same<T, bool>::value &&
                                                    !std::is_same<T, char16_t>::value,
                                                int>::type = 0>
  FormatMessage& operator<<(T value) {
    if (std::is_signed<T>::value && value < 0) {
      const uint64_t magnitude = 0 - static_cast<uint64_t>(value);
      return *this << (u"-" + Common::DecimalText(magnitude));
    }
    return *this << Common::DecimalText(static_cast<uint64_t>(value));
  }

  uint32_t Index() const { return index_; }
  void SetIndex(uint32_t index) { index_ = index; }

  // Takes ownership; a sub-format registered earlier under the name is
  // deleted. It takes the place of a built-in kind of that name.
  void Register(const std::u16string& kind, SubformatBase* subformat);

  const std::u16string& Text() const { return *this; }

 private:
  // The sub-format of `kind`: the message's own, else the built-in one;
  // null for an unknown kind.
  SubformatBase* FindSubformat(const std::u16string& kind) const;

  std::map<std::u16string, std::unique_ptr<SubformatBase>> subformats_;
  uint32_t index_ = 0;
};

}  // namespace Fdisk
