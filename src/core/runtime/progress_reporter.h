#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "core/ground/state_count.h"

namespace velmar::detail {

// One progress line of the exhaustive search, newline included:
// "  [12%] 1200000/10000000  240000 states/s  ETA 0m36s  best F=0.5\n".
std::string format_progress_line(StateCount checked, StateCount total, double elapsed_seconds,
                                 double best);

// Prints a progress line on `console` every `period`, under the console
// mutex, from a thread of its own, until stopped. The wait between lines is
// a timed wait that stop() interrupts, so stopping takes no longer than the
// printing of one line. The period is a parameter only so that the thread can
// be exercised quickly; the searches use 5 seconds.
class ProgressReporter {
public:
    ProgressReporter(std::ostream& console, std::mutex& console_mutex,
                     const SharedStateCount& counter, const std::atomic<double>& best,
                     StateCount total, std::chrono::steady_clock::time_point start,
                     std::chrono::nanoseconds period = std::chrono::seconds(5));
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // Ends the thread and joins it; later calls do nothing.
    void stop();

private:
    void report_until_stopped(std::stop_token stop);

    std::ostream& console_;
    std::mutex& console_mutex_;
    const SharedStateCount& counter_;
    const std::atomic<double>& best_;
    StateCount total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::nanoseconds period_;
    std::jthread thread_;  // last: stopped and joined before the rest goes away
};

}  // namespace velmar::detail
