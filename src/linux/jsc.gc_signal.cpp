// Built into ThreadSanitizer builds only.
//
// JavaScriptCore stops the threads it scans for its collector with a signal.
// ThreadSanitizer holds asynchronous signals back until the thread next enters
// one of its interceptors; a thread parked inside JavaScriptCore, whose calls
// the suppressions ignore, never does, and the collector waits for it forever.
// SIGSYS is a signal ThreadSanitizer delivers at once, and nothing in the
// program raises it otherwise. It must be chosen before WebKit starts, hence a
// static initializer; the linker is told to keep it by name.

#include <csignal>

// Exported by JavaScriptCore without a public declaration.
extern "C" void JSConfigureSignalForGC(int signal);

extern "C" {
extern const int velmora_jsc_gc_signal;
const int velmora_jsc_gc_signal = [] {
    JSConfigureSignalForGC(SIGSYS);
    return SIGSYS;
}();
}
