// Lock annotations for clang's thread-safety analysis (-Wthread-safety). They
// tell the compiler which lock guards which member and which functions need a
// lock held, and the analysis then checks every access at compile time. Other
// compilers see nothing: every macro expands to nothing there.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex") or a guard that holds one for a scope.
#define QX_CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)

// Data: the member may be read or written only with the lock held; for
// QX_PT_GUARDED_BY, the object a pointer member points to.
#define QX_GUARDED_BY(lock) QX_THREAD_ANNOTATION(guarded_by(lock))
#define QX_PT_GUARDED_BY(lock) QX_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock order between locks.
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller must hold the locks (exclusively, or at least shared).
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_REQUIRES_SHARED(...) QX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Functions that take or leave a lock and keep that state past their return.
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_ACQUIRE_SHARED(...) QX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_RELEASE_SHARED(...) QX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QX_RELEASE_GENERIC(...) QX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock when the function returns the given value (true, nonzero).
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QX_TRY_ACQUIRE_SHARED(...) QX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Checks at run time that the lock is held; from here on the analysis assumes it.
#define QX_ASSERT_CAPABILITY(lock) QX_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the given lock.
#define QX_RETURN_CAPABILITY(lock) QX_THREAD_ANNOTATION(lock_returned(lock))

// Turns the analysis off for one function. Only for a correct pattern the
// analysis cannot follow; say why next to it.
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
