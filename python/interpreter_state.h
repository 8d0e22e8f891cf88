#pragma once

// What the module asks the hosting interpreter, through its public C API where the version has
// one; CPython 3.11 and 3.12 tell finalisation only through the function 3.13 made public.
#include <pybind11/pybind11.h>

namespace tessellpy {

/// The interpreter has begun to finalise (its atexit handlers have run).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// This thread is Python's main thread, the one that runs signal handlers. Call with the
/// interpreter lock held and no exception set; false when `threading` cannot tell.
bool on_main_thread() noexcept;

}  // namespace tessellpy
