// placeholder: replaced by the binding
#include "module/bindings.h"
void velmar::module::bind_max_stabilizer_fidelity(nanobind::module_&) {}
