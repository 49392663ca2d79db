#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include <nanobind/nanobind.h>

namespace velmar::module {

// Runs `work` on a thread of its own with the interpreter lock released, and
// meanwhile checks for pending signals about ten times a second: Python runs
// its signal handlers only on the main thread and only with the lock held, so
// a search that never touches Python would otherwise not see Ctrl-C until it
// ends. A signal sets `stop`, which the work polls to wind down; once the work
// has returned, the handler's exception (KeyboardInterrupt for Ctrl-C) is
// raised instead of returning its result.
template <typename Work>
auto run_unlocked_until_interrupted(std::atomic<bool>& stop, Work&& work) {
    using Result = decltype(work());
    std::future<Result> pending;
    bool interrupted = false;
    {
        nanobind::gil_scoped_release unlocked;
        pending = std::async(std::launch::async, std::forward<Work>(work));
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (!interrupted) {
                nanobind::gil_scoped_acquire locked;
                if (PyErr_CheckSignals() != 0) {
                    interrupted = true;
                    stop.store(true, std::memory_order_relaxed);
                }
            }
        }
    }
    if (interrupted) {
        throw nanobind::python_error();
    }
    return pending.get();
}

}  // namespace velmar::module
