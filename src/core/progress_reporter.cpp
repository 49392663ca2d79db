#include "core/progress_reporter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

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
    if (value >= hi) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace

std::string format_progress_line(std::int64_t checked, std::int64_t total, double elapsed_seconds,
                                 double best) {
    const double c = static_cast<double>(checked);
    const double t = static_cast<double>(total);
    const double pct = 100.0 * c / t;
    const double rate = c / elapsed_seconds;
    const double eta = (t - c) / std::max(1.0, rate);

    // A fresh stream carries the default format (6 significant digits).
    std::ostringstream line;
    line << "  [" << truncate_to<int>(pct) << "%] " << checked << "/" << total << "  "
         << truncate_to<std::int64_t>(rate) << " states/s"
         << "  ETA " << truncate_to<int>(eta / 60.0) << "m" << truncate_to<int>(eta) % 60 << "s"
         << "  best F=" << best << "\n";
    return line.str();
}

void progress_reporter(const std::atomic<bool>& done, const std::atomic<std::int64_t>& counter,
                       std::chrono::steady_clock::time_point start, std::int64_t total,
                       const std::atomic<double>& best, std::mutex& console_mutex,
                       std::chrono::nanoseconds period, const std::atomic<bool>* abandoned) {
    const auto is_abandoned = [abandoned] { return abandoned != nullptr && abandoned->load(); };
    while (!done.load()) {
        // Sleeping towards a deadline resumes after an interrupting signal
        // for the time left; the slices only let an abandon be noticed.
        const auto deadline = std::chrono::steady_clock::now() + period;
        for (auto now = std::chrono::steady_clock::now(); now < deadline && !is_abandoned();
             now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
        }
        if (done.load() || is_abandoned()) {
            return;
        }
        const std::int64_t checked = counter.load();
        const auto now = std::chrono::steady_clock::now();
        const double b = best.load();
        const double elapsed =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) /
            1e9;
        const std::string line = format_progress_line(checked, total, elapsed, b);
        std::lock_guard<std::mutex> lock(console_mutex);
        std::cerr << line;
    }
}

}  // namespace velmar::detail
