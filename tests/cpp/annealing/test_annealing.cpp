/*
 * Tests the annealing driver run_sa_pauli_expansion from the outside: argument checks, console
 * text, traces, seeding, fits, and how chains end on errors and stop requests. Most tests set up
 * an SAConfig, call it through run, and compare the SAResult with another run, with a fresh
 * least_squares_solve of the returned basis, or with the text a CerrCapture collected. Runs with
 * equal arguments are compared bit for bit, so a chain's result may depend on its seed but not on
 * timing. Tests that expect a fit to be found rely on seeds and schedules chosen for it.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "core/annealing/annealing.h"
#include "core/annealing/annealing_chain.h"
#include "core/fit/least_squares.h"
#include "core/moves/stabilizer_sampler.h"
#include "cerr_capture.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using velmar::testing::CerrCapture;
using velmar::testing::t_state_power;

// Starts at the default temperature 1 and halves it, so blocks run at 1, 0.5, ..., 2^-9 = 0.00195,
// and 2^-10 = 0.00098 is below the minimum. That is 10 blocks of 50 steps, at most 500 per chain.
// Tracing is on because many tests read the trace.
SAConfig short_schedule() {
    SAConfig config;
    config.num_iterations_at_temp = 50;
    config.cooling_rate = 0.5;
    config.min_temperature = 1e-3;
    config.enable_tracing = true;
    return config;
}

// The generator is built for the config's fixed_dimension, so the states it draws agree with the
// constraint the moves keep. With an empty basis the driver draws the starting states from this
// generator.
SAResult run(const SAConfig& config, const StateVector& target, int n, int p, int k,
             std::uint64_t seed, std::vector<StateVector> basis = {}) {
    return run_sa_pauli_expansion(config, target, n, p, k, std::move(basis), seed,
                                  make_random_state_generator(n, p, config.fixed_dimension));
}

// Compares floating-point values with ==, not within a tolerance: the same seed has to repeat the
// same arithmetic to the last bit.
void expect_same_result(const SAResult& a, const SAResult& b) {
    EXPECT_EQ(a.k, b.k);
    EXPECT_EQ(a.basis, b.basis);
    EXPECT_EQ(a.coefficients, b.coefficients);
    EXPECT_EQ(a.cost, b.cost);
    // Fatal, unlike the checks around it, because the loop indexes b.trace by the length of
    // a.trace.
    ASSERT_EQ(a.trace.size(), b.trace.size());
    for (std::size_t i = 0; i < a.trace.size(); ++i) {
        EXPECT_EQ(a.trace[i].current_cost, b.trace[i].current_cost) << i;
        EXPECT_EQ(a.trace[i].move_type, b.trace[i].move_type) << i;
        EXPECT_EQ(a.trace[i].accepted, b.trace[i].accepted) << i;
        EXPECT_EQ(a.trace[i].k_values, b.trace[i].k_values) << i;
    }
}

// Other tests build on these values: short_schedule leaves the initial temperature at 1, and
// several runs count on the early exit at 1e-9.
TEST(Annealing, DefaultConfig) {
    const SAConfig c;
    EXPECT_EQ(c.initial_temperature, 1.0);
    EXPECT_EQ(c.cooling_rate, 0.99);
    EXPECT_EQ(c.num_iterations_at_temp, 1000);
    EXPECT_EQ(c.min_temperature, 1e-5);
    EXPECT_EQ(c.two_func_perturb_prob, 0.1);
    EXPECT_EQ(c.random_replace_prob, 0.01);
    EXPECT_EQ(c.fixed_dimension, -1);
    EXPECT_EQ(c.num_chains, 1);
    EXPECT_EQ(c.early_exit_threshold, 1e-9);
    EXPECT_FALSE(c.enable_tracing);
    EXPECT_FALSE(c.use_real_qubit_moves);
    EXPECT_EQ(c.fit, FitMethod::kQr);
}

// NaN compares false with everything, so a check written as x < 0 would let it pass; infinity
// likewise passes x > 0. The cases below use both to pin down that such values are refused.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Many cases break a second argument as well, one whose check comes later, so the message received
// shows which check ran first. With k = 61 and num_chains = 0, for example, the error has to be
// about k.
TEST(Annealing, DriverChecksInOrder) {
    const StateVector target(4, Complex(0.5, 0.0));
    // The edit gets the config, target, n, p, k and basis, in that order, and spoils a valid set
    // of arguments in place.
    struct Case {
        std::string message;
        std::function<void(SAConfig&, StateVector&, int&, int&, int&, std::vector<StateVector>&)> edit;
    };
    // Listed in the order of the driver's checks. Each edit starts from two qubits, k = 2, a
    // target of length 4 and an empty basis, which is why fixed_dimension = 3 is already out of
    // range.
    const std::vector<Case> cases = {
        // An empty target with n_orig = 0 reports the target first.
        {"target must be non-empty.", [](auto&, auto& t, auto& n, auto&, auto&, auto&) { t.clear(); n = 0; }},
        {"n_orig must be positive.", [](auto& c, auto&, auto& n, auto& p, auto&, auto&) { n = 0; p = 1; c.num_chains = 0; }},
        {"p_prime must be at least 2.", [](auto&, auto&, auto&, auto& p, auto& k, auto&) { p = 1; k = 0; }},
        {"k_subset_size must be positive.", [](auto& c, auto&, auto&, auto&, auto& k, auto&) { k = 0; c.fixed_dimension = -2; }},
        {"fixed_dimension must be -1 or between 0 and n_orig.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.fixed_dimension = 3; }},
        // Two qubits have 60 stabilizer states; k = 61 repeats one, before any other check fails.
        {"k_subset_size must be at most 60, the number of stabilizer states of n_orig qudits of dimension p_prime.",
         [](auto& c, auto&, auto&, auto&, auto& k, auto&) { k = 61; c.num_chains = 0; }},
        {"initial_basis must be empty or have k_subset_size entries.",
         [](auto& c, auto&, auto&, auto&, auto&, auto& b) { b.assign(1, StateVector(4)); c.initial_temperature = 0; }},
        {"every initial_basis entry must have the same length as target.",
         [](auto& c, auto&, auto&, auto&, auto&, auto& b) { b = {StateVector(4), StateVector(3)}; c.cooling_rate = 1; }},
        {"initial_temperature must be positive.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.initial_temperature = inf; c.num_chains = 0; }},
        {"min_temperature must be non-negative.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.min_temperature = nan; }},
        {"initial_temperature must exceed min_temperature.",
         [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.min_temperature = c.initial_temperature; c.cooling_rate = 1.0; }},
        {"cooling_rate must be in the open interval (0, 1).", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.cooling_rate = 0.0; }},
        {"num_iterations_at_temp must be positive.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.num_iterations_at_temp = 0; }},
        {"rtol and atol must be non-negative finite values.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.atol = inf; }},
        {"move probabilities must be in [0, 1] and sum to at most 1.",
         [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.two_func_perturb_prob = 0.6; c.random_replace_prob = 0.5; }},
        {"clifford_ratio must be in [0, 1].", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.clifford_ratio = -0.1; }},
        {"early_exit_threshold must be non-negative.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.early_exit_threshold = nan; c.num_chains = 0; }},
        {"num_chains must be positive.", [](auto& c, auto&, auto&, auto&, auto&, auto&) { c.num_chains = 0; }},
        // The prime and finiteness checks come last, in this order.
        {"p_prime must be a prime.", [](auto&, auto& t, auto&, auto& p, auto&, auto&) { p = 4; t.assign(16, Complex(nan, 0)); }},
        {"target must contain only finite values.",
         [](auto&, auto& t, auto&, auto&, auto&, auto& b) { t[3] = Complex(0, inf); b.assign(2, StateVector(4, nan)); }},
        {"every initial_basis entry must contain only finite values.",
         [](auto&, auto&, auto&, auto&, auto&, auto& b) { b = {StateVector(4, 0.5), StateVector(4)}; b[1][2] = Complex(nan, 0); }},
        // Last: with a fixed dimension the moves keep each support's size.
        {"every initial_basis entry must have p_prime ** fixed_dimension nonzero amplitudes.",
         [](auto& c, auto&, auto&, auto&, auto&, auto& b) { c.fixed_dimension = 1; b = {StateVector{1, 1, 0, 0}, StateVector(4, 0.5)}; }},
    };
    for (const Case& test : cases) {
        // Fresh copies for each case, so that no edit carries over into the next one.
        SAConfig config;
        StateVector t = target;
        int n = 2, p = 2, k = 2;
        std::vector<StateVector> basis;
        test.edit(config, t, n, p, k, basis);
        CerrCapture capture;
        try {
            // The generator is made for fixed valid values rather than the edited n and p, so the
            // exception caught here comes from the driver and not from building the generator.
            run_sa_pauli_expansion(config, t, n, p, k, basis, 1, make_random_state_generator(2, 2, -1));
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << test.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), test.message);
        }
        EXPECT_EQ(capture.text(), "") << test.message;  // nothing written before the checks pass
    }
}

// Each value sits on the edge of its permitted range: the probabilities 0.6 and 0.4 sum to exactly
// 1, fixed_dimension equals n, and the exit threshold is 0. One step at 2e-3 is the whole
// schedule, since halving gives 1e-3, which no longer exceeds the minimum.
TEST(Annealing, BoundaryValuesPassTheChecks) {
    const StateVector target = t_state_power(2);
    SAConfig config;
    config.initial_temperature = 2e-3;  // one block of steps
    config.min_temperature = 1e-3;
    config.two_func_perturb_prob = 0.6;
    config.random_replace_prob = 0.4;
    config.early_exit_threshold = 0.0;
    config.fixed_dimension = 2;
    config.num_iterations_at_temp = 1;
    config.cooling_rate = 0.5;
    CerrCapture capture;
    EXPECT_NO_THROW(run(config, target, 2, 2, 2, 1));
    config.fixed_dimension = -1;
    // The lowest minimum allowed. Halving 2e-3 underflows to zero after a little over a thousand
    // blocks, so the run stays short with one step per block.
    config.min_temperature = 0.0;
    EXPECT_NO_THROW(run(config, target, 2, 2, 2, 1));
}

// A default-constructed generator holds nothing to call. Needing one for the starting basis has to
// be reported as an argument error, not as a failed call in the middle of a run.
TEST(Annealing, MissingGeneratorWithEmptyBasisIsRejected) {
    const StateVector target = t_state_power(2);
    SAConfig config = short_schedule();
    EXPECT_THROW(run_sa_pauli_expansion(config, target, 2, 2, 2, {}, 1, RandomStateGenerator{}),
                 std::invalid_argument);
    // With a basis given, no generator is needed and no replacement move is made.
    CerrCapture capture;
    const SAResult r = run_sa_pauli_expansion(config, target, 2, 2, 1, {t_state_power(2)}, 1,
                                              RandomStateGenerator{});
    // The basis is the target itself, so the start already fits; the small bound leaves room for
    // rounding.
    EXPECT_LT(r.cost, 1e-12);
}

// A schedule that would run no step is refused rather than returning the
// starting basis as if it had been searched.
TEST(Annealing, StartingAtOrBelowTheMinimumTemperatureIsRefused) {
    const StateVector target = t_state_power(2);
    // Two entries of the target's length, as k = 2 asks, so the basis passes its own checks and
    // the temperature is the one thing wrong.
    const std::vector<StateVector> basis = {StateVector{1, 0, 0, 0}, StateVector{0, 2, 0, 0}};
    // 1e-3 equals the minimum that short_schedule sets and 1e-4 lies below it, so equality is
    // covered as well.
    for (double start : {1e-3, 1e-4}) {
        SAConfig config = short_schedule();
        config.initial_temperature = start;
        CerrCapture capture;
        try {
            run(config, target, 2, 2, 2, 5, basis);
            ADD_FAILURE() << "no error for a start at " << start;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "initial_temperature must exceed min_temperature.");
        }
        EXPECT_EQ(capture.text(), "");
    }
}

TEST(Annealing, ConsoleLinesOfATinySchedule) {
    const StateVector target = t_state_power(2);
    SAConfig config;
    config.num_iterations_at_temp = 3;
    config.cooling_rate = 0.2;
    config.min_temperature = 0.001;
    CerrCapture capture;
    const SAResult r = run(config, target, 2, 2, 1, 3);
    // Blocks run at 1, 0.2, 0.04, 0.008 and 0.0016; a progress line follows
    // the first block of each lower decade, so 0.0016 (still 1e-3) has none.
    std::istringstream lines(capture.text());
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Fatal, because front() and back() below need lines to exist.
    ASSERT_GE(all.size(), 2u);
    // rfind with position 0 can match at the start of the line only, so a result of 0 means the
    // line begins with this text.
    EXPECT_EQ(all.front().rfind("SA Pauli Expansion Initial (k=1): Temp=1, Cost=", 0), 0u);
    std::vector<std::string> temps;
    for (const std::string& l : all) {
        // Cut at the colon, which keeps the temperature and drops the rest of the line, whose
        // numbers depend on the run.
        if (l.rfind("  Temp=", 0) == 0) temps.push_back(l.substr(0, l.find(':')));
    }
    // The stream prints six significant digits, which hides that 0.2 * 0.2 is 0.04000000000000001
    // in binary.
    EXPECT_EQ(temps, (std::vector<std::string>{"  Temp=0.2", "  Temp=0.04", "  Temp=0.008"}));
    std::ostringstream finished;
    // The cost is printed in both places since a run's error equals its cost. The text matches
    // only while the driver formats numbers as a plain stream does.
    finished << "Finished SA for k=1. Best cost: " << r.cost << ", Best error: " << r.cost;
    EXPECT_EQ(all.back(), finished.str());
}

// The starting basis is the target, so the cost is below the default threshold from the outset.
// The threshold is tested after a step and not before the first, hence one trace entry rather than
// none.
TEST(Annealing, EarlyExitAfterOneStepWhenTheStartIsExact) {
    const StateVector target = t_state_power(2);
    SAConfig config = short_schedule();
    CerrCapture capture;
    const SAResult r = run(config, target, 2, 2, 1, 9, {target});
    EXPECT_EQ(r.trace.size(), 1u);
    EXPECT_NE(capture.text().find("  Reached early exit threshold ("), std::string::npos);
    EXPECT_NE(capture.text().find("). Ending SA early!\n"), std::string::npos);
}

TEST(Annealing, TraceInvariantsAndReproducibility) {
    const StateVector target = t_state_power(3);
    SAConfig config = short_schedule();
    // Raised so that all three kinds of move turn up. With chances of 0.1, 0.3 and the remaining
    // 0.6, a full run of 500 steps makes about 50, 150 and 300 of them.
    config.random_replace_prob = 0.1;
    config.two_func_perturb_prob = 0.3;
    config.clifford_ratio = 0.3;
    std::string first_console;
    SAResult first;
    {
        // The enclosing braces end this capture before the second run starts its own, so the two
        // texts can be compared.
        CerrCapture capture;
        first = run(config, target, 3, 2, 3, 11);
        first_console = capture.text();
    }
    ASSERT_FALSE(first.trace.empty());
    EXPECT_EQ(first.error, first.cost);
    std::array<int, 3> moves{};
    for (std::size_t i = 0; i < first.trace.size(); ++i) {
        const SATraceEntry& e = first.trace[i];
        EXPECT_EQ(e.iteration, static_cast<int>(i));
        // The best cost can stay or fall from step to step, but not rise.
        if (i > 0) EXPECT_LE(e.best_cost, first.trace[i - 1].best_cost);
        // Holds at each entry because a step that improves on the best updates it before the entry
        // is written.
        EXPECT_LE(e.best_cost, e.current_cost);
        EXPECT_EQ(e.k_values.size(), 3u);
        ++moves[static_cast<std::size_t>(e.move_type)];
        // A rejected move leaves the chain where it was. The first entry is left out because the
        // starting cost is not in the trace.
        if (!e.accepted && i > 0) EXPECT_EQ(e.current_cost, first.trace[i - 1].current_cost);
    }
    EXPECT_GT(moves[0], 0);
    EXPECT_GT(moves[1], 0);
    EXPECT_GT(moves[2], 0);
    EXPECT_EQ(first.cost, first.trace.back().best_cost);
    // The best basis really has the reported cost.
    EXPECT_EQ(least_squares_solve(target, first.basis, 1e-5, 1e-8).residual_norm, first.cost);

    CerrCapture capture;
    const SAResult second = run(config, target, 3, 2, 3, 11);
    expect_same_result(first, second);
    EXPECT_EQ(capture.text(), first_console);
}

TEST(Annealing, SingleChainEqualsChainZeroOfAMultiChainRun) {
    const StateVector target = t_state_power(3);
    SAConfig config = short_schedule();
    CerrCapture capture;
    const SAResult single = run(config, target, 3, 2, 2, 21);
    SAResult chains[3];
    // Chain i of a run is seeded with seed + 1000003 * i, here 21, 1000024 and 2000027, so
    // one-chain runs with these seeds reproduce the chains of the run below.
    for (int i = 0; i < 3; ++i) chains[i] = run(config, target, 3, 2, 2, 21 + 1000003ULL * i);
    config.num_chains = 3;
    const SAResult multi = run(config, target, 3, 2, 2, 21);
    expect_same_result(single, chains[0]);
    int best = 0;
    // The strict comparison leaves a tie with the lower index, the same rule the driver uses to
    // pick its result.
    for (int i = 1; i < 3; ++i) if (chains[best].cost > chains[i].cost) best = i;
    expect_same_result(multi, chains[best]);
}

TEST(Annealing, MultiChainConsoleAndTiesGoToTheLowerIndex) {
    // Every chain starts at cost exactly 0, which no step can beat, and stops
    // after one step: all chains tie.
    const StateVector target = {1, 0, 0, 0};
    SAConfig config = short_schedule();
    config.num_chains = 3;
    CerrCapture capture;
    const SAResult r = run(config, target, 2, 2, 1, 5, {target});
    const std::string text = capture.text();
    SAConfig one = config;
    one.num_chains = 1;
    const SAResult chain0 = run(one, target, 2, 2, 1, 5, {target});
    expect_same_result(r, chain0);
    // Found at position 0, so the launch line comes first and chain 0's opening line follows it
    // directly.
    EXPECT_EQ(text.rfind("Launching 3 parallel SA chains for k=1...\nSA Pauli Expansion Initial (k=1)", 0), 0u);
    const auto c0 = text.find("  Chain 0 finished: cost=0, error=0\n");
    const auto c1 = text.find("  Chain 1 finished: cost=0, error=0\n");
    const auto c2 = text.find("  Chain 2 finished: cost=0, error=0\n");
    const auto best = text.find("Best across 3 chains: cost=0, error=0\n");
    // find returns npos, the largest value, for a missing text. The chain of strict comparisons
    // together with the last check against npos therefore proves that each line is present as well
    // as in order.
    EXPECT_LT(text.find("Finished SA for k=1."), c0);
    EXPECT_LT(c0, c1);
    EXPECT_LT(c1, c2);
    EXPECT_LT(c2, best);
    EXPECT_NE(best, std::string::npos);
    // Searches again from one character past the first match; npos means there is no second one.
    EXPECT_EQ(text.find("Finished SA", text.find("Finished SA") + 1), std::string::npos);  // only chain 0 talks
}

TEST(Annealing, ChainSeedsWrapAroundInSixtyFourBits) {
    const StateVector target = t_state_power(3);
    SAConfig config = short_schedule();
    config.num_chains = 2;
    std::string text;
    {
        CerrCapture capture;
        // The seed is 2^64 - 6, so adding 1000003 for chain 1 wraps around to 999997.
        run(config, target, 3, 2, 2, ~0ULL - 5);
        text = capture.text();
    }
    config.num_chains = 1;
    CerrCapture capture;
    // The wrapped seed, 1000003 - 6 = 999997, written without overflow. This run has to end at the
    // cost the two-chain run printed for chain 1.
    const SAResult chain1 = run(config, target, 3, 2, 2, 1000003ULL - 6);
    std::ostringstream line;
    line << "  Chain 1 finished: cost=" << chain1.cost << ", error=" << chain1.error << "\n";
    EXPECT_NE(text.find(line.str()), std::string::npos) << text;
}

TEST(Annealing, ZeroMinimumTemperatureStillEnds) {
    const StateVector target = t_state_power(2);
    SAConfig config;
    config.num_iterations_at_temp = 1;
    config.cooling_rate = 0.9;  // above one half: the product sticks at the smallest subnormal
    config.min_temperature = 0.0;
    // With a threshold of 0 the run has to end by its temperature rather than by a good enough
    // fit.
    config.early_exit_threshold = 0.0;
    config.enable_tracing = true;
    CerrCapture capture;
    const SAResult r = run(config, target, 2, 2, 1, 2, {StateVector{1, 0, 0, 0}});
    // 1 * 0.9^b reaches the subnormal range after about 7000 blocks.
    EXPECT_GT(r.trace.size(), 6000u);
    EXPECT_LT(r.trace.size(), 8000u);
}

// Each trace entry lists one support dimension per basis state, so with k = 2 it has to read {d,
// d} after each step, whichever move was made. For p = 3 and d = 2 that means 9 nonzero amplitudes
// per state.
TEST(Annealing, FixedDimensionMovesKeepTheSupportSize) {
    const StateVector target = t_state_power(3);
    for (int p : {2, 3}) {
        for (int d : {0, 1, 2}) {
            SAConfig config = short_schedule();
            config.fixed_dimension = d;
            config.random_replace_prob = 0.05;
            config.two_func_perturb_prob = 0.3;
            // Qutrits need a target of length 3^3 = 27, so the qubit target cannot serve; the
            // uniform vector has norm 1.
            StateVector t = p == 2 ? target : StateVector(27, Complex(1.0 / std::sqrt(27.0), 0));
            CerrCapture capture;
            const SAResult r = run(config, t, 3, p, 2, 4);
            for (const SATraceEntry& e : r.trace) {
                EXPECT_EQ(e.k_values, (std::vector<int>{d, d})) << "p=" << p << " d=" << d;
            }
        }
    }
}

// The dimension is the logarithm to base p of the number of nonzero amplitudes, rounded. The zero
// vector gives 0 instead of the logarithm of 0, and the entry 1e-6 beside 1 is not counted: two
// entries would give 1.
TEST(Annealing, SupportDimension) {
    EXPECT_EQ(support_dimension(StateVector(8), 2), 0);
    EXPECT_EQ(support_dimension(StateVector{1e-6, 0, 1, 0}, 2), 0);
    EXPECT_EQ(support_dimension(StateVector(9, Complex(1.0 / 3, 0)), 3), 2);
    EXPECT_EQ(support_dimension(StateVector{1, 1, 1, 0, 0, 0, 0, 0}, 2), 2);  // log2 3 = 1.58 rounds to 2
}

// A combination of two random two-qudit stabilizer states, which lies in the
// span of k = 2 of them, and the schedule that finds such fits.
StateVector sum_of_two_stabilizer_states(int p) {
    // A fixed seed, so each call returns the same target for a given p; the annealing seeds in the
    // tests below were picked for these targets.
    Mt19937_64 rng(77);
    const RandomStateGenerator gen = make_random_state_generator(2, p, -1);
    StateVector target(static_cast<std::size_t>(p * p));
    const Complex weights[] = {Complex(0.6, 0.1), Complex(-0.3, 0.4)};
    for (const Complex& w : weights) {
        // One rng serves both draws and moves on between them, so the second state does not simply
        // repeat the first draw.
        const StateVector s = gen(rng);
        for (std::size_t i = 0; i < target.size(); ++i) target[i] += w * s[i];
    }
    return target;
}

// From 1 down to the default minimum 1e-5 the factor 0.9 gives 110 blocks, as 0.9^109 is 1.03e-5.
// With 200 steps each, a chain makes at most 22000 steps.
SAConfig exact_fit_schedule() {
    SAConfig config;
    config.num_iterations_at_temp = 200;
    config.cooling_rate = 0.9;
    config.clifford_ratio = 0.3;  // Fourier moves reach qutrit states that projections miss
    return config;
}

TEST(Annealing, FindsAnExactFitForASumOfStabilizerStates) {
    for (int p : {2, 3}) {
        const StateVector target = sum_of_two_stabilizer_states(p);
        SAConfig config = exact_fit_schedule();
        config.num_chains = 4;  // one chain in about twenty misses the fit at this schedule
        CerrCapture capture;
        const SAResult r = run(config, target, 2, p, 2, 1);
        // The bound equals the default early exit threshold, so a chain that stopped early on its
        // fit passes.
        EXPECT_LE(r.cost, 1e-9) << "p=" << p;
    }
}

// With fit kUpdate the costs that steer the search come from the updated
// factorisation, but what a run returns is the fresh fit of its best basis;
// runs repeat exactly, and chain 0 of a multi-chain run is the one-chain run.
// The default fit forms coefficients only for a new best basis, from the
// factorisation the chain keeps; they must be those of the basis reported,
// also when the best came early and many later steps refactorised.
TEST(Annealing, DefaultFitReportsTheCoefficientsOfItsBestBasis) {
    struct Case { int n, p, k; std::uint64_t seed; };
    // The last case has six states in a space of four dimensions, so they are linearly dependent
    // and the coefficients are not unique; they still have to match the fresh solve.
    for (const Case c : {Case{3, 2, 3, 5}, Case{2, 3, 3, 6}, Case{2, 2, 6, 7}}) {
        // Qutrit targets have length 9 because the one case with p = 3 has n = 2. A case with
        // another n would need p**n here.
        const std::size_t length = c.p == 2 ? std::size_t{1} << c.n : std::size_t{9};
        StateVector target(length);
        for (std::size_t i = 0; i < length; ++i) {
            // A dense vector whose real and imaginary parts follow different frequencies, so the
            // coefficients are not simple round numbers.
            target[i] = Complex(std::cos(0.7 * static_cast<double>(i)), std::sin(1.3 * static_cast<double>(i)));
        }
        divide_by_norm(target, state_norm(target));
        SAConfig config = short_schedule();
        config.two_func_perturb_prob = 0.3;
        const SAResult r = run(config, target, c.n, c.p, c.k, c.seed);
        const LeastSquaresResult fresh = least_squares_solve(target, r.basis, 1e-5, 1e-8);
        EXPECT_EQ(r.cost, fresh.residual_norm) << "n=" << c.n << " p=" << c.p << " k=" << c.k;
        EXPECT_EQ(r.coefficients, fresh.coefficients) << "n=" << c.n << " p=" << c.p << " k=" << c.k;
    }
}

TEST(Annealing, UpdatedFitRunsRepeatAndReportAFreshFitOfTheBestBasis) {
    const StateVector target = t_state_power(4);
    SAConfig config = short_schedule();
    config.fit = FitMethod::kUpdate;
    config.random_replace_prob = 0.05;
    config.two_func_perturb_prob = 0.3;
    config.clifford_ratio = 0.2;
    std::string first_console;
    SAResult first;
    {
        CerrCapture capture;
        first = run(config, target, 4, 2, 4, 13);
        first_console = capture.text();
    }
    const LeastSquaresResult fresh = least_squares_solve(target, first.basis, 1e-5, 1e-8);
    EXPECT_EQ(first.cost, fresh.residual_norm);
    EXPECT_EQ(first.error, fresh.residual_norm);
    EXPECT_EQ(first.coefficients, fresh.coefficients);
    ASSERT_FALSE(first.trace.empty());
    // The trace holds the updated cost and the result the fresh one. They differ by rounding, so
    // this comparison has a tolerance while those with the fresh solve are exact.
    EXPECT_NEAR(first.trace.back().best_cost, first.cost, 1e-12);
    std::ostringstream finished;
    finished << "Finished SA for k=4. Best cost: " << first.cost << ", Best error: " << first.cost << "\n";
    EXPECT_NE(first_console.find(finished.str()), std::string::npos) << first_console;

    CerrCapture capture;
    expect_same_result(first, run(config, target, 4, 2, 4, 13));
    EXPECT_EQ(capture.text(), first_console);
    config.num_chains = 2;
    // Chain 1 of the two-chain run, repeated alone under its seed 13 + 1000003 = 1000016.
    const SAResult chain1 = [&] { SAConfig one = config; one.num_chains = 1; return run(one, target, 4, 2, 4, 13 + 1000003); }();
    // With <= a tie goes to chain 0, as in the driver. The whole result is compared, trace
    // included, and not just the cost.
    expect_same_result(run(config, target, 4, 2, 4, 13), first.cost <= chain1.cost ? first : chain1);
}

// Exact decompositions: the updated cost itself, which decides the early exit
// here, reaches rounding level.
TEST(Annealing, UpdatedFitFindsExactFits) {
    for (int p : {2, 3}) {
        const StateVector target = sum_of_two_stabilizer_states(p);
        SAConfig config = exact_fit_schedule();
        // Far below the default 1e-9, so the search goes on until the updated cost itself is down
        // to rounding error.
        config.early_exit_threshold = 1e-14;
        config.enable_tracing = true;
        config.fit = FitMethod::kUpdate;
        CerrCapture capture;
        const SAResult r = run(config, target, 2, p, 2, 2);  // a seed whose chain finds both fits
        EXPECT_LE(r.cost, 1e-14) << "p=" << p;
        // Checks the updated cost, where the line above checks the fresh one; both have to reach
        // the threshold.
        EXPECT_LE(r.trace.back().best_cost, 1e-14) << "p=" << p;
        EXPECT_NE(capture.text().find("Ending SA early!"), std::string::npos) << "p=" << p;
    }
}

TEST(Annealing, ChainErrorSurfacesAfterEveryChainFinished) {
    const StateVector target = t_state_power(2);
    SAConfig config = short_schedule();
    config.num_chains = 4;
    // About every second step draws a new state, so the chains call the generator often enough to
    // reach the failing call.
    config.random_replace_prob = 0.5;
    // The generator fails at the 200th call overall, a few hundred calls
    // before the four chains would end, so another chain is always running
    // or handed out by then. The failing call waits until that chain has made
    // a call of its own, so that the error comes while it runs.
    std::atomic<int> calls{0};
    std::atomic<int> after_failure{0};
    const RandomStateGenerator inner = make_random_state_generator(2, 2, -1);
    // The counters are captured by reference, so copies of the generator in different chains count
    // together.
    const RandomStateGenerator failing = [&](Mt19937_64& rng) {
        // The atomic increment gives each call its own number, so exactly one call is the 200th.
        const int call = ++calls;
        if (call == 200) {
            // The deadline keeps the test from hanging if no other chain calls again;
            // after_failure then stays 0 and the last check fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (after_failure == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            throw std::runtime_error("injected failure");
        }
        if (call > 200) ++after_failure;
        return inner(rng);
    };
    CerrCapture capture;
    EXPECT_THROW(run_sa_pauli_expansion(config, target, 2, 2, 2, {}, 3, failing), std::runtime_error);
    // No chain is still running: the counters no longer move.
    const int seen = calls.load();
    // A chain left running would draw again within this pause and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), seen);
    // Confirms the situation the test is about: another chain was still drawing after the failing
    // call had begun.
    EXPECT_GT(after_failure.load(), 0);
}

// Linux lists one directory under /proc/self/task for each thread of the process, so counting the
// entries counts the threads.
int live_threads() {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST(Annealing, AllocationFailureInAChainSurfacesAfterEveryOtherChainEnded) {
    const StateVector target = t_state_power(2);
    SAConfig config = short_schedule();
    config.num_chains = 4;
    config.random_replace_prob = 0.2;
    config.enable_tracing = false;
    constexpr std::uint64_t seed = 9;
    const RandomStateGenerator inner = make_random_state_generator(2, 2, -1);
    // Chain 0 is the one that writes progress lines and chain 2 is a silent one, so the failure is
    // tried in both roles.
    for (const int failing : {0, 2}) {
        SCOPED_TRACE(failing);
        std::atomic<int> calls{0};
        // Every chain gets its own copy of the generator, and so of `chain`.
        const RandomStateGenerator generator = [&, failing, chain = -1](Mt19937_64& rng) mutable {
            if (chain < 0) {
                // A chain's first draw comes from its freshly seeded generator.
                for (int i = 0; i < config.num_chains; ++i) {
                    // Engines compare equal when their states do, so this matches only before the
                    // chain has drawn anything. The copy then remembers its index for later calls.
                    // The seeds are 9, 1000012, 2000015 and 3000018.
                    if (rng == Mt19937_64(seed + static_cast<std::uint64_t>(i) * 1000003)) chain = i;
                }
            }
            // Thrown at the chain's first draw, while its starting basis is being made, and not
            // counted in calls.
            if (chain == failing) throw std::bad_alloc();
            ++calls;
            // The last chain is slow, so it is still running when the failure
            // is collected.
            if (chain == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return inner(rng);
        };
        const int threads_before = live_threads();
        CerrCapture capture;
        EXPECT_THROW(run_sa_pauli_expansion(config, target, 2, 2, 2, {}, seed, generator), std::bad_alloc);
        // No chain is left running: nothing draws any more and the chains'
        // threads are gone.
        const int seen = calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(calls.load(), seen);
        // The kernel may list a thread for a moment after it was joined, so the count is polled
        // for up to 50 * 2 ms = 100 ms before it is judged.
        for (int i = 0; i < 50 && live_threads() != threads_before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(live_threads(), threads_before);
        // A run that failed has no best chain to announce.
        EXPECT_EQ(capture.text().find("Best across"), std::string::npos);
    }
}


TEST(Annealing, StopRequestEndsEveryChainAfterItsCurrentStep) {
    const StateVector target = t_state_power(3);
    SAConfig config = short_schedule();
    std::stop_source stop;
    // Requested before the run begins, so the first test of the token already sees it; each chain
    // still completes one step and has a result to return.
    stop.request_stop();
    CerrCapture capture;
    for (int chains : {1, 3}) {
        config.num_chains = chains;
        const SAResult r = run_sa_pauli_expansion(config, target, 3, 2, 2, {}, 8,
                                                  make_random_state_generator(3, 2, -1),
                                                  stop.get_token());
        EXPECT_EQ(r.trace.size(), 1u) << chains;
        // A stopped run returns a usable result: its cost is the best its short trace reached.
        EXPECT_EQ(r.cost, r.trace.back().best_cost);
    }
    // Without a request the same run goes through its whole schedule.
    config.num_chains = 1;
    const std::stop_source go;
    const SAResult full = run_sa_pauli_expansion(config, target, 3, 2, 2, {}, 8,
                                                 make_random_state_generator(3, 2, -1),
                                                 go.get_token());
    // 2^-9 = 0.00195 is the last temperature above 1e-3, which makes ten blocks of 50 steps. The
    // exact count also shows that no early exit cut the run short.
    EXPECT_EQ(full.trace.size(), 50u * 10u);  // blocks at 1, 0.5, ..., 2^-9
}

}  // namespace
}  // namespace velmar
