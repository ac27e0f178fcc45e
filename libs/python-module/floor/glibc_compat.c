// What the wheel's module needs from glibc beyond 2.31, provided inside it.
//
// The module is linked against glibc 2.31 (OSTREL_GLIBC_FLOOR), but the C++
// runtime it carries, GCC 12's libstdc++.a and libgcc_eh.a, was built against
// a newer glibc and calls three things 2.31 lacks. Each is defined here,
// hidden, so that those archives bind to these copies on every glibc, new or
// old, and the module exports nothing more.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

// glibc 2.32 keeps this nonzero while the process has one thread, and
// libstdc++ then skips atomic operations. Zero always takes them: correct
// whatever the process's threads.
HIDDEN char __libc_single_threaded = 0;

// glibc 2.36's arc4random, for std::random_device: 32 bits from the kernel's
// generator, which cannot fail short of a kernel without getrandom and a
// system without /dev/urandom, where it aborts as glibc's does.
HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  for (;;) {
    if (getentropy(&value, sizeof value) == 0) return value;
    if (errno != EINTR) break;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n == (ssize_t)sizeof value) return value;
  }
  abort();
}

// glibc 2.35's _dl_find_object, through which GCC 12's unwinder finds the
// unwind tables of the object that holds a code address. Found here as
// unwinders did before it: by walking the loaded objects' program headers.
struct find_request {
  uintptr_t pc;
  struct dl_find_object* result;
};

static int find_in_object(struct dl_phdr_info* info, size_t size, void* data) {
  struct find_request* request = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  const ElfW(Phdr)* eh_frame = NULL;
  int holds_pc = 0;
  (void)size;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* phdr = &info->dlpi_phdr[i];
    if (phdr->p_type == PT_LOAD) {
      uintptr_t seg_start = info->dlpi_addr + phdr->p_vaddr, seg_end = seg_start + phdr->p_memsz;
      if (seg_start < start) start = seg_start;
      if (seg_end > end) end = seg_end;
      if (request->pc >= seg_start && request->pc < seg_end) holds_pc = 1;
    } else if (phdr->p_type == PT_GNU_EH_FRAME) {
      eh_frame = phdr;
    }
  }
  if (!holds_pc) return 0;
  request->result->dlfo_flags = 0;
  request->result->dlfo_map_start = (void*)start;
  request->result->dlfo_map_end = (void*)end;
  request->result->dlfo_link_map = NULL;
  request->result->dlfo_eh_frame = eh_frame != NULL ? (void*)(info->dlpi_addr + eh_frame->p_vaddr) : NULL;
#if DLFO_STRUCT_HAS_EH_DBASE
  // Only i386 encodes unwind data relative to a base, which neither of our
  // machines is; the walking unwinders left it null elsewhere too.
  request->result->dlfo_eh_dbase = NULL;
#endif
  return 1;
}

HIDDEN int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct find_request request = {(uintptr_t)pc, result};
  return dl_iterate_phdr(find_in_object, &request) != 0 ? 0 : -1;
}
