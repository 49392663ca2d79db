// The bodies of the kernels of thin_product_kernels.h, included once by each
// translation unit of an instruction set, which defines
// VELMAR_KERNEL_NAMESPACE (baseline, avx2) and VELMAR_KERNEL_WIDTH (doubles
// per vector: 2, 4) first. No include guard: that is the point.
//
// As in exhaustive/simd_kernel_bodies.h, nothing here calls an inline
// function of another header (the linker could keep a wider set's copy).
// Every running sum is a sum from zero, entry by entry in order, of one real
// product per entry, and every entry of a rank-one update the same three
// operations: a vector holds the sums of neighbouring columns (Q^H v) or rows
// (Q x), which changes which sums run side by side but none of their
// operations, so every set gives the same doubles.

#include <cstdint>

#include "core/fit/thin_product_kernels.h"

namespace velmar::detail::VELMAR_KERNEL_NAMESPACE {
namespace {

using Index = std::int64_t;

// Complex doubles per vector of the set.
constexpr int kComplexes = VELMAR_KERNEL_WIDTH / 2;

// A vector of C complex doubles, loaded from and stored to any double's address.
template <int C>
struct Pack;
template <>
struct Pack<1> {
    using type = double __attribute__((vector_size(16), aligned(8), may_alias));
};
template <>
struct Pack<2> {
    using type = double __attribute__((vector_size(32), aligned(8), may_alias));
};
template <int C>
using Vec = typename Pack<C>::type;

template <int C>
inline Vec<C> load(const double* p) {
    return *reinterpret_cast<const Vec<C>*>(p);
}

template <int C>
inline void store(double* p, Vec<C> v) {
    *reinterpret_cast<Vec<C>*>(p) = v;
}

// The entries at p, p + stride, ...: one each of C columns.
template <int C>
inline Vec<C> gather(const double* p, Index stride) {
    if constexpr (C == 1) {
        return load<1>(p);
    } else {
        return __builtin_shufflevector(load<1>(p), load<1>(p + stride), 0, 1, 2, 3);
    }
}

// (im, re) of each entry.
template <int C>
inline Vec<C> turned(Vec<C> z) {
    if constexpr (C == 1) {
        return Vec<1>{z[1], z[0]};
    } else {
        return Vec<2>{z[1], z[0], z[3], z[2]};
    }
}

// (a, -a) in every entry.
template <int C>
inline Vec<C> alternating(double a) {
    if constexpr (C == 1) {
        return Vec<1>{a, -a};
    } else {
        return Vec<2>{a, -a, a, -a};
    }
}

// Columns l, ... of Q^H v: V vectors of kComplexes columns, then S single
// columns, in one pass over the rows, so that as many running sums as the
// registers hold run side by side. With a = sum z re(v) = (zr vr, zi vr) and
// b = sum z im(v) = (zr vi, zi vi) for a column z: sum conj(z) v =
// (a0 + b1, b0 - a1) = (b1, b0) + (a0, -a1); negating and multiplying by one
// are exact, so this is that sum's and difference's rounding.
template <int V, int S>
void adjoint_columns(const double* q, Index n, Index ld, Index l, const double* v, double* out) {
    constexpr int C = kComplexes;
    Vec<C> a[V + 1];
    Vec<C> b[V + 1];
    Vec<1> single_a[S + 1];
    Vec<1> single_b[S + 1];
#pragma GCC unroll 8
    for (int r = 0; r < V; ++r) {
        a[r] = Vec<C>{};
        b[r] = Vec<C>{};
    }
#pragma GCC unroll 2
    for (int s = 0; s < S; ++s) {
        single_a[s] = Vec<1>{};
        single_b[s] = Vec<1>{};
    }
    const double* const columns = q + 2 * l * ld;
    const double* const singles = columns + 2 * V * C * ld;
    for (Index i = 0; i < n; ++i) {
        const double vr = v[2 * i];
        const double vi = v[2 * i + 1];
#pragma GCC unroll 8
        for (int r = 0; r < V; ++r) {
            const Vec<C> z = gather<C>(columns + 2 * (r * C * ld + i), 2 * ld);
            a[r] += z * vr;
            b[r] += z * vi;
        }
#pragma GCC unroll 2
        for (int s = 0; s < S; ++s) {
            const Vec<1> z = load<1>(singles + 2 * (s * ld + i));
            single_a[s] += z * vr;
            single_b[s] += z * vi;
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < V; ++r) {
        store<C>(out + 2 * (l + r * C), turned<C>(b[r]) + a[r] * alternating<C>(1.0));
    }
#pragma GCC unroll 2
    for (int s = 0; s < S; ++s) {
        store<1>(out + 2 * (l + V * C + s), turned<1>(single_b[s]) + single_a[s] * alternating<1>(1.0));
    }
}

// At most this many vectors of columns in one pass: their sums, the
// broadcast factors and the loaded entries fill the 16 registers.
constexpr Index kVectorsPerPass = 5;

template <int V>
void adjoint_columns_of(Index singles, const double* q, Index n, Index ld, Index l,
                        const double* v, double* out) {
    if (singles == 1) {
        adjoint_columns<V, 1>(q, n, ld, l, v, out);
    } else {
        adjoint_columns<V, 0>(q, n, ld, l, v, out);
    }
}

void adjoint_times(const double* q, Index n, Index k, Index ld, const double* v, double* out) {
    // The vectors spread evenly over the fewest passes; single columns
    // (when a vector holds two) come last.
    Index vectors = k / kComplexes;
    const Index singles = k % kComplexes;
    Index passes = (vectors + kVectorsPerPass - 1) / kVectorsPerPass;
    passes = passes > 0 ? passes : 1;
    Index l = 0;
    for (; passes > 0; --passes) {
        const Index count = (vectors + passes - 1) / passes;
        const Index single = passes == 1 ? singles : 0;
        switch (count) {
            case 0: adjoint_columns_of<0>(single, q, n, ld, l, v, out); break;
            case 1: adjoint_columns_of<1>(single, q, n, ld, l, v, out); break;
            case 2: adjoint_columns_of<2>(single, q, n, ld, l, v, out); break;
            case 3: adjoint_columns_of<3>(single, q, n, ld, l, v, out); break;
            case 4: adjoint_columns_of<4>(single, q, n, ld, l, v, out); break;
            default: adjoint_columns_of<5>(single, q, n, ld, l, v, out); break;
        }
        vectors -= count;
        l += count * kComplexes + single;
    }
}

// Rows i to i + R C - 1 of out_j += Q x_j for j < M, every entry of Q loaded
// once for all M products. With a = sum z re(x), b = sum z im(x) over a row
// z: sum z x = (a0 - b1, a1 + b0) = (a0, a1) + (-b1, b0).
template <int C, int R, int M>
void add_times_block(const double* q, Index ld, Index k, Index i, const double* const* x,
                     double* const* out) {
    // Sums j R + r: a as 2 (j R + r), b as 2 (j R + r) + 1. One flat array,
    // and loops the compiler unrolls before it places the array, so that the
    // sums stay in registers.
    Vec<C> sums[2 * M * R];
#pragma GCC unroll 8
    for (int s = 0; s < 2 * M * R; ++s) {
        sums[s] = Vec<C>{};
    }
    for (Index l = 0; l < k; ++l) {
        const double* const column = q + 2 * (l * ld + i);
#pragma GCC unroll 2
        for (int j = 0; j < M; ++j) {
            const double xr = x[j][2 * l];
            const double xi = x[j][2 * l + 1];
#pragma GCC unroll 2
            for (int r = 0; r < R; ++r) {
                const Vec<C> z = load<C>(column + 2 * r * C);
                sums[2 * (j * R + r)] += z * xr;
                sums[2 * (j * R + r) + 1] += z * xi;
            }
        }
    }
#pragma GCC unroll 2
    for (int j = 0; j < M; ++j) {
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
            double* const entries = out[j] + 2 * (i + r * C);
            const Vec<C> a = sums[2 * (j * R + r)];
            const Vec<C> b = sums[2 * (j * R + r) + 1];
            store<C>(entries, load<C>(entries) + (a + turned<C>(b) * alternating<C>(-1.0)));
        }
    }
}

template <int M>
void add_times_of(const double* q, Index n, Index k, Index ld, const double* const* x,
                  double* const* out) {
    Index i = 0;
    for (; i + 2 * kComplexes <= n; i += 2 * kComplexes) {
        add_times_block<kComplexes, 2, M>(q, ld, k, i, x, out);
    }
    for (; i + kComplexes <= n; i += kComplexes) {
        add_times_block<kComplexes, 1, M>(q, ld, k, i, x, out);
    }
    for (; i < n; ++i) {
        add_times_block<1, 1, M>(q, ld, k, i, x, out);
    }
}

void add_times(const double* q, Index n, Index k, Index ld, int m, const double* const* x,
               double* const* out) {
    if (m == 2) {
        add_times_of<2>(q, n, k, ld, x, out);
    } else {
        add_times_of<1>(q, n, k, ld, x, out);
    }
}

// Entries i, ... of one column: += a conj(w) = (re a, im a) re(w) + (im a, re a) (im w, -im w).
template <int C>
void add_outer_entries(double* column, const double* a, Index i, double wr, double wi) {
    const Vec<C> z = load<C>(a + 2 * i);
    store<C>(column + 2 * i, load<C>(column + 2 * i) + (z * wr + turned<C>(z) * alternating<C>(wi)));
}

void add_outer(double* q, Index n, Index k, Index ld, const double* a, const double* w) {
    for (Index l = 0; l < k; ++l) {
        double* const column = q + 2 * l * ld;
        const double wr = w[2 * l];
        const double wi = w[2 * l + 1];
        Index i = 0;
        for (; i + kComplexes <= n; i += kComplexes) {
            add_outer_entries<kComplexes>(column, a, i, wr, wi);
        }
        for (; i < n; ++i) {
            add_outer_entries<1>(column, a, i, wr, wi);
        }
    }
}

}  // namespace

extern const ThinKernels kThinKernels;
const ThinKernels kThinKernels{adjoint_times, add_times, add_outer};

}  // namespace velmar::detail::VELMAR_KERNEL_NAMESPACE
