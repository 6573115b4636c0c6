// The one reader of result records: what it refuses and why, and that it reads back exactly
// what the one writer writes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <host/records/record.h>

namespace kel::host {
namespace {

// A line as kel bench writes it, its limits included.
std::string bench_line() {
    // The refusal cases further down search this line for exact text such as "fuel_used":900 or
    // "timeout":0.200000, so changing a value here means changing it there.
    Record r;
    r.nonce = 7;
    r.base_seed = std::string(64, '0');
    r.module_file = "libfilter_sat.so";
    r.seed = std::string(64, '0');
    r.track = "num_variables=10,clauses_to_variables_permille=1000";
    r.module_sha256 = std::string(64, 'a');
    r.fuel_budget = 1000;
    r.reports = 2;
    r.solved = true;
    r.assignment = "0110";
    r.fuel_used = 900;
    r.fuel_remaining = 100;
    // The largest unsigned 64-bit number, which would not survive a detour through a signed
    // integer or a double.
    r.signature = 18446744073709551615u;
    r.memory = MemoryReading{10, 0, 5};
    r.outcome = Outcome::solved;
    r.seconds = 0.25;
    r.timeout = 0.2;
    r.max_memory = 1u << 20;
    r.hyperparameters = "{\"a\":1}";
    return record_json(r);
}

// Writing the record that was read and comparing the text covers each written member at once. The
// separate checks show that the timeout, written with six decimals, gives exactly 0.2 again, and
// that the escaped hyperparameters come back unescaped.
TEST(RecordReader, ReadsBackWhatTheWriterWrites) {
    const std::string line = bench_line();
    Result<Record> read = read_record(line);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(record_json(*read), line);
    EXPECT_EQ(read->timeout, 0.2);
    EXPECT_EQ(read->hyperparameters, "{\"a\":1}");
}

TEST(RecordReader, ReadsOlderRowsWithoutTheLimits) {
    std::string line = bench_line();
    // The limits stand at the end of the line, so cutting at the timeout also removes the memory
    // limit and the hyperparameters. The cut takes the closing brace too, which is put back.
    line = line.substr(0, line.find(",\"timeout\"")) + "}";
    Result<Record> read = read_record(line);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->timeout);
    EXPECT_FALSE(read->max_memory);
    EXPECT_FALSE(read->hyperparameters);
}

// The quotes in the CPU model and the hyperparameters exercise escaping. One module has a hash and
// no provenance, the other the reverse, and max_memory stays unset, so absent members are covered
// as well.
RunMetadata a_run() {
    RunMetadata m;
    m.kel_version = "0.1.0";
    m.kel_commit = "0123abc";
    m.date = "2026-12-21T15:00:00Z";
    m.host = "node-7";
    m.cpu_model = "a \"quoted\" CPU";
    m.kernel = "Linux 6.1.0 #1 SMP x86_64";
    m.command_line = {"kel", "bench", "--hyperparameters", "{\"a\":1}"};
    m.track = "num_variables=10,clauses_to_variables_permille=1000";
    m.base_seed = std::string(64, '0');
    m.fuel_budget = 1000;
    m.first = 3;
    m.nonces = 40;
    m.shard = "1/4";
    m.hyperparameters = "{\"a\":1}";
    m.timeout = 0.5;
    m.cpu_timeout = 2;
    m.jobs = 15;
    m.workers = "fork-server";
    m.modules = {{"libfilter_sat.so", std::string(64, 'a'), std::nullopt},
                 {"libmine.so", std::nullopt, ProvenanceMembers{{"id", "0123"}, {"format", "1"}}}};
    return m;
}

TEST(RecordReader, ReadsBackTheRunsMetadataAndTellsItFromARecord) {
    const std::string line = metadata_json(a_run());
    // The kind of record stands first in the line, and it is what sets metadata apart from the
    // record of a call.
    EXPECT_EQ(line.rfind("{\"record\":\"metadata\",", 0), 0u) << line;
    Result<ResultLine> read = read_result_line(line);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(std::holds_alternative<RunMetadata>(*read));
    const RunMetadata& m = std::get<RunMetadata>(*read);
    EXPECT_EQ(metadata_json(m), line);
    EXPECT_EQ(m.modules, a_run().modules);
    EXPECT_EQ(m.command_line, a_run().command_line);
    // Comparing with a freshly built a_run() catches a member that is lost in reading, which
    // comparing the written text alone could explain less clearly.
    EXPECT_TRUE(metadata_differences(m, a_run()).empty());
    EXPECT_FALSE(m.max_memory);

    // The same entry point must also recognise the line of a call, while read_record() below
    // refuses metadata with a message of its own.
    Result<ResultLine> call = read_result_line(bench_line());
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_TRUE(std::holds_alternative<Record>(*call));
    Result<Record> not_a_call = read_record(line);
    ASSERT_FALSE(not_a_call);
    EXPECT_EQ(not_a_call.error().message, "the run's metadata record, not the record of a call");
}

// The metadata's refusals: every member it writes must be there, of its type, and a record of
// another kind (or of a newer format) is not read as something it is not.
TEST(RecordReader, RefusesMetadataItCannotTrust) {
    const std::string line = metadata_json(a_run());
    // Changes the first occurrence only. If the text to replace is gone, the expectation names it
    // and the line comes back unchanged, so a change in the writer shows up here rather than as a
    // puzzling refusal.
    auto edited = [&line](const std::string& from, const std::string& to) {
        std::string text = line;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // Renaming "host" is reported as a missing member, and a null counts as present but refused. A
    // repeated member is refused even though either of its values would do alone.
    const std::pair<std::string, std::string> refusals[] = {
        {edited("\"format\":1", "\"format\":2"),
         "the metadata is of format 2, newer than this kel reads (1)"},
        {edited("\"host\":", "\"hostname\":"), "the metadata lacks the member \"host\""},
        {edited("\"jobs\":15", "\"jobs\":null"), "the member \"jobs\" is null"},
        {edited("\"nonces\":40", "\"nonces\":-40"),
         "the member \"nonces\" is not an unsigned 64-bit integer"},
        {edited("\"command_line\":[\"kel\"", "\"command_line\":[7"),
         "the member \"command_line\" holds an item that is not a string"},
        {edited("{\"file\":\"libmine.so\"", "{\"name\":\"libmine.so\""),
         "the member \"modules\" holds a module without its \"file\""},
        {edited("\"record\":\"metadata\"", "\"record\":\"summary\""),
         "the member \"record\" names no kind of record kel writes (\"metadata\")"},
        {edited("\"host\":\"node-7\"", "\"host\":\"node-7\",\"host\":\"node-8\""),
         "the member 'host' appears twice"},
    };
    for (const auto& [text, message] : refusals) {
        SCOPED_TRACE(text);
        Result<ResultLine> read = read_result_line(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, message);
    }
}

// What changes a run's rows differs; where and how it ran does not.
TEST(RecordReader, MetadataDiffersInTheSettingsThatChangeTheRows) {
    // The name is both the label of the case and the one difference expected from it. A plain
    // function pointer is enough because the lambdas capture nothing.
    struct Change {
        const char* name;
        void (*apply)(RunMetadata&);
    };
    // Removing an optional setting counts as a change just as altering it does. Swapping the two
    // modules is a difference too, so their order matters, and it is reported once as "modules"
    // and not per module.
    const Change changes[] = {
        {"hyperparameters", [](RunMetadata& m) { m.hyperparameters.reset(); }},
        {"track", [](RunMetadata& m) { m.track += "0"; }},
        {"base_seed", [](RunMetadata& m) { m.base_seed[0] = '1'; }},
        {"fuel_budget", [](RunMetadata& m) { m.fuel_budget = 1001; }},
        {"first", [](RunMetadata& m) { m.first = 4; }},
        {"shard", [](RunMetadata& m) { m.shard.reset(); }},
        {"timeout", [](RunMetadata& m) { m.timeout = 0.25; }},
        {"cpu_timeout", [](RunMetadata& m) { m.cpu_timeout = 3; }},
        {"max_memory", [](RunMetadata& m) { m.max_memory = 1u << 20; }},
        {"modules", [](RunMetadata& m) { m.modules[0].sha256 = std::string(64, 'b'); }},
        {"modules", [](RunMetadata& m) { std::swap(m.modules[0], m.modules[1]); }},
        {"kel_version", [](RunMetadata& m) { m.kel_version = "0.2.0"; }},
        {"kel_commit", [](RunMetadata& m) { m.kel_commit = "4567def"; }},
    };
    for (const Change& c : changes) {
        RunMetadata m = a_run();
        c.apply(m);
        // Comparing with a list of exactly one name also shows that a change to one setting is not
        // reported under another.
        EXPECT_EQ(metadata_differences(a_run(), m), std::vector<std::string>{c.name}) << c.name;
    }
    // Several members change at once here, and the list of differences must still be empty. A
    // module's provenance is among them, in contrast to its hash above.
    RunMetadata elsewhere = a_run();
    elsewhere.host = "node-8";
    elsewhere.date = "2026-12-22T00:00:00Z";
    elsewhere.jobs = 3;
    elsewhere.workers = "in-process";
    elsewhere.command_line.push_back("--resume");
    elsewhere.modules[1].provenance.reset();
    EXPECT_TRUE(metadata_differences(a_run(), elsewhere).empty());
}

struct Refusal {
    const char* name;
    std::string line;
    std::string message; // the start of the refusal's message
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, SayWhy) {
    Result<Record> read = read_record(GetParam().line);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 3);
    // Only the start is compared, because "not JSON: " is followed by details that the cases leave
    // open.
    EXPECT_EQ(read.error().message.substr(0, GetParam().message.size()), GetParam().message)
        << read.error().message;
}

// Expects a line that ends in its closing brace. It does not look whether the member is already
// there, which is how the case with two outcomes is made.
std::string with(const std::string& line, const std::string& member) {
    return line.substr(0, line.size() - 1) + "," + member + "}";
}

// The text to replace must occur in the line: find() would otherwise give npos, and replace()
// throws std::out_of_range for that position.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
}

