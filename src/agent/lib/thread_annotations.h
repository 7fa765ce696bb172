#pragma once
// The library's lock annotations for clang's -Wthread-safety: a member says
// which CLock guards it (GOSK_GUARDED_BY), a function which lock it needs
// held (GOSK_REQUIRES) or must not hold (GOSK_EXCLUDES); CLock and CAutoLock
// declare themselves as the capability and its scoped holder. Other compilers
// see nothing. The library carries its own, under its own names, since it
// depends on nothing outside itself.

#if defined(__clang__)
#define GOSK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GOSK_THREAD_ANNOTATION(x)
#endif

#define GOSK_CAPABILITY(x) GOSK_THREAD_ANNOTATION(capability(x))
#define GOSK_SCOPED_CAPABILITY GOSK_THREAD_ANNOTATION(scoped_lockable)
#define GOSK_GUARDED_BY(x) GOSK_THREAD_ANNOTATION(guarded_by(x))
#define GOSK_REQUIRES(...) GOSK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GOSK_ACQUIRE(...) GOSK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GOSK_RELEASE(...) GOSK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GOSK_TRY_ACQUIRE(...) GOSK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define GOSK_EXCLUDES(...) GOSK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
