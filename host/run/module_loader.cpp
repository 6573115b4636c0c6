/*
 * Finds, pins, loads and unloads solver modules through the dynamic loader. load_module yields a
 * handle with all the addresses resolved or an error, never a half-filled set. default_module_path
 * supplies a path when none is chosen, and pin_module_file turns a path into one that keeps naming
 * the same open file. The pins are process-wide state behind a mutex and are not released here.
 */
#include <host/run/module_loader.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <host/io/exit_status.h>

namespace kel::host {

Result<ModuleSymbols> load_module(const std::string& path) {
    // dlopen searches the library directories for a name without a slash; the prefix makes it a
    // plain path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // A device or a FIFO is never opened: the loader would read /dev/zero or wait on a FIFO
    // for ever. A missing file is left to the loader, whose message says so.
    struct stat info {};
    if (stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return fail(exit_module_unusable, "cannot load the module {}: not a regular file", path);
    }
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a solve call,
    // and RTLD_LOCAL keeps the module's symbols out of the lookups of objects loaded later.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        return fail(exit_module_unusable, "cannot load the module {}: {}", path,
                    reason != nullptr ? reason : "unknown reason");
    }
    ModuleSymbols symbols;
    symbols.handle = handle;
    const char* missing = nullptr; // the first name not exported
    // Once one name is missing the remaining calls do nothing, so the error names the first. A
    // symbol whose address is null counts as missing.
    auto resolve = [&](auto& slot, const char* name) {
        if (missing != nullptr) return;
        dlerror();
        void* address = dlsym(handle, name);
        if (address == nullptr) {
            missing = name;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    resolve(symbols.entry_point, "entry_point");
    resolve(symbols.help, "help");
    resolve(symbols.fuel_remaining, "__fuel_remaining");
    resolve(symbols.runtime_signature, "__runtime_signature");
    resolve(symbols.total_memory, "__total_memory_usage");
    resolve(symbols.current_memory, "__curr_memory_usage");
    resolve(symbols.max_memory, "__max_memory_usage");
    if (missing != nullptr) {
        // The handle is closed because the caller gets only an error and could not release it.
        // `missing` points to a literal of this function, so it outlives the module.
        dlclose(handle);
        return fail(exit_module_unusable, "the module {} does not export '{}'", path, missing);
    }
    return symbols;
}

std::string pin_module_file(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::string> pinned; // path as given -> its open file
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = pinned.find(path); it != pinned.end()) return it->second;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failure is not remembered, so a later call with the same path tries to open it again.
    if (fd < 0) return path;
    // The path holds this process's number because "/proc/self" would mean the child when a child
    // opens it. O_CLOEXEC does no harm to that, as the descriptor is looked up in this process.
    std::string file = fmt::format("/proc/{}/fd/{}", getpid(), fd);
    pinned.emplace(path, file);
    return file;
}

void unload_module(const ModuleSymbols& module) {
    if (module.handle != nullptr) dlclose(module.handle);
}

std::string default_module_path() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where the link cannot be read the bare name is returned, which load_module takes from the
    // working directory.
    if (ec) return "libfilter_sat.so";
    // Beside kel in a build tree; under ../lib/kel/ in an install (bin/kel, lib/kel/*.so).
    std::filesystem::path beside = exe.parent_path() / "libfilter_sat.so";
    std::filesystem::path installed = exe.parent_path().parent_path() / "lib/kel/libfilter_sat.so";
    // For /opt/bin/kel the second candidate is /opt/lib/kel/libfilter_sat.so. When neither exists
    // the path beside kel is returned, and loading it reports the failure.
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
        return installed.string();
    return beside.string();
}

} // namespace kel::host
