#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ground/mt19937_64.h"
#include "core/moves/pauli_string.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using namespace velmar::testing;

// The string's operator rebuilt one qudit at a time from the public
// operators: P = (letter_0) x ... x (letter_{n-1}).
StateVector apply_string(const StateVector& state, const std::vector<char>& letters, int p) {
    const int n = static_cast<int>(letters.size());
    StateVector out = state;
    for (int k = 0; k < n; ++k) {
        switch (letters[k]) {
            case 'X': out = apply_X(out, k, n, p); break;
            case 'Y': out = apply_Y(out, k, n, p); break;
            case 'Z': out = apply_Z(out, k, n, p); break;
            case 'I': break;
            default: ADD_FAILURE() << "unexpected letter " << letters[k];
        }
    }
    return out;
}

TEST(PauliString, EachLetterIsTheTopTwoBitsOfOneOutput) {
    struct Case {
        int n, p;
        bool even_y;
    };
    // The flag only matters for p = 2; p = 1 still draws its letters.
    const Case cases[] = {{1, 2, false}, {4, 2, false}, {3, 3, false},
                          {3, 3, true},  {2, 5, true},  {4, 1, false}, {0, 3, false}};
    for (const Case& c : cases) {
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            Mt19937_64 rng(seed), twin(seed);
            const StateVector psi = random_state(ipow(c.p, c.n), seed);
            const auto [result, letters] = apply_random_pauli_string(psi, c.n, c.p, rng, c.even_y);
            ASSERT_EQ(letters.size(), static_cast<std::size_t>(c.n));
            for (char letter : letters) {
                EXPECT_EQ(letter, "IXYZ"[twin() >> 62]) << "n=" << c.n << " p=" << c.p;
            }
            EXPECT_TRUE(rng == twin) << "generator moved by more than n outputs, n=" << c.n
                                     << " p=" << c.p << " seed=" << seed;
            ASSERT_EQ(result.size(), psi.size());
            if (c.p == 1) {
                EXPECT_EQ(result, psi);
            }
        }
    }
}

TEST(PauliString, ResultIsTheSumOfPowersOfTheString) {
    const Shape shapes[] = {{1, 2}, {2, 2}, {4, 2}, {1, 3}, {2, 3}, {3, 3}, {2, 5}, {1, 7}, {2, 7}};
    for (const Shape& s : shapes) {
        for (std::uint64_t seed = 0; seed < 12; ++seed) {
            const StateVector psi = random_state(ipow(s.p, s.n), 100 + seed);
            Mt19937_64 rng(seed);
            const auto [result, letters] = apply_random_pauli_string(psi, s.n, s.p, rng, false);

            StateVector expected = psi, term = psi;
            for (int m = 1; m < s.p; ++m) {
                term = apply_string(term, letters, s.p);
                const Complex weight = std::polar(1.0, 2.0 * M_PI * m / s.p);
                for (std::size_t j = 0; j < psi.size(); ++j) expected[j] += weight * term[j];
            }
            EXPECT_LT(max_abs_diff(result, expected), 1e-13)
                << "n=" << s.n << " p=" << s.p << " letters=" << std::string(letters.begin(), letters.end());
        }
    }
}

// The projector written out as its definition: digits by division,
// phi(j) multiplied up in qudit order, then nxt[dest(j)] = cur[j] * phi(j) and
// acc += nxt * z as two sweeps.
StateVector projector_by_definition(const StateVector& psi, const std::vector<char>& letters, int p) {
    const int n = static_cast<int>(letters.size());
    const StateVector t = roots_of_unity(p);
    StateVector acc = psi, cur = psi, nxt(psi.size());
    Complex z = t[1];
    for (int m = 1; m < p; ++m) {
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(psi.size()); ++j) {
            Complex phi(1.0, 0.0);
            std::int64_t dest = j;
            for (int k = 0; k < n; ++k) {
                const int d = digit_of(j, k, n, p);
                if (letters[k] == 'Y' || letters[k] == 'Z') phi = phi * t[d];
                if (letters[k] == 'X' || letters[k] == 'Y') dest = with_digit(dest, k, n, p, (d + 1) % p);
            }
            nxt[dest] = cur[j] * phi;
        }
        for (std::size_t j = 0; j < psi.size(); ++j) acc[j] = acc[j] + nxt[j] * z;
        z = z * t[1];
        std::swap(cur, nxt);
    }
    return acc;
}

