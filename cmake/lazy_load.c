/* The loader behind the lazily bound libraries of cmake/lazy_library.cmake: on the first call of any
   of a library's functions, the library is opened and every slot of its table is filled, once, from
   whichever thread came first. A library that cannot be opened ends the program with the loader's
   text, as a missing library would have ended it at exec. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("hidden"))) void quilm_lazy_fill(const char* soname, const char* const* names,
                                                           void** slots, size_t count) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "fatal: cannot load %s: %s\n", soname, dlerror());
    abort();
  }
  for (size_t i = 0; i < count; ++i) {
    void* fn = dlsym(handle, names[i]);
    if (!fn) {
      fprintf(stderr, "fatal: %s has no %s\n", soname, names[i]);
      abort();
    }
    __atomic_store_n(&slots[i], fn, __ATOMIC_RELEASE);
  }
}
