// Clang thread-safety annotations. Under clang they state lock rules that
// -Wthread-safety checks (scripts/test runs that check); elsewhere they are
// empty. Use them with base/mutex.h, whose types carry the capability:
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);          // read or written only under mu_
//   void BumpLocked() REQUIRES(mu_);     // the caller holds mu_
//   void Bump() EXCLUDES(mu_) { MutexLock l(mu_); BumpLocked(); }
//
// A "...Locked" name says the same to the reader; REQUIRES makes it checked.
#pragma once

#if defined(__clang__)
#define VELNOR_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VELNOR_THREAD_ANNOTATION_(x)
#endif

// A type that is a lock (a capability named by kind, e.g. "mutex").
#define CAPABILITY(kind) VELNOR_THREAD_ANNOTATION_(capability(kind))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY VELNOR_THREAD_ANNOTATION_(scoped_lockable)

// Data read or written only while holding mu (PT_: the pointee).
#define GUARDED_BY(mu) VELNOR_THREAD_ANNOTATION_(guarded_by(mu))
#define PT_GUARDED_BY(mu) VELNOR_THREAD_ANNOTATION_(pt_guarded_by(mu))

// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) VELNOR_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELNOR_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// The caller must hold (exclusively / at least shared) the named locks.
#define REQUIRES(...) VELNOR_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELNOR_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the named locks (the function takes them).
#define EXCLUDES(...) VELNOR_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function takes / gives back the lock (no argument: the object itself).
#define ACQUIRE(...) VELNOR_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELNOR_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELNOR_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELNOR_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELNOR_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns the given value (true, say).
#define TRY_ACQUIRE(...) VELNOR_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELNOR_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// Tells the analysis that the lock is held here (checked at run time or
// known from the structure of the code).
#define ASSERT_CAPABILITY(x) VELNOR_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VELNOR_THREAD_ANNOTATION_(assert_shared_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) VELNOR_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VELNOR_THREAD_ANNOTATION_(no_thread_safety_analysis)
