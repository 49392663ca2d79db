#include "core/exhaustive/phase_tree.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/exhaustive/simd_kernels.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {
namespace {

// x times conj(i^u), exactly.
std::complex<double> turn_back(std::complex<double> x, int u) {
    switch (u & 3) {
        case 0: return x;
        case 1: return {x.imag(), -x.real()};
        case 2: return {-x.real(), -x.imag()};
        default: return {-x.imag(), x.real()};
    }
}

// |x| without hypot's care for overflow, which the loaded sums, scaled to a
// largest entry near 1, cannot reach.
double modulus(std::complex<double> x) { return std::sqrt(x.real() * x.real() + x.imag() * x.imag()); }

// x y without operator*'s recovery of infinities and NaNs, which the scaled
// sums cannot hold, and which keeps the compiler from inlining it; and its
// imaginary part alone.
std::complex<double> product(std::complex<double> x, std::complex<double> y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}
double product_imag(std::complex<double> x, std::complex<double> y) { return x.real() * y.imag() + x.imag() * y.real(); }

// 2^e, as ldexp(1, e) gives it: from its bits in the range of normal
// doubles, where ldexp's call would cost a coset as much as a pass over its
// sums.
double power_of_two(int e) {
    constexpr int kBias = 1023;
    constexpr int kMantissaBits = 52;
    if (e < 1 - kBias || e > kBias) {
        return std::ldexp(1.0, e);
    }
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + kBias) << kMantissaBits);
}

// The position of the cross digit (a, b), a < b, among k coordinates:
// row-major upper triangle.
int cross_position(int a, int b, int k) { return a * k - a * (a + 1) / 2 + (b - a - 1); }

}  // namespace

PhaseTree::PhaseTree(int p, int k, bool real, double widening)
    : p_(p),
      k_(k),
      modulus_(p == 2 ? 4 : p),
      quarter_step_(real && p == 2 ? 2 : 1),
      scale_(1.0),
      widening_(widening),
      leaves_per_node_(p == 2 ? 4 / quarter_step_ : p * p) {
    size_.assign(static_cast<std::size_t>(k) + 1, 1);
    for (int m = k - 1; m >= 0; --m) {
        size_[m] = size_[m + 1] * p;
    }
    sums_.resize(static_cast<std::size_t>(k) + 1);
    for (int m = 0; m <= k; ++m) {
        sums_[m].assign(static_cast<std::size_t>(size_[m]), Cplx{});
    }
    phase_.assign(static_cast<std::size_t>(k) + 1, 0);
    branches_.resize(static_cast<std::size_t>(k) + 1);
    const int digits = 2 * k + k * (k - 1) / 2;
    digit_weight_.assign(static_cast<std::size_t>(digits) + 1, 1);
    for (int i = 1; i <= digits; ++i) {
        digit_weight_[i] = digit_weight_[i - 1] * p;
    }
    // The coordinate whose branch fixes each digit: its linear and its
    // diagonal or quarter digit, and the cross digits (a, b) of b.
    owner_.assign(static_cast<std::size_t>(digits), 0);
    for (int j = 0; j < k; ++j) {
        owner_[j] = j;
        owner_[k + j] = j;
        for (int a = 0; a < j; ++a) {
            owner_[2 * k + cross_position(a, j, k)] = j;
        }
    }
    moduli_.assign(static_cast<std::size_t>(size_[0]), 0.0);
    if (k >= 1) {
        std::vector<double> re;
        std::vector<double> im;
        conjugate_roots(modulus_, modulus_, re, im);
        for (int h = 0; h < modulus_; ++h) {
            roots_.emplace_back(re[h], im[h]);
        }
        const auto half = static_cast<std::size_t>(size_[0] / p);
        dot_.assign(half, 0);
        odd_turned_.assign(p == 2 ? 0 : 2 * static_cast<std::size_t>(p) * size_[0], Cplx{});
        odd_moduli_.assign(p == 2 ? 0 : 2 * static_cast<std::size_t>(p) * size_[0], 0.0);
        odd_bins_.assign(p == 2 ? 0 : 2 * static_cast<std::size_t>(p) * size_[0], 0);
        odd_at_.assign(p == 2 ? 0 : half, 0);
        odd_l1_.assign(p == 2 ? 0 : static_cast<std::size_t>(p) * p, 0.0);
        if (p != 2) {
            // Every node of a depth takes every cross choice in turn.
            dots_.resize(static_cast<std::size_t>(k));
            for (int m = 0; m + 1 < k; ++m) {
                const auto count = static_cast<std::size_t>(size_[m + 1]);
                for (std::size_t crosses = 0; crosses < count; ++crosses) {
                    fill_dot(m, static_cast<std::int64_t>(crosses));
                    dots_[static_cast<std::size_t>(m)].insert(dots_[static_cast<std::size_t>(m)].end(),
                                                              dot_.begin(), dot_.begin() + static_cast<std::ptrdiff_t>(count));
                }
            }
            const double width = kTwoPi / p / kSectorBins;
            half_sector_ = std::polar(1.0, -0.5 * kTwoPi / p);
            for (int edge = 1; edge < kSectorBins; ++edge) {
                bin_edges_.push_back(std::polar(1.0, -edge * width));
            }
            for (int distance = 0; distance < kSectorBins; ++distance) {
                const int apart = std::min(distance, kSectorBins - distance);
                bin_weights_.push_back(std::cos(std::max(0, apart - 1) * width));
                bin_floors_.push_back(std::cos(std::min(apart + 0.5, 0.5 * kSectorBins) * width));
            }
        }
        child_.assign(half, Cplx{});
        from_.assign(half, Cplx{});
        to_.assign(half, Cplx{});
        keys_.assign(half, 0.0);
        soa_.assign(p == 2 ? 7 * half : 0, 0.0);
        events_.reserve(half);
        leaves_.resize(static_cast<std::size_t>(leaves_per_node_));
    }
}

