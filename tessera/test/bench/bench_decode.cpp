// Cost of decoding one realtime packet per layout: time per packet, the ratio
// to a memcpy of the same bytes, and heap allocations per packet (exactly one,
// the packet object, is the goal; the binary fails otherwise).
//
// Allocations are counted by replacing the global operator new on this thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tessera/ur/rt_parser.h"

namespace
{
thread_local size_t t_allocations = 0;
}

// The replacements below pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n)
{
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
  std::free(p);
}

namespace
{
// A whole packet of the layout with its length field, as the stream delivers it.
template <typename T>
std::vector<uint8_t> packetOf()
{
  const size_t length = 4 + T::WIRE_SIZE;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint32_t be = htobe32(static_cast<uint32_t>(length));
  std::memcpy(bytes.data(), &be, 4);
  return bytes;
}

template <typename T>
void BM_Decode(benchmark::State& state)
{
  auto bytes = packetOf<T>();
  URRTStateParser<T> parser;
  std::vector<std::unique_ptr<RTPacket>> results;
  results.reserve(1);
  size_t allocations = 0;
  for (auto _ : state)
  {
    const size_t before = t_allocations;
    BinParser bp(bytes.data(), bytes.size());
    if (!parser.parse(bp, results))
      state.SkipWithError("the packet was refused");
    benchmark::DoNotOptimize(results.back().get());
    results.clear();
    allocations += t_allocations - before;
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// The layout alone, into a packet that already exists: what the decode costs
// besides allocating and clearing the packet object.
template <typename T>
void BM_ParseWith(benchmark::State& state)
{
  auto bytes = packetOf<T>();
  T packet;
  for (auto _ : state)
  {
    BinParser bp(bytes.data() + 4, bytes.size() - 4);
    if (!packet.parseWith(bp))
      state.SkipWithError("the packet was refused");
    benchmark::DoNotOptimize(&packet);
    benchmark::ClobberMemory();
  }
}

template <typename T>
void BM_Memcpy(benchmark::State& state)
{
  auto bytes = packetOf<T>();
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state)
  {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

#define TESSERA_LAYOUT(T)                                                                                              \
  BENCHMARK_TEMPLATE(BM_Decode, T);                                                                                    \
  BENCHMARK_TEMPLATE(BM_ParseWith, T);                                                                                 \
  BENCHMARK_TEMPLATE(BM_Memcpy, T)

TESSERA_LAYOUT(RTState_V1_6__7);
TESSERA_LAYOUT(RTState_V1_8);
TESSERA_LAYOUT(RTState_V3_0__1);
TESSERA_LAYOUT(RTState_V3_2__3);
TESSERA_LAYOUT(RTState_V3_5__5_1);

// Prints the usual table and keeps each result for the summary.
class Collector : public benchmark::ConsoleReporter
{
public:
  struct Result
  {
    double ns = 0;
    double allocs = -1;
  };

  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
    {
      // With repetitions, the mean stands for the layout.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean")
        continue;
      Result& r = results[run.run_name.str()];
      r.ns = run.GetAdjustedRealTime();
      auto it = run.counters.find("allocs_per_packet");
      if (it != run.counters.end())
        r.allocs = it->second.value;
    }
  }

  std::map<std::string, Result> results;
};
}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  bool ok = true;
  std::printf("\n%-20s %12s %12s %8s %12s\n", "layout", "decode ns", "memcpy ns", "ratio", "allocs/pkt");
  for (const char* layout : { "RTState_V1_6__7", "RTState_V1_8", "RTState_V3_0__1", "RTState_V3_2__3",
                              "RTState_V3_5__5_1" })
  {
    const auto decode = collector.results.find(std::string("BM_Decode<") + layout + ">");
    const auto copy = collector.results.find(std::string("BM_Memcpy<") + layout + ">");
    if (decode == collector.results.end() || copy == collector.results.end())
      continue;  // filtered out on the command line
    const double ratio = decode->second.ns / copy->second.ns;
    std::printf("%-20s %12.1f %12.1f %8.1f %12.2f\n", layout, decode->second.ns, copy->second.ns, ratio,
                decode->second.allocs);
    if (decode->second.allocs != 1.0)
    {
      std::printf("  decoding one %s packet must allocate exactly once\n", layout);
      ok = false;
    }
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
