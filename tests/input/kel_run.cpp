/*
 * Starts child programs directly with posix_spawn, waits for them and turns the way they ended
 * into one number. kel() collects both output streams through pipes and also reports peak memory,
 * while run_tool() sends standard output to a file or leaves it as the test's own. The file
 * helpers build on scratch(), which derives a folder from the running GoogleTest test, so it and
 * write_file() need a current test. comparable() reduces a JSON object to text that can be
 * compared between runs.
 */
#include "tests/input/kel_run.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/child_process.h"

// POSIX leaves this declaration to the program. It is passed on so that children inherit the
// test's environment.
extern char** environ;

namespace kel::test {
namespace {

// The pointers refer to the strings in `args`, which must outlive the result and stay unchanged
// while it is used. The closing null is how the spawned program finds the end of its arguments.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// A signal is mapped above 128 as shells do: a child killed by SIGKILL, number 9, gives 137.
int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

KelRun kel(const std::vector<std::string>& args) {
    std::vector<std::string> full = {KEL_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv = argv_of(full);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends. A pipe reports end of file only once no write end
    // is open, so reading would otherwise never finish.
    close(out[1]);
    close(err[1]);
    KelRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(out[0]);
        close(err[0]);
        return run;
    }
    // Both pipes are drained before waiting. A child that filled a pipe would block on its write,
    // and waiting first would then never return.
    read_both(out[0], err[0], run.out, run.err);
    int status = 0;
    rusage usage{};
    // wait4 is used instead of waitpid because it also returns this one child's resource usage;
    // Linux gives ru_maxrss in KiB.
    wait4(pid, &status, 0, &usage);
    run.status = status_of(status);
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

int run_tool(const std::vector<std::string>& args, const std::string& out_path) {
    // argv_of() needs modifiable strings, and the caller's are const.
    std::vector<std::string> copy = args;
    std::vector<char*> argv = argv_of(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        // status_of() never gives a negative number, so -1 marks a program that did not start.
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status_of(status);
}

std::string scratch(const std::string& name) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would nest folders. A suite such as
    // Io/HostErrors becomes Io_HostErrors.
    for (char& c : test)
        if (c == '/') c = '_';
    std::filesystem::path dir = std::filesystem::path(KEL_TEST_SCRATCH) / test;
    // An existing folder is no error and keeps its files, so repeated calls within one test share
    // it.
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string write_file(const std::string& name, const std::string& content) {
    std::string path = scratch(name);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // An empty file, or one that cannot be opened, inserts nothing and gives the empty string.
    s << in.rdbuf();
    return s.str();
}

// A final line feed does not add an empty last line, but empty lines in between are kept:
// "a\n\nb\n" gives three lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string comparable(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // The input becomes part of the result, so a failed comparison shows what was there instead of
    // an object.
    if (doc.HasParseError() || !doc.IsObject()) return "not a JSON object: " + json;
    std::ostringstream out;
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
        // Members are taken in the order of the text, so two objects with the same members in a
        // different order do not compare equal.
        const auto* m = &*(doc.MemberBegin() + i);
        std::string name = m->name.GetString();
        if (name == "seconds" || name == "cnf" || name == "track") continue;
        out << name << "=";
        const rapidjson::Value& v = m->value;
        // Unsigned is tried before signed, so values beyond the signed 64-bit range are printed in
        // full and only negative ones reach the signed branch.
        if (v.IsString())
            out << v.GetString();
        else if (v.IsUint64())
            out << v.GetUint64();
        else if (v.IsInt64())
            out << v.GetInt64();
        else if (v.IsBool())
            out << v.GetBool();
        else if (v.IsNull())
            out << "null";
        else if (v.IsObject())
            for (rapidjson::SizeType j = 0; j < v.MemberCount(); ++j) {
                // One level of nesting is flattened: {"a":{"b":5}} becomes "a=b:5,;".
                const auto& k = *(v.MemberBegin() + j);
                out << k.name.GetString() << ":" << (k.value.IsInt64() ? k.value.GetInt64() : -1)
                    << ",";
            }
        out << ";";
    }
    return out.str();
}

} // namespace kel::test
