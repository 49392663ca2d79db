/*
 * Counts the CPUs in the calling thread's affinity mask on Linux; elsewhere, or if that fails,
 * takes the hardware thread count, or 4 when it is unknown.
 */
#include "core/runtime/usable_cpus.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velmar::detail {

int usable_cpus() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) {
            return count;
        }
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 4 : static_cast<int>(hardware);
}

}  // namespace velmar::detail
