#pragma once

#include <Eigen/Dense>

namespace velmar {

// Products of a thin complex matrix Q (n x k, n much larger than k) with
// vectors, as the updated fit of an annealing chain needs them at every step.
// Eigen's complex products shuffle and recombine the real and imaginary parts
// at every multiply-add; these keep two running sums of real products per
// entry (each complex entry times the real part and times the imaginary part
// of the other factor) and combine them once at the end, which makes them
// up to twice as fast at the sizes of a step. The loops are compiled once
// per instruction set (thin_product_kernels.h); the sums run in a fixed
// order, so results are the same on every run and every set, but they are
// not Eigen's bits. Q may be a block of a taller matrix (its outer stride
// then exceeds its rows), as the updated fit holds it.

// out = Q^H v.
void adjoint_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
                   const Eigen::Ref<const Eigen::VectorXcd>& v, Eigen::Ref<Eigen::VectorXcd> out);

// out += Q x.
void add_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
               const Eigen::Ref<const Eigen::VectorXcd>& x, Eigen::Ref<Eigen::VectorXcd> out);

// out += Q x and other += Q y in one pass over Q, for little more than one.
void add_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
               const Eigen::Ref<const Eigen::VectorXcd>& x, Eigen::Ref<Eigen::VectorXcd> out,
               const Eigen::Ref<const Eigen::VectorXcd>& y, Eigen::Ref<Eigen::VectorXcd> other);

// Q += a w^H.
void add_outer(Eigen::Ref<Eigen::MatrixXcd> q, const Eigen::Ref<const Eigen::VectorXcd>& a,
               const Eigen::Ref<const Eigen::VectorXcd>& w);

}  // namespace velmar
