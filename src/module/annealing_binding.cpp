/*
 * Makes the annealing search callable from Python. A call gathers the settings into a
 * configuration record, checks them, converts the target and the starting basis to C++ state
 * vectors, and only then runs the search with the interpreter lock released. The result is turned
 * back into Python objects once the search has returned, with the trace either as a list of dicts
 * or as a dict of arrays. The defaults are published through a function of their own, because the
 * search function itself requires nearly every argument.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "core/annealing/annealing.h"
#include "core/annealing/annealing_checks.h"
#include "core/moves/stabilizer_sampler.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// The seed is a separate argument of the core call and not a field of SAConfig, so its default has
// to live here.
constexpr std::uint64_t kDefaultSeed = 42;

// Gives one dict per step, in step order; an empty trace gives an empty list.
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

// The trace as one array per field, rows in step order; k_values has one
// row of k entries per step. A fraction of the memory of the dicts.
nb::dict trace_to_columns(const std::vector<SATraceEntry>& trace, int k) {
    std::vector<std::int64_t> iteration;
    std::vector<double> temperature, current_cost, best_cost;
    std::vector<bool> accepted_bits;
    std::vector<std::int8_t> move_type;
    std::vector<std::int32_t> k_values;
    iteration.reserve(trace.size());
    for (const SATraceEntry& entry : trace) {
        iteration.push_back(entry.iteration);
        temperature.push_back(entry.temperature);
        current_cost.push_back(entry.current_cost);
        best_cost.push_back(entry.best_cost);
        accepted_bits.push_back(entry.accepted);
        // Stored in one byte, so the move type codes must stay within -128 to 127.
        move_type.push_back(static_cast<std::int8_t>(entry.move_type));
        // Rows are laid end to end, so each entry must hold exactly k values for the steps by k
        // shape to fit. With k = 3, the values of step 2, counted from 0, start at position 6.
        k_values.insert(k_values.end(), entry.k_values.begin(), entry.k_values.end());
    }
    const std::size_t steps = trace.size();
    nb::dict columns;
    columns["iteration"] = to_numpy(std::move(iteration), {steps});
    columns["temperature"] = to_numpy(std::move(temperature), {steps});
    columns["current_cost"] = to_numpy(std::move(current_cost), {steps});
    columns["best_cost"] = to_numpy(std::move(best_cost), {steps});
    // std::vector<bool> packs its elements into bits and has no plain array to hand over, so the
    // flags are first widened to one byte each.
    columns["accepted"] = to_numpy(std::vector<std::uint8_t>(accepted_bits.begin(), accepted_bits.end()), {steps});
    columns["move_type"] = to_numpy(std::move(move_type), {steps});
    columns["k_values"] = to_numpy(std::move(k_values), {steps, static_cast<std::size_t>(k)});
    return columns;
}

// The order of the steps matters. The size check precedes state_dimension, which expects p and n
// not to be negative; the lengths are compared before the data is converted; and the Python
// arguments are read before the lock is released, as the search must not touch them without it.
nb::tuple run_sa_pauli_expansion_py(
    const ComplexArrayArg& target, int n_orig, int p_prime, int k_subset_size,
    const nb::list& initial_basis, double initial_temperature, double cooling_rate,
    int num_iterations_at_temp, double min_temperature, double rtol, double atol,
    double two_func_perturb_prob, double random_replace_prob, bool use_real_qubit_moves,
    double clifford_ratio, double early_exit_threshold, std::uint64_t seed, int num_chains,
    bool enable_tracing, int fixed_dimension, bool verbose, bool trace_columns,
    const std::string& fit, bool qudit_phase_gate, const nb::object& should_stop) {
    // The fields are copied one by one, so a new setting needs a line here, a parameter, an
    // argument name in the registration and a key in annealing_defaults. The fit method is filled
    // in further down, because it arrives as a name.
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
    config.qudit_phase_gate = qudit_phase_gate;
    config.fixed_dimension = fixed_dimension;
    config.early_exit_threshold = early_exit_threshold;
    config.num_chains = num_chains;
    config.enable_tracing = enable_tracing;
    config.verbose = verbose;

    // The checks raise std::invalid_argument, which reaches Python as ValueError.
    check_problem_size(n_orig, p_prime, k_subset_size, fixed_dimension);
    check_num_chains(num_chains);
    check_schedule_and_moves(config);
    // Empty when the power leaves 64 bits: for p_prime = 2, n_orig = 63 still fits and 64 does
    // not.
    const std::optional<std::uint64_t> dim = state_dimension(p_prime, n_orig);
    if (!dim) {
        throw nb::value_error("p_prime ** n_orig is too large.");
    }
    // For p_prime = 3 and n_orig = 2 the target must have 9 amplitudes. A wrong length is refused
    // before any amplitude is converted.
    if (target.shape(0) != *dim) {
        throw nb::value_error("target length must equal p_prime ** n_orig.");
    }
    StateVector target_state = to_state_vector(target);

    const std::size_t count = nb::len(initial_basis);
    check_initial_basis_count(count, k_subset_size);
    std::vector<StateVector> basis;
    basis.reserve(count);
    // Each vector is checked straight after its conversion, so a wrong length ends the call before
    // the later items are converted.
    for (nb::handle item : initial_basis) {
        basis.push_back(list_item_to_state_vector(item));
        check_initial_basis_entry_length(basis.back().size(), target_state.size());
    }
    check_prime_and_finite(p_prime, target_state, basis);
    config.fit = fit_method_from_name(fit);

    // The basis and the generator are moved into the core call, so they are
    // released on the search's side, before the lock is taken back.
    const SAResult result = run_unlocked_until_interrupted(
        [&, basis = std::move(basis)](std::stop_token stop) mutable {
            // The captured basis is moved on, which is why the lambda is mutable and must run only
            // once. The configuration and the target are captured by reference and have to stay in
            // place until the search returns.
            return run_sa_pauli_expansion(config, target_state, n_orig, p_prime, k_subset_size,
                                          std::move(basis), seed,
                                          make_random_state_generator(n_orig, p_prime, fixed_dimension),
                                          stop);
        },
        should_stop);
    // Callers unpack this tuple by position: k, basis, coefficients, error, cost, trace. Both
    // trace forms are wrapped in nb::object because a dict and a list have no common type for the
    // conditional; only the chosen one is built.
    return nb::make_tuple(result.k, to_numpy_list(result.basis), to_numpy(result.coefficients),
                          result.error, result.cost,
                          trace_columns ? nb::object(trace_to_columns(result.trace, result.k))
                                        : nb::object(trace_to_python(result.trace)));
}

// The settings' defaults, from the core's configuration record, and the seed.
nb::dict annealing_defaults() {
    // Reading a default-constructed record means that a default changed in SAConfig reaches Python
    // without an edit here.
    const SAConfig c;
    nb::dict d;
    d["initial_temperature"] = c.initial_temperature;
    d["cooling_rate"] = c.cooling_rate;
    d["num_iterations_at_temp"] = c.num_iterations_at_temp;
    d["min_temperature"] = c.min_temperature;
    d["rtol"] = c.rtol;
    d["atol"] = c.atol;
    d["two_func_perturb_prob"] = c.two_func_perturb_prob;
    d["random_replace_prob"] = c.random_replace_prob;
    d["use_real_qubit_moves"] = c.use_real_qubit_moves;
    d["clifford_ratio"] = c.clifford_ratio;
    d["early_exit_threshold"] = c.early_exit_threshold;
    d["seed"] = kDefaultSeed;
    d["num_chains"] = c.num_chains;
    d["enable_tracing"] = c.enable_tracing;
    d["fixed_dimension"] = c.fixed_dimension;
    d["verbose"] = c.verbose;
    // The run takes the fit method as a string, so the enum is given back as a name; a value other
    // than kQr is reported as "update".
    d["fit"] = c.fit == FitMethod::kQr ? "qr" : "update";
    d["qudit_phase_gate"] = c.qudit_phase_gate;
    return d;
}


}  // namespace

// nanobind pairs the argument names with the C++ parameters by position. Two names of the same
// type that trade places would still compile and would silently swap the settings, so this list
// must follow the signature of run_sa_pauli_expansion_py.
void bind_run_sa_pauli_expansion(nb::module_& m) {
    // Every setting is passed by the package's wrapper, which takes its
    // defaults from _annealing_defaults.
    m.def("run_sa_pauli_expansion", &run_sa_pauli_expansion_py, "target"_a, "n_orig"_a,
          "p_prime"_a, "k_subset_size"_a, "initial_basis"_a, "initial_temperature"_a,
          "cooling_rate"_a, "num_iterations_at_temp"_a, "min_temperature"_a, "rtol"_a, "atol"_a,
          "two_func_perturb_prob"_a, "random_replace_prob"_a, "use_real_qubit_moves"_a,
          "clifford_ratio"_a, "early_exit_threshold"_a, "seed"_a, "num_chains"_a,
          "enable_tracing"_a, "fixed_dimension"_a, "verbose"_a, "trace_columns"_a, "fit"_a,
          "qudit_phase_gate"_a, nb::kw_only(), "_should_stop"_a = nb::none(),
          "Run SA with Pauli expansion moves (C++ accelerated).\n\n"
          "_should_stop: None, or a callable asked about once a second whether to\n"
          "abandon the run, which then raises RuntimeError.");
    m.def("_annealing_defaults", &annealing_defaults,
          "The default of every setting of run_sa_pauli_expansion.");
    // Published so that Python code can read the core's value instead of repeating it.
    m.attr("_chain_seed_stride") = kChainSeedStride;
}

}  // namespace velmar::module
