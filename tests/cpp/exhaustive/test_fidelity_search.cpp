#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/job_range.h"
#include "core/ground/mt19937_64.h"
#include "core/moves/stabilizer_sampler.h"
#include "cerr_capture.h"
#include "fidelity_oracle.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::CerrCapture;
using testing::CerrLineWatch;
using testing::hardware_threads;
using testing::ipow;
using testing::normalised_random_state;

constexpr double kPi = 3.14159265358979323846;
constexpr int kIntMax = std::numeric_limits<int>::max();

// ---------------------------------------------------------------------------
// Counts and arguments

struct CountCase {
    int n;
    int p;
    StateCount total;
    std::vector<StateCount> per_k;
};

TEST(FidelitySearchCount, TotalsAndPerDimensionCountsOfSmallSearches) {
    const std::vector<CountCase> cases = {
        {0, 2, 1, {1}},
        {0, 3, 1, {1}},
        {0, 5, 1, {1}},
        {1, 2, 10, {2, 8}},
        {1, 3, 12, {3, 9}},
        {2, 2, 196, {4, 64, 128}},
        {2, 3, 414, {9, 162, 243}},
        {3, 2, 7560, {8, 384, 3072, 4096}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        ASSERT_EQ(count_stabilizer_states(c.n, c.p), c.total);
        const StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), 7);
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, c.n, c.p);
        EXPECT_EQ(r.total_states, c.total);
        EXPECT_EQ(r.states_per_k, c.per_k);
        ASSERT_EQ(r.f_max_per_k.size(), static_cast<std::size_t>(c.n) + 1);
        EXPECT_EQ(r.f_max, *std::max_element(r.f_max_per_k.begin(), r.f_max_per_k.end()));
    }
}

TEST(FidelitySearchArguments, ArgumentsThatCannotBeSearchedAreNamed) {
    struct Case {
        std::size_t size;
        int n;
        int p;
        const char* expected;  // nullptr: accepted
    };
    const char* length = "target must have d**n entries.";
    const char* prime = "d must be a prime.";
    for (const Enumeration e : {Enumeration::kSuperset, Enumeration::kEachStateOnce}) {
        for (const Case& c : {
                 Case{4, 2, 2, nullptr},
                 Case{1, 0, 7, nullptr},
                 Case{1, 0, kIntMax, nullptr},  // 2^31 - 1 is a prime
                 Case{4, -1, 2, "n must be non-negative."},
                 Case{4, 2, 1, "d must be at least 2."},
                 Case{1, 0, 0, "d must be at least 2."},
                 Case{3, 2, 2, length},
                 Case{0, 0, 2, length},
                 Case{9, 2, 2, length},
                 Case{8, 64, 2, length},  // 2^64 itself overflows
                 Case{3, 2, 4, length},   // the length is checked before the prime
                 Case{16, 2, 4, prime},
                 Case{1, 0, 9, prime},
                 Case{1, 0, 46337 * 46337, prime},
             }) {
            const char* got = fidelity_search_argument_error(c.size, c.n, c.p, e);
            if (c.expected == nullptr) {
                EXPECT_EQ(got, nullptr) << c.size << " " << c.n << " " << c.p;
            } else {
                ASSERT_NE(got, nullptr) << c.size << " " << c.n << " " << c.p;
                EXPECT_STREQ(got, c.expected);
                // The core refuses the same input rather than reading outside it.
                const StateVector target(std::min<std::size_t>(c.size, 16));
                if (target.size() == c.size && e == Enumeration::kSuperset) {
                    EXPECT_THROW(max_stabilizer_fidelity(target, c.n, c.p), std::invalid_argument);
                }
            }
        }
    }
    // The superset overflows a signed 64-bit count at 9 qubits; each state
    // once still fits.
    EXPECT_STREQ(fidelity_search_argument_error(512, 9, 2, Enumeration::kSuperset),
                 "n and d give more stabilizer states than a signed 64-bit count can hold.");
    EXPECT_EQ(fidelity_search_argument_error(512, 9, 2, Enumeration::kEachStateOnce), nullptr);
}

