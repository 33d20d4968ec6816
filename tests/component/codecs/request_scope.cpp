// The host's request scope for the codec tests, which do not link the host:
// the plug-in finds the calling thread's context through the
// operation-context library it loads by name, so the scope installs the
// context through that same library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/host/request_context.h"
#include "tests/support/process.h"

namespace Host {

namespace {

DravenelSetContextFunction Installer() {
  static const DravenelSetContextFunction install = [] {
    void* library = dlopen((TestSupport::LibraryDir() + "/libdravenel.so").c_str(), RTLD_NOW);
    EXPECT_NE(library, nullptr) << dlerror();
    // Kept open for the life of the process, as the plug-in keeps it.
    return library == nullptr ? nullptr
                              : reinterpret_cast<DravenelSetContextFunction>(dlsym(library, "DravenelSetCurrentContext"));
  }();
  return install;
}

void Install(Core::OperationalContext* context) {
  const DravenelSetContextFunction install = Installer();
  if (install == nullptr) {
    ADD_FAILURE() << "no operation-context library";
    return;
  }
  install(context);
}

}  // namespace

ScopedRequestContext::ScopedRequestContext(RequestContext& context) { Install(&context); }

ScopedRequestContext::~ScopedRequestContext() { Install(nullptr); }

}  // namespace Host
