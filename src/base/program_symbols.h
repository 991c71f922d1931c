// Names of the functions at run-time addresses, for profiles and failure
// reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// The demangled name of the function that holds `address`: from the
// symbol table of the program's own file (which names its internal
// functions too), else from the dynamic linker; empty when none is known,
// and always on systems without either.
std::string functionNameAt(uintptr_t address);

// How many functions the program's own symbol table names.
size_t programFunctionCount();

}  // namespace base
