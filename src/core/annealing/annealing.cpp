#include "core/annealing/annealing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "core/annealing/annealing_chain.h"
#include "core/annealing/annealing_checks.h"
#include "core/ground/power_of_two_scale.h"
#include "core/runtime/usable_cpus.h"

namespace velmar {
namespace {

void check_arguments(const SAConfig& config, const StateVector& target, int n_orig, int p_prime,
                     int k_subset_size, const std::vector<StateVector>& initial_basis,
                     const RandomStateGenerator& random_state_generator) {
    if (target.empty()) {
        throw std::invalid_argument("target must be non-empty.");
    }
    check_problem_size(n_orig, p_prime, k_subset_size, config.fixed_dimension);
    check_initial_basis_count(initial_basis.size(), k_subset_size);
    for (const StateVector& state : initial_basis) {
        check_initial_basis_entry_length(state.size(), target.size());
    }
    check_schedule_and_moves(config);
    check_num_chains(config.num_chains);
    if (initial_basis.empty() && !random_state_generator) {
        throw std::invalid_argument(
            "random_state_generator is required when initial_basis is empty.");
    }
    check_prime_and_finite(p_prime, target, initial_basis);
    check_initial_basis_support(p_prime, config.fixed_dimension, initial_basis);
}

SAResult run_scaled(const SAConfig& config, const StateVector& target, int n_orig, int p_prime,
                    int k_subset_size, std::vector<StateVector> initial_basis, std::uint64_t seed,
                    RandomStateGenerator random_state_generator, std::stop_token stop, int e);

// A chain's result, or the error that ended it.
using ChainOutcome = std::variant<SAResult, std::exception_ptr>;

// The exponent e by which the target is scaled (by 2^-e) for the search: its
// own scale_exponent, brought as near 0 as the settings measured in the
// cost's units need (scaled alike, they must stay normal doubles, or a tiny
// target's temperatures would overflow and a huge one's underflow), but never
// so far that the target's largest entry leaves the range where its squares
// stay normal. Where the two ranges do not meet, the least e at which neither
// overflows is taken: a setting or an entry that underflows merely stops
// mattering, while one that overflows ends the search.
int search_scale_exponent(const SAConfig& config, const StateVector& target) {
    const int e = scale_exponent(target);
    int largest = std::numeric_limits<int>::min();
    int smallest = std::numeric_limits<int>::max();
    for (double setting : {config.initial_temperature, config.min_temperature,
                           config.early_exit_threshold, config.atol}) {
        if (setting > 0.0 && std::isfinite(setting)) {
            largest = std::max(largest, std::ilogb(setting));
            smallest = std::min(smallest, std::ilogb(setting));
        }
    }
    if (largest == std::numeric_limits<int>::min()) {
        return e;
    }
    // ilogb(x) - e within the normal exponents [-1022, 1023], with room.
    int low = largest - 1020;
    int high = smallest + 1020;
    if (const auto safe = safe_scale_range(target)) {
        low = std::max(low, safe->first);
        high = std::min(high, safe->second);
    }
    return low <= high ? std::clamp(e, low, high) : low;
}

int worker_count(int chains) {
    return std::min(chains, detail::usable_cpus());
}

SAResult run_parallel_chains(const SAConfig& config, const SAProblem& problem,
                             const std::vector<StateVector>& initial_basis, std::uint64_t seed,
                             const RandomStateGenerator& random_state_generator,
                             std::stop_token stop) {
    const int chains = config.num_chains;
    if (config.verbose) {
        std::cerr << "Launching " << chains << " parallel SA chains for k=" << problem.k
                  << "...\n";
    }

    // Workers take chains in index order; this thread reports and compares
    // them in the same order, so the console lines, the winner and the error
    // that surfaces do not depend on which worker ran which chain.
    std::mutex mutex;
    std::condition_variable chain_finished;
    std::map<int, ChainOutcome> finished;  // finished, not yet reported
    int next_chain = 0;
    bool abandoned = false;
    const auto work = [&] {
        while (true) {
            int i = 0;
            {
                const std::lock_guard lock(mutex);
                if (abandoned || next_chain == chains) {
                    return;
                }
                i = next_chain++;
            }
            const std::uint64_t chain_seed = seed + static_cast<std::uint64_t>(i) * kChainSeedStride;
            ChainOutcome outcome;
            try {
                outcome = run_sa_chain(config, problem, initial_basis, chain_seed,
                                       random_state_generator, config.verbose && i == 0, stop);
            } catch (...) {
                outcome = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                finished.emplace(i, std::move(outcome));
            }
            chain_finished.notify_all();
        }
    };

    double best_cost = std::numeric_limits<double>::infinity();
    SAResult best;
    best.k = problem.k;
    best.cost = best_cost;
    {
        // Declared last, so that on any error every worker finishes its
        // current chain before the state it uses goes away.
        std::vector<std::jthread> pool;
        const int workers = worker_count(chains);
        pool.reserve(static_cast<std::size_t>(workers));
        try {
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back(work);
            }
        } catch (...) {
            const std::lock_guard lock(mutex);
            abandoned = true;
            throw;
        }
        for (int i = 0; i < chains; ++i) {
            ChainOutcome outcome;
            {
                std::unique_lock lock(mutex);
                chain_finished.wait(lock, [&] { return finished.contains(i); });
                auto node = finished.extract(i);
                outcome = std::move(node.mapped());
                if (std::holds_alternative<std::exception_ptr>(outcome)) {
                    abandoned = true;  // later chains would not be reported
                }
            }
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                std::rethrow_exception(*error);
            }
            SAResult& result = std::get<SAResult>(outcome);
            if (config.verbose) {
                std::cerr << "  Chain " << i << " finished: cost=" << result.cost
                          << ", error=" << result.error << "\n";
            }
            if (best_cost > result.cost) {  // ties keep the lower chain index
                best_cost = result.cost;
                best = std::move(result);
            }
        }
    }
    if (config.verbose) {
        std::cerr << "Best across " << chains << " chains: cost=" << best_cost
                  << ", error=" << best.error << "\n";
    }
    return best;
}

}  // namespace