void PhaseTree::load(const FidelityJob& job) {
    std::vector<Cplx>& a = sums_[0];
    // Four maxima side by side rather than one chain waiting on the last:
    // the largest of finite values, whatever their order.
    constexpr std::size_t kChains = 4;
    double top[kChains] = {};
    std::size_t i = 0;
    for (; i + kChains <= a.size(); i += kChains) {
        for (std::size_t c = 0; c < kChains; ++c) {
            top[c] = std::max({top[c], std::abs(job.amp_re[i + c]), std::abs(job.amp_im[i + c])});
        }
    }
    for (; i < a.size(); ++i) {
        top[0] = std::max({top[0], std::abs(job.amp_re[i]), std::abs(job.amp_im[i])});
    }
    const double largest = std::ranges::max(top);
    // Scaled by a power of two, which every figure undoes exactly, so that
    // no sum of up to p^k entries overflows or leaves the normal range.
    const int exponent = largest > 0.0 ? std::ilogb(largest) : 0;
    const double down = power_of_two(-exponent);
    scale_ = power_of_two(2 * exponent) / static_cast<double>(size_[0]);
    for (i = 0; i < a.size(); ++i) {
        a[i] = Cplx(job.amp_re[i] * down, job.amp_im[i] * down);
    }
    // The standard lets a complex<double> be read as its two parts.
    simd_kernels().complex_moduli(reinterpret_cast<const double*>(a.data()), std::ssize(a), moduli_.data());
    // In order: the coset's root bound, and with it every margin, as before.
    double l1 = 0.0;
    for (i = 0; i < a.size(); ++i) {
        l1 += moduli_[i];
    }
    root_bound_ = l1 * l1 * scale_;
}

