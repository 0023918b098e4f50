// Thread-safety annotations: what a lock guards and what a function needs
// held, checked by Clang's -Wthread-safety (cmake -DMORV_THREAD_SAFETY=ON
// with Clang). Other compilers read them as nothing.
#ifndef MORV_LIB_THREAD_THREAD_ANNOTATIONS_H
#define MORV_LIB_THREAD_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define MORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORV_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(x) MORV_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY MORV_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held (read: shared or
// exclusive; written: exclusive).
#define GUARDED_BY(x) MORV_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is guarded so.
#define PT_GUARDED_BY(x) MORV_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock (exclusive, or shared).
#define REQUIRES(...) MORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock (exclusive, or shared) and returns holding it.
#define ACQUIRE(...) MORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases a hold of the lock (either kind for GENERIC).
#define RELEASE(...) MORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The caller must not hold the lock.
#define EXCLUDES(...) MORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) MORV_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function whose locking it cannot follow
// (a lock handed between threads, a hold that a callee releases).
#define NO_THREAD_SAFETY_ANALYSIS MORV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // MORV_LIB_THREAD_THREAD_ANNOTATIONS_H
