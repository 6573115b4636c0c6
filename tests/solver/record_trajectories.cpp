// Writes the trajectory fixtures: the course of today's solver on the formulas of
// trajectory_cases.h, through the plain library.
//   record_trajectories DIR
// The fixtures pin the solver's course down for good. They are recorded once; a solver that
// no longer reproduces them is wrong, and the files are never rewritten to follow it.
#include <fstream>
#include <iostream>

#include <tests/solver/trajectory_cases.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: record_trajectories DIR\n";
        return 2;
    }
    std::string dir = argv[1];
    auto write = [&](const std::string& file, const std::vector<kel::test::Trajectory>& cases,
                     bool keep_formula) {
        std::ofstream out(dir + "/" + file);
        for (const auto& input : cases) {
            kel::test::Trajectory t = kel::test::observe_solve(input);
            if (!keep_formula) {
                t.clauses.clear();
                t = kel::test::digested(std::move(t));
            }
            kel::test::write_trajectory(out, t);
        }
        if (!out) {
            std::cerr << "cannot write " << dir << "/" << file << '\n';
            return false;
        }
        std::cout << "wrote " << cases.size() << " cases to " << dir << "/" << file << '\n';
        return true;
    };
    bool ok = write("courses.txt", kel::test::trajectory_cases::formulas(), true) &&
              write("long_clauses.txt", kel::test::trajectory_cases::long_clause_formulas(), false);
    return ok ? 0 : 1;
}
