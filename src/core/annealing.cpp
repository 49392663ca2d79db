/*
 * Checks the arguments of an annealing search, then runs it either as one chain on the calling
 * thread or as several chains on threads of their own, keeping the result with the lowest cost.
 * The chains share the config, the target and the stop flag, and differ only in their seeds. No
 * thread starts before the checks have passed, and every thread has ended by the time the call
 * returns or throws.
 */
#include "core/annealing.h"

#include <future>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "core/annealing_chain.h"
#include "core/annealing_checks.h"

namespace velmar {
namespace {

// The product with the chain index is unsigned, so large seeds wrap modulo 2^64. With seed 42,
// chain 2 starts from 42 + 2 * 1000003 = 2000048.
constexpr std::uint64_t kChainSeedStride = 1000003;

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
    // An empty basis is accepted only with a generator, since the chains then have no other source
    // of starting states.
    if (initial_basis.empty() && !random_state_generator) {
        throw std::invalid_argument(
            "random_state_generator is required when initial_basis is empty.");
    }
}

SAResult run_parallel_chains(const SAConfig& config, const StateVector& target, int n_orig,
                             int p_prime, int k_subset_size,
                             const std::vector<StateVector>& initial_basis, std::uint64_t seed,
                             const RandomStateGenerator& random_state_generator,
                             const std::atomic<bool>* stop_requested) {
    const int chains = config.num_chains;
    std::cerr << "Launching " << chains << " parallel SA chains for k=" << k_subset_size << "...\n";

    // A future from std::async waits for its thread when destroyed, so on any
    // error below every chain already started finishes before we leave.
    std::vector<std::future<SAResult>> pending;
    pending.reserve(static_cast<std::size_t>(chains));
    for (int i = 0; i < chains; ++i) {
        const std::uint64_t chain_seed = seed + static_cast<std::uint64_t>(i) * kChainSeedStride;
        // std::cref shares config and target without copying, which holds because the futures are
        // finished before this function returns. The basis and the generator are copied for each
        // chain. Only chain 0 is verbose, so progress lines from different threads do not mix.
        pending.push_back(std::async(std::launch::async, run_sa_chain, std::cref(config),
                                     std::cref(target), n_orig, p_prime, k_subset_size,
                                     initial_basis, chain_seed, random_state_generator, i == 0,
                                     stop_requested));
    }

    double best_cost = std::numeric_limits<double>::infinity();
    SAResult best;
    // These values are what the caller gets if no chain reports a cost below infinity; a NaN cost
    // fails the comparison below and is passed over.
    best.k = k_subset_size;
    best.cost = best_cost;
    for (int i = 0; i < chains; ++i) {
        // Waits for chain i even if later ones are done, so the report keeps index order. An
        // exception from the chain is rethrown here, and the lowest failing index is the one that
        // surfaces.
        SAResult result = pending[static_cast<std::size_t>(i)].get();
        std::cerr << "  Chain " << i << " finished: cost=" << result.cost
                  << ", error=" << result.error << "\n";
        if (best_cost > result.cost) {  // ties keep the lower chain index
            best_cost = result.cost;
            best = std::move(result);
        }
    }
    std::cerr << "Best across " << chains << " chains: cost=" << best_cost
              << ", error=" << best.error << "\n";
    return best;
}

}  // namespace

SAResult run_sa_pauli_expansion(const SAConfig& config, const StateVector& target, int n_orig,
                                int p_prime, int k_subset_size,
                                std::vector<StateVector> initial_basis, std::uint64_t seed,
                                RandomStateGenerator random_state_generator,
                                const std::atomic<bool>* stop_requested) {
    check_arguments(config, target, n_orig, p_prime, k_subset_size, initial_basis,
                    random_state_generator);
    // A single chain uses the seed unchanged, as chain 0 of a parallel run does, and can take over
    // the basis by move.
    if (config.num_chains == 1) {
        return run_sa_chain(config, target, n_orig, p_prime, k_subset_size,
                            std::move(initial_basis), seed, std::move(random_state_generator),
                            /*verbose=*/true, stop_requested);
    }
    return run_parallel_chains(config, target, n_orig, p_prime, k_subset_size, initial_basis, seed,
                               random_state_generator, stop_requested);
}

}  // namespace velmar
