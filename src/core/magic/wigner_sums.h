#pragma once

// Gross's discrete Wigner function of n qudits of odd prime dimension d,
// W(q, p) = d^-n Tr(A_(q,p) rho) with the phase-point operators
// A_(q,p) = sum_s w^(2 p.s) |q + s><q - s| (w = e^(2 pi i / d), digits added
// mod d), the parity operator moved by X^q Z^p: per point q one vector
// g(s) = <q - s|rho|q + s> and one Z_d^n Fourier transform of it give W(q, p)
// at every p at once.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"
#include "core/magic/shift_blocks.h"

namespace velmar {

struct WignerOptions {
    // When not null, W(q, p) goes to wigner[(q - q0) * d^n + p] for the
    // points q of the range, q0 its first: the caller's
    // (last - first) * shifts_per_block * d^n entries.
    double* wigner = nullptr;
    int threads = 0;  // 0: every hardware thread
    std::stop_token stop;
};

// What one block of points q sums, in increasing order of q and p.
struct WignerBlockSums {
    double absolute = 0.0;  // sum |W|
    double negative = 0.0;  // sum |W| over W < 0
    double total = 0.0;     // sum W
};

struct WignerSums {
    std::vector<WignerBlockSums> blocks;  // those of [first, last), in order
    bool stopped = false;
};

// The blocks [first, last) of the Wigner function of the pure state `state`,
// normalised first. Throws std::invalid_argument for d = 2, or as
// pauli_sums does.
VELMAR_API WignerSums wigner_sums(const StateVector& state, int n, int d, std::int64_t first,
                                  std::int64_t last, const WignerOptions& options = {});

// The same for the density matrix `rho` of d^n x d^n entries, row-major,
// divided by its trace first. Throws std::invalid_argument for a matrix of
// another size, with a NaN or infinite entry, not Hermitian to within 1e-9
// of its trace, or whose trace is not positive.
VELMAR_API WignerSums wigner_sums_of_density(const std::vector<Complex>& rho, int n, int d,
                                             std::int64_t first, std::int64_t last,
                                             const WignerOptions& options = {});

}  // namespace velmar
