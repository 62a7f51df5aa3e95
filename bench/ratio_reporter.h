// A console reporter that keeps each benchmark's time per iteration (the
// median when runs are repeated) by its function name, so that a benchmark can
// print its ratios against a peer after the table.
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
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && times_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 for a benchmark that did not run.
  double Time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0.0 : found->second;
  }

  // One line "what  mine/theirs"; nothing when either did not run.
  void PrintRatio(const char* what, const std::string& mine, const std::string& theirs) const {
    const double a = Time(mine);
    const double b = Time(theirs);
    if (a <= 0 || b <= 0) return;
    std::printf("  %-52s %6.2f\n", what, a / b);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace kel_bench

#endif
