// Running native work on several threads, never returning while one still runs.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel {

// The processors this process may run on (its affinity mask, which a
// container or `taskset` may narrow below the machine's count); at least 1.
size_t usable_cores();

// Runs `work(index)` for every index in [0, worker_count): indices from 1 on
// other threads (the process's worker pool, or threads started for the call
// when the pool is busy), index 0 on the calling thread once `first` (when
// given) has returned, then on the calling thread every index no thread could
// take. Returns only once every index has finished, on every path; the first
// exception thrown by any `work` or by `first` is rethrown afterwards.
// `first` is for work the calling thread must do while the others run (e.g.
// produce what they consume), so it must not fail while others wait for it;
// `work` must not depend on any other index finishing first. Neither may
// fork() unless the child calls exec right away: a child has none of the
// other threads. Each module has a pool of its own (the core is compiled
// into each).
void run_in_parallel(size_t worker_count, const std::function<void(size_t)>& work,
                     const std::function<void()>& first = {});

}  // namespace quorvel
