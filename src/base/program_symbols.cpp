/*
 * Turns run-time code addresses into readable function names. The first lookup maps the
 * executable, copies the functions of its ELF symbol table into a vector sorted by start address
 * and unmaps the file; later lookups are binary searches over that vector, which no longer
 * changes. An address the table does not cover goes to dladdr, and names from both sources are
 * demangled only when they are returned.
 */
#include "base/program_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace base {
namespace {

// A name that is not a mangled C++ one, such as main, makes __cxa_demangle fail and is returned as
// it stands.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string text(out);
  std::free(out);
  return text;
}

// The functions of the program itself, from the symbol table of its file:
// the dynamic table that dladdr reads holds only what the program exports,
// which leaves out nearly all of the service's own code.
class ProgramSymbols {
 public:
  static const ProgramSymbols& get() {
    // Built once, thread-safely, and never deleted, so lookups made while the process exits still
    // work.
    static const ProgramSymbols* symbols = new ProgramSymbols;
    return *symbols;
  }

  // Name of the function at `address` (a run-time address), or empty.
  std::string find(uintptr_t address) const {
    // An address below the load address would wrap around in the subtraction.
    if (address < bias_) return {};
    const uintptr_t offset = address - bias_;
    // Finds the first function that starts after offset; the candidate is the one before it. With
    // starts 0x100 and 0x200, offset 0x130 lands on 0x200 and steps back to 0x100.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), offset,
                               [](uintptr_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) return {};
    --it;
    // Rejects offsets in the gap behind a function. A symbol of size 0 counts as one byte, so it
    // matches only its exact start.
    if (offset >= it->start + std::max<uintptr_t>(it->size, 1)) return {};
    return demangle(it->name.c_str());
  }
  size_t size() const { return functions_.size(); }

 private:
  struct Function {
    uintptr_t start;
    uintptr_t size;
    std::string name;
  };

  ProgramSymbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          // The first object is the program itself.
          static_cast<ProgramSymbols*>(self)->bias_ = info->dlpi_addr;
          // A nonzero result stops the iteration after this first object.
          return 1;
        },
        this);
    read("/proc/self/exe");
    std::sort(functions_.begin(), functions_.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
  }

  // Any failure here leaves functions_ empty, and lookups then rest on dladdr alone.
  void read(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      return;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    // Compares by subtraction, since offset + size could wrap around for a damaged header.
    auto inFile = [length](uint64_t offset, uint64_t size) {
      return offset <= length && size <= length - offset;
    };
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        inFile(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
      const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
      for (size_t i = 0; i < eh->e_shnum; ++i) {
        const Elf64_Shdr& sh = sections[i];
        // sh_link holds the index of the section with this table's names.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr& strings = sections[sh.sh_link];
        if (!inFile(sh.sh_offset, sh.sh_size) || !inFile(strings.sh_offset, strings.sh_size)) {
          continue;
        }
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
        const char* names = reinterpret_cast<const char*>(base + strings.sh_offset);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
          const Elf64_Sym& s = syms[k];
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 ||
              s.st_name >= strings.sh_size) {
            continue;
          }
          const char* name = names + s.st_name;
          // The name is copied because the mapping ends with this method; strnlen keeps an
          // unterminated name inside its section.
          functions_.push_back({uintptr_t(s.st_value), uintptr_t(s.st_size),
                                std::string(name, strnlen(name, strings.sh_size - s.st_name))});
        }
      }
    }
    ::munmap(map, length);
  }

  uintptr_t bias_ = 0;
  std::vector<Function> functions_;
};

}  // namespace

std::string functionNameAt(uintptr_t address) {
  std::string name = ProgramSymbols::get().find(address);
  if (!name.empty()) return name;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) {
    return demangle(info.dli_sname);
  }
  return {};
}

size_t programFunctionCount() {
  return ProgramSymbols::get().size();
}

}  // namespace base
