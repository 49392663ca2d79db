/*
 * Gives Python the sums behind magic measures: those of the Pauli spectrum and those of the Wigner
 * function, the latter from a state vector or a density matrix. The work is cut into blocks of
 * shifts whose layout depends on n and d alone, so that ranges of blocks can be computed apart.
 * Each range entry checks its arguments, copies the input, reserves a row buffer if the caller
 * wants the individual values, and runs the core sums with the interpreter lock released.
 * Floating-point sums are returned per block, not added up, so that the final total does not
 * depend on the cut.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/ground/checked_power.h"
#include "core/magic/pauli_sums.h"
#include "core/magic/shift_blocks.h"
#include "core/magic/wigner_sums.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

using DensityArg = nb::ndarray<const std::complex<double>, nb::ndim<2>>;

// The common gate of the entries here: magic_argument_error yields a message or null, and the
// layout is computed only when it is null. Later code can then divide by b.points and size buffers
// from the layout.
ShiftBlocks checked_blocks(std::size_t size, int n, int d) {
    if (const char* error = magic_argument_error(size, n, d)) {
        throw nb::value_error(error);
    }
    return shift_blocks(n, d);
}

// There is no array to take the size from, so d**n is computed and passed to the same check the
// range entries use. If it does not fit 64 bits the size becomes 0, which d**n for a prime d
// cannot be.
nb::dict blocks_py(int n, int d) {
    const std::optional<std::int64_t> points = checked_power<std::int64_t>(d, n);
    const ShiftBlocks b = checked_blocks(points ? static_cast<std::size_t>(*points) : 0, n, d);
    nb::dict out;
    out["n"] = n;
    out["d"] = d;
    out["points"] = b.points;
    out["blocks"] = b.blocks;
    out["shifts_per_block"] = b.shifts_per_block;
    return out;
}

// The rows of the range's shifts, d^n values each, when asked for.
std::vector<double> rows_for(bool wanted, const ShiftBlocks& b, std::int64_t first, std::int64_t last) {
    // An invalid range gets no buffer, because last - first could be negative or huge and must not
    // become a size. The range itself still goes on to the sums function.
    if (!wanted || block_range_error(b, first, last) != nullptr) {
        return {};
    }
    // One row per shift and one column per point: 2 blocks of 3 shifts with 9 points each need 2 *
    // 3 * 9 = 54 values.
    return std::vector<double>(static_cast<std::size_t>((last - first) * b.shifts_per_block * b.points));
}

// Stores the rows as a two-dimensional array, or None when there are none. `rows` is taken by
// value so that the caller can move its buffer in and the array can take it over without copying.
void add_rows(nb::dict& out, const char* key, std::vector<double> rows, const ShiftBlocks& b) {
    if (rows.empty()) {
        out[key] = nb::none();
        return;
    }
    // Read before the move below empties `rows`. With 54 values and 9 points this gives 6 rows.
    const std::size_t count = rows.size() / static_cast<std::size_t>(b.points);
    out[key] = to_numpy(std::move(rows), {count, static_cast<std::size_t>(b.points)});
}

// Runs the Pauli sums over one range of blocks, then joins across blocks those results that can be
// joined without rounding: maxima, minima and integer counts.
nb::dict pauli_range_py(const ComplexArrayArg& target, int n, int d, std::int64_t first, std::int64_t last,
                        int alpha, bool shannon, bool extremes, double unit_tolerance, int histogram_bins,
                        bool spectrum,
                        int threads, const nb::object& should_stop) {
    // The size is checked against n and d before the target is copied or any buffer is reserved.
    const ShiftBlocks b = checked_blocks(target.shape(0), n, d);
    const StateVector state = to_state_vector(target);
    std::vector<double> rows = rows_for(spectrum, b, first, last);
    PauliSumsOptions options;
    options.alpha = alpha;
    options.shannon = shannon;
    options.extremes = extremes;
    options.unit_tolerance = unit_tolerance;
    options.histogram_bins = histogram_bins;
    // The core writes through this raw pointer from its threads, so `rows` must not be resized or
    // moved until the run below has returned. A null pointer means no rows are wanted.
    options.spectrum = rows.empty() ? nullptr : rows.data();
    options.threads = threads;
    const PauliSums sums = run_unlocked_until_interrupted(
        [&](std::stop_token stop) {
            options.stop = stop;
            return pauli_sums(state, n, d, first, last, options);
        },
        should_stop);
    // The floating sums stay per block, for a sum that does not depend on
    // how the blocks were cut; the rest does not depend on the order.
    std::vector<double> power;
    std::vector<double> shannon_sums;
    // The starting values leave the maxima and minima unchanged and also serve as the "none"
    // answers. No e exceeds 1 or is negative, so 2.0 loses to any real smallest_unit and -1.0 to
    // any real largest_below. Blocks reporting 2.0 and 1.0 give 1.0; if no block has a unit value,
    // 2.0 remains.
    double largest = 0.0;
    std::int64_t unit = 0;
    double smallest_unit = 2.0;
    double largest_below = -1.0;
    // Sized by the request, not by the blocks, so the result has the right length even when the
    // range holds no blocks. With 0 bins it is an empty list.
    std::vector<std::int64_t> histogram(static_cast<std::size_t>(histogram_bins), 0);
    for (const PauliBlockSums& block : sums.blocks) {
        power.push_back(block.power);
        shannon_sums.push_back(block.shannon);
        largest = std::max(largest, block.largest);
        unit += block.unit;
        smallest_unit = std::min(smallest_unit, block.smallest_unit);
        largest_below = std::max(largest_below, block.largest_below);
        // Relies on each block's histogram having at least histogram_bins entries, as the loop is
        // bounded by the joined histogram.
        for (std::size_t i = 0; i < histogram.size(); ++i) {
            histogram[i] += block.histogram[i];
        }
    }
    nb::dict out;
    // The range is repeated in the result so that a caller collecting several can put their
    // per-block lists and rows back in block order.
    out["first"] = first;
    out["last"] = last;
    out["power"] = to_list(power);
    out["shannon"] = to_list(shannon_sums);
    out["largest"] = largest;
    out["unit"] = unit;
    out["smallest_unit"] = smallest_unit;
    out["largest_below"] = largest_below;
    out["histogram"] = to_list(histogram);
    // Moving `rows` is allowed only now, since the run that wrote through its pointer is over.
    add_rows(out, "spectrum", std::move(rows), b);
    return out;
}

// All three Wigner quantities are floating-point sums, so they are handed on per block and nothing
// is joined here.
nb::dict wigner_out(const WignerSums& sums, std::int64_t first, std::int64_t last, std::vector<double> rows,
                    const ShiftBlocks& b) {
    std::vector<double> absolute;
    std::vector<double> negative;
    std::vector<double> total;
    for (const WignerBlockSums& block : sums.blocks) {
        absolute.push_back(block.absolute);
        negative.push_back(block.negative);
        total.push_back(block.total);
    }
    nb::dict out;
    out["first"] = first;
    out["last"] = last;
    out["absolute"] = to_list(absolute);
    out["negative"] = to_list(negative);
    out["total"] = to_list(total);
    add_rows(out, "wigner", std::move(rows), b);
    return out;
}

// The Wigner sums of blocks [first, last) by `sums_of(options)`, with the
// interpreter lock released, and the rows of W when asked for.
template <typename SumsOf>
nb::dict wigner_run(const ShiftBlocks& b, std::int64_t first, std::int64_t last, bool wigner, int threads,
                    const nb::object& should_stop, const SumsOf& sums_of) {
    // Allocated before the lock is released and kept in this frame while the core fills it. If the
    // run throws, the worker has already finished, and the buffer is freed as the frame unwinds.
    std::vector<double> rows = rows_for(wigner, b, first, last);
    WignerOptions options;
    options.wigner = rows.empty() ? nullptr : rows.data();
    options.threads = threads;
    const WignerSums sums = run_unlocked_until_interrupted(
        [&](std::stop_token stop) {
            options.stop = stop;
            // Called once the row pointer, thread count and stop token are all set. `sums_of` runs
            // on the worker thread without the interpreter lock, so it must not touch Python
            // objects.
            return sums_of(options);
        },
        should_stop);
    return wigner_out(sums, first, last, std::move(rows), b);
}

nb::dict wigner_range_py(const ComplexArrayArg& target, int n, int d, std::int64_t first, std::int64_t last,
                         bool wigner, int threads, const nb::object& should_stop) {
    const ShiftBlocks b = checked_blocks(target.shape(0), n, d);
    const StateVector state = to_state_vector(target);
    // Captures the C++ copy of the target, not the array argument, and by reference, as this frame
    // outlives the run.
    return wigner_run(b, first, last, wigner, threads, should_stop, [&](const WignerOptions& options) {
        return wigner_sums(state, n, d, first, last, options);
    });
}

// The density-matrix counterpart of wigner_range_py; only the checks and the copying of the input
// differ, the rest is wigner_run.
nb::dict density_range_py(const DensityArg& rho, int n, int d, std::int64_t first, std::int64_t last,
                          bool wigner, int threads, const nb::object& should_stop) {
    // Has to be tested separately, because checked_blocks sees only the number of rows.
    if (rho.shape(0) != rho.shape(1)) {
        throw nb::value_error("rho must be a square matrix.");
    }
    const ShiftBlocks b = checked_blocks(rho.shape(0), n, d);
    std::vector<Complex> entries;
    entries.reserve(rho.shape(0) * rho.shape(1));
    // The view resolves strides, so transposed or sliced matrices are read correctly. The copy is
    // contiguous and row by row: entry (a, c) lands at a * rows + c, so (1, 2) of a 3 x 3 matrix
    // is element 5.
    const auto view = rho.view();
    for (std::size_t a = 0; a < rho.shape(0); ++a) {
        for (std::size_t c = 0; c < rho.shape(1); ++c) {
            entries.push_back(view(a, c));
        }
    }
    return wigner_run(b, first, last, wigner, threads, should_stop, [&](const WignerOptions& options) {
        return wigner_sums_of_density(entries, n, d, first, last, options);
    });
}

}  // namespace

// Registers the layout entry and the three range entries. Callers are meant to ask _magic_blocks
// for the number of blocks first and pass ranges within it as first and last.
void bind_magic_measures(nb::module_& m) {
    m.def("_magic_blocks", &blocks_py, "n"_a, "d"_a,
          R"(The blocks of shifts of the magic measures of n qudits of prime dimension d.

{"n", "d", "points" (d**n), "blocks", "shifts_per_block"}: the d**n shifts
(each a transform of d**n points) cut into `blocks` blocks of equal size, a
power of d fixed by n and d alone. ValueError for n < 0, d not a prime, or
d**(2n) beyond 64 bits.)");
    // By default only the power sums and the extremes are asked for; `shannon`, the histogram and
    // the rows are opt-in. The rows take the most memory, d**n values for each shift of the range.
    m.def("_pauli_sums_range", &pauli_range_py, "target"_a, "n"_a, "d"_a, "first"_a, "last"_a, nb::kw_only(),
          "alpha"_a = 2, "shannon"_a = false, "extremes"_a = true, "unit_tolerance"_a = 1e-9, "histogram_bins"_a = 0,
          "spectrum"_a = false, "threads"_a = 0, "_should_stop"_a = nb::none(),
          R"(The Pauli spectrum's sums over the blocks [first, last) of shifts.

The target is normalised first. With e = |<psi|Z^z X^x|psi>|^2 over the
shifts x of the blocks and every z: "power" and "shannon", the sums of
e**alpha and of e log e per block (lists, in block order); with
`extremes`, "largest", the largest e but the identity's (else 0.0); "unit",
how many e >= 1 - unit_tolerance (else 0), "smallest_unit" the smallest of
them (2.0 if none) and "largest_below" the largest other e (-1.0 if none); "histogram", the counts of e in
histogram_bins equal bins of [0, 1]; "spectrum", None or the rows
e / d**n of the range's shifts (row x - first shift, column z). Silent, with
the interpreter lock released, on `threads` threads (0: all).)");
    // `wigner` defaults to false, so a call returns just the per-block sums unless the individual
    // values are asked for.
    m.def("_wigner_sums_range", &wigner_range_py, "target"_a, "n"_a, "d"_a, "first"_a, "last"_a, nb::kw_only(),
          "wigner"_a = false, "threads"_a = 0, "_should_stop"_a = nb::none(),
          R"(Gross's Wigner function's sums over the blocks [first, last) of points q.

For odd prime d; the target is normalised first. "absolute", "negative" and
"total": the sums of |W|, of |W| where W < 0, and of W, per block (lists,
in block order); "wigner", None or the rows W(q, p) of the range's points q
(row q - first point, column p).)");
    m.def("_wigner_sums_range_of_density", &density_range_py, "rho"_a, "n"_a, "d"_a, "first"_a, "last"_a,
          nb::kw_only(), "wigner"_a = false, "threads"_a = 0, "_should_stop"_a = nb::none(),
          R"(As _wigner_sums_range, for a d**n x d**n density matrix divided by its trace.)");
}

}  // namespace velmar::module
