#pragma once
// Stand-in for the host's operation-context library: the context object of
// the request that runs on the calling thread.
extern "C" {

// Flag 1 asks for the calling thread's context. False, with a null result,
// when the thread runs no request (no context installed) or for another flag.
bool CurrentOperationalContext(void** result, int flag);

// Installs the calling thread's context (null removes it); the host does this
// around each request it runs.
void DravenelSetCurrentContext(void* context);

typedef bool (*DravenelCurrentContextFunction)(void** result, int flag);
typedef void (*DravenelSetContextFunction)(void* context);
}
