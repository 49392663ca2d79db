#include "core/annealing/annealing_chain.h"

#include <array>
#include <cmath>
#include <iostream>
#include <optional>
#include <span>
#include <utility>

#include "core/moves/clifford.h"
#include "core/fit/least_squares.h"
#include "core/moves/pauli_string.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/fit/updated_fit.h"

namespace velmar {
namespace {

enum MoveType : int { kReplace = 0, kTwoFunction = 1, kSingleFunction = 2 };

// Candidates at or below these norms carry no usable direction and are
// dropped; a fresh random state is trusted down to a smaller norm than the
// result of a projection, which can cancel almost completely.
constexpr double kReplaceThreshold = 1e-12;
constexpr double kPerturbThreshold = 1e-9;

// Everything a chain owns between steps.
struct Chain {
    const SAConfig& config;
    const SAProblem& problem;
    Mt19937_64 rng;
    std::vector<StateVector> basis;
    LeastSquaresWorkspace workspace;
    LeastSquaresSolver solver;  // only with FitMethod::kQr
    UpdatedFit updated_fit;  // only with FitMethod::kUpdate
    double current_cost = 0.0;
    double best_cost = 0.0;
    std::vector<StateVector> best_basis;
    // With FitMethod::kUpdate only set at the end, from a fresh fit of the best basis.
    std::vector<Complex> best_coefficients;
    // The candidates of a step are built here and swapped into the basis,
    // and the states they replace swapped out into their place: a step
    // allocates nothing, and a rejected one swaps back.
    std::array<StateVector, 2> spare;
};

// The basis entries a step changed; what they held before is in the chain's
// spare states of the same position.
struct StepChanges {
    int count = 0;
    std::array<int, 2> index{};
};

// The spare state the next candidate of the step is built in.
StateVector& next_candidate(Chain& chain, const StepChanges& changes) {
    return chain.spare[changes.count];
}

// Normalises the candidate, built in next_candidate, and puts it at index j,
// unless it is too small to be a state, in which case the basis stays as it is.
void place_candidate(Chain& chain, StepChanges& changes, int j, double threshold) {
    StateVector& candidate = next_candidate(chain, changes);
    if (candidate.empty()) {
        return;
    }
    const double norm = state_norm(candidate);
    if (!(norm > threshold)) {
        return;
    }
    divide_by_norm(candidate, norm);
    changes.index[changes.count] = j;
    ++changes.count;
    chain.basis[j].swap(candidate);
    set_least_squares_basis_column(chain.workspace, j, chain.basis[j]);
}

void undo(Chain& chain, StepChanges& changes) {
    for (int i = 0; i < changes.count; ++i) {
        const int j = changes.index[i];
        chain.basis[j].swap(chain.spare[i]);
        set_least_squares_basis_column(chain.workspace, j, chain.basis[j]);
    }
}

int draw_index(Mt19937_64& rng, int k) { return static_cast<int>(uniform_int(rng, 0, k - 1)); }

MoveType make_move(Chain& chain, StepChanges& changes,
                   const RandomStateGenerator& random_state_generator) {
    const SAConfig& c = chain.config;
    const double u = uniform_real(chain.rng);
    if (random_state_generator && c.random_replace_prob > u) {
        const int j = draw_index(chain.rng, chain.problem.k);
        next_candidate(chain, changes) = random_state_generator(chain.rng);
        place_candidate(chain, changes, j, kReplaceThreshold);
        return kReplace;
    }
    const int n = chain.problem.n;
    const int p = chain.problem.p;
    if (chain.problem.k > 1 && c.random_replace_prob + c.two_func_perturb_prob > u) {
        const auto [j1, j2] = distinct_pair(chain.rng, chain.problem.k);
        for (const int j : {j1, j2}) {
            perturb_basis_state(c, n, p, chain.rng, chain.basis[j], next_candidate(chain, changes));
            place_candidate(chain, changes, j, kPerturbThreshold);
        }
        return kTwoFunction;
    }
    const int j = draw_index(chain.rng, chain.problem.k);
    perturb_basis_state(c, n, p, chain.rng, chain.basis[j], next_candidate(chain, changes));
    place_candidate(chain, changes, j, kPerturbThreshold);
    return kSingleFunction;
}

std::vector<int> support_dimensions(const std::vector<StateVector>& basis, int p) {
    std::vector<int> dimensions;
    dimensions.reserve(basis.size());
    for (const StateVector& state : basis) {
        dimensions.push_back(support_dimension(state, p));
    }
    return dimensions;
}

// One annealing step at temperature t: move, fit, Metropolis decision, best
// tracking and the optional trace row.
void run_step(Chain& chain, const RandomStateGenerator& random_state_generator, double t,
              std::int64_t step, std::vector<SATraceEntry>& trace) {
    StepChanges changes;
    const MoveType move = make_move(chain, changes, random_state_generator);

    const SAConfig& c = chain.config;
    const bool updated = c.fit == FitMethod::kUpdate;
    double cost = 0.0;
    if (updated) {
        const std::span<const int> changed(changes.index.data(), changes.count);
        cost = evaluate_candidate(chain.updated_fit, chain.workspace, changed, c.rtol, c.atol);
    } else {
        cost = least_squares_residual(chain.solver, chain.workspace, c.rtol, c.atol);
    }
    const double delta = cost - chain.current_cost;
    // A NaN delta fails both tests and is rejected.
    const bool accepted = delta < 0.0 || std::exp(-delta / t) > uniform_real(chain.rng);

    if (accepted) {
        // Accepting may refactorise, which measures the basis anew.
        chain.current_cost =
            updated ? accept_candidate(chain.updated_fit, chain.workspace, c.rtol, c.atol) : cost;
        if (chain.best_cost > chain.current_cost) {
            chain.best_cost = chain.current_cost;
            chain.best_basis = chain.basis;
            if (!updated) {
                least_squares_coefficients(chain.solver, chain.best_coefficients);
            }
        }
    } else {
        undo(chain, changes);
    }

    if (chain.config.enable_tracing) {
        trace.push_back(SATraceEntry{static_cast<int>(step), t, chain.current_cost, chain.best_cost,
                                     accepted, move, support_dimensions(chain.basis, chain.problem.p)});
    }
}

// The chain at its starting point: the given basis, or k fresh random
// states, and the fit of that basis.
Chain start_chain(const SAConfig& config, const SAProblem& problem,
                  std::vector<StateVector> initial_basis, std::uint64_t seed,
                  const RandomStateGenerator& random_state_generator) {
    Chain chain{config, problem, Mt19937_64(seed), std::move(initial_basis)};
    if (chain.basis.empty()) {
        // Reserved up front so that a k beyond what memory can hold fails at
        // once rather than after drawing states until memory runs out.
        chain.basis.reserve(static_cast<std::size_t>(problem.k));
        for (int j = 0; j < problem.k; ++j) {
            StateVector state = random_state_generator(chain.rng);
            const double norm = state_norm(state);
            if (norm > 1e-12) {
                divide_by_norm(state, norm);
            }
            chain.basis.push_back(std::move(state));
        }
    }
    chain.workspace = make_least_squares_workspace(problem.target, problem.k);
    for (int j = 0; j < problem.k; ++j) {
        set_least_squares_basis_column(chain.workspace, j, chain.basis[j]);
    }
    if (config.fit == FitMethod::kUpdate) {
        chain.updated_fit = make_updated_fit(chain.workspace, config.rtol, config.atol);
        chain.current_cost = chain.updated_fit.cost;
    } else {
        chain.current_cost =
            least_squares_residual(chain.solver, chain.workspace, config.rtol, config.atol);
        least_squares_coefficients(chain.solver, chain.best_coefficients);
    }
    chain.best_cost = chain.current_cost;
    chain.best_basis = chain.basis;
    return chain;
}

// The temperature after t, or none when the schedule ends there. With
// min_temperature = 0 the product eventually sticks at the smallest
// subnormal; a temperature that no longer falls ends the schedule as surely
// as one that reaches the minimum.
std::optional<double> next_temperature(const SAConfig& config, double t) {
    const double next = t * config.cooling_rate;
    if (!(next > config.min_temperature) || !(next < t)) {
        return std::nullopt;
    }
    return next;
}

// Runs blocks of num_iterations_at_temp steps at falling temperatures until
// the schedule ends, the best cost reaches the early-exit threshold or a stop
// is requested. A verbose chain writes the initial line, a line at each new
// decade of temperature and the early-exit line.
std::vector<SATraceEntry> run_schedule(Chain& chain,
                                       const RandomStateGenerator& random_state_generator,
                                       bool verbose, std::stop_token stop) {
    const SAConfig& config = chain.config;
    double t = config.initial_temperature;
    double decade = std::floor(std::log10(t));
    if (verbose) {
        std::cerr << "SA Pauli Expansion Initial (k=" << chain.problem.k << "): Temp=" << t
                  << ", Cost=" << chain.current_cost << ", Error=" << chain.current_cost << "\n";
    }
    std::vector<SATraceEntry> trace;
    if (!(t > config.min_temperature)) {
        return trace;
    }
    const auto reached_threshold = [&] { return config.early_exit_threshold >= chain.best_cost; };
    std::int64_t step = 0;
    while (true) {
        for (int i = 0; i < config.num_iterations_at_temp; ++i) {
            run_step(chain, random_state_generator, t, step++, trace);
            if (reached_threshold() || stop.stop_requested()) {
                break;
            }
        }
        if (stop.stop_requested()) {
            break;
        }
        if (verbose) {
            const double block_decade = std::floor(std::log10(t));
            if (decade > block_decade) {
                std::cerr << "  Temp=" << t << ": CurrentCost=" << chain.current_cost
                          << ", BestCost=" << chain.best_cost << "\n";
                decade = block_decade;
            }
        }
        if (reached_threshold()) {
            if (verbose) {
                std::cerr << "  Reached early exit threshold (" << chain.best_cost << " <= "
                          << config.early_exit_threshold << "). Ending SA early!\n";
            }
            break;
        }
        const std::optional<double> next = next_temperature(config, t);
        if (!next) {
            break;
        }
        t = *next;
    }
    return trace;
}

// The chain's result: its best basis with the fit reported for it.
SAResult finish_chain(Chain& chain, std::vector<SATraceEntry> trace, bool verbose) {
    const SAConfig& config = chain.config;
    if (config.fit == FitMethod::kUpdate) {
        // The updated costs steer the search; what is reported is the fresh
        // fit of the best basis, as least_squares_solve gives it.
        LeastSquaresResult fit =
            least_squares_solve(chain.problem.target, chain.best_basis, config.rtol, config.atol);
        chain.best_cost = fit.residual_norm;
        chain.best_coefficients = std::move(fit.coefficients);
    }
    if (verbose) {
        std::cerr << "Finished SA for k=" << chain.problem.k << ". Best cost: " << chain.best_cost
                  << ", Best error: " << chain.best_cost << "\n";
    }
    SAResult result;
    result.k = chain.problem.k;
    result.basis = std::move(chain.best_basis);
    result.coefficients = std::move(chain.best_coefficients);
    result.error = chain.best_cost;
    result.cost = chain.best_cost;
    result.trace = std::move(trace);
    return result;
}

}  // namespace

int support_dimension(const StateVector& state, int p) {
    int count = 0;
    for (const Complex& a : state) {
        count += std::abs(a) > 1e-5;
    }
    if (count == 0) {
        return 0;
    }
    return static_cast<int>(std::round(std::log(static_cast<double>(count)) /
                                       std::log(static_cast<double>(p))));
}

void perturb_basis_state(const SAConfig& config, int n, int p, Mt19937_64& rng,
                         const StateVector& state, StateVector& out) {
    if (config.fixed_dimension < 0) {
        if (config.clifford_ratio > 0.0 && config.clifford_ratio > uniform_real(rng)) {
            out = apply_random_single_gate_clifford(state, n, p, rng, config.qudit_phase_gate);
            return;
        }
        thread_local std::vector<char> letters;
        project_random_pauli_string(state, n, p, rng, config.use_real_qubit_moves, out, letters);
        return;
    }
    // Gates that only permute amplitudes or change their phases keep the
    // support size, and so the dimension, of the state.
    const int gate = static_cast<int>(uniform_int(rng, 0, n >= 2 ? 4 : 2));
    if (gate <= 2) {
        const int q = static_cast<int>(uniform_int(rng, 0, n - 1));
        switch (gate) {
            case 0: out = apply_X(state, q, n, p); return;
            case 1: out = apply_Z(state, q, n, p); return;
            default: out = apply_clifford_S(state, q, n, p); return;
        }
    }
    const auto [a, b] = distinct_pair(rng, n);
    out = gate == 3 ? apply_clifford_CX(state, a, b, n, p) : apply_clifford_CZ(state, a, b, n, p);
}

SAResult run_sa_chain(const SAConfig& config, const SAProblem& problem,
                      std::vector<StateVector> initial_basis, std::uint64_t seed,
                      RandomStateGenerator random_state_generator, bool verbose,
                      std::stop_token stop) {
    Chain chain =
        start_chain(config, problem, std::move(initial_basis), seed, random_state_generator);
    std::vector<SATraceEntry> trace = run_schedule(chain, random_state_generator, verbose, stop);
    return finish_chain(chain, std::move(trace), verbose);
}

}  // namespace velmar