// Bit for bit: the result must not depend on how the digits are tracked or
// on the tables kept from earlier strings. Qubits take the bit-flip path;
// for p > 2 the shapes cover blocks of one qudit (p = 67) up to several,
// with and without odometer digits outside them (p = 3 from n = 7), and
// with and without kept tables (p = 3 at n = 7). The shapes come twice, so
// that a thread meets a shape again after others, and with enough strings
// that tables are both built and looked up.
TEST(PauliString, EqualsTheDefinitionBitForBit) {
    const Shape shapes[] = {{1, 2}, {6, 2}, {11, 2}, {2, 3}, {5, 3}, {7, 3}, {3, 5}, {4, 5},
                            {2, 7}, {3, 11}, {1, 67}, {4, 3}, {2, 3}};
    for (int round = 0; round < 2; ++round) {
        for (const Shape& s : shapes) {
            for (std::uint64_t seed = 0; seed < 40; ++seed) {
                const StateVector psi = random_state(ipow(s.p, s.n), 300 + seed);
                Mt19937_64 rng(seed);
                const auto [result, letters] = apply_random_pauli_string(psi, s.n, s.p, rng, false);
                EXPECT_EQ(result, projector_by_definition(psi, letters, s.p))
                    << "n=" << s.n << " p=" << s.p
                    << " letters=" << std::string(letters.begin(), letters.end());
            }
        }
    }
}

// The buffers an annealing chain passes hold a previous state and string of
// other sizes: they are overwritten whole, the result is apply_random_pauli_string's
// bit for bit, and storage that is large enough is used as it is.
TEST(PauliString, ProjectionIntoKeptBuffersEqualsTheFreshOne) {
    const Shape shapes[] = {{11, 2}, {6, 2}, {3, 2}, {5, 3}, {2, 3}, {3, 5}, {0, 3}};
    StateVector out;
    std::vector<char> letters;
    for (const Shape& s : shapes) {
        for (const bool even_y : {false, true}) {
            for (std::uint64_t seed = 0; seed < 8; ++seed) {
                const StateVector psi = random_state(ipow(s.p, s.n), 500 + seed);
                Mt19937_64 fresh_rng(seed);
                Mt19937_64 kept_rng(seed);
                const auto [expected, expected_letters] =
                    apply_random_pauli_string(psi, s.n, s.p, fresh_rng, even_y);
                const Complex* storage = out.data();
                const bool fits = out.capacity() >= psi.size();
                project_random_pauli_string(psi, s.n, s.p, kept_rng, even_y, out, letters);
                EXPECT_EQ(out, expected) << "n=" << s.n << " p=" << s.p;
                EXPECT_EQ(letters, expected_letters) << "n=" << s.n << " p=" << s.p;
                EXPECT_EQ(kept_rng(), fresh_rng()) << "the same draws";
                if (fits) {
                    EXPECT_EQ(out.data(), storage) << "n=" << s.n << " p=" << s.p;
                }
            }
        }
    }
}

// Where P^p = I (odd p always; p = 2 with an even number of Y letters) the
// result lies in the eigenspace of P with eigenvalue omega^-1.
TEST(PauliString, ResultIsAnEigenvectorOfTheString) {
    struct Case {
        int n, p;
        bool even_y;
    };
    const Case cases[] = {{3, 2, true}, {5, 2, true}, {1, 3, false}, {3, 3, false},
                          {2, 5, false}, {2, 7, false}};
    for (const Case& c : cases) {
        const Complex inverse_omega = std::polar(1.0, -2.0 * M_PI / c.p);
        for (std::uint64_t seed = 0; seed < 15; ++seed) {
            const StateVector psi = random_state(ipow(c.p, c.n), 200 + seed);
            Mt19937_64 rng(seed);
            const auto [result, letters] = apply_random_pauli_string(psi, c.n, c.p, rng, c.even_y);
            const StateVector image = apply_string(result, letters, c.p);
            StateVector scaled(result.size());
            for (std::size_t j = 0; j < result.size(); ++j) scaled[j] = inverse_omega * result[j];
            EXPECT_LT(max_abs_diff(image, scaled), 1e-13)
                << "n=" << c.n << " p=" << c.p << " letters=" << std::string(letters.begin(), letters.end());
        }
    }
}

TEST(PauliString, ClockOnOneQutritKeepsOnlyTheLastAmplitude) {
    // The first seed whose only letter is Z (top two bits of the first output = 3).
    std::uint64_t seed = 0;
    while (Mt19937_64(seed)() >> 62 != 3) ++seed;
    const StateVector psi{{0.5, 0.1}, {-0.2, 0.4}, {0.3, -0.6}};
    Mt19937_64 rng(seed);
    const auto [result, letters] = apply_random_pauli_string(psi, 1, 3, rng, false);
    ASSERT_EQ(letters, std::vector<char>{'Z'});
    EXPECT_LT(std::abs(result[0]), 1e-15);
    EXPECT_LT(std::abs(result[1]), 1e-15);
    EXPECT_LT(std::abs(result[2] - 3.0 * psi[2]), 1e-14);
}

