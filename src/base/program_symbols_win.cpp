// Windows: no symbol table is read; callers get no names.
#include "base/program_symbols.h"

namespace base {

std::string functionNameAt(uintptr_t) {
  return {};
}

size_t programFunctionCount() {
  return 0;
}

}  // namespace base
