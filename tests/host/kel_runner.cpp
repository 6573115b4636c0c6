/*
 * Runs the kel binary as a child process under chosen limits, environment and redirections, and
 * turns what it printed and how it ended into a KelRun. The constructor forks and keeps the read
 * ends of two pipes; wait() drains them, then reaps the child and clears the pid. ends_within()
 * may reap first, in which case it stores the status for wait() to use. The remaining functions
 * poll other processes, keep files in a directory of the running test, and read or compare JSON
 * records.
 */
#include "tests/host/kel_runner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

extern char** environ;

namespace kel::test {
namespace {

// In the forked child: puts `fd` on `target`, or opens `file` there.
void place(int target, int pipe_end, const std::optional<std::string>& file) {
    if (file) {
        int fd = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // _exit, not exit: the forked child must not flush stdio buffers or run exit handlers
        // copied from the test process.
        if (fd < 0) _exit(126);
        dup2(fd, target);
        close(fd);
    } else {
        // The duplicate does not inherit O_CLOEXEC, so it survives execve while the original pipe
        // ends close.
        dup2(pipe_end, target);
    }
}

} // namespace

KelProcess::KelProcess(const std::vector<std::string>& args, const KelConditions& conditions)
    : stdout_bytes_(conditions.stdout_bytes) {
    // KEL_BINARY_UNDER_TEST runs the tests against another build of kel (for example the one
    // before a fix, to see a test fail).
    const char* other = std::getenv("KEL_BINARY_UNDER_TEST");
    std::vector<std::string> full = {other != nullptr ? other : KEL_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    // These pointers point into the strings of `full`, which must stay alive and unchanged until
    // execve.
    std::vector<char*> argv;
    for (std::string& a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // NAME=value entries are added; a NAME alone removes that variable.
    std::vector<std::string> env_text;
    // Comparing with the "=" included keeps a bare HOME from also removing HOMEDIR=x.
    auto removed = [&](const std::string& entry) {
        for (const std::string& c : conditions.environment)
            if (c.find('=') == std::string::npos && entry.rfind(c + "=", 0) == 0) return true;
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!removed(*e)) env_text.emplace_back(*e);
    for (const std::string& c : conditions.environment)
        if (c.find('=') != std::string::npos) env_text.push_back(c);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipes out of other programs started meanwhile: a stray write end
    // would hold back the end of file that wait() reads to.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        place(STDOUT_FILENO, out[1], conditions.stdout_file);
        place(STDERR_FILENO, err[1], conditions.stderr_file);
        // An ignored signal stays ignored across execve, so kel itself starts with SIGPIPE
        // ignored.
        if (conditions.ignore_sigpipe) std::signal(SIGPIPE, SIG_IGN);
        if (conditions.address_space) {
            rlimit limit{*conditions.address_space, *conditions.address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (conditions.file_size) {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // process.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{*conditions.file_size, *conditions.file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (conditions.open_files) {
            rlimit limit{*conditions.open_files, *conditions.open_files};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; the test then sees status 127.
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

KelProcess::~KelProcess() {
    // A child already reaped by ends_within() is not killed, as its pid may belong to another
    // process by now.
    if (pid_ > 0 && !ended_status_) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void KelProcess::signal(int number) {
    // After wait() the pid is -1, which kill() would take as every process it may signal.
    if (pid_ > 0) kill(pid_, number);
}

// Output is read before waitpid, since a child blocked on a full pipe would never exit.
KelRun KelProcess::wait() {
    KelRun run;
    if (stdout_bytes_) {
        // Read what a `head -c N` would, then go away.
        while (run.out.size() < *stdout_bytes_) {
            char buffer[4096];
            // A read may return less than asked, so the request shrinks with what is left: for a
            // limit of 5000, at most 4096 bytes and then, if those all came, 904.
            ssize_t n =
                read(out_, buffer, std::min(sizeof buffer, *stdout_bytes_ - run.out.size()));
            if (n <= 0) break;
            run.out.append(buffer, static_cast<std::size_t>(n));
        }
        close(out_);
        // Standard output now gives an immediate end of file, so read_both can still collect
        // standard error.
        out_ = open("/dev/null", O_RDONLY);
    }
    read_both(out_, err_, run.out, run.err);
    out_ = err_ = -1;
    int status = 0;
    if (ended_status_)
        status = *ended_status_;
    else
        waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Nothing reads the pipes while this polls, so a child that fills one blocks and counts as not
// ended. On success the child is reaped, and wait() is still needed for its output.
bool KelProcess::ends_within(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ended_status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(20'000);
    }
    return true;
}

// Works through /proc, so the process need not be a child of the test. A zombie counts as ended
// even if its parent has not reaped it.
bool process_ends_within(pid_t pid, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The command name is in parentheses and may itself contain ")" or spaces, so the state
        // letter is found from the last one: in "12 (a) b) S 1" it is S.
        std::size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() &&
            (line[paren + 2] == 'Z' || line[paren + 2] == 'X'))
            return true;
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(20'000);
    }
}

// Waits about 30 seconds (1500 tries of 20 ms) for another process to write its pid, then returns
// -1.
pid_t pid_from_file(const std::string& path) {
    for (int i = 0; i < 1500; ++i) {
        std::ifstream in(path);
        long pid = 0;
        std::string rest;
        // getline fails unless something follows the number, so a half-written "12" of "123\n" is
        // not taken for the pid.
        if (in >> pid && std::getline(in, rest)) return static_cast<pid_t>(pid);
        usleep(20'000);
    }
    return -1;
}

KelRun run_kel(const std::vector<std::string>& args, const KelConditions& conditions) {
    KelProcess process(args, conditions);
    return process.wait();
}

// Must be called inside a running test, whose suite and name form the directory. Nothing is
// cleared, so files of an earlier run may still be there.
std::string scratch(const std::string& name) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(KEL_TEST_SCRATCH) /
                                (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string write_file(const std::string& name, const std::string& content) {
    std::string path = scratch(name);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned. A subdirectory in `name` must already exist.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string without_lines(const std::string& text, const std::string& prefix) {
    std::string kept;
    for (const std::string& line : lines_of(text))
        if (line.rfind(prefix, 0) != 0) kept += line + "\n";
    return kept;
}

rapidjson::Document json(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    // These checks do not stop the test, so callers can receive a document that is not an object.
    EXPECT_FALSE(doc.HasParseError()) << text;
    EXPECT_TRUE(doc.IsObject()) << text;
    return doc;
}

std::string str(const rapidjson::Document& doc, const char* name) {
    if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) return "<none>";
    return doc[name].GetString();
}

// Flattens a record in member order, so a changed order counts as a difference:
// {"nonce":3,"solved":true,"seconds":0.5} gives "nonce=3;solved=1;". A fractional number or an
// array leaves only its name.
std::string comparable(const std::string& line) {
    rapidjson::Document doc = json(line);
    if (!doc.IsObject()) return line;
    std::ostringstream out;
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
        const auto& m = *(doc.MemberBegin() + i);
        std::string name = m.name.GetString();
        if (name == "seconds" || name == "cnf" || name == "track") continue;
        out << name << "=";
        if (m.value.IsString())
            out << m.value.GetString();
        else if (m.value.IsUint64())
            out << m.value.GetUint64();
        else if (m.value.IsInt64())
            out << m.value.GetInt64();
        else if (m.value.IsBool())
            out << m.value.GetBool();
        else if (m.value.IsNull())
            out << "null";
        else if (m.value.IsObject())
            for (rapidjson::SizeType k = 0; k < m.value.MemberCount(); ++k) {
                const auto& inner = *(m.value.MemberBegin() + k);
                // Members of a nested object must be integers that fit in 64 signed bits, as
                // GetInt64 requires.
                out << inner.name.GetString() << ":" << inner.value.GetInt64() << ",";
            }
        out << ";";
    }
    return out.str();
}

} // namespace kel::test