StateCount PhaseTree::phase_of(int m, std::int64_t code) const {
    const int coordinate = k_ - 1 - m;
    const int group = p_ == 2 ? 4 : p_ * p_;
    std::int64_t low = code % group;
    std::int64_t crosses = code / group;
    std::int64_t linear = 0;
    std::int64_t quadratic = 0;
    if (p_ == 2) {
        linear = low >> 1;   // u = w + 2 l
        quadratic = low & 1;
    } else {
        linear = low % p_;
        quadratic = low / p_;
    }
    StateCount phase =
        linear * digit_weight_[coordinate] + quadratic * digit_weight_[k_ + coordinate];
    for (int a = 0; a < coordinate && crosses > 0; ++a) {
        phase += (crosses % p_) * digit_weight_[2 * k_ + cross_position(a, coordinate, k_)];
        crosses /= p_;
    }
    return phase;
}

void PhaseTree::fill_dot(int m, std::int64_t crosses) {
    if (p_ == 2) {
        // The cross choices are the bits of `crosses`, coordinate m + 1 + j
        // at bit j, as the free coordinates are the bits of t.
        for (std::int64_t t = 0; t < size_[m + 1]; ++t) {
            dot_[t] = __builtin_parityll(static_cast<unsigned long long>(crosses & t));
        }
        return;
    }
    dot_[0] = 0;
    std::int64_t filled = 1;
    for (int a = 0; a < k_ - 1 - m; ++a) {
        const int c = static_cast<int>(crosses % p_);
        crosses /= p_;
        for (int v = 1; v < p_; ++v) {
            for (std::int64_t t = 0; t < filled; ++t) {
                const int prior = dot_[t + (v - 1) * filled];
                dot_[t + v * filled] = (prior + c) % p_;
            }
        }
        filled *= p_;
    }
}

void PhaseTree::fold(int m, std::int64_t code, Cplx* out) {
    const Cplx* b = sums_[m].data();
    const std::int64_t count = size_[m + 1];
    const int group = p_ == 2 ? 4 : p_ * p_;
    const int low = static_cast<int>(code % group);
    fill_dot(m, code / group);
    if (p_ == 2) {
        for (std::int64_t t = 0; t < count; ++t) {
            // v = 1 carries i^(u + 2 e(t)).
            out[t] = b[t] + turn_back(b[count + t], low + 2 * dot_[t]);
        }
        return;
    }
    const int l = low % p_;
    const int d = low / p_;
    for (std::int64_t t = 0; t < count; ++t) {
        Cplx sum = b[t];
        const int e = dot_[t];
        for (int v = 1; v < p_; ++v) {
            const int h = static_cast<int>((static_cast<std::int64_t>(l + e) * v +
                                            static_cast<std::int64_t>(d) * v * v) %
                                           p_);
            sum += product(roots_[h], b[v * count + t]);
        }
        out[t] = sum;
    }
}

// The binned bound's tangents of k pi / 16, k = 1 ... 7, and the weights of
// a bin at a cyclic distance of d bins from the direction's: the cosine of
// the least angle between the two, max(0, d - 1) pi / 16.
constexpr double kBinTangents[7] = {0.19891236737965800, 0.41421356237309503, 0.66817863791929889,
                                    1.0, 1.4966057626654890, 2.4142135623730950, 5.0273394921258481};
constexpr double kBinWeights[8] = {1.0, 1.0, 0.98078528040323044, 0.92387953251128674,
                                   0.83146961230254524, 0.92387953251128674, 0.98078528040323044, 1.0};
// Above a bound summed in another order than the moduli's, or from
// differences of them, by more than its rounding.
constexpr double kBoundSlack = 1.0 + 1e-12;

// Upper bounds of |sum_j i^(u_j) b_j| over the quarter turns u_j, with no
// sort, for the directions of each bin of pi / 16 in [0, pi / 2): every entry
// turned into the first quadrant falls into one of 8 bins of argument, and a
// direction in bin c takes from each entry at most its modulus times the
// weight of the bins' distance. Returns the largest.
double binned_bound(const std::complex<double>* b, const double* moduli, std::int64_t count, double* reach) {
    double bins[8];
    // The standard lets a complex<double> be read as its two parts.
    simd_kernels().quarter_bins(reinterpret_cast<const double*>(b), moduli, count, kBinTangents, bins);
    double best = 0.0;
    for (int c = 0; c < 8; ++c) {
        double sum = 0.0;
        for (int bin = 0; bin < 8; ++bin) {
            sum += bins[bin] * kBinWeights[(bin - c + 8) & 7];
        }
        reach[c] = sum * kBoundSlack;
        best = std::max(best, reach[c]);
    }
    return best;
}

