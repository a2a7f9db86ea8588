// Read by the compiler before every source of the launcher's libraries, which see POSIX.1-2008 alone
// (CMakeLists.txt, docs/porting.md). Two libraries the launcher builds on were configured on a glibc
// system with its GNU extensions and count on them in their headers:
// - the C++ library calls the pthread waits that take a clock (from <mutex>, <condition_variable>,
//   <shared_mutex>, <atomic>), which glibc declares only for _GNU_SOURCE: they are declared here as
//   glibc has them;
// - wxWidgets calls strcasecmp and strncasecmp expecting <string.h> to declare them, as glibc does
//   beyond POSIX: POSIX has them in <strings.h>, included here.
// The launcher's own code still sees no GNU extension. Other systems need nothing of this.
#ifndef VELDRITH_PLATFORM_POSIX_PRELUDE_H
#define VELDRITH_PLATFORM_POSIX_PRELUDE_H

#include <cstddef>  // the C++ library's configuration macros
#include <strings.h>

#if defined(__linux__) && defined(__GLIBCXX__)
#include <pthread.h>
#include <time.h>
#if defined(__GLIBC__) && !defined(__USE_GNU)
extern "C" {
int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *abstime);
int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime) noexcept;
int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *abstime) noexcept;
int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const struct timespec *abstime) noexcept;
}
#endif
#endif

#endif
