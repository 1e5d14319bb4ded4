// The main() of a benchmark executable whose runs need a ROS graph.
#pragma once

#include <cstdint>
#include <functional>

#include <ros/ros.h>

#include "bench_results.h"
#include "ros_master.h"

namespace tessera_bench
{
// A private rosmaster, this process as the node `name`, `spinner_threads`
// threads serving its callbacks while the benchmarks the command line picks
// run. `finish`, given the results once ROS is shut down, says whether they
// are complete; by default, whether every benchmark could measure. The exit
// status: 0 if so, else 1.
inline int runRosBenchmarks(
    int argc, char** argv, const char* name, uint32_t spinner_threads,
    const std::function<bool(const ResultCollector&)>& finish = [](const ResultCollector& r) {
      return r.errors() == 0;
    })
{
  benchmark::Initialize(&argc, argv);
  tessera_test::RosMaster master;
  ros::init(argc, argv, name, ros::init_options::NoSigintHandler);
  ResultCollector results;
  {
    ros::NodeHandle nh;
    ros::AsyncSpinner spinner(spinner_threads);
    spinner.start();
    benchmark::RunSpecifiedBenchmarks(&results);
    spinner.stop();
  }
  ros::shutdown();
  return finish(results) ? 0 : 1;
}
}  // namespace tessera_bench
