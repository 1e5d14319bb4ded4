// Cost of decoding one packet as the producer thread does it: for each
// realtime layout, and for a state message with robot mode and masterboard
// data, the time per packet through the parser beside two floors measured in
// the same run: a memcpy of the same bytes, and the allocations that decoding
// may make (one new/delete of each packet object's size). Heap allocations
// per packet are counted, by replacing the global operator new on this thread.
//
// The goal of a row: decode <= 4 x memcpy + the allocations' floor, with
// exactly one allocation per decoded packet (per sub-package for a state
// message).
#include <endian.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_results.h"
#include "bench_rows.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/state_parser.h"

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
void putBE32(uint8_t* at, uint32_t value)
{
  const uint32_t be = htobe32(value);
  std::memcpy(at, &be, sizeof(be));
}

// Bytes that differ from each other, so no field decodes to a round value.
void fillPattern(std::vector<uint8_t>& bytes, size_t from)
{
  for (size_t i = from; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 37 + 11);
}

// A whole packet of the layout with its length field, as the stream delivers it.
template <typename T>
std::vector<uint8_t> realtimePacket()
{
  std::vector<uint8_t> bytes(sizeof(uint32_t) + T::WIRE_SIZE);
  fillPattern(bytes, 0);
  putBE32(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

using StateRobotMode = RobotModeData_V3_5;
using StateMasterBoard = MasterBoardData_V3_2;

// A ROBOT_STATE message of a 3.5 controller holding robot mode data and then
// masterboard data without the Euromap block.
std::vector<uint8_t> stateMessage()
{
  constexpr size_t header = sizeof(uint32_t) + sizeof(message_type);
  constexpr size_t sub_header = URStateParser<StateRobotMode, StateMasterBoard>::SUB_HEADER_SIZE;
  std::vector<uint8_t> bytes(header + sub_header + StateRobotMode::SIZE + sub_header + StateMasterBoard::SIZE);
  fillPattern(bytes, 0);
  putBE32(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes[sizeof(uint32_t)] = static_cast<uint8_t>(message_type::ROBOT_STATE);

  uint8_t* robot_mode = bytes.data() + header;
  putBE32(robot_mode, static_cast<uint32_t>(sub_header + StateRobotMode::SIZE));
  robot_mode[sizeof(uint32_t)] = static_cast<uint8_t>(package_type::ROBOT_MODE_DATA);

  uint8_t* master_board = robot_mode + sub_header + StateRobotMode::SIZE;
  putBE32(master_board, static_cast<uint32_t>(sub_header + StateMasterBoard::SIZE));
  master_board[sizeof(uint32_t)] = static_cast<uint8_t>(package_type::MASTERBOARD_DATA);
  // The Euromap flag ends the block after the shared fields; clear, the
  // sub-package ends with the trailer and the two safety inputs.
  constexpr size_t euromap_flag = StateMasterBoard::Head::wire + SharedMasterBoardData::Fields::wire +
                                  StateMasterBoard::Tail::wire - 1;
  master_board[sub_header + euromap_flag] = 0;
  return bytes;
}

// One packet through the parser per iteration, as the producer thread does
// it; the packets are destroyed before the next, as the consumer would.
template <typename Family>
void BM_Decode(benchmark::State& state, URParser<Family>* parser, std::vector<uint8_t> bytes, size_t packets)
{
  std::vector<std::unique_ptr<Family>> results;
  results.reserve(packets);
  size_t allocations = 0;
  for (auto _ : state)
  {
    const size_t before = t_allocations;
    BinParser bp(bytes.data(), bytes.size());
    if (!parser->parse(bp, results) || results.size() != packets)
    {
      state.SkipWithError("the packet was refused");
      return;
    }
    benchmark::DoNotOptimize(results.back().get());
    results.clear();
    allocations += t_allocations - before;
  }
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The layout alone, into a packet that already exists: what decoding costs
// besides making the packet object.
template <typename T>
void BM_Layout(benchmark::State& state)
{
  auto bytes = realtimePacket<T>();
  T packet;
  for (auto _ : state)
  {
    BinParser bp(bytes.data() + sizeof(uint32_t), bytes.size() - sizeof(uint32_t));
    if (!packet.parseWith(bp))
    {
      state.SkipWithError("the packet was refused");
      return;
    }
    benchmark::DoNotOptimize(&packet);
    benchmark::ClobberMemory();
  }
}

// Floor: a copy of the same bytes.
void BM_Memcpy(benchmark::State& state, std::vector<uint8_t> bytes)
{
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state)
  {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

// Floor: the allocations a decode may make, one new/delete per packet object
// of the given sizes, through the same operator new.
void BM_Allocation(benchmark::State& state, std::vector<size_t> sizes)
{
  std::vector<void*> blocks(sizes.size());
  for (auto _ : state)
  {
    for (size_t i = 0; i < sizes.size(); ++i)
    {
      blocks[i] = ::operator new(sizes[i]);
      benchmark::DoNotOptimize(blocks[i]);
    }
    for (void* block : blocks)
      ::operator delete(block);
    benchmark::ClobberMemory();
  }
}

// One row of the table: a packet kind, its parser and what it allocates.
struct Case
{
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<size_t> packet_sizes;  // one per packet a decode makes
};

// The fastest of a few short runs stands for each figure and floor alike: on
// a shared machine every disturbance only adds time, so the least disturbed
// run is the best estimate of the code's own cost.
constexpr const char* FASTEST = "min";

void configure(benchmark::internal::Benchmark* b)
{
  b->MinTime(0.2)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics(
      FASTEST, [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

template <typename T>
Case realtimeCase(const char* name, std::vector<std::unique_ptr<URParser<RTPacket>>>& parsers)
{
  parsers.push_back(std::make_unique<URRTStateParser<T>>());
  Case c{ name, realtimePacket<T>(), { sizeof(T) } };
  configure(benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), BM_Decode<RTPacket>, parsers.back().get(),
                                         c.bytes, size_t{ 1 }));
  configure(benchmark::RegisterBenchmark(("layout/" + c.name).c_str(), BM_Layout<T>));
  return c;
}
}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);

  std::vector<std::unique_ptr<URParser<RTPacket>>> rt_parsers;
  std::vector<Case> cases = {
    realtimeCase<RTState_V1_6__7>("RTState_V1_6__7", rt_parsers),
    realtimeCase<RTState_V1_8>("RTState_V1_8", rt_parsers),
    realtimeCase<RTState_V3_0__1>("RTState_V3_0__1", rt_parsers),
    realtimeCase<RTState_V3_2__3>("RTState_V3_2__3", rt_parsers),
    realtimeCase<RTState_V3_5__5_1>("RTState_V3_5__5_1", rt_parsers),
  };

  URStateParser<StateRobotMode, StateMasterBoard> state_parser;
  cases.push_back({ "state 3.5: robot mode + masterboard", stateMessage(),
                    { sizeof(StateRobotMode), sizeof(StateMasterBoard) } });
  configure(benchmark::RegisterBenchmark(("decode/" + cases.back().name).c_str(), BM_Decode<StatePacket>,
                                         &state_parser, cases.back().bytes, size_t{ 2 }));

  for (const Case& c : cases)
  {
    configure(benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(), BM_Memcpy, c.bytes));
    configure(benchmark::RegisterBenchmark(("alloc/" + c.name).c_str(), BM_Allocation, c.packet_sizes));
  }

  tessera_bench::ResultCollector collector(FASTEST);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  bool measured = collector.errors() == 0;
  for (const Case& c : cases)
  {
    const auto* decode = collector.find("decode/" + c.name);
    const auto* copy = collector.find("memcpy/" + c.name);
    const auto* alloc = collector.find("alloc/" + c.name);
    const auto* layout = collector.find("layout/" + c.name);
    if (!decode || !copy || !alloc)
      continue;  // filtered out on the command line, or refused
    const size_t packets = c.packet_sizes.size();
    const double allocations = decode->counters.at("allocs_per_packet");
    const bool fast = decode->time <= 4.0 * copy->time + alloc->time;
    const bool one_each = allocations == static_cast<double>(packets);

    tessera_bench::Row row(tessera_bench::DECODE, c.name, "ns");
    row.figure("decode", decode->time);
    if (layout)
      row.figure("layout_only", layout->time);
    row.figure("ratio", decode->time / copy->time)
        .figure("ratio_less_alloc", (decode->time - alloc->time) / copy->time)
        .figure("allocs_per_packet", allocations)
        .floor("memcpy", copy->time)
        .floor(packets == 1 ? "alloc" : "allocs", alloc->time);
    const std::string allocation_goal =
        packets == 1 ? "1 allocation" : std::to_string(packets) + " allocations (1 per sub-package)";
    row.goal("decode <= 4 x memcpy + " + std::string(packets == 1 ? "alloc" : "allocs") + ", " + allocation_goal,
             fast && one_each);
    measured = row.emit() && measured;
  }
  return measured ? 0 : 1;
}
