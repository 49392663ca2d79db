#pragma once

#include <functional>

#include "core/ground/api.h"
#include "core/ground/mt19937_64.h"
#include "core/ground/state_vector.h"

namespace velmar {

// A source of fresh random states that draws from the caller's generator.
using RandomStateGenerator = std::function<StateVector(Mt19937_64&)>;

// A normalised random stabilizer state of n qudits: a random phase polynomial
// on a subspace of dimension fixed_dimension (all n qudits when it is -1),
// whose support is then scrambled by random X and CX gates when the dimension
// is fixed.
VELMAR_API StateVector sample_random_stabilizer_state(int n_orig, int p_prime,
                                                      int fixed_dimension, Mt19937_64& rng);

// The sampler above bound to its three settings.
VELMAR_API RandomStateGenerator make_random_state_generator(int n_orig, int p_prime,
                                                            int fixed_dimension);

}  // namespace velmar
