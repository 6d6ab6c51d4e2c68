#include "start_up_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tolva_vault_guardian {
namespace {

// Each loaded object that comes from a file: the executable itself (no name) and the libraries,
// which are named by their paths. The vDSO is the kernel's own page, not a file: it is left alone.
bool from_a_file(const dl_phdr_info& object) {
  return object.dlpi_name == nullptr || object.dlpi_name[0] == '\0' || object.dlpi_name[0] == '/';
}

int release_object(dl_phdr_info* object, size_t, void* page_size) {
  if (!from_a_file(*object)) return 0;
  const auto page = *static_cast<const uintptr_t*>(page_size);
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    // A writable segment holds data (and the relocated tables that are made read-only after
    // loading): its pages are the process's own, and dropping them would lose them.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    // Only the pages that lie wholly inside the segment: one it shares with a neighbour stays.
    const uintptr_t start = (object->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t end = (object->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void release_start_up_pages() {
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0) return;
  uintptr_t page = static_cast<uintptr_t>(size);
  ::dl_iterate_phdr(release_object, &page);
}

}  // namespace tolva_vault_guardian
