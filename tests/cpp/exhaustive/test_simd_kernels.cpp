/*
 * Compares the vectorised kernels of each instruction set the processor can run with the baseline
 * set, and several kernels with scalar formulas or hand-made values. The kernel tests fetch a
 * set's table through simd_kernels_for and feed it random inputs from a fixed seed, so a failure
 * repeats from run to run. Kernels that work in place get their own copies of the inputs, and most
 * results are compared as bit patterns. The last test goes through the searches instead: it
 * switches the set in use with use_simd_target, so it has to remember the set it found and put it
 * back at the end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/exhaustive/closest_stabilizer.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/simd_kernels.h"
#include "core/exhaustive/top_states.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using detail::SimdKernels;
using detail::SimdTarget;
using testing::ipow;
using testing::normalised_random_state;

// tan(e pi / 16), e = 1 ... 7: the phase tree's bin edges.
constexpr double kTangents[7] = {0.19891236737965800, 0.41421356237309503, 0.66817863791929889, 1.0,
                                 1.4966057626654890,  2.4142135623730950,  5.0273394921258481};

// The wider sets this processor runs, each compared with the baseline.
std::vector<SimdTarget> wider_targets() {
    std::vector<SimdTarget> targets;
    const SimdTarget widest = detail::widest_simd_target();
    // A processor whose widest set is kAvx512 is tested on kAvx2 as well, so the list then holds
    // both, the narrower first. With any other widest set the list stays empty, and the tests that
    // need a second set to compare skip themselves.
    if (widest == SimdTarget::kAvx512 || widest == SimdTarget::kAvx2) {
        targets.push_back(SimdTarget::kAvx2);
    }
    if (widest == SimdTarget::kAvx512) {
        targets.push_back(SimdTarget::kAvx512);
    }
    return targets;
}

// Each call advances the shared generator, so adding, removing or reordering calls changes all
// later inputs of that test. A count of 0 gives an empty vector and is used on purpose.
std::vector<double> random_values(std::size_t count, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<double> v(count);
    for (double& x : v) {
        x = normal(rng);
    }
    return v;
}

// Bit for bit, so that -0.0 against 0.0 or one ulp would show.
void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual,
                      const std::string& what) {
    // A failed ASSERT in a helper leaves only the helper, not the calling test. A size mismatch
    // therefore stops this comparison before the loop could index past the shorter vector, while
    // the caller goes on with its next check.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Comparing the doubles themselves would accept -0.0 for 0.0 and reject a NaN against an
        // identical NaN; the integer images do neither.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i]), std::bit_cast<std::uint64_t>(actual[i]))
            << what << " entry " << i << ": " << expected[i] << " against " << actual[i];
    }
}

// Every kernel of every wider set on the same random inputs as the
// baseline's, over the sizes where a set changes paths: below, at and above
// a vector, the depth-first quarter transform with and without its fused
// last coordinate, tails after whole vectors.
TEST(SimdKernels, EveryWiderSetGivesTheBaselinesDoubles) {
    const std::vector<SimdTarget> targets = wider_targets();
    if (targets.empty()) {
        GTEST_SKIP() << "this processor runs the baseline only";
    }
    const SimdKernels& base = detail::simd_kernels_for(SimdTarget::kBaseline);
    std::mt19937_64 rng(77);
    for (const SimdTarget target : targets) {
        const SimdKernels& wide = detail::simd_kernels_for(target);
        const std::string set = detail::simd_target_name(target);
        for (int k = 0; k <= 9; ++k) {
            // The quarter transform takes 4^k points: 1 for k = 0, 64 for k = 3 and 262144 for k =
            // 9.
            const std::size_t run = std::size_t{1} << (2 * k);
            std::vector<double> re = random_values(run, rng);
            std::vector<double> im = random_values(run, rng);
            // The kernel overwrites re and im, so the wider set needs copies taken before the
            // baseline runs; otherwise it would start from transformed values.
            std::vector<double> re2 = re;
            std::vector<double> im2 = im;
            std::vector<double> f(run);
            std::vector<double> f2(run);
            // This is 1 / sqrt(4^k) = 2^-k, so for k = 3 the run is 64 and the norm 0.125.
            const double norm = 1.0 / std::sqrt(static_cast<double>(run));
            const double top = base.quarter_fidelities(re.data(), im.data(), k, norm, f.data());
            const double top2 = wide.quarter_fidelities(re2.data(), im2.data(), k, norm, f2.data());
            expect_same_bits(f, f2, set + " quarter k=" + std::to_string(k));
            // The returned maximum is checked apart from the stored values, since a set could
            // store the right fidelities and still reduce them to a wrong largest.
            expect_same_bits({top}, {top2}, set + " quarter maximum k=" + std::to_string(k));
        }
        for (const int p : {2, 3}) {
            for (int k = 0; k <= 7; ++k) {
                const auto length = static_cast<std::size_t>(ipow(p, k));
                std::vector<double> re = random_values(length, rng);
                std::vector<double> im = random_values(length, rng);
                std::vector<double> re2 = re;
                std::vector<double> im2 = im;
                const auto transform = [&](const SimdKernels& kernels, std::vector<double>& r,
                                           std::vector<double>& i) {
                    const auto size = static_cast<std::int64_t>(length);
                    if (p == 2) {
                        kernels.walsh_hadamard(r.data(), i.data(), size);
                    } else {
                        // The size is the number of doubles in each array and the last argument
                        // the number of runs interleaved in them, here a single one.
                        kernels.radix3_dft(r.data(), i.data(), size, 1);
                    }
                };
                transform(base, re, im);
                transform(wide, re2, im2);
                const std::string what = set + " transform p=" + std::to_string(p) + " k=" + std::to_string(k);
                expect_same_bits(re, re2, what);
                expect_same_bits(im, im2, what);
            }
        }
        // For vectors of four doubles 8 and 64 leave no tail, 9 leaves one entry, 31 three and 250
        // two; for vectors of eight 31 leaves seven. Counts 1 and 3 never fill a vector, and 0
        // must give a defined maximum with nothing to read.
        for (const std::int64_t count : {0, 1, 3, 8, 9, 31, 64, 250}) {
            const auto size = static_cast<std::size_t>(count);
            const std::vector<double> re = random_values(size, rng);
            const std::vector<double> im = random_values(size, rng);
            const std::vector<double> a_re = random_values(size, rng);
            const std::vector<double> a_im = random_values(size, rng);
            const std::vector<double> entries = random_values(2 * size, rng);  // count interleaved complex entries
            const std::vector<double> table_re = random_values(5, rng);
            const std::vector<double> table_im = random_values(5, rng);
            std::vector<int> q(size);
            for (int& h : q) {
                // The entries of q pick from the tables of five values, so they have to stay in 0
                // ... 4.
                h = static_cast<int>(rng() % 5);
            }
            // The first index is the side, 0 for the baseline and 1 for the wider set. Of the
            // three outputs, 0 and 1 are the twist's two parts and 2 the fidelities; top holds the
            // maximum returned by fidelities and then the one returned by largest.
            std::vector<double> out[2][3];
            double top[2][2];
            std::vector<double> bins[2];  // of entries, with a_im as their moduli
            int side = 0;
            for (const SimdKernels* kernels : {&base, &wide}) {
                for (std::vector<double>& v : out[side]) {
                    v.assign(size, 0.0);
                }
                kernels->twist(a_re.data(), a_im.data(), q.data(), table_re.data(), table_im.data(), 5,
                               out[side][0].data(), out[side][1].data(), count, 1);
                // The fidelities are taken of re and im rather than of the twist's output, so a
                // difference in one kernel does not show up as a failure of the other.
                top[side][0] = kernels->fidelities(re.data(), im.data(), 0.3, out[side][2].data(), count);
                top[side][1] = kernels->largest(re.data(), count);
                bins[side].assign(8, 0.0);
                // The weights need not be the true moduli of the entries for this comparison, as
                // both sets get the same ones. They are of either sign, so the sums also depend on
                // the order of addition, which the sets have to share to agree to the bit.
                kernels->quarter_bins(entries.data(), a_im.data(), count, kTangents, bins[side].data());
                ++side;
            }
            const std::string what = set + " count " + std::to_string(count);
            for (int i = 0; i < 3; ++i) {
                expect_same_bits(out[0][i], out[1][i], what);
            }
            expect_same_bits({top[0][0], top[0][1]}, {top[1][0], top[1][1]}, what + " maxima");
            expect_same_bits(bins[0], bins[1], what + " quarter bins");
        }
        // The quadratic phases, integers: any p, with cross terms.
        for (const int p : {2, 3, 5}) {
            // The sizes give 128 points for p = 2, 81 for p = 3 and 625 for p = 5. Phase indices
            // count modulo 4 for p = 2 and modulo p for odd p.
            const int k = p == 2 ? 7 : 4;
            const int modulus = p == 2 ? 4 : p;
            std::vector<std::int64_t> pow_p(static_cast<std::size_t>(k) + 1, 1);
            for (int i = 1; i <= k; ++i) {
                // Entry 0 keeps the 1 it was filled with, so p = 3 and k = 4 give 1, 3, 9, 27, 81,
                // and the last entry is the number of points.
                pow_p[i] = pow_p[i - 1] * p;
            }
            std::vector<int> step(static_cast<std::size_t>(k * p));
            std::vector<int> cross(static_cast<std::size_t>(k * k));
            for (int& s : step) {
                s = static_cast<int>(rng() % static_cast<unsigned>(modulus));
            }
            for (int& c : cross) {
                c = static_cast<int>(rng() % static_cast<unsigned>(modulus));
            }
            const auto points = static_cast<std::size_t>(pow_p[k]);
            // The two outputs start from different values, neither of them a residue, so an entry
            // that both kernels failed to write would still compare unequal.
            std::vector<int> q(points, -1);
            std::vector<int> q2(points, -2);
            std::vector<int> mu(points);
            base.build_phases(p, k, modulus, pow_p.data(), step.data(), cross.data(), q.data(), mu.data(), 1);
            // The wider set gets the same mu, still holding whatever the baseline's call left
            // there; only the phase indices are compared.
            wide.build_phases(p, k, modulus, pow_p.data(), step.data(), cross.data(), q2.data(), mu.data(), 1);
            EXPECT_EQ(q, q2) << set << " phases p=" << p;
        }
    }
}

// With no fidelities to store, every set, the baseline too, returns the
// largest it returns when storing them, and leaves the same butterflies in
// re, im: on every path of the quarter transform, and over whole vectors and
// tails of the plain fidelities, NaN among them.
TEST(SimdKernels, TheLargestIsTheSameWithoutStoringTheFidelities) {
    std::vector<SimdTarget> targets = wider_targets();
    // With the baseline in the list the test has something to check on every processor and needs
    // no skip.
    targets.insert(targets.begin(), SimdTarget::kBaseline);
    std::mt19937_64 rng(78);
    for (const SimdTarget target : targets) {
        const SimdKernels& kernels = detail::simd_kernels_for(target);
        const std::string set = detail::simd_target_name(target);
        for (int k = 0; k <= 9; ++k) {
            const std::size_t run = std::size_t{1} << (2 * k);
            std::vector<double> re = random_values(run, rng);
            std::vector<double> im = random_values(run, rng);
            std::vector<double> re2 = re;
            std::vector<double> im2 = im;
            std::vector<double> f(run);
            const double norm = 1.0 / std::sqrt(static_cast<double>(run));
            const double stored = kernels.quarter_fidelities(re.data(), im.data(), k, norm, f.data());
            // A null output pointer asks for the maximum alone. The second pair of arrays is
            // needed because this call, too, transforms in place.
            const double alone = kernels.quarter_fidelities(re2.data(), im2.data(), k, norm, nullptr);
            const std::string what = set + " quarter k=" + std::to_string(k);
            expect_same_bits({stored}, {alone}, what);
            expect_same_bits(re, re2, what + " re");
            expect_same_bits(im, im2, what + " im");
        }
        for (const std::int64_t count : {0, 1, 3, 8, 9, 31, 250}) {
            const auto size = static_cast<std::size_t>(count);
            std::vector<double> re = random_values(size, rng);
            const std::vector<double> im = random_values(size, rng);
            if (count > 2) {
                // The NaN makes the fidelity at index 2 a NaN as well. With three entries it falls
                // in the tail of a set with vectors of four, and from eight entries on in the
                // first whole vector; smaller counts have no index 2.
                re[2] = std::numeric_limits<double>::quiet_NaN();
            }
            std::vector<double> f(size);
            // Unlike the quarter transform, this kernel only reads re and im, so both calls can
            // share them.
            const double stored = kernels.fidelities(re.data(), im.data(), 0.3, f.data(), count);
            const double alone = kernels.fidelities(re.data(), im.data(), 0.3, nullptr, count);
            expect_same_bits({stored}, {alone}, set + " fidelities of " + std::to_string(count));
        }
    }
}

// Runs side by side, on every set: each lane's phases, twist, transform and
// fidelities are the doubles of its run alone, their largest too, stored or
// not; with lanes' coefficients that differ, so that a lane mixed up shows.
TEST(SimdKernels, EachLaneGivesTheDoublesOfItsRunAlone) {
    std::vector<SimdTarget> targets = wider_targets();
    targets.insert(targets.begin(), SimdTarget::kBaseline);
    std::mt19937_64 rng(79);
    for (const SimdTarget target : targets) {
        const SimdKernels& kernels = detail::simd_kernels_for(target);
        const std::int64_t lanes = kernels.lanes;
        // Runs side by side are interleaved: all lanes' values at position 0 come first, then
        // those at position 1. With four lanes, position 2 of lane 1 is entry 2 * 4 + 1 = 9.
        const auto at = [lanes](std::int64_t pos, std::int64_t l) {
            return static_cast<std::size_t>(pos * lanes + l);
        };
        for (const int p : {3, 5}) {
            // The largest runs are 3^5 = 243 and 5^3 = 125 points per lane; k = 0 gives runs of
            // one point with no coefficients at all.
            for (int k = 0; k <= (p == 3 ? 5 : 3); ++k) {
                const std::string what = std::string(detail::simd_target_name(target)) + " p=" + std::to_string(p) +
                                         " k=" + std::to_string(k);
                std::vector<std::int64_t> pow_p(static_cast<std::size_t>(k) + 1, 1);
                for (int i = 1; i <= k; ++i) {
                    pow_p[i] = pow_p[i - 1] * p;
                }
                const std::int64_t points = pow_p[k];
                const auto size = static_cast<std::size_t>(points);
                // Per lane: its coefficients, and then its run alone.
                std::vector<std::vector<int>> step(lanes, std::vector<int>(static_cast<std::size_t>(k * p)));
                std::vector<std::vector<int>> cross(lanes, std::vector<int>(static_cast<std::size_t>(k * k)));
                // The same coefficients once more, interleaved by lane like the data, so that the
                // call on all lanes and the calls on one lane describe the same runs.
                std::vector<int> lane_step(static_cast<std::size_t>(k * p * lanes));
                std::vector<int> lane_cross(static_cast<std::size_t>(k * k * lanes));
                for (std::int64_t l = 0; l < lanes; ++l) {
                    for (std::size_t i = 0; i < step[l].size(); ++i) {
                        step[l][i] = static_cast<int>(rng() % p);
                        lane_step[i * lanes + l] = step[l][i];
                    }
                    for (std::size_t i = 0; i < cross[l].size(); ++i) {
                        cross[l][i] = static_cast<int>(rng() % p);
                        lane_cross[i * lanes + l] = cross[l][i];
                    }
                }
                // The amplitudes and tables exist once and serve all lanes; the lanes differ only
                // through their phase indices.
                const std::vector<double> amp_re = random_values(size, rng);
                const std::vector<double> amp_im = random_values(size, rng);
                const std::vector<double> table_re = random_values(static_cast<std::size_t>(p), rng);
                const std::vector<double> table_im = random_values(static_cast<std::size_t>(p), rng);
                // The twiddles are random instead of roots of unity. Both ways of calling the
                // transform do the same arithmetic on them, and only the agreement of the results
                // is tested, not that they form a Fourier transform.
                const std::vector<double> twiddle_re = random_values(static_cast<std::size_t>(p), rng);
                const std::vector<double> twiddle_im = random_values(static_cast<std::size_t>(p), rng);
                // Scratch for the general transform, in two halves of p * lanes doubles. The calls
                // for a single lane use the same buffer and the same split, which leaves them more
                // room than they need.
                std::vector<double> tmp(static_cast<std::size_t>(2 * p * lanes));
                const auto transform = [&](std::vector<double>& r, std::vector<double>& i, std::int64_t l) {
                    if (p == 3) {
                        // The length counts the doubles of all lanes together, points * l, and not
                        // the points of one run.
                        kernels.radix3_dft(r.data(), i.data(), points * l, l);
                    } else {
                        kernels.zp_dft(r.data(), i.data(), points * l, l, p, twiddle_re.data(), twiddle_im.data(),
                                       tmp.data(), tmp.data() + p * lanes);
                    }
                };
                std::vector<int> q(size * lanes);
                std::vector<int> mu(size * lanes);
                kernels.build_phases(p, k, p, pow_p.data(), lane_step.data(), lane_cross.data(), q.data(), mu.data(), lanes);
                std::vector<double> re(size * lanes);
                std::vector<double> im(size * lanes);
                kernels.twist(amp_re.data(), amp_im.data(), q.data(), table_re.data(), table_im.data(), p, re.data(),
                              im.data(), points, lanes);
                transform(re, im, lanes);
                // The fidelities are not interleaved like re and im: lane l fills the contiguous
                // stretch from l * points on. With 9 points, lane 2 has entries 18 to 26.
                std::vector<double> f(size * lanes);
                std::vector<double> tops(lanes);
                std::vector<double> tops_alone(lanes);
                // One maximum per lane is written to tops, where the kernel for a single run
                // returns its maximum. The call after it repeats the work on the same re and im
                // with nothing stored.
                kernels.lane_fidelities(re.data(), im.data(), 0.3, f.data(), points, tops.data());
                kernels.lane_fidelities(re.data(), im.data(), 0.3, nullptr, points, tops_alone.data());
                expect_same_bits(tops, tops_alone, what + " largest without storing");
                for (std::int64_t l = 0; l < lanes; ++l) {
                    std::vector<int> q1(size);
                    std::vector<int> mu1(size);
                    // The reference takes the same steps with one lane and this lane's own
                    // coefficients, from phases through twist and transform to fidelities.
                    // Comparing after the stages tells which of them mixed the lanes.
                    kernels.build_phases(p, k, p, pow_p.data(), step[l].data(), cross[l].data(), q1.data(), mu1.data(), 1);
                    std::vector<double> re1(size);
                    std::vector<double> im1(size);
                    kernels.twist(amp_re.data(), amp_im.data(), q1.data(), table_re.data(), table_im.data(), p, re1.data(),
                                  im1.data(), points, 1);
                    transform(re1, im1, 1);
                    std::vector<double> f1(size);
                    const double top1 = kernels.fidelities(re1.data(), im1.data(), 0.3, f1.data(), points);
                    std::vector<int> lane_q(size);
                    std::vector<double> lane_re(size);
                    std::vector<double> lane_im(size);
                    // Picks lane l out of the interleaved arrays, to be laid out like the run
                    // computed alone.
                    for (std::int64_t pos = 0; pos < points; ++pos) {
                        lane_q[pos] = q[at(pos, l)];
                        lane_re[pos] = re[at(pos, l)];
                        lane_im[pos] = im[at(pos, l)];
                    }
                    const std::string lane = what + " lane " + std::to_string(l);
                    EXPECT_EQ(lane_q, q1) << lane;
                    expect_same_bits(re1, lane_re, lane + " re");
                    expect_same_bits(im1, lane_im, lane + " im");
                    expect_same_bits(f1, std::vector<double>(f.begin() + l * points, f.begin() + (l + 1) * points),
                                     lane + " fidelities");
                    expect_same_bits({top1}, {tops[l]}, lane + " largest");
                }
            }
        }
    }
}

// Each entry's modulus lands in the bin of its argument reduced modulo a
// quarter turn, by every set: entries on the axes and at 0 (bin 0), at the
// edges of bins, in every quadrant, over whole vectors of four and a tail.
TEST(SimdKernels, QuarterBinsSumEachModulusIntoTheBinOfItsArgument) {
    std::vector<SimdTarget> targets = wider_targets();
    targets.insert(targets.begin(), SimdTarget::kBaseline);
    std::mt19937_64 rng(5);
    std::vector<double> z = {1.0, 0.0, 0.0, 2.0, -3.0, 0.0, 0.0, -0.5, 0.0, 0.0, 1.0, 1.0, -1.0, 1.0};
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    // The random entries have moduli 1, 2, ... 37, all different and none small, so one that lands
    // in a wrong bin shifts two sums by at least 1, far above the tolerance. The angles reach a
    // little past pi on both sides and so cover all four quadrants.
    for (int j = 0; j < 37; ++j) {
        const double a = angle(rng);
        z.push_back(std::cos(a) * (1 + j));
        z.push_back(std::sin(a) * (1 + j));
    }
    const auto count = static_cast<std::int64_t>(z.size() / 2);
    std::vector<double> moduli(static_cast<std::size_t>(count));
    std::vector<double> expected(8, 0.0);
    for (std::int64_t j = 0; j < count; ++j) {
        const double re = z[2 * j];
        const double im = z[2 * j + 1];
        moduli[j] = std::hypot(re, im);
        if (moduli[j] == 0.0) {
            continue;  // bin 0, with nothing to add
        }
        // The argument in [0, pi / 2), in bins of pi / 16; on an edge the
        // lower bin, as v > u tan is strict, and on an axis bin 0.
        const double turned = std::fmod(std::atan2(im, re) + 4 * M_PI, M_PI / 2);
        // The position counts bins of pi / 16. An entry at angle 1 has position 5.09 and goes to
        // bin 5; 1 + i has argument pi / 4 and position 4, an edge, and goes to bin 3.
        const double position = turned * 16 / M_PI;
        const auto edge = static_cast<int>(std::round(position));
        // The rounding in atan2 and fmod can put an entry on an edge slightly to either side of
        // it, so positions this close to an integer are treated as the edge itself.
        const bool on_edge = std::abs(position - edge) < 1e-9;
        const int bin = !on_edge ? static_cast<int>(position) : edge % 16 == 0 ? 0 : edge - 1;
        expected[bin] += moduli[j];
    }
    for (const SimdTarget target : targets) {
        std::vector<double> bins(8);
        detail::simd_kernels_for(target).quarter_bins(z.data(), moduli.data(), count, kTangents, bins.data());
        for (int b = 0; b < 8; ++b) {
            // A tolerance replaces the comparison of bits here because a floating-point sum
            // depends on the order of its terms, and the reference simply adds in the order of the
            // entries.
            EXPECT_NEAR(bins[b], expected[b], 1e-12) << detail::simd_target_name(target) << " bin " << b;
        }
    }
}

// The phase tree's moduli, on every set, are the scalar formulas' doubles:
// |z| as sqrt(re * re + im * im), and each pair's |a + conj(i^u) g| from the
// sums and differences of the parts; over whole vectors of four and tails.
TEST(SimdKernels, TheTreesModuliAreTheScalarFormulasToTheBit) {
    std::vector<SimdTarget> targets = wider_targets();
    targets.insert(targets.begin(), SimdTarget::kBaseline);
    std::mt19937_64 rng(11);
    for (const std::int64_t count : {0, 1, 3, 4, 7, 8, 13, 64}) {
        const auto size = static_cast<std::size_t>(count);
        // Each entry takes two doubles, so a_t starts at z[2 * t] and its partner g_t at z[2 *
        // (size + t)].
        std::vector<double> z = random_values(4 * size, rng);  // 2 count entries: a, then g
        if (count > 2) {
            z[0] = z[1] = 0.0;          // a zero entry
            z[2] = -0.0;                // and a signed zero in a part
            z[2 * size + 2] = -z[2];    // g = -a in a part, a difference of 0
            // Pair 1 now has equal imaginary parts and real parts that are zeros of opposite sign,
            // so a - g vanishes and its modulus, pairs[2 * size + 1], must come out as exactly 0.
            z[2 * size + 3] = z[3];
        }
        std::vector<double> moduli(2 * size);
        std::vector<double> pairs(4 * size);
        for (std::size_t j = 0; j < 2 * size; ++j) {
            // Written as a plain square root of the sum, since std::hypot may round differently
            // and the comparison is to the bit.
            moduli[j] = std::sqrt(z[2 * j] * z[2 * j] + z[2 * j + 1] * z[2 * j + 1]);
        }
        for (std::size_t t = 0; t < size; ++t) {
            const double ar = z[2 * t];
            const double ai = z[2 * t + 1];
            const double gr = z[2 * (size + t)];
            const double gi = z[2 * (size + t) + 1];
            // The output is four blocks of count values, one for each u. As conj(i) g = gi - i gr,
            // u = 1 adds gi to the real part and takes gr from the imaginary one; u = 3 has both
            // signs reversed. For a = 1 and g = i the four moduli are sqrt(2), 2, sqrt(2) and 0.
            pairs[t] = std::sqrt((ar + gr) * (ar + gr) + (ai + gi) * (ai + gi));
            pairs[size + t] = std::sqrt((ar + gi) * (ar + gi) + (ai - gr) * (ai - gr));
            pairs[2 * size + t] = std::sqrt((ar - gr) * (ar - gr) + (ai - gi) * (ai - gi));
            pairs[3 * size + t] = std::sqrt((ar - gi) * (ar - gi) + (ai + gr) * (ai + gr));
        }
        for (const SimdTarget target : targets) {
            const SimdKernels& kernels = detail::simd_kernels_for(target);
            const std::string what = std::string(detail::simd_target_name(target)) + " count " + std::to_string(count);
            // No modulus is negative, so an entry the kernel leaves out keeps its -1 and fails the
            // comparison.
            std::vector<double> got(2 * size, -1.0);
            // This kernel counts complex entries, and z holds 2 * count of them; the pair kernel
            // below counts pairs.
            kernels.complex_moduli(z.data(), 2 * count, got.data());
            expect_same_bits(moduli, got, what + " moduli");
            got.assign(4 * size, -1.0);
            kernels.qubit_pair_moduli(z.data(), count, got.data());
            expect_same_bits(pairs, got, what + " pair moduli");
        }
    }
}

// A NaN never wins a maximum, in a whole vector or in the tail, on every set;
// none but NaN gives -1.
TEST(SimdKernels, MaximaPassOverNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<SimdTarget> targets = wider_targets();
    targets.insert(targets.begin(), SimdTarget::kBaseline);
    struct Case {
        std::vector<double> values;
        double largest;
    };
    std::vector<double> long_run(37, 0.25);
    // A NaN in front catches a maximum that starts from the first value, as every comparison with
    // it would then be false. The one at index 36 lies in the tail for vectors of four and of
    // eight, and the largest value, at index 12, in a whole vector.
    long_run[0] = nan;
    long_run[12] = 0.75;
    long_run[36] = nan;
    // The third case has its largest value last, at index 10, past the whole vectors of four or
    // eight, so a tail that is dropped gives 0.5 instead of 0.625.
    const Case cases[] = {
        {{nan}, -1.0},
        {std::vector<double>(19, nan), -1.0},
        {{nan, 0.5, nan, 0.125, 0.0, nan, 0.25, 0.5, 0.375, nan, 0.625}, 0.625},
        {long_run, 0.75},
    };
    for (const SimdTarget target : targets) {
        const SimdKernels& kernels = detail::simd_kernels_for(target);
        for (const Case& c : cases) {
            const auto count = static_cast<std::int64_t>(c.values.size());
            // Exact equality is right here: the values are sums of a few powers of two, and the
            // kernel returns one of them or -1.
            EXPECT_EQ(kernels.largest(c.values.data(), count), c.largest)
                << detail::simd_target_name(target) << ", " << count << " values";
        }
    }
}

// The searches' results under each wider set are the baseline's: maxima bit
// for bit, witnesses, counts, the top states.
TEST(SimdKernels, SearchesGiveTheBaselinesResults) {
    const std::vector<SimdTarget> targets = wider_targets();
    if (targets.empty()) {
        GTEST_SKIP() << "this processor runs the baseline only";
    }
    struct Case {
        int n;
        int p;
    };
    // The searches take no set as an argument and use the selected one, so the selection found
    // here is kept for the end of the test.
    const SimdTarget in_use = detail::simd_target();
    for (const Case c : {Case{5, 2}, Case{3, 3}}) {
        const StateVector target =
            normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), 90 + c.n);
        // The layout is dereferenced without a check, so the test relies on one existing for both
        // cases. Its number of jobs is the end of the range given to the top states search, which
        // thus covers all jobs from 0.
        const auto layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        SearchOptions quiet;
        quiet.verbose = false;
        ClosestSearchOptions closest_options;
        closest_options.verbose = false;
        TopStatesOptions top_options;
        top_options.count = 6;
        // The three results are held by value, so the baseline's stay available while the wider
        // sets run.
        struct Results {
            FidelitySearchResult whole;
            ClosestStabilizerResult closest;
            TopStatesPartial top;
        };
        const auto run = [&](SimdTarget set) {
            // The set has to be selected before the searches start, and it stays selected after
            // the lambda returns.
            detail::use_simd_target(set);
            return Results{max_stabilizer_fidelity(target, c.n, c.p, quiet),
                           closest_stabilizer_state(target, c.n, c.p, closest_options),
                           top_stabilizer_states(target, c.n, c.p, 0, layout.jobs, top_options)};
        };
        const Results base = run(SimdTarget::kBaseline);
        for (const SimdTarget set : targets) {
            const Results wide = run(set);
            const std::string what = std::string(detail::simd_target_name(set)) + " n=" +
                                     std::to_string(c.n) + " p=" + std::to_string(c.p);
            expect_same_bits(base.whole.f_max_per_k, wide.whole.f_max_per_k, what + " max_stabilizer_fidelity");
            EXPECT_EQ(base.whole.total_states, wide.whole.total_states) << what;
            expect_same_bits(base.closest.f_max_per_k, wide.closest.f_max_per_k, what + " closest");
            EXPECT_EQ(base.closest.states_per_k, wide.closest.states_per_k) << what;
            // Equal maxima do not imply equal states when several reach the maximum, so this also
            // checks that ties are settled the same way under each set.
            EXPECT_EQ(base.closest.state, wide.closest.state) << what << ": another witness";
            ASSERT_EQ(base.top.states.size(), wide.top.states.size()) << what;
            for (std::size_t i = 0; i < base.top.states.size(); ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(base.top.states[i].fidelity),
                          std::bit_cast<std::uint64_t>(wide.top.states[i].fidelity))
                    << what << " top state " << i;
                // Job and phase are compared position by position, so the order of the list has to
                // agree too, also among states of equal fidelity.
                EXPECT_EQ(base.top.states[i].job, wide.top.states[i].job) << what;
                EXPECT_EQ(base.top.states[i].phase, wide.top.states[i].phase) << what;
            }
        }
    }
    // Without this, tests that run later in the same process would use the last set tried here.
    detail::use_simd_target(in_use);
}

}  // namespace
}  // namespace velmar