// The sweep's keys of the bins' edges, tan / (1 + tan) of e pi / 16, and
// beyond the keys (in [0, 1]) at either end.
constexpr double edge_key(double tangent) { return tangent / (1.0 + tangent); }
constexpr double kEdgeKeys[9] = {-1.0,
                                 edge_key(kBinTangents[0]),
                                 edge_key(kBinTangents[1]),
                                 edge_key(kBinTangents[2]),
                                 edge_key(kBinTangents[3]),
                                 edge_key(kBinTangents[4]),
                                 edge_key(kBinTangents[5]),
                                 edge_key(kBinTangents[6]),
                                 1.5};
// The key of an entry that is 0: in no range of the sweep.
constexpr double kNoKey = 2.0;

// Sorts the sweep's events, whose keys lie mostly in [lo, hi]: into as many
// buckets of keys as there are events, then by insertion, which finds them
// nearly in order. The order is std::sort's: no two events have the same
// index.
void sort_events(std::vector<std::pair<double, int>>& events, double lo, double hi,
                 std::vector<std::pair<double, int>>& scratch, std::vector<int>& bucket) {
    const auto size = static_cast<int>(events.size());
    bucket.assign(static_cast<std::size_t>(size) + 1, 0);
    const double per_key = size / (hi - lo);
    const auto bucket_of = [size, lo, per_key](double key) {
        return std::clamp(static_cast<int>((key - lo) * per_key), 0, size - 1);
    };
    for (const auto& e : events) {
        ++bucket[bucket_of(e.first) + 1];
    }
    for (int i = 0; i < size; ++i) {
        bucket[i + 1] += bucket[i];
    }
    scratch.resize(events.size());
    for (const auto& e : events) {
        scratch[bucket[bucket_of(e.first)]++] = e;
    }
    for (int i = 1; i < size; ++i) {
        const std::pair<double, int> e = scratch[i];
        int j = i;
        for (; j > 0 && e < scratch[j - 1]; --j) {
            scratch[j] = scratch[j - 1];
        }
        scratch[j] = e;
    }
    events.swap(scratch);
}

double PhaseTree::odd_bound(const std::int64_t* at, std::int64_t count, double cut, double l1) {
    // The entries' moduli summed by their bins: a direction in bin c takes
    // from an entry of bin b at most its modulus times the cosine of the
    // least angle between the two bins, and at least the cosine of the
    // largest angle from its bin's centre. The binned bound, cheaper than the
    // sweep's sort, cuts nearly every node that the sweep would; where the
    // least figure passes, so would the sweep, which is spared, the binned
    // bound standing for it.
    const Cplx* turned = odd_turned_.data();
    const double* moduli = odd_moduli_.data();
    const signed char* bin_of = odd_bins_.data();
    double bins[kSectorBins] = {};
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t i = at[j];
        bins[bin_of[i] < 0 ? 0 : bin_of[i]] += moduli[i];
    }
    double binned = 0.0;
    double reached = 0.0;
    for (int c = 0; c < kSectorBins; ++c) {
        double sum = 0.0;
        double least = 0.0;
        for (int bin = 0; bin < kSectorBins; ++bin) {
            sum += bins[bin] * bin_weights_[(bin - c + kSectorBins) % kSectorBins];
            least += bins[bin] * bin_floors_[(bin - c + kSectorBins) % kSectorBins];
        }
        binned = std::max(binned, sum);
        reached = std::max(reached, least);
    }
    binned *= kBoundSlack;
    reached /= kBoundSlack;
    if (binned * binned * scale_ < cut || reached * reached * scale_ >= cut) {
        return std::min(binned, l1) * std::min(binned, l1) * scale_;
    }
    // For a direction theta in the sector each entry takes the power that
    // brings it nearest theta, and that choice changes once per entry as
    // theta sweeps the sector, at alpha -+ pi / p: the event's direction,
    // whose argument lies in [0, 2 pi / p], keyed by a pseudo-angle rising
    // with it.
    events_.clear();
    Cplx z{};
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t i = at[j];
        if (bin_of[i] < 0) {
            continue;
        }
        const Cplx x = turned[i];
        const bool below = product_imag(x, half_sector_) <= 0.0;  // alpha <= pi / p
        z += below ? x : product(x, roots_[1]);
        const Cplx e = product(x, below ? std::conj(half_sector_) : half_sector_);
        events_.emplace_back(1.0 - e.real() / (std::abs(e.real()) + e.imag()), static_cast<int>(j));
    }
    // The keys of the arguments [0, 2 pi / p], p >= 3, lie in [0, 1.37].
    sort_events(events_, 0.0, 1.37, sorted_, bucket_);
    double best = std::norm(z);
    for (const auto& [key, j] : events_) {
        const Cplx x = turned[at[j]];
        const bool below = product_imag(x, half_sector_) <= 0.0;
        const Cplx from = below ? x : product(x, roots_[1]);
        const Cplx to = below ? product(x, roots_[static_cast<std::size_t>(p_ - 1)]) : x;
        z += to - from;
        best = std::max(best, std::norm(z));
    }
    return std::min({best, binned * binned, l1 * l1}) * scale_;
}

