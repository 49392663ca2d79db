#pragma once

// Helpers shared by the tests of the exhaustive searches.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <sched.h>

#include "core/ground/state_vector.h"
#include "state_helpers.h"

namespace velmar::testing {

// A normalised state with Gaussian real and imaginary parts.
inline StateVector normalised_random_state(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    StateVector state(size);
    for (Complex& a : state) {
        a = Complex(normal(rng), normal(rng));
    }
    divide_by_norm(state, state_norm(state));
    return state;
}

// The CPUs this process may run on, which threads=0 means.
inline int hardware_threads() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return CPU_COUNT(&mask);
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 4 : static_cast<int>(h);
}

// (1, e^(i pi/4))/sqrt(2) to the n-th tensor power.
inline StateVector t_state_power(int n) {
    const double kPi = 3.14159265358979323846;
    StateVector state{Complex(1.0, 0.0)};
    const Complex t[2] = {Complex(1.0 / std::sqrt(2.0), 0.0),
                          std::polar(1.0 / std::sqrt(2.0), kPi / 4)};
    for (int q = 0; q < n; ++q) {
        StateVector next;
        for (const Complex& a : state) {
            next.push_back(a * t[0]);
            next.push_back(a * t[1]);
        }
        state = next;
    }
    return state;
}

// A job on the subspace offset + span(basis) with digits drawn at random, so
// rows are generally not in pivot form and may even be dependent.
struct RandomJob {
    std::vector<int> basis;
    std::vector<int> offset;
};

inline RandomJob random_job(int n, int p, int k, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> digit(0, p - 1);
    RandomJob job{std::vector<int>(static_cast<std::size_t>(k) * n), std::vector<int>(n)};
    for (int& v : job.basis) {
        v = digit(rng);
    }
    for (int& v : job.offset) {
        v = digit(rng);
    }
    return job;
}

}  // namespace velmar::testing
