/*
 * Keeps the handle count in the kernel as the soft limit on open descriptors, so each call asks
 * getrlimit afresh and no copy is held here.
 */
#include "platform/psp.h"

#include <sys/resource.h>

std::uint32_t psp_handle_count() {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // An unlimited or over-wide limit is reported as UINT32_MAX instead of being cut to 32 bits.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX) return UINT32_MAX;
    return static_cast<std::uint32_t>(limit.rlim_cur);
}

bool psp_handle_count_set(std::uint32_t count) {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = count;
    // Only a privileged process may raise the ceiling; others get the refusal.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) limit.rlim_max = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