double PhaseTree::qubit_bound(const Cplx* b, const double* moduli, double l1, std::int64_t count, double cut) {
    // The binned bound, cheaper than the sweep's sort, cuts most of what the
    // sweep would; what it does not cut, the sweep decides.
    double reach[8];
    const double binned = binned_bound(b, moduli, count, reach);
    if (binned * binned * scale_ < cut) {
        return binned * binned * scale_;
    }
    // Every entry turned into the first quadrant; for a direction theta in
    // [0, pi / 2) each entry takes the quarter turn that brings it nearest
    // theta, and that choice changes once per entry as theta sweeps the
    // quadrant, at alpha -+ pi / 4, whose key rises with it.
    for (std::int64_t j = 0; j < count; ++j) {
        const Cplx x = b[j];
        if (x == Cplx{}) {
            from_[j] = to_[j] = Cplx{};
            keys_[j] = kNoKey;
            continue;
        }
        // x, -i x, -x or i x, whichever has a positive real part and an
        // imaginary part of at least 0.
        const bool swap = (x.real() <= 0.0 && x.imag() > 0.0) || (x.real() >= 0.0 && x.imag() < 0.0);
        const double u = swap ? std::abs(x.imag()) : std::abs(x.real());
        const double v = swap ? std::abs(x.real()) : std::abs(x.imag());
        const bool below = v <= u;  // alpha <= pi / 4
        from_[j] = below ? Cplx(u, v) : Cplx(v, -u);
        to_[j] = below ? Cplx(-v, u) : Cplx(u, v);
        keys_[j] = below ? (u + v) / (2.0 * u) : (v - u) / (2.0 * v);
    }
    // Only the directions of the bins whose binned bound reaches the cut can
    // hold a modulus that does: each run of such bins is swept alone, from
    // the choices at its first direction, over its own events. Where the
    // largest modulus reaches the cut, it is the whole sweep's.
    double best = 0.0;
    for (int c = 0; c < 8;) {
        if (reach[c] * reach[c] * scale_ < cut) {
            ++c;
            continue;
        }
        int last = c + 1;
        while (last < 8 && reach[last] * reach[last] * scale_ >= cut) {
            ++last;
        }
        const double lo = kEdgeKeys[c];
        const double hi = kEdgeKeys[last];
        Cplx z{};
        events_.clear();
        for (std::int64_t j = 0; j < count; ++j) {
            const double key = keys_[j];
            z += key < lo ? to_[j] : from_[j];
            if (key >= lo && key < hi) {
                events_.emplace_back(key, static_cast<int>(j));
            }
        }
        sort_events(events_, std::max(lo, 0.0), std::min(hi, 1.0), sorted_, bucket_);
        best = std::max(best, std::norm(z));
        for (const auto& [key, j] : events_) {
            z += to_[j] - from_[j];
            best = std::max(best, std::norm(z));
        }
        c = last;
    }
    return std::min(best, l1 * l1) * scale_;
}

