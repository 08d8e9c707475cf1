/*
 * Resolves the drawing functions at run time into one table of pointers. LoadCairo runs LoadOnce
 * through call_once and later calls reuse its outcome, failure included; an empty error string is
 * what marks success.
 */
#include "report/cairo_library.h"

#include <dlfcn.h>

#include <mutex>

namespace zel {
namespace {

struct Loaded {
    CairoLibrary library;
    std::string error; // empty when everything was found
};

// Opens a library for the process's lifetime; null with the reason in error when it cannot.
void* Open(const char* name, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of drawing; RTLD_LOCAL
    // keeps the library's names out of the global scope.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror can return null, which std::string must not be given.
        const char* reason = ::dlerror();
        error = std::string("cannot load ") + name + (reason != nullptr ? std::string(": ") + reason : "");
    }
    return handle;
}

template <typename Function>
bool Find(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (function == nullptr) {
        error = std::string("the installed drawing library has no ") + name;
        return false;
    }
    return true;
}

Loaded LoadOnce() {
    Loaded loaded;
    void* cairo = Open("libcairo.so.2", loaded.error);
    if (cairo == nullptr) {
        return loaded;
    }
    void* fontconfig = Open("libfontconfig.so.1", loaded.error);
    if (fontconfig == nullptr) {
        return loaded;
    }
    CairoLibrary& l = loaded.library;
    bool found = true;
// The && stops the lookups at the first missing name, so error keeps that one.
#define ZEL_CAIRO_FIND(name) found = found && Find(cairo, #name, l.name, loaded.error);
    ZEL_CAIRO_FUNCTIONS(ZEL_CAIRO_FIND)
#undef ZEL_CAIRO_FIND
    found = found && Find(fontconfig, "FcFini", l.FcFini, loaded.error);
    // No partly filled table is kept.
    if (!found) {
        l = CairoLibrary{};
    }
    return loaded;
}

} // namespace

const CairoLibrary* LoadCairo(std::string& error) {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = LoadOnce(); });
    if (!loaded.error.empty()) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace zel