SAResult run_sa_pauli_expansion(const SAConfig& config, const StateVector& target, int n_orig,
                                int p_prime, int k_subset_size,
                                std::vector<StateVector> initial_basis, std::uint64_t seed,
                                RandomStateGenerator random_state_generator,
                                std::stop_token stop) {
    check_arguments(config, target, n_orig, p_prime, k_subset_size, initial_basis,
                    random_state_generator);
    const int e = search_scale_exponent(config, target);
    if (e != 0) {
        return run_scaled(config, target, n_orig, p_prime, k_subset_size, std::move(initial_basis),
                          seed, std::move(random_state_generator), stop, e);
    }
    const SAProblem problem{target, n_orig, p_prime, k_subset_size};
    if (config.num_chains == 1) {
        return run_sa_chain(config, problem, std::move(initial_basis), seed,
                            std::move(random_state_generator), config.verbose, stop);
    }
    return run_parallel_chains(config, problem, initial_basis, seed, random_state_generator, stop);
}

namespace {

// The search of target * 2^-e with every setting measured in the cost's units
// (temperatures, the early-exit threshold, atol) scaled alike: powers of two
// scale exactly, so this is the unscaled search step for step, run where the
// target's squares neither overflow nor underflow. Costs, coefficients and the
// trace are scaled back; the console lines show the scaled run's figures.
SAResult run_scaled(const SAConfig& config, const StateVector& target, int n_orig, int p_prime,
                    int k_subset_size, std::vector<StateVector> initial_basis, std::uint64_t seed,
                    RandomStateGenerator random_state_generator, std::stop_token stop, int e) {
    SAConfig scaled = config;
    scaled.initial_temperature = std::ldexp(config.initial_temperature, -e);
    scaled.min_temperature = std::ldexp(config.min_temperature, -e);
    scaled.early_exit_threshold = std::ldexp(config.early_exit_threshold, -e);
    scaled.atol = std::ldexp(config.atol, -e);
    StateVector scaled_target = target;
    scale_by_power_of_two(scaled_target, -e);
    SAResult result = run_sa_pauli_expansion(scaled, scaled_target, n_orig, p_prime, k_subset_size,
                                             std::move(initial_basis), seed,
                                             std::move(random_state_generator), stop);
    scale_by_power_of_two(result.coefficients, e);
    result.cost = std::ldexp(result.cost, e);
    result.error = std::ldexp(result.error, e);
    for (SATraceEntry& row : result.trace) {
        row.temperature = std::ldexp(row.temperature, e);
        row.current_cost = std::ldexp(row.current_cost, e);
        row.best_cost = std::ldexp(row.best_cost, e);
    }
    return result;
}

}  // namespace

}  // namespace velmar
