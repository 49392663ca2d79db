/*
 * Settles the kernels' instruction set while the module is being imported and gives Python a
 * function that names it.
 */
#include "core/ground/simd_target.h"
#include "module/bindings.h"

namespace velmar::module {

void bind_simd_target(nanobind::module_& m) {
    // Chosen now, at import, rather than at the first search.
    velmar::detail::simd_target();
    // The lambda asks simd_target() again at each call and hands Python only the name.
    m.def(
        "simd_target", [] { return velmar::detail::simd_target_name(velmar::detail::simd_target()); },
        R"(The instruction set the exhaustive searches' kernels and the updated
fit's products run on: "avx512", "avx2" or "baseline".

The widest set the processor has is chosen at import, unless VELMAR_SIMD in
the environment names a narrower one: VELMAR_SIMD=baseline forces the
baseline. Every set gives the same results bit for bit.

>>> import velmar_core
>>> velmar_core.simd_target() in ("avx512", "avx2", "baseline")
True
)");
}

}  // namespace velmar::module