TEST(FidelitySearchArguments, NonFiniteTargetsAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const StateVector& target :
         {StateVector{std::nan(""), 1.0}, StateVector{1.0, Complex(0.0, -inf)},
          StateVector{Complex(inf, 0.0), 0.0}}) {
        EXPECT_STREQ(fidelity_search_target_error(target), "target must contain only finite values.");
        CerrCapture capture;
        EXPECT_THROW(max_stabilizer_fidelity(target, 1, 2), std::invalid_argument);
        EXPECT_EQ(capture.text(), "");
    }
    // Large finite values are searched while every fidelity, at most the
    // squared norm, is a double; beyond that the bounds would be infinite.
    EXPECT_EQ(fidelity_search_target_error({1e150, -1e150}), nullptr);
    EXPECT_STREQ(fidelity_search_target_error({1e308, -1e308}),
                 "target is too large: its squared norm exceeds the double range; scale it down.");
    // Below 2^-400 every fidelity, of the second degree, would lose digits
    // among the subnormals ({5e-324, 0} gave F = 0); the zero target is searched.
    const char* too_small =
        "target is too small: every real and imaginary part is below 2**-400 in magnitude; scale it up.";
    EXPECT_STREQ(fidelity_search_target_error({5e-324, 0.0}), too_small);
    EXPECT_STREQ(fidelity_search_target_error({Complex(0.0, std::ldexp(0.99, -400)), 0.0}), too_small);
    EXPECT_EQ(fidelity_search_target_error({std::ldexp(1.0, -400), 0.0}), nullptr);
    EXPECT_EQ(fidelity_search_target_error({0.0, 0.0}), nullptr);
}

// ---------------------------------------------------------------------------
// Whole searches

// The maximum per dimension does not depend on how the affine subspaces and
// their phase polynomials are parametrised, so an enumeration built
// differently (every rank-k set of rows, every offset of Z_p^n, the direct
// sum for each state) must reach the same maxima.
TEST(FidelitySearchWhole, PerDimensionMaximaMatchAnIndependentEnumeration) {
    // Several random targets per size, every other one reversed: that moves
    // whatever sits near index 0 to the points with the largest digits, so
    // no part of the enumeration can go missing unnoticed by luck.
    struct Case {
        int n;
        int p;
        bool reversed;
    };
    std::mt19937_64 rng(11);
    for (const Case& c : {Case{2, 2, false}, Case{2, 2, true}, Case{3, 2, false},
                          Case{3, 2, true}, Case{2, 3, false}, Case{2, 3, true},
                          Case{2, 3, false}, Case{2, 3, true}, Case{2, 5, false},
                          Case{2, 5, true}, Case{2, 5, false}, Case{2, 5, true}}) {
        const std::int64_t size = ipow(c.p, c.n);
        StateVector target = normalised_random_state(static_cast<std::size_t>(size), rng());
        if (c.reversed) {
            std::reverse(target.begin(), target.end());
        }
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, c.n, c.p);
        for (int k = 0; k <= c.n; ++k) {
            std::vector<std::vector<int>> bases;
            if (k == c.n) {
                // One basis of the whole space is enough: a change of
                // variables maps quadratic phases onto quadratic phases.
                std::vector<int> identity(static_cast<std::size_t>(k) * c.n, 0);
                for (int i = 0; i < k; ++i) {
                    identity[static_cast<std::size_t>(i) * c.n + i] = 1;
                }
                bases.push_back(identity);
            } else {
                // Every k x n matrix whose rows span k dimensions.
                const std::int64_t matrices = ipow(c.p, k * c.n);
                for (std::int64_t code = 0; code < matrices; ++code) {
                    std::vector<int> rows(static_cast<std::size_t>(k) * c.n);
                    std::int64_t rest = code;
                    for (int& v : rows) {
                        v = static_cast<int>(rest % c.p);
                        rest /= c.p;
                    }
                    std::vector<char> hit(static_cast<std::size_t>(size), 0);
                    std::int64_t distinct = 0;
                    for (std::int64_t m = 0; m < ipow(c.p, k); ++m) {
                        std::int64_t digits = m;
                        std::int64_t index = 0;
                        std::vector<int> t(k);
                        for (int& v : t) {
                            v = static_cast<int>(digits % c.p);
                            digits /= c.p;
                        }
                        for (int col = 0; col < c.n; ++col) {
                            int x = 0;
                            for (int row = 0; row < k; ++row) {
                                x += t[row] * rows[static_cast<std::size_t>(row) * c.n + col];
                            }
                            index = index * c.p + x % c.p;
                        }
                        distinct += hit[index] ? 0 : 1;
                        hit[index] = 1;
                    }
                    if (distinct == ipow(c.p, k)) {
                        bases.push_back(rows);
                    }
                }
            }
            const std::int64_t offsets = k == c.n ? 1 : size;
            const std::int64_t phases = detail::make_fidelity_job(
                target, c.n, c.p, k, bases.front(), std::vector<int>(c.n, 0)).num_phases;
            double best = 0.0;
            for (const std::vector<int>& basis : bases) {
                for (std::int64_t o = 0; o < offsets; ++o) {
                    std::vector<int> offset(c.n);
                    std::int64_t rest = o;
                    for (int& v : offset) {
                        v = static_cast<int>(rest % c.p);
                        rest /= c.p;
                    }
                    testing::DirectEvaluator direct(target, c.n, c.p, k, basis, offset);
                    for (std::int64_t a = 0; a < phases; ++a) {
                        best = std::max(best, direct(a));
                    }
                }
            }
            EXPECT_NEAR(r.f_max_per_k[k], best, 1e-12)
                << "n=" << c.n << " p=" << c.p << " k=" << k << " reversed=" << c.reversed;
        }
    }
}

