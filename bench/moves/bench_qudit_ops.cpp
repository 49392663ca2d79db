// Cost of the qudit operators relative to one plain copy of the same vector.
//
// Every operator returns a new vector, so the baseline is a copy construction
// (one allocation plus one pass). Each operator is timed over all its qudits
// (pairs (q, q+1 mod n) for CX and CZ) and the projector draws a new string
// on every call. Each figure is the best of several rounds of the mean time
// per call, every round long enough for the steady clock to resolve.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/moves/clifford.h"
#include "core/ground/mt19937_64.h"
#include "core/moves/pauli_string.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/ground/state_vector.h"
#include "state_helpers.h"

namespace {

using velmar::Complex;
using velmar::StateVector;
using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping a result that is never read.
volatile double g_sink = 0.0;

void consume(const StateVector& v) { g_sink = g_sink + v[v.size() / 2].real(); }

// Mean nanoseconds per call: best of `rounds` rounds of at least `min_round`.
double time_per_call(const std::function<void(int)>& call, int rounds = 7,
                     std::chrono::milliseconds min_round = std::chrono::milliseconds(40)) {
    // Find an iteration count that fills one round.
    std::int64_t iterations = 1;
    for (;;) {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < iterations; ++i) call(static_cast<int>(i));
        if (Clock::now() - start >= min_round) break;
        iterations *= 2;
    }
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < iterations; ++i) call(static_cast<int>(i));
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count() / static_cast<double>(iterations));
    }
    return best;
}

void run(int n, int p) {
    const std::int64_t length = velmar::testing::ipow(p, n);
    velmar::Mt19937_64 fill(7);
    StateVector state(static_cast<std::size_t>(length));
    for (Complex& a : state) a = Complex(velmar::uniform_real(fill) - 0.5, velmar::uniform_real(fill) - 0.5);

    const double copy_ns = time_per_call([&](int) {
        StateVector copy = state;
        consume(copy);
    });

    velmar::Mt19937_64 rng(42);
    struct Row {
        std::string name;
        std::function<void(int)> call;
    };
    const std::vector<Row> rows = {
        {"apply_X", [&](int i) { consume(velmar::apply_X(state, i % n, n, p)); }},
        {"apply_Z", [&](int i) { consume(velmar::apply_Z(state, i % n, n, p)); }},
        {"apply_Y", [&](int i) { consume(velmar::apply_Y(state, i % n, n, p)); }},
        {"H", [&](int i) { consume(velmar::apply_clifford_H(state, i % n, n, p)); }},
        {"S", [&](int i) { consume(velmar::apply_clifford_S(state, i % n, n, p)); }},
        {"CX", [&](int i) { consume(velmar::apply_clifford_CX(state, i % n, (i + 1) % n, n, p)); }},
        {"CZ", [&](int i) { consume(velmar::apply_clifford_CZ(state, i % n, (i + 1) % n, n, p)); }},
        {"pauli_string", [&](int) {
             consume(velmar::apply_random_pauli_string(state, n, p, rng, false).first);
         }},
    };

    std::printf("n=%d p=%d (%lld amplitudes), copy = %.0f ns\n", n, p,
                static_cast<long long>(length), copy_ns);
    std::printf("  %-14s %12s %8s\n", "operator", "ns/call", "x copy");
    for (const Row& row : rows) {
        const double ns = time_per_call(row.call);
        std::printf("  %-14s %12.0f %8.2f\n", row.name.c_str(), ns, ns / copy_ns);
    }
    std::printf("\n");
}

}  // namespace

int main() {
    run(10, 2);
    run(6, 3);
    // The sizes of the annealing benchmark, where per-call overhead shows.
    run(6, 2);
    run(4, 3);
    return 0;
}
