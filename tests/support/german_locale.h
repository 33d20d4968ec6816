#pragma once
// A locale with a decimal comma (de_DE), built with localedef at test time
// in a temporary folder, for the tests that numbers are written and read in
// the C form whatever the host's locale.
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/process.h"

namespace TestSupport {

class GermanNumbers {
 public:
  GermanNumbers() {
    const TempDir dir("corvane-locale");
    const int built = RunProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"}).status;
    const char* oldLocPath = std::getenv("LOCPATH");
    const std::string savedLocPath = oldLocPath ? oldLocPath : "";
    setenv("LOCPATH", dir.Path().c_str(), 1);
    if (built == 0) locale_ = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (oldLocPath)
      setenv("LOCPATH", savedLocPath.c_str(), 1);
    else
      unsetenv("LOCPATH");
    // The loaded locale stays usable once its files are gone.
  }
  ~GermanNumbers() {
    if (Active()) freelocale(locale_);
  }
  GermanNumbers(const GermanNumbers&) = delete;
  GermanNumbers& operator=(const GermanNumbers&) = delete;

  bool Active() const { return locale_ != static_cast<locale_t>(0); }
  const char* Why() const { return "localedef could not build de_DE.UTF-8"; }

  // The locale of the calling thread while the scope lives.
  class Scope {
   public:
    explicit Scope(const GermanNumbers& german) : previous_(uselocale(german.locale_)) {}
    ~Scope() { uselocale(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // "%lf" as the C library prints it in this locale.
    std::string Printed(double value) const {
      char text[32];
      std::snprintf(text, sizeof text, "%lf", value);
      return text;
    }

   private:
    locale_t previous_;
  };

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

}  // namespace TestSupport
