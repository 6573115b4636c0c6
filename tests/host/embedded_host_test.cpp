// kel_host linked into a library that is loaded with RTLD_LOCAL (as Python loads an extension)
// still gives the module its allocator entries.
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(KelEmbedded, ALocallyLoadedLibraryRunsTheModuleThroughRunChallenge) {
    void* library = dlopen(KEL_EMBEDDED_HOST, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Solve = int (*)(const char*, char*, int);
    auto solve = reinterpret_cast<Solve>(dlsym(library, "embedded_solve"));
    ASSERT_NE(solve, nullptr) << dlerror();
    char error[512] = {};
    int outcome = solve(KEL_MODULE_PATH, error, sizeof error);
    EXPECT_EQ(outcome, 0) << error; // Outcome::solved
    EXPECT_EQ(std::string(error), "");
}

} // namespace
