/*
 * Checks the text of a progress line and the timing of the background reporter that prints it. The
 * formatter is tested as a plain function of counts, elapsed seconds and best value. The reporter
 * tests run a live object that shares an atomic best value and a locked stream with the test
 * thread, and look at what was written by the time it is stopped. Lines are read through
 * LockedConsole, since the reporter may be writing at the same moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/progress_reporter.h"

namespace velmar {
namespace {

TEST(ProgressReporter, ProgressLineFormat) {
    struct Case {
        StateCount checked;
        StateCount total;
        double elapsed;
        double best;
        const char* expected;
    };
    // Fractions of a second are cut, not rounded: in the first case 8800000 remaining states at
    // 240000 per second take 36.67 s, printed as 0m36s.
    for (const Case& c : {
             Case{1200000, 10000000, 5.0, 0.5,
                  "  [12%] 1200000/10000000  240000 states/s  ETA 0m36s  best F=0.5\n"},
             // Before the first batch arrives: rate 0, so the ETA divisor is 1.
             Case{0, 1000001, 5.0, 0.0,
                  "  [0%] 0/1000001  0 states/s  ETA 16666m41s  best F=0\n"},
             Case{2000000, 2000000, 4.0, 0.123456789,
                  "  [100%] 2000000/2000000  500000 states/s  ETA 0m0s  best F=0.123457\n"},
             Case{25000000, 25844826176, 10.0, 1e-05,
                  "  [0%] 25000000/25844826176  2500000 states/s  ETA 172m7s  best F=1e-05\n"},
             // Counts past 2^64 (a 10-qubit search) print all their digits.
             Case{StateCount{1} << 64, StateCount{1} << 66, 1048576.0, 0.25,
                  "  [25%] 18446744073709551616/73786976294838206464  17592186044416 states/s  "
                  "ETA 52428m48s  best F=0.25\n"},
         }) {
        // In the last case the rate is 2^64 / 2^20 = 2^44, and the remaining 3 * 2^64 states take
        // 3 * 2^20 = 3145728 s, which is 52428m48s.
        EXPECT_EQ(detail::format_progress_line(c.checked, c.total, c.elapsed, c.best), c.expected);
    }
}

// A stream that several threads may write to, read under the same mutex.
struct LockedConsole {
    std::mutex mutex;
    std::ostringstream stream;

    // Takes the mutex itself, so the caller must not already hold it. The lines are copies and
    // stay valid after the lock is released.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        std::istringstream in(stream.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
};

TEST(ProgressReporter, PrintsEveryPeriodUntilStopped) {
    SharedStateCount counter;
    counter.add(1200000);
    std::atomic<double> best{0.5};
    LockedConsole console;
    // A start 5 s in the past puts the rate near 240000 from the first line. The pattern below
    // admits 230000 to 249999, which allows elapsed times up to about 5.2 s.
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    detail::ProgressReporter reporter(console.stream, console.mutex, counter, best, 10000000, start,
                                      std::chrono::milliseconds(20));
    // Bounds the polling, so a reporter that prints nothing fails the size assertion instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (console.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reporter.stop();
    const std::vector<std::string> out = console.lines();
    ASSERT_GE(out.size(), 2u);
    const std::regex line(R"(  \[12%\] 1200000/10000000  2[34]\d{4} states/s  ETA 0m3\ds  best F=0\.5)");
    for (const std::string& l : out) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    // Stopped: nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The pause spans three 20 ms periods, so a thread still running would have had time to add
    // lines.
    EXPECT_EQ(console.lines().size(), out.size());
}

// The search's end interrupts the reporter's wait: stopping within a 5 second
// period takes no time and prints nothing.
TEST(ProgressReporter, StopInterruptsTheWait) {
    SharedStateCount counter;
    std::atomic<double> best{0.0};
    LockedConsole console;
    const auto before = std::chrono::steady_clock::now();
    {
        // The inner scope makes the destructor run before the clock is read again. No period is
        // passed, so the default applies.
        detail::ProgressReporter reporter(console.stream, console.mutex, counter, best, 10, before);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }  // the destructor stops it
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace velmar
