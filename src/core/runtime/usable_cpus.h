#pragma once

namespace velmar::detail {

// The CPUs this process may run on (its affinity mask, which taskset and
// batch systems narrow), at least 1: what "every hardware thread" means for
// the searches and the chains, so that a restricted process does not start
// more threads than it has CPUs.
int usable_cpus();

}  // namespace velmar::detail