void PhaseTree::expand_qubits(int m, double cut) {
    std::vector<TreeBranch>& out = branches_[m];
    const Cplx* b = sums_[m].data();
    const std::int64_t count = size_[m + 1];
    // |a + conj(i^u) g| for the pair (a, g) = (t_m = 0, t_m = 1) and the
    // four u. A child of quarter turn u and cross choice c has the entries
    // a_t + s_t conj(i^u) g_t, s_t = (-1)^(c.t), and a sign of -1 turns u
    // into u + 2: its moduli are selected from these, with no square root.
    double* mod = soa_.data();  // 4 x count
    double* diff[2] = {mod + 4 * count, mod + 5 * count};  // mod[u] - mod[u + 2], u = 0, 1
    simd_kernels().qubit_pair_moduli(reinterpret_cast<const double*>(b), count, mod);
    // The l1 of child (c, u) is sum_t (mod[u] + mod[u + 2]) / 2 + s_t (mod[u]
    // - mod[u + 2]) / 2, and of (c, u + 2) the same with the signs turned:
    // one Walsh-Hadamard transform of the differences gives the l1 of every
    // cross choice at once, in count log count sums instead of count^2. Its
    // figure is rounded off the ordered sum of the moduli by at most some
    // (log count) 1e-16 of their sum, far inside kBoundSlack, which keeps it an
    // upper bound.
    double sum[2] = {};
    double whole = 0.0;
    for (int u = 0; u < 2; ++u) {
        const double* plus = mod + u * count;
        const double* minus = mod + (u + 2) * count;
        double spread = 0.0;
        for (std::int64_t t = 0; t < count; ++t) {
            sum[u] += plus[t] + minus[t];
            diff[u][t] = plus[t] - minus[t];
            spread += std::abs(diff[u][t]);
        }
        // Most nodes that pass their own bound have no child that passes:
        // the largest l1 a child of u or u + 2 can have, sum_t max(mod[u],
        // mod[u + 2]), spares their transforms. The real tree has no use for
        // it: on real entries max(|a + g|, |a - g|) = |a| + |g|, and the node
        // passed its l1.
        whole = std::max(whole, 0.5 * (sum[u] + spread) * kBoundSlack);
    }
    if (quarter_step_ == 1 && whole * whole * scale_ < cut) {
        return;
    }
    // In place: diff[u][c] = sum_t s_t (mod[u] - mod[u + 2]).
    simd_kernels().walsh_hadamard(diff[0], diff[1], count);
    // The largest l1 of the children of each cross choice, in one pass with
    // no branch: sum + |w| is the larger of sum + w and sum - w to the bit,
    // and a choice whose largest does not reach the cut has no child that
    // does, so that the children looked at one by one are the same.
    double* largest = mod + 6 * count;
    for (std::int64_t crosses = 0; crosses < count; ++crosses) {
        largest[crosses] = 0.5 * (sum[0] + std::abs(diff[0][crosses])) * kBoundSlack;
    }
    if (quarter_step_ == 1) {
        for (std::int64_t crosses = 0; crosses < count; ++crosses) {
            largest[crosses] =
                std::max(largest[crosses], 0.5 * (sum[1] + std::abs(diff[1][crosses])) * kBoundSlack);
        }
    }
    for (std::int64_t crosses = 0; crosses < count; ++crosses) {
        if (largest[crosses] * largest[crosses] * scale_ < cut) {
            continue;
        }
        for (int u = 0; u < 4; u += quarter_step_) {
            const double w = diff[u & 1][crosses];
            const double l1 = 0.5 * (sum[u & 1] + (u < 2 ? w : -w)) * kBoundSlack;
            if (l1 * l1 * scale_ < cut) {
                continue;
            }
            const double* plus = mod + u * count;
            const double* minus = mod + ((u + 2) & 3) * count;
            for (std::int64_t t = 0; t < count; ++t) {
                const bool flip = __builtin_parityll(static_cast<unsigned long long>(crosses & t)) != 0;
                child_[t] = b[t] + turn_back(flip ? -b[count + t] : b[count + t], u);
                moduli_[t] = flip ? minus[t] : plus[t];
            }
            const double bound = qubit_bound(child_.data(), moduli_.data(), l1, count, cut);
            if (bound >= cut) {
                out.push_back({bound, crosses * 4 + u});
            }
        }
    }
}

