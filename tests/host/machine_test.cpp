// The default --max-memory of kel bench: the control group's memory limit, read from a
// cgroup tree laid out in a scratch folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <host/run/machine.h>

namespace {

namespace fs = std::filesystem;

// Each test lays out its own limit files under a root named after the test, so tests cannot see
// each other's files.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("kel-cgroup-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A limit file left by an interrupted run could otherwise change the result.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& relative, const std::string& text) {
        fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // `proc_cgroup` is text in the form of /proc/self/cgroup, one "id:controllers:path" per line.
    std::uint64_t limit(const std::string& proc_cgroup) {
        return kel::host::cgroup_memory_limit(root_.string(), proc_cgroup);
    }
    fs::path root_;
};

// The group itself says "max", so its ancestors decide: the lower of 4 GiB and 8 GiB is
// 4294967296.
TEST_F(CgroupTree, Version2TakesTheLowestMemoryMaxOfTheGroupAndItsAncestors) {
    write("job/step/memory.max", "max\n");
    write("job/memory.max", "4294967296\n");
    write("memory.max", "8589934592\n");
    EXPECT_EQ(limit("0::/job/step\n"), 4294967296u);
}

// Zero means "no limit", not a limit of zero bytes, so callers must check for it before comparing.
TEST_F(CgroupTree, NoLimitAnywhereIsZero) {
    write("job/memory.max", "max\n");
    EXPECT_EQ(limit("0::/job\n"), 0u);
    EXPECT_EQ(limit(""), 0u);
}

TEST_F(CgroupTree, HybridLayoutReadsTheUnifiedTree) {
    write("unified/pod/memory.max", "1073741824\n");
    EXPECT_EQ(limit("1:name=systemd:/\n0::/pod\n"), 1073741824u);
}

// The group's folder does not exist at first, so the root's 2 GiB applies; once its own file is
// written, the lower 1 MiB does.
TEST_F(CgroupTree, Version1ReadsTheMemoryHierarchyAlsoAtItsRoot) {
    write("memory/memory.limit_in_bytes", "2147483648\n");
    EXPECT_EQ(limit("4:memory:/not/mounted/here\n0::/\n"), 2147483648u);
    write("memory/not/mounted/here/memory.limit_in_bytes", "1048576\n");
    EXPECT_EQ(limit("4:memory:/not/mounted/here\n"), 1048576u);
}

TEST_F(CgroupTree, MachineMemoryIsNeverAboveTheSelfGroupsLimit) {
    std::ifstream self("/proc/self/cgroup");
    std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::uint64_t own = kel::host::cgroup_memory_limit("/sys/fs/cgroup", text);
    std::uint64_t memory = kel::host::machine_memory();
    EXPECT_GT(memory, 0u);
    // Without this check, an unlimited group (0) would fail the comparison.
    if (own != 0) EXPECT_LE(memory, own);
}

} // namespace
