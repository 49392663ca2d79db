/*
 * Adapts Eigen arguments to the kernels' raw double pointers, row and column counts and outer
 * stride, and looks up the kernel set in use on each call. Shapes are not checked here, so callers
 * must match them.
 */
#include "core/fit/thin_products.h"

#include <array>

#include "core/fit/thin_product_kernels.h"
#include "core/ground/state_vector.h"

namespace velmar {
namespace {

// std::complex guarantees this view: entry i has its real part at double 2i and its imaginary part
// at 2i + 1.
const double* doubles(const Complex* z) { return reinterpret_cast<const double*>(z); }
double* doubles(Complex* z) { return reinterpret_cast<double*>(z); }

}  // namespace

void adjoint_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
                   const Eigen::Ref<const Eigen::VectorXcd>& v, Eigen::Ref<Eigen::VectorXcd> out) {
    // The stride counts complex entries: a 256-row block padded to 260 has columns 520 doubles
    // apart.
    detail::thin_kernels().adjoint_times(doubles(q.data()), q.rows(), q.cols(), q.outerStride(),
                                         doubles(v.data()), doubles(out.data()));
}

void add_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
               const Eigen::Ref<const Eigen::VectorXcd>& x, Eigen::Ref<Eigen::VectorXcd> out) {
    // The kernel takes arrays of pointers, so the address of one pointer serves as an array of
    // length 1.
    const double* const factors = doubles(x.data());
    double* const results = doubles(out.data());
    detail::thin_kernels().add_times(doubles(q.data()), q.rows(), q.cols(), q.outerStride(), 1,
                                     &factors, &results);
}

// Neither x nor y may overlap a result, since results are stored block by block while later blocks
// reread both factors.
void add_times(const Eigen::Ref<const Eigen::MatrixXcd>& q,
               const Eigen::Ref<const Eigen::VectorXcd>& x, Eigen::Ref<Eigen::VectorXcd> out,
               const Eigen::Ref<const Eigen::VectorXcd>& y, Eigen::Ref<Eigen::VectorXcd> other) {
    const std::array<const double*, 2> factors{doubles(x.data()), doubles(y.data())};
    const std::array<double*, 2> results{doubles(out.data()), doubles(other.data())};
    detail::thin_kernels().add_times(doubles(q.data()), q.rows(), q.cols(), q.outerStride(), 2,
                                     factors.data(), results.data());
}

// The kernel conjugates w itself, so pass it unconjugated.
void add_outer(Eigen::Ref<Eigen::MatrixXcd> q, const Eigen::Ref<const Eigen::VectorXcd>& a,
               const Eigen::Ref<const Eigen::VectorXcd>& w) {
    detail::thin_kernels().add_outer(doubles(q.data()), q.rows(), q.cols(), q.outerStride(),
                                     doubles(a.data()), doubles(w.data()));
}

}  // namespace velmar
