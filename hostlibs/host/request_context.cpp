#include "hostlibs/host/request_context.h"

#include "hostlibs/dravenel/dravenel.h"

namespace Host {

ScopedRequestContext::ScopedRequestContext(RequestContext& context) {
  // The plug-in reads the pointer back as the context interface.
  Core::OperationalContext* installed = &context;
  DravenelSetCurrentContext(installed);
}

ScopedRequestContext::~ScopedRequestContext() { DravenelSetCurrentContext(nullptr); }

}  // namespace Host
