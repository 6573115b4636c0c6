// Inputs too large for this machine or for any: reported with the size they need and a
// documented status, never an uncaught allocation failure.
#include <gtest/gtest.h>

#include <string>

#include <tests/support/kel_runner.h>

namespace kel::test {
namespace {

const std::string zero_seed(64, '0');

TEST(TooLarge, TracksAreRejectedWithTheSizeTheyNeed) {
    struct Case {
        const char* track;
        // Expected from solve and generate: 2 where the numbers alone rule the track out, 3 where
        // only this machine's memory does.
        int status;
        const char* named;
    };
    // The first count is 2^32 + 10, so cutting it to 32 bits would leave a harmless-looking 10.
    // The second needs 60 bytes for each clause; the third, 10^9 * 10^6 / 1000 = 10^12 clauses at
    // 104 bytes each.
    const Case cases[] = {
        {"num_variables=4294967306,clauses_to_variables_permille=1000", 2,
         "num_variables 4294967306 is out of range"},
        {"num_variables=2147483646,clauses_to_variables_permille=4294967295", 2,
         "too large: its 9223372026117358 clauses need 553402321567041480 bytes"},
        // Within an address space, beyond this machine: about 10^14 bytes.
        {"num_variables=1000000000,clauses_to_variables_permille=1000000", 3,
         "too large: the track num_variables=1000000000,clauses_to_variables_permille=1000000 "
         "has 1000000000000 clauses, which need about 104000000000000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track);
        for (const char* command : {"solve", "generate"}) {
            KelRun r = run_kel({command, "--seed", zero_seed, "--track", c.track});
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
            // Nothing may reach stdout before the refusal, not even the start of an instance.
            EXPECT_EQ(r.out, "");
        }
        // bench has to name the same cause, but its exact status is left open: any failure below
        // 128 passes.
        KelRun b = run_kel({"bench", "--track", c.track, "--nonces", "1"});
        EXPECT_NE(b.status, 0);
        EXPECT_LT(b.status, 128) << "killed by a signal: " << b.err;
        EXPECT_NE(b.err.find(c.named), std::string::npos) << b.err;
    }
}

TEST(TooLarge, AHeaderBeyondTheMachineIsRejectedBeforeAnyClause) {
    std::string path = write_file("huge.cnf", "p cnf 10 100000000000000\n1 0\n");
    KelRun r = run_kel({"solve", "--cnf", path});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(path + ":1: too large: 100000000000000 clauses take at least "
                                "3200000000000000 bytes"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace kel::test