void PhaseTree::expand_odd(int m, double cut) {
    std::vector<TreeBranch>& out = branches_[m];
    const Cplx* b = sums_[m].data();
    const std::int64_t count = size_[m + 1];
    const int group = p_ * p_;
    // Entry t of the child (l, d) below the cross choice with dot e(t) is
    // sum_v w^((l + e(t)) v + d v^2) b_v[t], one of p^2 sums of t, taken
    // here once for the node: their moduli, and each turned by a power of w
    // into the sector [0, 2 pi / p) of arguments (found by the signs of its
    // turns' imaginary parts rather than by an arctangent) and binned by
    // eighths of it, as odd_bound needs them. Every child's l1 is then a sum
    // of lookups, and only the children that pass it (most fail) are
    // bounded further, from the same figures. They are kept for l = 0 ...
    // 2p - 1 (l mod p), so that those of a shift e(t) are the p^2 from row
    // e(t) on.
    const auto turned_imag = [&](int h, Cplx x) { return product_imag(roots_[static_cast<std::size_t>(h)], x); };
    Cplx* turned = odd_turned_.data();
    double* moduli = odd_moduli_.data();
    signed char* bin_of = odd_bins_.data();
    for (std::int64_t t = 0; t < count; ++t) {
        for (int l = 0; l < p_; ++l) {
            for (int d = 0; d < p_; ++d) {
                Cplx x = b[t];
                for (int v = 1; v < p_; ++v) {
                    const auto h = (static_cast<std::int64_t>(l) * v + static_cast<std::int64_t>(d) * v * v) % p_;
                    x += product(roots_[static_cast<std::size_t>(h)], b[v * count + t]);
                }
                int h = 0;
                for (bool up = turned_imag(0, x) >= 0.0; h < p_; ++h) {
                    const bool next = turned_imag(h + 1 == p_ ? 0 : h + 1, x) >= 0.0;
                    if (up && !next) {
                        break;
                    }
                    up = next;
                }
                const Cplx into = product(roots_[static_cast<std::size_t>(h == p_ ? 0 : h)], x);
                int bin = 0;
                for (const Cplx& edge : bin_edges_) {
                    bin += product_imag(into, edge) > 0.0 ? 1 : 0;
                }
                const double size = modulus(x);
                for (const std::int64_t i : {t * 2 * group + l * p_ + d, t * 2 * group + (l + p_) * p_ + d}) {
                    turned[i] = into;
                    moduli[i] = size;
                    bin_of[i] = static_cast<signed char>(x == Cplx{} ? -1 : bin);
                }
            }
        }
    }
    double* l1 = odd_l1_.data();
    std::int64_t* at = odd_at_.data();
    for (std::int64_t crosses = 0; crosses < count; ++crosses) {
        const int* dot = &dots_[static_cast<std::size_t>(m)][static_cast<std::size_t>(crosses * count)];
        std::fill(l1, l1 + group, 0.0);
        for (std::int64_t t = 0; t < count; ++t) {
            const double* row = moduli + t * 2 * group + dot[t] * p_;
            for (int i = 0; i < group; ++i) {
                l1[i] += row[i];
            }
        }
        for (int low = 0; low < group; ++low) {
            const int l = low % p_;
            const int d = low / p_;
            const double sum = l1[l * p_ + d];
            if (sum * sum * scale_ < cut) {
                continue;
            }
            for (std::int64_t t = 0; t < count; ++t) {
                at[t] = t * 2 * group + (l + dot[t]) * p_ + d;
            }
            const double bound = sum == 0.0 ? 0.0 : odd_bound(at, count, cut, sum);
            if (bound >= cut) {
                out.push_back({bound, crosses * group + low});
            }
        }
    }
}

