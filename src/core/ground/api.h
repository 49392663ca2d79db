#pragma once

// The extension is compiled with hidden visibility; the core's public
// functions are exported on purpose so that they appear in the module's
// dynamic symbol table under their own names.
#define VELMAR_API __attribute__((visibility("default")))