// The search texts include their quotes so that they hit the right place: "seed": with its opening
// quote passes over base_seed, and "solved", with its comma finds the outcome and not the member
// of the same name. The deep case is also unclosed, yet must be refused for its depth. 1e111 is a
// valid JSON number, so it is the range from 0 to 10^8 that refuses it.
INSTANTIATE_TEST_SUITE_P(
    Lines, Refusals,
    ::testing::Values(
        Refusal{"deep", "{\"a\":" + std::string(300000, '['), "nested more than 4 levels deep"},
        Refusal{"cut short", bench_line().substr(0, 100), "not JSON: "},
        Refusal{"not json", "{\"nonce\": 3, not json", "not JSON: "},
        Refusal{"not an object", "[1]", "not a JSON object"},
        Refusal{"outcome twice", with(bench_line(), "\"outcome\":\"unknown\""),
                "the member 'outcome' appears twice"},
        Refusal{"memory member twice",
                replaced(bench_line(), "\"peak\":5", "\"peak\":5,\"peak\":6"),
                "the member 'peak' appears twice"},
        Refusal{"no seed", replaced(bench_line(), "\"seed\":", "\"sed\":"),
                "the member \"seed\" is missing"},
        Refusal{"unknown outcome", replaced(bench_line(), "\"solved\",", "\"won\","),
                "unknown outcome 'won'"},
        Refusal{"wrong type", replaced(bench_line(), "\"fuel_used\":900", "\"fuel_used\":\"900\""),
                "the member \"fuel_used\" is not a signed 64-bit integer"},
        Refusal{"timeout not a number",
                replaced(bench_line(), "\"timeout\":0.200000", "\"timeout\":\"0.2\""),
                "the member \"timeout\" is not a number"},
        Refusal{"seconds out of range",
                replaced(bench_line(), "\"seconds\":0.250000", "\"seconds\":1e111"),
                "the member \"seconds\" is not a number of seconds from 0 to 10^8"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the spaces
        // that make the table readable are replaced.
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

} // namespace
} // namespace kel::host
