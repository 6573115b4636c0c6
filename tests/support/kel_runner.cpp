/*
 * Starts programs under chosen limits, files and environment, collects their output and end, and
 * gives tests helpers to read what they produced. A Process is forked and exec'd in its
 * constructor; wait then drains the pipes, reaps the child and hands over the result, while
 * ends_within may reap it earlier. Both leave the status in ended_status_, because the system
 * gives it out only once. The text helpers mostly build on read_file and lines_of, and several
 * record a test failure and still return a value, so callers go on after a bad input.
 */
#include <tests/support/kel_runner.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <tests/support/child_process.h>

extern char** environ;

namespace kel::test {
namespace {

// In the forked child: puts `pipe_end` on `target`, or opens `file` there.
void place(int target, int pipe_end, const std::optional<std::string>& file) {
    if (file) {
        int fd = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // The child ends here without an exec, so the parent sees status 126. _exit leaves alone
        // the stream buffers copied from the parent, which exit would flush a second time.
        if (fd < 0) _exit(126);
        dup2(fd, target);
        close(fd);
    } else {
        // The pipe ends are close-on-exec, but the copy that dup2 makes is not, so only the target
        // survives the exec.
        dup2(pipe_end, target);
    }
}

// In the forked child: the limits and signal dispositions that `conditions` ask for.
void apply(const KelConditions& conditions) {
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    if (conditions.ignore_sigpipe) std::signal(SIGPIPE, SIG_IGN);
    if (conditions.address_space) {
        rlimit limit{*conditions.address_space, *conditions.address_space};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (conditions.file_size) {
        // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
        // program.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{*conditions.file_size, *conditions.file_size};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (conditions.open_files) {
        rlimit limit{*conditions.open_files, *conditions.open_files};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// This process's environment with `changes`: NAME=value entries are added; a NAME alone
// removes that variable.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    // The appended '=' makes the whole name match: a change of HOME removes HOME=/x but keeps
    // HOMEPAGE=y.
    auto removed = [&](const std::string& entry) {
        for (const std::string& c : changes)
            if (c.find('=') == std::string::npos && entry.rfind(c + "=", 0) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!removed(*e)) env.emplace_back(*e);
    for (const std::string& c : changes)
        if (c.find('=') != std::string::npos) env.push_back(c);
    return env;
}

// The null-terminated array of pointers into `words`, as exec takes it.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    // The pointers lead into the strings themselves, so `words` must stay alive and unchanged
    // until the exec.
    std::vector<char*> pointers;
    for (std::string& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A death by signal is mapped as shells do it: signal 9 gives 137.
int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The folder of this test program's scratch folders: one per program, since two programs may
// hold tests of the same name.
std::filesystem::path program_scratch() {
    return std::filesystem::path(KEL_TEST_SCRATCH) / program_invocation_short_name;
}

} // namespace

Process::Process(std::vector<std::string> argv_words, const KelConditions& conditions)
    : stdout_bytes_(conditions.stdout_bytes) {
    std::vector<char*> argv = pointers_to(argv_words);
    std::vector<std::string> env_words = environment_with(conditions.environment);
    std::vector<char*> envp = pointers_to(env_words);

    // `failed` carries the errno of a failed exec back; its write end closes on a good one.
    int out[2], err[2], failed[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int null =
            open(conditions.stdin_file ? conditions.stdin_file->c_str() : "/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open returns 0 itself and the file is already in place;
        // closing it would undo that.
        if (null > STDIN_FILENO) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        place(STDOUT_FILENO, out[1], conditions.stdout_file);
        place(STDERR_FILENO, err[1], conditions.stderr_file);
        // The limits come after the files are opened, since a low descriptor limit could make
        // those opens fail.
        apply(conditions);
        execvpe(argv[0], argv.data(), envp.data());
        // execvpe returns only on failure; errno is saved before another call can change it.
        int error = errno;
        (void)!write(failed[1], &error, sizeof error);
        _exit(127);
    }
    // The parent's write ends must be closed before the read of `failed` below, which otherwise
    // would never see end of file after a good exec.
    close(out[1]);
    close(err[1]);
    close(failed[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    } else {
        int error = 0;
        // This blocks until the exec succeeds, which gives zero bytes, or the child sends a whole
        // errno.
        if (read(failed[0], &error, sizeof error) == sizeof error)
            ADD_FAILURE() << "cannot start " << argv_words[0] << ": " << std::strerror(error);
    }
    close(failed[0]);
}

// The kill comes first, as wait would otherwise last until the child chose to end. A child that
// ends_within has reaped is left alone, because its number may already belong to another process.
Process::~Process() {
    if (pid_ > 0 && !ended_status_) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void Process::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

void Process::reap(int status, const rusage& usage) {
    ended_status_ = status;
    max_rss_kib_ = usage.ru_maxrss;
}

KelRun Process::wait() {
    KelRun run;
    if (out_ < 0) return run; // never started
    if (stdout_bytes_) {
        // Read what a `head -c N` would, then go away.
        while (run.out.size() < *stdout_bytes_) {
            char buffer[4096];
            // The request shrinks to what is left: for 5000 bytes, at most 4096 and then at most
            // 904 after a full first read.
            ssize_t n =
                read(out_, buffer, std::min(sizeof buffer, *stdout_bytes_ - run.out.size()));
            if (n <= 0) break;
            run.out.append(buffer, static_cast<std::size_t>(n));
        }
        close(out_);
        out_ = open("/dev/null", O_RDONLY);
    }
    // The output is read before the child is reaped, since a child blocked on a full pipe would
    // never end. End of file also waits for any descendant that still holds the streams open.
    read_both(out_, err_, run.out, run.err);
    out_ = err_ = -1;
    if (pid_ > 0 && !ended_status_) {
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        reap(status, usage);
    }
    // From here on signal does nothing, and a second wait returns an empty KelRun.
    pid_ = -1;
    if (ended_status_) {
        run.status = status_of(*ended_status_);
        run.max_rss_kib = max_rss_kib_;
    }
    return run;
}

// Polls every 20 ms and looks at the child before the clock, so even zero seconds gives one check.
// It reads no output: a child blocked on a full pipe does not end meanwhile. A process already
// waited for counts as ended.
bool Process::ends_within(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ended_status_) {
        int status = 0;
        rusage usage{};
        if (pid_ <= 0) return true;
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            reap(status, usage);
            break;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(20'000);
    }
    return true;
}

namespace {

std::vector<std::string> kel_argv(const std::vector<std::string>& args) {
    const char* other = std::getenv("KEL_BINARY_UNDER_TEST");
    std::vector<std::string> argv = {other != nullptr ? other : KEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

KelProcess::KelProcess(const std::vector<std::string>& args, const KelConditions& conditions)
    : Process(kel_argv(args), conditions) {}

// Reads the state from /proc, which also works for processes that are not children of this one and
// so cannot be waited for. A missing entry counts as ended, and so does a zombie that its parent
// has not reaped.
bool process_ends_within(pid_t pid, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The program name stands in parentheses and may itself hold some, so the last one counts:
        // in "12 (a) b) Z" it is at index 8 and the state at 10.
        std::size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() &&
            (line[paren + 2] == 'Z' || line[paren + 2] == 'X'))
            return true;
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(20'000);
    }
}

// Tries 1500 times, 20 ms apart, so about 30 seconds, then gives -1. Callers must check for that
// before a kill, where -1 addresses every process that may be signalled.
pid_t pid_from_file(const std::string& path) {
    for (int i = 0; i < 1500; ++i) {
        std::ifstream in(path);
        long pid = 0;
        std::string rest;
        // Something must follow the number, such as its newline; a half-written "12" of "1234" is
        // thus not taken for the whole.
        if (in >> pid && std::getline(in, rest)) return static_cast<pid_t>(pid);
        usleep(20'000);
    }
    return -1;
}

KelRun run_kel(const std::vector<std::string>& args, const KelConditions& conditions) {
    KelProcess process(args, conditions);
    return process.wait();
}

// The tool's output is passed on only after it has ended; with `out_path` its standard output goes
// to that file instead.
int run_tool(const std::vector<std::string>& args, const std::string& out_path) {
    KelConditions conditions;
    if (!out_path.empty()) conditions.stdout_file = out_path;
    Process tool(args, conditions);
    KelRun run = tool.wait();
    std::cout << run.out;
    std::cerr << run.err;
    return run.status;
}

// Must be called while a test runs, as the folder is named after it. The folder is not emptied, so
// files of an earlier run remain.
std::string scratch(const std::string& name) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '_'); // parameterized tests: one folder each
    std::filesystem::path dir = program_scratch() / test;
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string write_file(const std::string& name, const std::string& content) {
    std::string path = scratch(name);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty line: "a\n" and "a" both give one line, while "a\n\nb" gives
// three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> nonempty_lines_of(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
    return lines;
}

// Takes lines `from` up to but not including `to`, cut off at the end of the list.
std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text;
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
    EXPECT_FALSE(doc.HasParseError()) << text;
    EXPECT_TRUE(doc.IsObject()) << text;
    return doc;
}

// The checks come first because operator[] requires an object that has the member.
std::string str(const rapidjson::Document& doc, const char* name) {
    if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) return "<none>";
    return doc[name].GetString();
}

std::string sha256_of(const std::string& path) {
    std::string bytes = read_file(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: 0x5a becomes "5a".
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    return hex;
}

std::string written(const rapidjson::Document& doc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

long long table_count(const std::string& out, const std::string& label) {
    // The two spaces end the label, so "flips" does not match "flips per second  3". The first
    // match counts: "solved  12" leaves "  12", and stoll skips the padding.
    for (const std::string& line : nonempty_lines_of(out))
        if (line.rfind(label + "  ", 0) == 0) return std::stoll(line.substr(label.size()));
    ADD_FAILURE() << "no line '" << label << "' in:\n" << out;
    return -1;
}

std::vector<std::string> result_rows(const std::string& path) {
    std::vector<std::string> lines = lines_of(read_file(path));
    EXPECT_FALSE(lines.empty()) << path << " is empty: it has no metadata record";
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front().rfind("{\"record\":\"metadata\",", 0), 0u)
        << path << " does not begin with the metadata record: " << lines.front();
    // The first line is dropped even when the check above failed, so row 0 is the file's second
    // line.
    lines.erase(lines.begin());
    return lines;
}

std::string metadata_line(const std::string& path) {
    std::vector<std::string> lines = lines_of(read_file(path));
    return lines.empty() ? std::string() : lines.front();
}

// Turns a record into text in which two runs can be compared. Members keep their order, so the
// same members in another order give different text.
std::string comparable(const std::string& line) {
    rapidjson::Document doc = json(line);
    if (!doc.IsObject()) return "not a JSON object: " + line;
    std::ostringstream out;
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
        const auto& m = *(doc.MemberBegin() + i);
        std::string name = m.name.GetString();
        // Lines that differ only in these members compare as equal.
        if (name == "seconds" || name == "cnf" || name == "track" || name == "cpu_user_seconds" ||
            name == "cpu_system_seconds" || name == "max_rss_bytes")
            continue;
        out << name << "=";
        const rapidjson::Value& v = m.value;
        // Non-negative integers take the unsigned branch, which also holds values above the signed
        // range; only negative ones reach the signed branch.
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
            for (rapidjson::SizeType k = 0; k < v.MemberCount(); ++k) {
                const auto& inner = *(v.MemberBegin() + k);
                // A nested value that is not a signed 64-bit integer shows as -1: {"a":1,"b":"x"}
                // gives "a:1,b:-1,".
                out << inner.name.GetString() << ":"
                    << (inner.value.IsInt64() ? inner.value.GetInt64() : -1) << ",";
            }
        out << ";";
    }
    return out.str();
}

} // namespace kel::test
