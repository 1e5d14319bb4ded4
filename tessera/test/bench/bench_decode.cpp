// Cost of decoding one packet as the producer thread does it: for each
// realtime layout, and for a state message with robot mode and masterboard
// data (as the simulated controller sends it, between sub-packages that are
// skipped, and on its own), the time per packet through the parser beside two
// floors measured in the same run: a memcpy of the same bytes, and the
// allocations that decoding may make (one new/delete of each packet object's
// size). Heap allocations per packet are counted, by replacing the global
// operator new on this thread.
//
// The goal of a row: decode <= 4 x memcpy + the allocations' floor, with
// exactly one allocation per decoded packet (per sub-package for a state
// message).
#include <endian.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_results.h"
#include "bench_rows.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/state_parser.h"
#include "thread_allocations.h"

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
using StateParser = URStateParser<StateRobotMode, StateMasterBoard>;

struct SubPackage
{
  package_type type;
  size_t body;  // bytes after the length and type
};

// Robot mode data and masterboard data (without the Euromap block) of a 3.5
// controller; the simulated controller sends them between joint, tool and
// cartesian data, which the parser skips unread.
const std::vector<SubPackage> DECODED_ONLY = {
  { package_type::ROBOT_MODE_DATA, StateRobotMode::SIZE },
  { package_type::MASTERBOARD_DATA, StateMasterBoard::SIZE },
};
const std::vector<SubPackage> AS_SIMULATED = {
  { package_type::ROBOT_MODE_DATA, StateRobotMode::SIZE },
  { package_type::JOINT_DATA, 246 },
  { package_type::TOOL_DATA, 32 },
  { package_type::MASTERBOARD_DATA, StateMasterBoard::SIZE },
  { package_type::CARTESIAN_INFO, 48 },
};

// A ROBOT_STATE message of these sub-packages.
std::vector<uint8_t> stateMessage(const std::vector<SubPackage>& subs)
{
  std::vector<uint8_t> bytes(sizeof(uint32_t) + sizeof(message_type));
  for (const auto& sub : subs)
    bytes.resize(bytes.size() + StateParser::SUB_HEADER_SIZE + sub.body);
  fillPattern(bytes, 0);
  putBE32(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes[sizeof(uint32_t)] = static_cast<uint8_t>(message_type::ROBOT_STATE);

  uint8_t* at = bytes.data() + sizeof(uint32_t) + sizeof(message_type);
  for (const auto& sub : subs)
  {
    putBE32(at, static_cast<uint32_t>(StateParser::SUB_HEADER_SIZE + sub.body));
    at[sizeof(uint32_t)] = static_cast<uint8_t>(sub.type);
    uint8_t* body = at + StateParser::SUB_HEADER_SIZE;
    if (sub.type == package_type::MASTERBOARD_DATA)
    {
      // The Euromap flag ends the block after the shared fields; clear, the
      // sub-package ends with the trailer and the two safety inputs.
      constexpr size_t euromap_flag = StateMasterBoard::Head::wire + SharedMasterBoardData::Fields::wire +
                                      StateMasterBoard::Tail::wire - 1;
      body[euromap_flag] = 0;
    }
    at = body + sub.body;
  }
  return bytes;
}

// The measurement takes turns: a batch of decodes, a batch of memcpys of the
// same bytes, a batch of the allocations (and, for realtime layouts, of the
// layout alone), round after round. The fastest batch of each kind stands
// for it: on a shared machine every disturbance only adds time, so the least
// disturbed batch is the best estimate of the code's own cost, and taking
// turns lets the figure and its floors meet the same quiet moments.
constexpr size_t BATCH = 200;
constexpr size_t ROUNDS = 5000;

using Clock = std::chrono::steady_clock;

// ns per call of `step` over one batch.
template <typename Step>
double timeBatch(Step&& step)
{
  const auto start = Clock::now();
  for (size_t i = 0; i < BATCH; ++i)
    step();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / BATCH;
}

struct Fastest
{
  double ns = std::numeric_limits<double>::infinity();
  void add(double sample)
  {
    ns = std::min(ns, sample);
  }
};

// What one case measured, per packet.
struct Measured
{
  Fastest decode, layout, memcpy, alloc;
  double allocations = 0;
};

// One row of the table: a packet kind, its parser and what it allocates.
struct Case
{
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<size_t> packet_sizes;  // one per packet a decode makes
  // The layout alone into an existing packet (realtime layouts only): what
  // decoding costs besides making the packet object.
  std::function<double()> layout_batch;
};

template <typename Family>
bool measure(URParser<Family>& parser, const Case& c, Measured& m)
{
  std::vector<uint8_t> bytes = c.bytes;
  std::vector<uint8_t> copy(bytes.size());
  std::vector<std::unique_ptr<Family>> results;
  results.reserve(c.packet_sizes.size());
  std::vector<void*> blocks(c.packet_sizes.size());
  bool refused = false;
  size_t allocations = 0, decodes = 0;

  for (size_t round = 0; round < ROUNDS && !refused; ++round)
  {
    // One packet through the parser, as the producer thread does it; the
    // packets are destroyed before the next, as the consumer would.
    const size_t before = tessera_test::threadAllocations();
    m.decode.add(timeBatch([&] {
      BinParser bp(bytes.data(), bytes.size());
      refused |= !parser.parse(bp, results) || results.size() != c.packet_sizes.size();
      benchmark::DoNotOptimize(results.data());
      results.clear();
    }));
    allocations += tessera_test::threadAllocations() - before;
    decodes += BATCH;

    // Floor: a copy of the same bytes.
    m.memcpy.add(timeBatch([&] {
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }));

    // Floor: the allocations a decode may make, one new/delete per packet
    // object of its size, through the same operator new.
    m.alloc.add(timeBatch([&] {
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        blocks[i] = ::operator new(c.packet_sizes[i]);
        benchmark::DoNotOptimize(blocks[i]);
      }
      for (void* block : blocks)
        ::operator delete(block);
    }));

    if (c.layout_batch)
      m.layout.add(c.layout_batch());
  }
  m.allocations = static_cast<double>(allocations) / static_cast<double>(decodes);
  return !refused;
}

