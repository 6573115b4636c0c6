// kel solve on DIMACS as it comes from the field: compressed with each tool of scripts/deps
// (told by content, not by name), truncated, a decompression bomb, and inputs that are not
// DIMACS at all (a directory, /dev/zero). kel generate and kel bench write compressed files by
// suffix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tests/support/kel_runner.h>

namespace kel::test {
namespace {

const std::string zero_seed(64, '0');
const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
const std::string forty_track = "num_variables=40,clauses_to_variables_permille=4000";

std::string generate(const std::string& track, const std::string& name) {
    std::string path = scratch(name);
    KelRun g = run_kel({"generate", "--seed", zero_seed, "--track", track, "--out", path});
    EXPECT_EQ(g.status, 0) << g.err;
    return path;
}

// `tool -c` of `path` into `out`.
std::string compress(const std::string& tool, const std::string& path, const std::string& out) {
    std::string target = scratch(out);
    EXPECT_EQ(run_tool({tool, "-c", path}, target), 0) << tool;
    return target;
}

struct Compressor {
    const char* tool;
    const char* suffix;
};

const Compressor compressors[] = {
    {"gzip", ".gz"}, {"xz", ".xz"}, {"bzip2", ".bz2"}, {"zstd", ".zst"}, {"lzma", ".lzma"}};

// The same formula in each compression, and plain, gives the same record; the name does not
// matter (each is also tried under a name that says nothing, or the wrong thing).
TEST(CompressedInput, EachCompressionGivesThePlainFilesResult) {
    for (const std::string& track : {ten_track, forty_track}) {
        SCOPED_TRACE(track);
        std::string plain = generate(track, "plain.cnf");
        KelRun reference = run_kel({"solve", "--cnf", plain, "--json", "--fuel", "1000000"});
        ASSERT_TRUE(reference.status == 10 || reference.status == 0) << reference.err;
        for (const Compressor& c : compressors) {
            SCOPED_TRACE(c.tool);
            for (const std::string& name :
                 {std::string("f.cnf") + c.suffix, std::string("f.cnf"), std::string("f.cnf.gz")}) {
                std::string path = compress(c.tool, plain, name);
                KelRun r = run_kel({"solve", "--cnf", path, "--json", "--fuel", "1000000"});
                EXPECT_EQ(r.status, reference.status) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(comparable(r.out), comparable(reference.out));
            }
        }
    }
}

// Compressed nothing is read as the empty file it holds.
TEST(CompressedInput, AnEmptyCompressedFileIsAnEmptyFile) {
    std::string empty = write_file("empty.cnf", "");
    for (const Compressor& c : compressors) {
        SCOPED_TRACE(c.tool);
        std::string path = compress(c.tool, empty, std::string("empty.cnf") + c.suffix);
        KelRun r = run_kel({"solve", "--cnf", path});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "kel: " + path + ":1: no 'p cnf VARIABLES CLAUSES' header (" +
                             (std::string(c.tool) == "gzip" ? "gzip" : c.tool) +
                             "-compressed input)\n");
    }
}

// A compressed stream cut short is named as such, for every compression, at any cut.
TEST(CompressedInput, TruncatedInputIsNamedAsSuch) {
    std::string plain = generate(forty_track, "plain.cnf");
    for (const Compressor& c : compressors) {
        SCOPED_TRACE(c.tool);
        std::string whole = read_file(compress(c.tool, plain, std::string("w") + c.suffix));
        for (std::size_t keep : {whole.size() / 2, whole.size() - 4, std::size_t{12}}) {
            SCOPED_TRACE(keep);
            std::string path = write_file(std::string("cut.cnf") + c.suffix, whole.substr(0, keep));
            KelRun r = run_kel({"solve", "--cnf", path});
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.err, "kel: " + path + ": truncated compressed input (" +
                                 (std::string(c.tool) == "gzip" ? "gzip" : c.tool) + ")\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// Layers of gzip around 10 GB of zeros, about 2 KB on disk: the reader stops at the first
// byte that cannot be DIMACS, long before memory or time run out.
TEST(CompressedInput, AGzipBombIsStoppedByTheReadersOwnLimits) {
    std::string zeros = scratch("zeros");
    ASSERT_EQ(run_tool({"head", "-c", "100000000", "/dev/zero"}, zeros), 0);
    std::string member = read_file(compress("gzip", zeros, "member.gz"));
    std::string layer;
    for (int i = 0; i < 100; ++i) // 100 gzip members of 10^8 zeros each: 10^10 bytes
        layer += member;
    std::string path = write_file("layer1.gz", layer);
    for (int level = 2; level <= 3; ++level)
        path = compress("gzip", path, "layer" + std::to_string(level) + ".gz");
    ASSERT_LT(read_file(path).size(), 4096u);

    KelRun r = run_kel({"solve", "--cnf", path});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kel: " + path +
                         ":1: the control byte '\\x00' is not DIMACS text (gzip-compressed "
                         "input)\n");
    EXPECT_LT(r.max_rss_kib, 256 * 1024) << "the reader held the expanded input";

    // The same bytes after a header and a clause line: still the first zero stops it.
    std::string text_then_zeros = scratch("text_then_zeros");
    {
        std::string head = "p cnf 3 1\n1 2 ";
        std::string body = head + read_file(zeros).substr(0, 1000000);
        write_file("text_then_zeros", body);
    }
    std::string gz = compress("gzip", text_then_zeros, "t.gz");
    KelRun t = run_kel({"solve", "--cnf", gz});
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.err.find(":2: the control byte '\\x00'"), std::string::npos) << t.err;
}

// Not DIMACS at all: said at once, with what the input really is.
TEST(CompressedInput, InputsThatAreNotDimacsAreNamed) {
    struct Case {
        std::string path;
        std::string message;
    };
    std::string corrupt =
        write_file("corrupt.gz", "\x1f\x8b" + std::string(100, 'x') + " not really gzip at all");
    std::string dir = scratch("folder.cnf");
    std::filesystem::create_directories(dir);
    const Case cases[] = {
        {"/dev/zero", "kel: /dev/zero:1: the control byte '\\x00' is not DIMACS text\n"},
        {dir, "kel: " + dir + ": is a directory\n"},
        {corrupt, "kel: " + corrupt + ": corrupt compressed input (gzip): not a gzip stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KelRun r = run_kel({"solve", "--cnf", c.path});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// A byte-order mark is skipped; a 'c seed' comment kel cannot read is a warning with its line
// (the zero seed is then used, as the warning's absence would have hidden before).
TEST(CompressedInput, ByteOrderMarkAndUnreadableSeedComment) {
    std::string plain = generate(ten_track, "ten.cnf");
    std::string text = read_file(plain);
    KelRun reference = run_kel({"solve", "--cnf", plain, "--json"});
    ASSERT_EQ(reference.status, 10) << reference.err;

    std::string bom = write_file("bom.cnf", "\xef\xbb\xbf" + text);
    KelRun b = run_kel({"solve", "--cnf", bom, "--json"});
    EXPECT_EQ(b.status, 10) << b.err;
    EXPECT_EQ(comparable(b.out), comparable(reference.out));

    std::string seed_line = "c seed " + zero_seed;
    std::size_t at = text.find(seed_line);
    ASSERT_NE(at, std::string::npos);
    std::string bad = text;
    bad.replace(at, seed_line.size(), "c seed 0x" + zero_seed.substr(2));
    std::string path = write_file("bad_seed.cnf", bad);
    KelRun w = run_kel({"solve", "--cnf", path, "--json"});
    EXPECT_EQ(w.status, 10) << w.err;
    EXPECT_EQ(w.err, "kel: warning: " + path + ":2: the comment 'c seed 0x" + zero_seed.substr(2) +
                         "' is not 'c seed' and 64 hex digits; it is ignored\n");
}

// generate --out FILE.gz / FILE.xz / ... writes the compressed text that the tools read back
// as the plain output, and that kel solves as the plain file.
TEST(CompressedOutput, GenerateCompressesBySuffix) {
    std::string plain = generate(forty_track, "plain.cnf");
    std::string text = read_file(plain);
    KelRun reference = run_kel({"solve", "--cnf", plain, "--json", "--fuel", "1000000"});
    for (const Compressor& c : compressors) {
        SCOPED_TRACE(c.tool);
        std::string path = generate(forty_track, std::string("out.cnf") + c.suffix);
        std::string raw = read_file(path);
        EXPECT_NE(raw, text);
        EXPECT_LT(raw.size(), text.size());
        std::string back = scratch("back.cnf");
        EXPECT_EQ(run_tool({c.tool, "-dc", path}, back), 0);
        EXPECT_EQ(read_file(back), text);
        KelRun r = run_kel({"solve", "--cnf", path, "--json", "--fuel", "1000000"});
        EXPECT_EQ(comparable(r.out), comparable(reference.out));
    }
    KelRun unwritable = run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out",
                                 scratch("absent/dir/out.cnf.xz")});
    EXPECT_EQ(unwritable.status, 6);
    EXPECT_NE(unwritable.err.find("out.cnf.xz: cannot open"), std::string::npos) << unwritable.err;
}

// bench --out FILE.jsonl.gz / .xz / .zst / ... writes the run's lines compressed, which the
// tools read back and summarize, verify and compare read as the plain file; --resume continues
// its plain partial file into the same compressed file.
TEST(CompressedOutput, BenchResultsAreCompressedBySuffixAndStillResumed) {
    const std::vector<std::string> run = {"bench", "--track", forty_track, "--nonces",
                                          "12",    "--fuel",  "100000"};
    auto bench = [&](const std::string& out, bool resume = false) {
        std::vector<std::string> args = run;
        args.insert(args.end(), {"--out", out});
        if (resume) args.push_back("--resume");
        return run_kel(args);
    };
    std::string plain = scratch("plain.jsonl");
    KelRun reference = bench(plain);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<std::string> rows = result_rows(plain);
    KelRun plain_summary = run_kel({"summarize", plain});
    for (const Compressor& c : compressors) {
        SCOPED_TRACE(c.tool);
        std::string path = scratch(std::string("run.jsonl") + c.suffix);
        KelRun b = bench(path);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
        EXPECT_FALSE(std::filesystem::exists(path + ".compressing"));
        std::string back = scratch("back.jsonl");
        ASSERT_EQ(run_tool({c.tool, "-dc", path}, back), 0);
        EXPECT_LT(std::filesystem::file_size(path), std::filesystem::file_size(back));
        std::vector<std::string> got = result_rows(back);
        ASSERT_EQ(got.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k)
            EXPECT_EQ(comparable(got[k]), comparable(rows[k])) << k;
        KelRun s = run_kel({"summarize", path, "--complete"});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(without_lines(s.out, "wall time"), without_lines(plain_summary.out, "wall time"));
        KelRun v = run_kel({"verify", path});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("verified          12 "), std::string::npos) << v.out;
        KelRun cmp = run_kel({"compare", plain, path});
        EXPECT_EQ(cmp.status, 0) << cmp.err;
        EXPECT_NE(cmp.out.find("only A"), std::string::npos) << cmp.out;

        // The partial file of a stopped run is plain text: --resume keeps its lines.
        std::string resumed = scratch(std::string("resumed.jsonl") + c.suffix);
        std::filesystem::remove(resumed);
        const std::string kept = joined(lines_of(read_file(back)), 0, 6);
        write_file(std::string("resumed.jsonl") + c.suffix + ".partial", kept);
        KelRun r = bench(resumed, true);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_tool({c.tool, "-dc", resumed}, back), 0);
        EXPECT_EQ(read_file(back).substr(0, kept.size()), kept);
        EXPECT_EQ(result_rows(back).size(), rows.size());
        EXPECT_FALSE(std::filesystem::exists(resumed + ".partial"));
    }
    // A compressed results file cut short is refused by both readers, with the reason.
    std::string whole = read_file(scratch("run.jsonl.zst"));
    std::string cut = write_file("cut.jsonl.zst", whole.substr(0, whole.size() / 2));
    for (const char* command : {"summarize", "verify"}) {
        SCOPED_TRACE(command);
        KelRun r = run_kel({command, cut});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(cut + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("truncated compressed input (zstd)"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace kel::test
