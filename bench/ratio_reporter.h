// The console table, plus each benchmark's time kept so that a run can end
// with its ratios against the peers it ran beside.
#ifndef KEL_BENCH_RATIO_REPORTER_H
#define KEL_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kel_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The median when runs are repeated, else the one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = Name(run);
      if (run.run_type == Run::RT_Iteration && times_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration of the benchmark named "function" or
  // "function/args"; 0 when it did not run or failed.
  double Time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0.0 : found->second;
  }

  // One line: `what` and the time of `mine` over the time of `theirs`;
  // nothing when either is missing.
  void PrintRatio(const char* what, const std::string& mine, const std::string& theirs) const {
    const double a = Time(mine);
    const double b = Time(theirs);
    if (a <= 0 || b <= 0) return;
    std::printf("  %-50s %6.2f\n", what, a / b);
  }

 private:
  static std::string Name(const Run& run) {
    const std::string& args = run.run_name.args;
    return args.empty() ? run.run_name.function_name : run.run_name.function_name + "/" + args;
  }

  std::map<std::string, double> times_;
};

// The main of a benchmark: runs those the command line names, then prints
// `heading` and calls ratios(reporter) for the ratio lines.
template <typename Ratios>
int RunAndPrintRatios(int argc, char** argv, const char* heading, Ratios ratios,
                      RatioReporter::OutputOptions options = RatioReporter::OO_Defaults) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%s\n", heading);
  ratios(reporter);
  return 0;
}

}  // namespace kel_bench

#endif