struct WorkedCase {
    const char* name;
    int n;
    int p;
    StateVector target;
    double f_max;
    std::vector<double> per_k;
    int extent_lb;
};

std::vector<WorkedCase> worked_cases() {
    const double s = 1.0 / std::sqrt(2.0);
    const Complex t_phase = std::polar(1.0, kPi / 4);
    const double cos2 = std::pow(std::cos(kPi / 8), 2);  // 0.853553...
    StateVector uniform_qutrits(9, Complex(1.0 / 3.0, 0.0));
    StateVector uniform_doubled(9, Complex(2.0 / 3.0, 0.0));
    StateVector ghz(8, Complex(0.0, 0.0));
    ghz[0] = ghz[7] = Complex(s, 0.0);
    return {
        {"T state", 1, 2, {s, s * t_phase}, cos2, {0.5, cos2}, 2},
        {"T state x2", 1, 2, {2 * s, 2 * s * t_phase}, 4 * cos2, {2.0, 4 * cos2}, 1},
        {"basis state", 2, 2, {1, 0, 0, 0}, 1.0, {1.0, 0.5, 0.25}, 1},
        {"basis state x2", 2, 2, {2, 0, 0, 0}, 4.0, {4.0, 2.0, 1.0}, 1},
        {"uniform qutrits", 2, 3, uniform_qutrits, 1.0, {1.0 / 9, 1.0 / 3, 1.0}, 1},
        {"uniform qutrits x2", 2, 3, uniform_doubled, 4.0, {4.0 / 9, 4.0 / 3, 4.0}, 1},
        // No qudits: the one state is the target's single amplitude, for any d
        // (the largest d must not make the search build d-sized tables).
        {"no qudits", 0, 5, {Complex(0.5, 0)}, 0.25, {0.25}, 4},
        {"no qudits, largest d", 0, kIntMax, {Complex(0, -0.5)}, 0.25, {0.25}, 4},
        // ceil(1/F) = 10^12 does not fit in 32 bits.
        {"tiny", 1, 2, {1e-6, 0}, 1e-12, {1e-12, 0.5e-12}, kIntMax},
        {"zero", 1, 3, {0, 0, 0}, 0.0, {0.0, 0.0}, 0},
        // Stabilizer targets: F is 1 up to rounding, and the extent bound 1.
        {"plus", 1, 2, {s, s}, 1.0, {0.5, 1.0}, 1},
        {"Bell", 2, 2, {s, 0, 0, s}, 1.0, {0.5, 1.0, 0.5}, 1},
        {"GHZ", 3, 2, ghz, 1.0, {0.5, 1.0, 0.5, 0.25}, 1},
        // F = 1/2 up to rounding gives 2, not 3.
        {"half of a basis state", 1, 2, {s, 0}, 0.5, {0.5, 0.25}, 2},
    };
}