void PhaseTree::expand(int m, double bar) {
    std::vector<TreeBranch>& out = branches_[m];
    out.clear();
    const double cut = bar - margin(bar);
    if (p_ == 2) {
        expand_qubits(m, cut);
    } else {
        expand_odd(m, cut);
    }
    std::sort(out.begin(), out.end(),
              [](const TreeBranch& x, const TreeBranch& y) { return x.bound > y.bound; });
}

int PhaseTree::kept_leaves(double cut) {
    const int m = k_ - 1;
    const Cplx* b = sums_[m].data();
    const int group = p_ == 2 ? 4 : p_ * p_;
    int kept = 0;
    for (int low = 0; low < group; low += p_ == 2 ? quarter_step_ : 1) {
        Cplx sum;
        if (p_ == 2) {
            sum = b[0] + turn_back(b[1], low);
        } else {
            const int l = low % p_;
            const int d = low / p_;
            sum = b[0];
            for (int v = 1; v < p_; ++v) {
                const int h = static_cast<int>(
                    (static_cast<std::int64_t>(l) * v + static_cast<std::int64_t>(d) * v * v) % p_);
                sum += product(roots_[h], b[v]);
            }
        }
        const double f = std::norm(sum) * scale_;
        if (f >= cut) {
            leaves_[static_cast<std::size_t>(kept++)] = {phase_[m] + phase_of(m, low), f};
        }
    }
    return kept;
}

bool PhaseTree::reachable(int m, StateCount lo, StateCount hi) {
    const auto digits = static_cast<int>(owner_.size());
    if (lo <= 0 && hi >= digit_weight_[digits]) {
        return true;
    }
    // The least index at or above lo whose digits fixed above depth m (those
    // of the coordinates k - m ... k - 1) are phase_[m]'s, digit by digit from
    // the most significant; it reaches the range when it lies below hi.
    const int folded = k_ - m;
    const auto digit = [&](StateCount x, int i) { return static_cast<int>((x / digit_weight_[i]) % p_); };
    const auto fixed = [&](int i) { return owner_[i] >= folded; };
    const auto least_from = [&](int top) {  // the least digits below `top`
        StateCount x = 0;
        for (int i = 0; i < top; ++i) {
            x += fixed(i) ? digit(phase_[m], i) * digit_weight_[i] : 0;
        }
        return x;
    };
    StateCount prefix = 0;    // lo's digits above i, as matched so far
    int bump = -1;            // the lowest free digit so far that lo leaves below p - 1
    StateCount bump_prefix = 0;
    for (int i = digits - 1; i >= 0; --i) {
        const int l = digit(lo, i);
        if (!fixed(i)) {
            if (l < p_ - 1) {
                bump = i;
                bump_prefix = prefix;
            }
            prefix += l * digit_weight_[i];
            continue;
        }
        const int f = digit(phase_[m], i);
        if (f > l) {
            return prefix + f * digit_weight_[i] + least_from(i) < hi;
        }
        if (f < l) {
            if (bump < 0) {
                return false;
            }
            const StateCount x = bump_prefix + (digit(lo, bump) + 1) * digit_weight_[bump] + least_from(bump);
            return x < hi;
        }
        prefix += f * digit_weight_[i];
    }
    return prefix < hi;  // lo itself
}

void PhaseTree::step(int m, std::int64_t code) {
    fold(m, code, sums_[m + 1].data());
    phase_[m + 1] = phase_[m] + phase_of(m, code);
}

std::vector<TreeBranch> PhaseTree::root_branches(double bar) {
    if (k_ < 2) {
        return {};
    }
    expand(0, bar);
    return branches_[0];
}

}  // namespace velmar::detail
