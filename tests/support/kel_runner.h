// Runs the real kel binary (no shell) for the tests of the kel command, and other programs
// (compression tools) that those tests need, with the conditions a test asks for: output to a
// file such as /dev/full, a pipe closed early, SIGPIPE ignored, resource limits, extra
// environment, or a run that the test signals while it goes. Standard input is /dev/null
// unless a test names a file.
//
// Every file a test writes goes to its own scratch folder: one folder per test program and
// test, so that tests running at the same time (ctest -j) never share a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

namespace kel::test {

struct KelRun {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::int64_t max_rss_kib = 0; // the peak resident memory of the process (wait4)
};

struct KelConditions {
    std::optional<std::string> stdin_file;  // standard input comes from there, not /dev/null
    std::optional<std::string> stdout_file; // standard output goes there, not to `out`
    std::optional<std::string> stderr_file; // standard error goes there, not to `err`
    // Standard output is read up to this many bytes, then its pipe is closed (`| head -c N`).
    std::optional<std::size_t> stdout_bytes;
    bool ignore_sigpipe = false;          // the program starts with SIGPIPE ignored
    std::optional<rlim_t> address_space;  // RLIMIT_AS of the program (and so of its children)
    std::optional<rlim_t> open_files;     // RLIMIT_NOFILE, soft and hard
    std::optional<rlim_t> file_size;      // RLIMIT_FSIZE (a full disk), with SIGXFSZ ignored
    std::vector<std::string> environment; // NAME=value added; NAME alone removed
};

// A program that runs while the test does something else. `argv[0]` is looked up on PATH
// unless it holds a '/'. A program that cannot be started is a test failure.
class Process {
public:
    Process(std::vector<std::string> argv, const KelConditions& conditions = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number);
    KelRun wait(); // reads its output to the end and reaps it
    // Whether it has ended within `seconds` (a guard against a hang, not a speed test).
    bool ends_within(double seconds);

private:
    void reap(int status, const rusage& usage);

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<std::size_t> stdout_bytes_;
    std::optional<int> ended_status_; // set once reaped
    std::int64_t max_rss_kib_ = 0;    // with ended_status_
};

// The kel under test with `args`: the build's own, or the one that KEL_BINARY_UNDER_TEST
// names (for example the build before a fix, to see a test fail).
class KelProcess : public Process {
public:
    KelProcess(const std::vector<std::string>& args, const KelConditions& conditions = {});
};

// Whether process `pid` is gone (or a zombie) within `seconds`.
bool process_ends_within(pid_t pid, double seconds);
// The process id written to `path` (by a fake module), waiting up to 30 s for it; -1 if none.
pid_t pid_from_file(const std::string& path);

KelRun run_kel(const std::vector<std::string>& args, const KelConditions& conditions = {});

// Another program (found on PATH) with `args`; its standard output goes to `out_path` when
// given. What it prints otherwise is passed on to the test's own output. The exit status, or
// 128 + signal.
int run_tool(const std::vector<std::string>& args, const std::string& out_path = "");

// A path named `name` in the scratch folder of the running test (the folder is created).
std::string scratch(const std::string& name);
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);
// The sha256 of the file at `path`, in lowercase hex (OpenSSL's, not kel's).
std::string sha256_of(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);
// The lines of `text` that are not empty.
std::vector<std::string> nonempty_lines_of(const std::string& text);
// Lines `from` up to (not including) `to` of `lines`, each ended by a newline.
std::string joined(const std::vector<std::string>& lines, std::size_t from = 0,
                   std::size_t to = SIZE_MAX);
// The text without the lines that start with `prefix`.
std::string without_lines(const std::string& text, const std::string& prefix);

// The JSON object in `text`; anything else is a test failure.
rapidjson::Document json(const std::string& text);
// The string member `name` of `doc`, or "<none>".
std::string str(const rapidjson::Document& doc, const char* name);
// `doc` as one line of JSON.
std::string written(const rapidjson::Document& doc);
// The number on the line of a summary table that starts with `label` (two spaces at least
// after it); a missing line is a test failure.
long long table_count(const std::string& out, const std::string& label);
// The call records of a results file of kel bench --out: its lines after the metadata record
// (a first line {"record":"metadata",...}), which is a test failure when it is missing.
std::vector<std::string> result_rows(const std::string& path);
// That first line, the run's metadata record.
std::string metadata_line(const std::string& path);

// A JSON record without the members that legitimately differ between runs or sources
// (seconds, cnf, track, and what the kernel measured: cpu_user_seconds, cpu_system_seconds,
// max_rss_bytes), as "name=value;" text. Text that is no JSON object is a test failure.
std::string comparable(const std::string& line);

} // namespace kel::test