TEST(FidelitySearchWhole, FidelitiesPerDimensionAndExtent) {
    for (const WorkedCase& c : worked_cases()) {
        SCOPED_TRACE(c.name);
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(c.target, c.n, c.p);
        EXPECT_NEAR(r.f_max, c.f_max, 1e-12 * std::max(1.0, c.f_max));
        ASSERT_EQ(r.f_max_per_k.size(), c.per_k.size());
        for (std::size_t k = 0; k < c.per_k.size(); ++k) {
            EXPECT_NEAR(r.f_max_per_k[k], c.per_k[k], 1e-12 * std::max(1.0, c.per_k[k]))
                << "k=" << k;
        }
        EXPECT_EQ(r.extent_lb, c.extent_lb);
        EXPECT_EQ(r.extent_lower_bound, c.f_max > 1e-15 ? 1.0 / r.f_max : 0.0);
        EXPECT_EQ(r.total_states, *count_stabilizer_states(c.n, c.p));
        EXPECT_GE(r.elapsed_seconds, 0.0);

        // Every new-best line reports a value that raised the best: none above
        // the final maximum, and the final maximum among them (none at all
        // when nothing beat 0).
        const std::regex new_best(R"(  New best F=(\S+) \(k=(\d+)\) => xi>=(\S+))");
        const std::regex final_line(R"(Done\. Checked \d+ states in \d+s\. F_max=\S+ => xi>=(\S+))");
        double largest = 0.0;
        int lines = 0;
        for (const std::string& line : capture.lines()) {
            std::smatch m;
            if (std::regex_match(line, m, new_best)) {
                ++lines;
                largest = std::max(largest, std::stod(m[1]));
            }
            if (std::regex_match(line, m, final_line)) {
                // Rounded down to 6 digits: at most the bound, and within 1e-5 of it.
                EXPECT_LE(std::stod(m[1]), r.extent_lower_bound);
                EXPECT_GE(std::stod(m[1]), r.extent_lower_bound * (1 - 1e-5));
            }
            EXPECT_EQ(line.find("chi"), std::string::npos) << "a rank bound claimed";
            EXPECT_EQ(line.find("  ["), std::string::npos) << "progress line in a small search";
        }
        if (c.f_max == 0.0) {
            EXPECT_EQ(lines, 0);
        } else {
            EXPECT_GE(lines, 1);
            EXPECT_NEAR(largest, c.f_max, 1e-5 * c.f_max);  // printed with 6 digits
        }
    }
}

TEST(FidelitySearchWhole, ConsoleLinesOfTheBasisStateSearch) {
    CerrCapture capture;
    const FidelitySearchResult r = max_stabilizer_fidelity({1, 0, 0, 0}, 2, 2);
    const std::vector<std::string> lines = capture.lines();
    const std::vector<std::string> expected = {
        "Exhaustive stabilizer fidelity search (n=2, d=2, threads=" +
            std::to_string(hardware_threads()) + ")",
        "  Total states to check: 196",
        // The first state (k = 0, offset 00) already has F = 1; nothing later
        // beats it, so this is the only new-best line.
        "  New best F=1 (k=0) => xi>=1",
        "  k=0 done (4 states, best F=1)",
        "  k=1 done (64 states, best F=0.5)",
        "  k=2 done (128 states, best F=0.25)",
    };
    ASSERT_EQ(lines.size(), expected.size() + 1) << capture.text();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]);
    }
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(R"(Done\. Checked 196 states in \d+s\. F_max=1 => xi>=1)")))
        << lines.back();
    EXPECT_LT(r.elapsed_seconds, 5.0);  // no reporter to wait for
}