template <typename T>
std::function<double()> layoutBatch()
{
  auto bytes = std::make_shared<std::vector<uint8_t>>(realtimePacket<T>());
  auto packet = std::make_shared<T>();
  return [bytes, packet] {
    return timeBatch([&] {
      BinParser bp(bytes->data() + sizeof(uint32_t), bytes->size() - sizeof(uint32_t));
      benchmark::DoNotOptimize(packet->parseWith(bp));
      benchmark::ClobberMemory();
    });
  };
}

tessera_bench::Row rowOf(const Case& c, const Measured& m)
{
  const size_t packets = c.packet_sizes.size();
  const bool fast = m.decode.ns <= 4.0 * m.memcpy.ns + m.alloc.ns;
  const bool one_each = m.allocations == static_cast<double>(packets);

  tessera_bench::Row row(tessera_bench::DECODE, c.name, "ns");
  row.figure("decode", m.decode.ns);
  if (c.layout_batch)
    row.figure("layout_only", m.layout.ns);
  row.figure("ratio", m.decode.ns / m.memcpy.ns)
      .figure("ratio_less_alloc", (m.decode.ns - m.alloc.ns) / m.memcpy.ns)
      .figure("allocs_per_packet", m.allocations)
      .floor("memcpy", m.memcpy.ns)
      .floor(packets == 1 ? "alloc" : "allocs", m.alloc.ns);
  const std::string allocation_goal = packets == 1 ? "1 allocation" :
                                                     std::to_string(packets) + " allocations (1 per sub-package)";
  row.goal("decode <= 4 x memcpy + " + std::string(packets == 1 ? "alloc" : "allocs") + ", " + allocation_goal,
           fast && one_each);
  return row;
}

// Runs the measurement of one case as a benchmark of its own and writes its row.
template <typename Family>
void BM_DecodeCase(benchmark::State& state, URParser<Family>* parser, const Case* c)
{
  Measured m;
  for (auto _ : state)
  {
    if (!measure(*parser, *c, m))
    {
      state.SkipWithError("the packet was refused");
      return;
    }
  }
  state.counters["decode_ns"] = m.decode.ns;
  state.counters["memcpy_ns"] = m.memcpy.ns;
  state.counters["alloc_ns"] = m.alloc.ns;
  state.counters["allocs_per_packet"] = m.allocations;
  rowOf(*c, m).emit();
}

template <typename T>
Case realtimeCase(const char* name)
{
  return Case{ name, realtimePacket<T>(), { sizeof(T) }, layoutBatch<T>() };
}
}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);

  // Cases live until the benchmarks have run; the parsers with them.
  std::vector<std::unique_ptr<URParser<RTPacket>>> rt_parsers;
  std::vector<Case> rt_cases;
  auto addRealtime = [&](auto parser, Case c) {
    rt_parsers.push_back(std::move(parser));
    rt_cases.push_back(std::move(c));
  };
  addRealtime(std::make_unique<URRTStateParser<RTState_V1_6__7>>(), realtimeCase<RTState_V1_6__7>("RTState_V1_6__7"));
  addRealtime(std::make_unique<URRTStateParser<RTState_V1_8>>(), realtimeCase<RTState_V1_8>("RTState_V1_8"));
  addRealtime(std::make_unique<URRTStateParser<RTState_V3_0__1>>(), realtimeCase<RTState_V3_0__1>("RTState_V3_0__1"));
  addRealtime(std::make_unique<URRTStateParser<RTState_V3_2__3>>(), realtimeCase<RTState_V3_2__3>("RTState_V3_2__3"));
  addRealtime(std::make_unique<URRTStateParser<RTState_V3_5__5_1>>(),
              realtimeCase<RTState_V3_5__5_1>("RTState_V3_5__5_1"));
  for (size_t i = 0; i < rt_cases.size(); ++i)
    benchmark::RegisterBenchmark(rt_cases[i].name.c_str(), BM_DecodeCase<RTPacket>, rt_parsers[i].get(), &rt_cases[i])
        ->Iterations(1);

  StateParser state_parser;
  const std::vector<Case> state_cases = {
    { "state 3.5 as simulated: 5 sub-packages, 2 decoded",
      stateMessage(AS_SIMULATED),
      { sizeof(StateRobotMode), sizeof(StateMasterBoard) },
      {} },
    { "state 3.5: robot mode + masterboard only",
      stateMessage(DECODED_ONLY),
      { sizeof(StateRobotMode), sizeof(StateMasterBoard) },
      {} },
  };
  for (const Case& c : state_cases)
    benchmark::RegisterBenchmark(c.name.c_str(), BM_DecodeCase<StatePacket>, &state_parser, &c)->Iterations(1);

  tessera_bench::ResultCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return collector.errors() == 0 ? 0 : 1;
}
