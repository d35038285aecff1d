// Every exception of the process passes here, including those the C++ runtime library throws for us.
//
// A program that loads the runtime as a shared library defines __cxa_throw itself: the dynamic linker finds
// this definition before the runtime's, for the runtime's own throws too, and the runtime's is looked up as
// the next one. A program that carries the runtime in itself cannot define the name a second time; it is
// linked with --wrap=__cxa_throw instead, which sends every call to __cxa_throw, the runtime's own included,
// to __wrap___cxa_throw and gives the runtime's definition the name __real___cxa_throw.
#include "diagnostics/throw_site.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The type's parameter is declared as the compiler declares it implicitly for throw expressions.
using Throw = void (*)(void*, void*, void (*)(void*));

}  // namespace

#ifdef KELVORA_WRAPPED_THROW
extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));
#define KELVORA_THROW_HOOK __wrap___cxa_throw
#else
#define KELVORA_THROW_HOOK __cxa_throw
#endif

extern "C" [[noreturn]] void KELVORA_THROW_HOOK(void* object, void* type, void (*destroy)(void*)) {
#ifdef KELVORA_WRAPPED_THROW
    const Throw next_throw = __real___cxa_throw;
#else
    static const Throw next_throw = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!next_throw) std::abort();
#endif
    const auto thrower = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    next_throw(object, type, kelvora::note_throw(object, destroy, thrower));
    std::abort();
}
