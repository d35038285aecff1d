#pragma once
// What the exception hook (throw_hook.cpp) calls at every throw. Kept apart from incident.h so that the hook,
// compiled once per way of linking the C++ runtime, includes nothing else.
#include <cstdint>

namespace kelvora {

using ThrownDestructor = void (*)(void*);

/// Called by the exception hook before the runtime throws `object`: records the frames from `thrower` (the
/// return address into the code that threw) outward, and returns the destructor the runtime must be given in
/// place of `destroy`, which forgets the site when the exception dies.
ThrownDestructor note_throw(void* object, ThrownDestructor destroy, std::uintptr_t thrower) noexcept;

}  // namespace kelvora
