// placeholder: replaced by the binding
#include "module/bindings.h"
void velmar::module::bind_run_sa_pauli_expansion(nanobind::module_&) {}
