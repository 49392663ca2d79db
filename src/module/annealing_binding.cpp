#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "core/annealing.h"
#include "core/annealing_checks.h"
#include "core/stabilizer_sampler.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

nb::list trace_to_python(const std::vector<SATraceEntry>& trace) {
    nb::list rows;
    for (const SATraceEntry& entry : trace) {
        nb::dict row;
        row["iteration"] = entry.iteration;
        row["temperature"] = entry.temperature;
        row["current_cost"] = entry.current_cost;
        row["best_cost"] = entry.best_cost;
        row["accepted"] = entry.accepted;
        row["move_type"] = entry.move_type;
        row["k_values"] = to_list(entry.k_values);
        rows.append(std::move(row));
    }
    return rows;
}

nb::tuple run_sa_pauli_expansion_py(
    const ComplexArrayArg& target, int n_orig, int p_prime, int k_subset_size,
    const nb::list& initial_basis, double initial_temperature, double cooling_rate,
    int num_iterations_at_temp, double min_temperature, double rtol, double atol,
    double two_func_perturb_prob, double random_replace_prob, bool use_real_qubit_moves,
    double clifford_ratio, double early_exit_threshold, std::uint64_t seed, int num_chains,
    bool enable_tracing, int fixed_dimension, const std::string& fit) {
    SAConfig config;
    config.initial_temperature = initial_temperature;
    config.cooling_rate = cooling_rate;
    config.num_iterations_at_temp = num_iterations_at_temp;
    config.min_temperature = min_temperature;
    config.rtol = rtol;
    config.atol = atol;
    config.two_func_perturb_prob = two_func_perturb_prob;
    config.random_replace_prob = random_replace_prob;
    config.use_real_qubit_moves = use_real_qubit_moves;
    config.clifford_ratio = clifford_ratio;
    config.fixed_dimension = fixed_dimension;
    config.early_exit_threshold = early_exit_threshold;
    config.num_chains = num_chains;
    config.enable_tracing = enable_tracing;

    // The checks raise std::invalid_argument, which reaches Python as ValueError.
    check_problem_size(n_orig, p_prime, k_subset_size, fixed_dimension);
    check_num_chains(num_chains);
    check_schedule_and_moves(config);
    const std::optional<std::uint64_t> dim = state_dimension(p_prime, n_orig);
    if (!dim) {
        throw nb::value_error("p_prime ** n_orig is too large.");
    }
    if (target.shape(0) != *dim) {
        throw nb::value_error("target length must equal p_prime ** n_orig.");
    }
    StateVector target_state = to_state_vector(target);

    const std::size_t count = nb::len(initial_basis);
    check_initial_basis_count(count, k_subset_size);
    std::vector<StateVector> basis;
    basis.reserve(count);
    for (nb::handle item : initial_basis) {
        basis.push_back(list_item_to_state_vector(item));
        check_initial_basis_entry_length(basis.back().size(), target_state.size());
    }
    config.fit = fit_method_from_name(fit);

    // The basis and the generator are moved into the core call, so they are
    // released on the search's side, before the lock is taken back.
    std::atomic<bool> stop{false};
    const SAResult result = run_unlocked_until_interrupted(stop, [&, basis = std::move(basis)]() mutable {
        return run_sa_pauli_expansion(config, target_state, n_orig, p_prime, k_subset_size,
                                      std::move(basis), seed,
                                      make_random_state_generator(n_orig, p_prime, fixed_dimension),
                                      &stop);
    });
    return nb::make_tuple(result.k, to_numpy_list(result.basis), to_numpy(result.coefficients),
                          result.error, result.cost, trace_to_python(result.trace));
}

constexpr const char* kDoc = R"(Run SA with Pauli expansion moves (C++ accelerated).

fit chooses how each step's cost is computed. "qr", the default, fits the
basis afresh with a Householder QR at every step, and its results are
reproducible to the bit. "update" keeps a thin QR factorisation of the current
basis and updates it for the one or two states a move changes, which costs
O(n k) per step instead of O(n k^2) (n = p_prime ** n_orig); a rejected move
leaves the factorisation as it was. Its costs stay within about 1e-12 of a
fresh fit (it refactorises every so many accepted moves and whenever the basis
becomes nearly dependent) and reach ~1e-16 at exact decompositions. Each mode
gives the same result for the same seed on every run, but the two modes may
follow different trajectories where their costs differ in the last bits. In
both, the returned coefficients, error and cost are those least_squares_solve
gives for the returned basis.

>>> import numpy as np, velmar_core
>>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
>>> target = np.kron(np.kron(t, t), t)
>>> k, basis, coeffs, error, cost, trace = velmar_core.run_sa_pauli_expansion(
...     target, 3, 2, 3, [], num_iterations_at_temp=100, seed=1, fit="update")
>>> cost == velmar_core.least_squares_solve(target, basis)[2]
True
)";

}  // namespace

void bind_run_sa_pauli_expansion(nb::module_& m) {
    m.def("run_sa_pauli_expansion", &run_sa_pauli_expansion_py, "target"_a, "n_orig"_a,
          "p_prime"_a, "k_subset_size"_a, "initial_basis"_a, "initial_temperature"_a = 1.0,
          "cooling_rate"_a = 0.99, "num_iterations_at_temp"_a = 1000, "min_temperature"_a = 1e-05,
          "rtol"_a = 1e-05, "atol"_a = 1e-08, "two_func_perturb_prob"_a = 0.1,
          "random_replace_prob"_a = 0.01, "use_real_qubit_moves"_a = false,
          "clifford_ratio"_a = 0.0, "early_exit_threshold"_a = 1e-09, "seed"_a = 42,
          "num_chains"_a = 1, "enable_tracing"_a = false, "fixed_dimension"_a = -1, nb::kw_only(),
          "fit"_a = "qr", kDoc);
}

}  // namespace velmar::module
