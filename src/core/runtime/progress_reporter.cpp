/*
 * Prints progress lines for a long search from a background thread. The constructor starts the
 * thread, which sleeps for one period, reads the shared count and best value, formats a line and
 * writes it under the console mutex, then repeats until stop() or destruction ends it. The
 * counter, best value, stream and mutex are held by reference, so they must outlive the reporter.
 */
#include "core/runtime/progress_reporter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <sstream>

namespace velmar::detail {
namespace {

// Truncation toward zero that stays defined for NaN and out-of-range values
// (a plain cast would be undefined behaviour there). Only reachable with a
// zero elapsed time or a zero total, which the search never produces.
template <class Int>
Int truncate_to(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (value <= lo) {
        return std::numeric_limits<Int>::min();
    }
    // For a 64-bit Int, max() rounds up to a power of two as a double, so equality must be caught
    // here: casting that value would overflow.
    if (value >= hi) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace

std::string format_progress_line(StateCount checked, StateCount total, double elapsed_seconds,
                                 double best) {
    const double c = static_cast<double>(checked);
    const double t = static_cast<double>(total);
    const double pct = 100.0 * c / t;
    const double rate = c / elapsed_seconds;
    // A rate below 1 counts as 1, which avoids a division by zero. With 1200000 of 10000000
    // checked in 5 s, the rate is 240000 and the ETA 8800000 / 240000 = 36.67 s, shown as 0m36s.
    const double eta = (t - c) / std::max(1.0, rate);

    // A fresh stream carries the default format (6 significant digits).
    std::ostringstream line;
    line << "  [" << truncate_to<int>(pct) << "%] " << to_decimal(checked) << "/" << to_decimal(total) << "  "
         << to_decimal(truncate_to<StateCount>(rate)) << " states/s"
         << "  ETA " << truncate_to<int>(eta / 60.0) << "m" << truncate_to<int>(eta) % 60 << "s"
         << "  best F=" << best << "\n";
    return line.str();
}

// thread_ is initialised last because the new thread may read the other members at once.
ProgressReporter::ProgressReporter(std::ostream& console, std::mutex& console_mutex,
                                   const SharedStateCount& counter,
                                   const std::atomic<double>& best, StateCount total,
                                   std::chrono::steady_clock::time_point start,
                                   std::chrono::nanoseconds period)
    : console_(console),
      console_mutex_(console_mutex),
      counter_(counter),
      best_(best),
      total_(total),
      start_(start),
      period_(period),
      thread_([this](std::stop_token stop) { report_until_stopped(stop); }) {}

void ProgressReporter::stop() {
    thread_.request_stop();
    // Joining a second time would throw, hence the check.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ProgressReporter::report_until_stopped(std::stop_token stop) {
    // The wait serves only to sleep until the next line or the stop request.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        const auto deadline = std::chrono::steady_clock::now() + period_;
        // True means a stop request, false that the deadline passed; the predicate sends spurious
        // wakeups back to sleep.
        if (wake.wait_until(lock, stop, deadline, [&] { return stop.stop_requested(); })) {
            return;
        }
        const StateCount checked = counter_.load();
        const auto now = std::chrono::steady_clock::now();
        const double b = best_.load();
        const double elapsed =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count()) /
            1e9;
        const std::string line = format_progress_line(checked, total_, elapsed, b);
        std::lock_guard<std::mutex> console_lock(console_mutex_);
        console_ << line;
    }
}

}  // namespace velmar::detail