TEST(FidelitySearchWhole, ExtentFiguresTolerateRounding) {
    CerrCapture capture;
    max_stabilizer_fidelity({1e-6, 0}, 1, 2);
    EXPECT_NE(capture.text().find("  New best F=1e-12 (k=0) => xi>=1e+12\n"),
              std::string::npos)
        << capture.text();
    struct Case {
        double f;
        int chi;
    };
    for (const Case& c : {Case{0.25, 4}, Case{0.3, 4}, Case{1.0, 1}, Case{0.9999999999999996, 1},
                          Case{0.49999999999999994, 2}, Case{0.5 * (1 - 1e-13), 2},
                          Case{0.5 * (1 - 1e-11), 3}, Case{1.0 / 3.0, 3}, Case{1.0 / 3.0 + 1e-9, 3},
                          Case{1.0 / 3.0 - 1e-9, 4}, Case{1.0 / 2147483647.0, kIntMax},
                          Case{4e-10, kIntMax},
                          Case{std::numeric_limits<double>::denorm_min(), kIntMax}}) {
        EXPECT_EQ(ceil_inverse_clamped(c.f), c.chi) << c.f;
    }
    EXPECT_EQ(extent_lb(1e-15), 0);
    EXPECT_EQ(extent_lb(0.9999999999999996), 1);
    EXPECT_EQ(extent_lower_bound(0.0), 0.0);
    EXPECT_EQ(extent_lower_bound(0.5), 2.0);
}

// The closing figures are true bounds: the extent's rounded down, never up.
TEST(ExtentBound, SummaryRoundsTheExtentBoundDownAndCapsFidelityAtOne) {
    EXPECT_EQ(bounds_summary(1.0), " => xi>=1");
    EXPECT_EQ(bounds_summary(0.8535533905932737), " => xi>=1.17157");  // |T>: 1.1715729
    EXPECT_EQ(bounds_summary(1.0 / 1.999999), " => xi>=1.99999");      // not 2
    EXPECT_EQ(bounds_summary(1e-7), " => xi>=1e+07");
    EXPECT_EQ(bounds_summary(0.0), " => xi>=0");

    StateVector normalised = {Complex(0.6, 0.0), Complex(0.0, 0.8)};
    EXPECT_EQ(fidelity_cap(normalised), 1.0);
    normalised[0] *= 1.0 + 1e-15;
    EXPECT_EQ(fidelity_cap(normalised), 1.0);
    EXPECT_EQ(fidelity_cap({Complex(2.0, 0.0), Complex(0.0, 0.0)}), 4.0);
}

// A search of a normalised stabilizer target never reports F above 1 (its
// rounding gave 1.0000000000000007 for some 2-qutrit targets).
TEST(FidelitySearchWhole, NormalisedStabilizerTargetsHaveFidelityAtMostOne) {
    Mt19937_64 rng(7);
    for (int draw = 0; draw < 40; ++draw) {
        const StateVector target = sample_random_stabilizer_state(2, 3, -1, rng);
        SearchOptions options;
        options.verbose = false;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, 2, 3, options);
        EXPECT_LE(r.f_max, 1.0) << draw;
        EXPECT_GE(r.extent_lower_bound, 1.0) << draw;
        for (double f : r.f_max_per_k) {
            EXPECT_LE(f, 1.0) << draw;
        }
    }
}

