#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"
#include "core/moves/stabilizer_sampler.h"

namespace velmar {

// How a chain computes the cost of each step. kQr refits the basis with a
// fresh Householder QR, reproducible to the bit; kUpdate keeps a factorisation
// of the current basis and updates it for the columns a move changes (see
// updated_fit.h), at a fraction of the cost.
enum class FitMethod { kQr, kUpdate };

// Chain i of a multi-chain run starts from the seed seed + i * kChainSeedStride
// (mod 2^64); drivers that run chains elsewhere use the same seeds.
inline constexpr std::uint64_t kChainSeedStride = 1000003;

struct SAConfig {
    double initial_temperature = 1.0;
    double cooling_rate = 0.99;
    int num_iterations_at_temp = 1000;
    double min_temperature = 1e-5;
    double rtol = 1e-5;
    double atol = 1e-8;
    double two_func_perturb_prob = 0.1;
    double random_replace_prob = 0.01;
    bool use_real_qubit_moves = false;
    double clifford_ratio = 0.0;
    bool qudit_phase_gate = false;  // for p > 3, Clifford moves apply the quadratic phase gate
    int fixed_dimension = -1;
    double early_exit_threshold = 1e-9;
    int num_chains = 1;
    bool enable_tracing = false;
    bool verbose = true;  // false: no console lines at all
    FitMethod fit = FitMethod::kQr;
};

// What a search fits: k states of n qudits of prime dimension p whose span
// comes closest to the target.
struct SAProblem {
    const StateVector& target;
    int n = 0;
    int p = 0;
    int k = 0;
};

struct SATraceEntry {
    int iteration = 0;
    double temperature = 0.0;
    double current_cost = 0.0;
    double best_cost = 0.0;
    bool accepted = false;
    int move_type = 0;  // 0 replacement, 1 two-function, 2 single-function
    std::vector<int> k_values;
};

struct SAResult {
    int k = 0;
    std::vector<StateVector> basis;
    std::vector<Complex> coefficients;
    double error = 0.0;
    double cost = 0.0;
    std::vector<SATraceEntry> trace;
};

// Simulated annealing for k states whose span fits `target` best. One chain
// runs on the calling thread; num_chains >= 2 run on a pool of worker threads
// (one per CPU the process may run on, at most one per chain) with seeds
// seed + i * 1000003, and the lowest cost wins, ties to the lower index.
//
// Once `stop` is requested, every chain ends after its current step as if its
// schedule had run out; callers use it to abandon a search (the result is
// then the best found so far).
VELMAR_API SAResult run_sa_pauli_expansion(const SAConfig& config, const StateVector& target,
                                           int n_orig, int p_prime, int k_subset_size,
                                           std::vector<StateVector> initial_basis,
                                           std::uint64_t seed,
                                           RandomStateGenerator random_state_generator,
                                           std::stop_token stop = {});

}  // namespace velmar
