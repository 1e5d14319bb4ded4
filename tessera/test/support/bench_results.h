#pragma once

// Keeps the result of every Google Benchmark run by name while printing the
// usual console table, so that a benchmark executable can relate its runs to
// each other (a decode to the memcpy floor of the same bytes) in its rows.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessera_bench
{
class ResultCollector : public benchmark::ConsoleReporter
{
public:
  // With repetitions, the aggregate of this name stands for the benchmark.
  explicit ResultCollector(std::string aggregate = "median") : aggregate_(std::move(aggregate))
  {
  }

  struct Result
  {
    double time = 0;  // real time per iteration, in the benchmark's time unit
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
    {
      if (run.error_occurred)
      {
        ++errors_;
        continue;
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != aggregate_)
        continue;
      Result& r = results_[run.run_name.function_name];
      r.time = run.GetAdjustedRealTime();
      r.counters.clear();
      for (const auto& counter : run.counters)
        r.counters[counter.first] = counter.second.value;
    }
  }

  // Null when the benchmark did not run or could not measure.
  const Result* find(const std::string& name) const
  {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }

  // Runs that stopped with an error (their message is in the console output).
  size_t errors() const
  {
    return errors_;
  }

private:
  std::string aggregate_;
  std::map<std::string, Result> results_;
  size_t errors_ = 0;
};

// The main() of a benchmark executable that needs nothing around its runs:
// the benchmarks the command line picks; 1 when one could not measure.
inline int runBenchmarks(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  ResultCollector results;
  benchmark::RunSpecifiedBenchmarks(&results);
  benchmark::Shutdown();
  return results.errors() == 0 ? 0 : 1;
}
}  // namespace tessera_bench
