#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <nanobind/nanobind.h>

namespace velmar::module {

// Runs `work(stop_token)` on a thread of its own with the interpreter lock
// released, and meanwhile checks for pending signals about ten times a
// second: Python runs its signal handlers only on the main thread and only
// with the lock held, so a search that never touches Python would otherwise
// not see Ctrl-C until it ends. A signal requests the stop, which the work
// heeds by winding down; once the work has returned, the handler's exception
// (KeyboardInterrupt for Ctrl-C) is raised instead of returning its result.
//
// `should_stop`, when not None, is a Python callable asked about once a
// second, with the lock held; when its answer is true the stop is requested and
// RuntimeError("the search was stopped before it ended.") raised, so that an
// incomplete result is never mistaken for a whole one. An exception it raises
// stops the work and is raised in its turn.
template <typename Work>
auto run_unlocked_until_interrupted(Work&& work, const nanobind::object& should_stop = nanobind::none()) {
    using Result = decltype(work(std::stop_token()));
    constexpr auto kSignalPeriod = std::chrono::milliseconds(100);
    constexpr int kSignalChecksPerQuestion = 10;
    std::stop_source source;
    std::future<Result> pending;
    bool interrupted = false;
    bool asked_to_stop = false;
    std::optional<nanobind::python_error> question_failed;
    {
        nanobind::gil_scoped_release unlocked;
        pending = std::async(std::launch::async,
                             [&work, token = source.get_token()] { return work(token); });
        for (int tick = 1; pending.wait_for(kSignalPeriod) != std::future_status::ready; ++tick) {
            if (source.stop_requested()) {
                continue;
            }
            nanobind::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
            } else if (!should_stop.is_none() && tick % kSignalChecksPerQuestion == 0) {
                try {
                    const nanobind::object answer = should_stop();
                    const int truth = PyObject_IsTrue(answer.ptr());
                    if (truth < 0) {
                        throw nanobind::python_error();
                    }
                    asked_to_stop = truth == 1;
                } catch (nanobind::python_error& error) {
                    question_failed.emplace(std::move(error));
                }
            }
            if (interrupted || asked_to_stop || question_failed) {
                source.request_stop();
            }
        }
    }
    if (interrupted) {
        throw nanobind::python_error();
    }
    if (question_failed) {
        throw std::move(*question_failed);
    }
    if (asked_to_stop) {
        // The work's own exception, if any, matters no more than its result.
        throw std::runtime_error("the search was stopped before it ended.");
    }
    return pending.get();
}

}  // namespace velmar::module
