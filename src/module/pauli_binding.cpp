// placeholder: replaced by the binding
#include "module/bindings.h"
void velmar::module::bind_apply_random_pauli_string(nanobind::module_&) {}