TEST(PauliString, EvenYConstraintRedrawsWholeStrings) {
    int redrawn = 0;
    for (int n = 1; n <= 4; ++n) {
        for (std::uint64_t seed = 0; seed < 60; ++seed) {
            const StateVector psi = random_state(ipow(2, n), seed);
            Mt19937_64 rng(seed), twin(seed);
            const auto [result, letters] = apply_random_pauli_string(psi, n, 2, rng, true);
            EXPECT_EQ(std::count(letters.begin(), letters.end(), 'Y') % 2, 0);

            // The returned string is the first even one in the stream of
            // whole n-letter strings, and nothing after it is drawn.
            std::vector<char> expected(n);
            int strings = 0;
            do {
                for (char& letter : expected) letter = "IXYZ"[twin() >> 62];
                ++strings;
            } while (std::count(expected.begin(), expected.end(), 'Y') % 2 != 0 && strings < 100);
            if (std::count(expected.begin(), expected.end(), 'Y') % 2 != 0) {
                expected.back() = expected.back() == 'Y' ? 'X' : 'Y';
            }
            redrawn += strings > 1;
            EXPECT_EQ(letters, expected) << "n=" << n << " seed=" << seed;
            EXPECT_TRUE(rng == twin) << "n=" << n << " seed=" << seed;
        }
    }
    EXPECT_GT(redrawn, 0) << "no case needed a second string";
}

TEST(PauliString, NoQuditsDrawsNothing) {
    for (int p : {2, 3, 5}) {
        const StateVector psi{{0.8, -0.6}};
        Mt19937_64 rng(42);
        const Mt19937_64 before = rng;
        const auto [result, letters] = apply_random_pauli_string(psi, 0, p, rng, true);
        EXPECT_TRUE(letters.empty());
        EXPECT_TRUE(rng == before);
        // (1 + omega + ... + omega^(p-1)) psi vanishes up to rounding.
        ASSERT_EQ(result.size(), 1u);
        EXPECT_LT(std::abs(result[0]), 1e-14) << "p=" << p;
    }
}

TEST(PauliString, NoQuditsSumsThePowersOfTheTablesOmegaForAnyP) {
    // With no qudits p is not bounded by the state's length, so the projector
    // must not need a table of p roots; the sum still uses the table's omega
    // bit for bit.
    for (int p : {2, 3, 7, 1000003}) {
        const StateVector psi{{0.8, -0.6}};
        Mt19937_64 rng(1);
        const Complex omega = roots_of_unity(p)[1];
        Complex acc = psi[0];
        Complex z = omega;
        for (int m = 1; m < p; ++m) {
            acc = acc + (psi[0] * Complex(1.0, 0.0)) * z;
            z = z * omega;
        }
        const auto [result, letters] = apply_random_pauli_string(psi, 0, p, rng, false);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0], acc) << "p=" << p;
    }
}

// A stop requested from another thread ends the sweeps early.
TEST(PauliString, StopRequestEndsTheSweeps) {
    constexpr int p = 65537;
    const StateVector psi(p, Complex(1.0, 0.0));
    // Some 25 s of sweeps unless stopped: the stop, 50 ms in, is heeded within one sweep.
    std::stop_source source;
    std::jthread stopper([&source] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.request_stop();
    });
    Mt19937_64 rng(4);
    const auto started = std::chrono::steady_clock::now();
    const auto [result, letters] = apply_random_pauli_string(psi, 1, p, rng, false, source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.size(), psi.size());
    EXPECT_EQ(letters.size(), 1u);
}

// A state shorter than p^n breaks the precondition; no block of the string
// fits into it, so it must come back as it is, and nothing outside it may be
// touched (which the sanitizer run checks).
TEST(PauliString, StateShorterThanTheStringIsLeftAlone) {
    const Shape shapes[] = {{3, 2}, {7, 2}, {2, 3}};
    for (const Shape& s : shapes) {
        const StateVector psi = random_state(static_cast<std::size_t>(ipow(s.p, s.n) / 2), 500);
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            Mt19937_64 rng(seed);
            const auto [result, letters] = apply_random_pauli_string(psi, s.n, s.p, rng, false);
            EXPECT_EQ(result, psi) << "n=" << s.n << " p=" << s.p << " seed=" << seed;
        }
    }
}

}  // namespace
}  // namespace velmar
