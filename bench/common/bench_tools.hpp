#pragma once
// Small pieces the benchmarks share: the median of their rounds and running a baseline tool.

#include <string>
#include <vector>

namespace quorvane::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// Runs a program found on PATH with its standard output discarded and waits for it; its exit
// status, or -1 when it could not start or did not exit normally.
int run_quiet(std::vector<std::string> args);

// The same, with the CPU time (user + kernel) and wall time the program took.
struct ToolRun {
  int status = -1;
  double cpu_s = 0;
  double wall_s = 0;
};
ToolRun run_measured(std::vector<std::string> args);

// Smallest, middle and largest value of a series, written "min / median / max".
std::string spread(const std::vector<double>& values, const char* format = "%.2f");

// The count given after option argv[i] (moving i past it), at least 1; 1 when none is given.
int count_after(int& i, int argc, char** argv);

}  // namespace quorvane::bench
