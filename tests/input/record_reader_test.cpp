// The one reader of result records: what it refuses and why, and that it reads back exactly
// what the one writer writes.
#include <gtest/gtest.h>

#include <string>

#include <host/records/record.h>

namespace kel::host {
namespace {

// A line as kel bench writes it, its limits included.
std::string bench_line() {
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
    r.signature = 18446744073709551615u;
    r.memory = MemoryReading{10, 0, 5};
    r.outcome = Outcome::solved;
    r.seconds = 0.25;
    r.timeout = 0.2;
    r.max_memory = 1u << 20;
    r.hyperparameters = "{\"a\":1}";
    return record_json(r);
}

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
    line = line.substr(0, line.find(",\"timeout\"")) + "}";
    Result<Record> read = read_record(line);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->timeout);
    EXPECT_FALSE(read->max_memory);
    EXPECT_FALSE(read->hyperparameters);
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
    EXPECT_EQ(read.error().message.substr(0, GetParam().message.size()), GetParam().message)
        << read.error().message;
}

std::string with(const std::string& line, const std::string& member) {
    return line.substr(0, line.size() - 1) + "," + member + "}";
}

std::string replaced(std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
}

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
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

} // namespace
} // namespace kel::host
