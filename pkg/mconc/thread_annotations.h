// Lock annotations that clang's -Wthread-safety checks: which mutex guards a member, which lock
// a function needs held or must not hold, and the order of locks. Under a compiler without the
// analysis (g++) every macro expands to nothing, so annotated code builds the same everywhere.
//
//   mconc::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void AddLocked(int n) REQUIRES(mu_);
//   void Add(int n) EXCLUDES(mu_);
//
// A mutex type must itself be marked CAPABILITY("mutex") (with ACQUIRE/RELEASE on its lock and
// unlock) for clang to follow it: libstdc++'s are not, pkg/mconc/mutex.h's are. `make
// check-thread-safety` builds the annotated libraries with the analysis's findings as errors.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VELLICOR_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VELLICOR_THREAD_ANNOTATION
#define VELLICOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELLICOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELLICOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELLICOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELLICOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELLICOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELLICOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELLICOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELLICOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELLICOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELLICOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELLICOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELLICOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELLICOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLICOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELLICOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELLICOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELLICOR_THREAD_ANNOTATION(no_thread_safety_analysis)