TEST(FidelitySearchThreads, NegativeRequestsAreRefusedAndLargeOnesCappedAtTheWork) {
    const SearchLayout layout = *search_layout(1, 2, Enumeration::kEachStateOnce);
    EXPECT_THROW(detail::search_threads(-1, layout, 0, layout.jobs), std::invalid_argument);
    EXPECT_EQ(detail::search_threads(1000, layout, 0, layout.jobs), layout.jobs);
    EXPECT_EQ(detail::search_threads(1000, layout, 0, 1), 1);
    const SearchLayout big = *search_layout(5, 2, Enumeration::kSuperset);
    EXPECT_EQ(detail::search_threads(100000, big, 0, big.jobs), detail::kMaxSearchThreads);
    EXPECT_EQ(detail::search_threads(3, big, 0, big.jobs), 3);
}

TEST(FidelitySearchWhole, SilentWhenNotVerboseAndEqualOnAnyThreadCount) {
    const StateVector target = normalised_random_state(27, 8);
    CerrCapture loud;
    const FidelitySearchResult reference = max_stabilizer_fidelity(target, 3, 3);
    EXPECT_NE(loud.text(), "");
    for (int threads : {1, 3}) {
        CerrCapture capture;
        SearchOptions options;
        options.threads = threads;
        options.verbose = false;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, 3, 3, options);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(r.f_max_per_k, reference.f_max_per_k);
        EXPECT_EQ(r.states_per_k, reference.states_per_k);
    }
}

