// Lock rules the compiler checks: clang's thread-safety attributes behind short names. A field
// marked GUARDED_BY(mu_) may be read or written only with mu_ held, a function marked
// REQUIRES(mu_) only be called with it held, one marked EXCLUDES(mu_) only without it (it takes
// the lock itself). clang-tidy runs with -Wthread-safety, so a broken rule is a lint finding;
// g++ builds the product and sees nothing of them.
//
// The mutex the attributes name must be a capability: Mutex in base/mutex.h, not std::mutex
// (libstdc++ does not annotate its own).
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)

// The field may be used only with the lock held.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to may be used only with the lock held (the pointer itself is free).
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the locks.
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the locks: the function takes them.
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, or lets go of, the locks (the object's own when none are named).
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to this lock.
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips this function; say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
