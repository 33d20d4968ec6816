#ifndef CORVANE_HOSTLIBS_PELLICOR_H
#define CORVANE_HOSTLIBS_PELLICOR_H
/* Resource store: serves the items a module file carries in its resource
 * section. Loaded by name at run time; every entry point is found by name.
 * Handles are non-zero 32-bit numbers; 0 means none. Results of type int are
 * 1 for success and 0 for failure. */
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t PellicorChar16;
extern "C" {
#else
typedef uint16_t PellicorChar16;
#endif

#define PELLICOR_API __attribute__((visibility("default")))

/* A store handle, never 0 unless the store is out of handles. */
PELLICOR_API uint32_t ResStoreOpen(void);
PELLICOR_API void ResStoreClose(uint32_t store);

/* Opens the item `name` carried by the module file at `modulePath` (UTF-16,
 * NUL-terminated). `*item` is set non-zero when the item exists; a damaged
 * item still gets a handle, whose requests then fail with a readable error
 * (result 0). An item that does not exist leaves `*item` 0. `store` is 0 or
 * a handle from ResStoreOpen. */
PELLICOR_API int ResItemOpenExternal(uint32_t* item, const PellicorChar16* modulePath,
                                     const char* name, uint32_t store);
PELLICOR_API void ResItemClose(uint32_t item);
PELLICOR_API int ResItemRewind(uint32_t item);
PELLICOR_API int ResItemSize(uint32_t item, uint64_t* size);
/* Reads up to `size` bytes from the current position; `*count` is set to the
 * bytes read (0 at the end of the item). */
PELLICOR_API int ResItemRead(uint32_t item, void* buffer, uint32_t size, uint32_t* count);
/* Writes the serialized error chain of the item's last failure into
 * `buffer` and zeroes the rest of it; 0 when there is none or it does not
 * fit. `flags` is reserved (0). */
PELLICOR_API int ResItemLastError(uint32_t item, void* buffer, uint32_t bufferSize,
                                  uint32_t flags);

/* Test hook: items opened by `name` from now on serve a copy of `bytes`
 * instead of what the module carries, whatever module is named. A null
 * `bytes` removes the override. */
PELLICOR_API void PellicorSetItemOverride(const char* name, const void* bytes, uint32_t size);

typedef uint32_t (*ResStoreOpenFn)(void);
typedef void (*ResStoreCloseFn)(uint32_t);
typedef int (*ResItemOpenExternalFn)(uint32_t*, const PellicorChar16*, const char*, uint32_t);
typedef void (*ResItemCloseFn)(uint32_t);
typedef int (*ResItemRewindFn)(uint32_t);
typedef int (*ResItemSizeFn)(uint32_t, uint64_t*);
typedef int (*ResItemReadFn)(uint32_t, void*, uint32_t, uint32_t*);
typedef int (*ResItemLastErrorFn)(uint32_t, void*, uint32_t, uint32_t);
typedef void (*PellicorSetItemOverrideFn)(const char*, const void*, uint32_t);

#ifdef __cplusplus
}
#endif

#endif