// Job ranges cut anywhere merge to the whole search.
TEST(FidelitySearchRanges, AnyCutMergesToTheWholeSearch) {
    const StateVector target = normalised_random_state(16, 21);
    const SearchLayout layout = *search_layout(4, 2, Enumeration::kSuperset);
    SearchOptions quiet;
    quiet.verbose = false;
    const FidelitySearchResult whole = max_stabilizer_fidelity(target, 4, 2, quiet);
    CerrCapture capture;
    std::mt19937_64 rng(3);
    for (int pieces : {1, 2, 7}) {
        std::vector<std::int64_t> cuts = {0, layout.jobs};
        for (int i = 1; i < pieces; ++i) {
            cuts.push_back(std::uniform_int_distribution<std::int64_t>(0, layout.jobs)(rng));
        }
        std::sort(cuts.begin(), cuts.end());
        SearchPartial merged = empty_partial(4);
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            SearchOptions options;
            options.threads = 1 + static_cast<int>(i % 2);
            merge_into(merged, max_stabilizer_fidelity_range(target, 4, 2, cuts[i], cuts[i + 1], options));
        }
        EXPECT_EQ(merged.jobs, layout.jobs);
        const FidelitySearchResult r = fidelity_result_of(merged);
        EXPECT_EQ(r.f_max_per_k, whole.f_max_per_k) << pieces;
        EXPECT_EQ(r.states_per_k, whole.states_per_k);
        EXPECT_EQ(r.f_max, whole.f_max);
        EXPECT_EQ(r.extent_lb, whole.extent_lb);
    }
    EXPECT_EQ(capture.text(), "");  // ranges are silent
    for (const auto& [first, last] : {std::pair<std::int64_t, std::int64_t>{-1, 3},
                                      {5, 4}, {0, layout.jobs + 1}}) {
        EXPECT_THROW(max_stabilizer_fidelity_range(target, 4, 2, first, last), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------
// Stopping

// Sanitizer builds run several times slower: the times below stretch with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

std::chrono::steady_clock::duration seconds_of(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

TEST(FidelitySearchStop, AbandonedSearchReturnsPromptlyWithoutTheFinalLine) {
    // The stop comes after half the time the whole 5-qubit search takes on
    // this machine, in a 6-qubit search, which visits some 200 times as many
    // states: however fast the machine, it comes long before the end.
    SearchOptions quiet;
    quiet.verbose = false;
    const double five_qubits = max_stabilizer_fidelity(normalised_random_state(32, 3), 5, 2, quiet).elapsed_seconds;
    const auto delay = seconds_of(five_qubits / 2);
    const StateVector target = normalised_random_state(64, 3);
    CerrCapture capture;
    const auto before = std::chrono::steady_clock::now();
    std::stop_source source;
    const std::jthread stopper([&] {
        std::this_thread::sleep_for(delay);
        source.request_stop();
    });
    SearchOptions options;
    options.stop = source.get_token();
    const FidelitySearchResult r = max_stabilizer_fidelity(target, 6, 2, options);
    EXPECT_LT(std::chrono::steady_clock::now() - before, delay + std::chrono::seconds(3 * kSlowdown));
    EXPECT_LT(r.total_states, *count_stabilizer_states(6, 2));
    EXPECT_EQ(capture.text().find("Done."), std::string::npos);

    // A token whose stop is never requested changes nothing.
    CerrCapture again;
    const std::stop_source idle;
    SearchOptions never;
    never.stop = idle.get_token();
    const FidelitySearchResult full = max_stabilizer_fidelity(normalised_random_state(4, 3), 2, 2, never);
    const FidelitySearchResult plain = max_stabilizer_fidelity(normalised_random_state(4, 3), 2, 2);
    EXPECT_EQ(full.f_max, plain.f_max);
    EXPECT_EQ(full.f_max_per_k, plain.f_max_per_k);
    EXPECT_EQ(full.states_per_k, plain.states_per_k);
}

TEST(FidelitySearchStop, ReporterDoesNotHoldUpTheEnd) {
    // 3.5 million states, so the reporter runs; the search takes well under
    // its 5 second period, and so does the whole call.
    ASSERT_GT(*count_stabilizer_states(3, 5), 1000000);
    CerrCapture capture;
    const FidelitySearchResult r = max_stabilizer_fidelity(normalised_random_state(125, 5), 3, 5);
    EXPECT_LT(r.elapsed_seconds, 4.0);
}

TEST(FidelitySearchStop, LongJobIsAbandonedWhileItRuns) {
    // n = 2, p = 43: short jobs of dimension 0 and 1, then a single job of
    // 43^5 (147 million) phase polynomials. A stop asked for while that job
    // runs must end it: it is asked for an eighth of the long job's time
    // (measured first, on its own) after the console says that dimension 1
    // is done, on a machine of any speed.
    const StateVector target = normalised_random_state(43 * 43, 5);
    const SearchLayout layout = *search_layout(2, 43, Enumeration::kSuperset);
    const std::int64_t short_states = layout.dimensions[0].states + layout.dimensions[1].states;
    SearchOptions quiet;
    quiet.verbose = false;
    const auto timed = std::chrono::steady_clock::now();
    max_stabilizer_fidelity_range(target, 2, 43, layout.dimensions[2].first_job, layout.jobs, quiet);
    const auto long_job = std::chrono::steady_clock::now() - timed;
    const auto delay = long_job / 8;

    std::mutex mutex;
    std::condition_variable reached;
    bool long_job_started = false;
    CerrLineWatch watch([&](const std::string& line) {
        if (line.starts_with("  k=1 done")) {
            const std::lock_guard lock(mutex);
            long_job_started = true;
            reached.notify_all();
        }
    });
    std::stop_source source;
    std::chrono::steady_clock::time_point stopped;
    std::jthread stopper([&] {
        std::unique_lock lock(mutex);
        reached.wait(lock, [&] { return long_job_started; });
        lock.unlock();
        std::this_thread::sleep_for(delay);
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
    });
    SearchOptions options;
    options.stop = source.get_token();
    const FidelitySearchResult r = max_stabilizer_fidelity(target, 2, 43, options);
    const auto ended = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex);  // so that the stopper ends whatever the console said
        long_job_started = true;
    }
    reached.notify_all();
    stopper.join();
    EXPECT_LT(ended - stopped,
              std::max<std::chrono::steady_clock::duration>(long_job / 2, std::chrono::seconds(kSlowdown)));
    EXPECT_GT(r.total_states, short_states);
    EXPECT_LT(r.total_states, layout.states);
}

}  // namespace
}  // namespace velmar
