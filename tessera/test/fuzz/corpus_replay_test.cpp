// Replays each fuzz target's seed corpus through the same entry point that the
// fuzzer runs, so the ordinary test run exercises every target.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace
{
// Lists the seed files in the folder named after each target and feeds their bytes to fuzzOne,
// once per file. Dot entries are left out, and a folder that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir)
{
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str()))
  {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.')
        out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

template <typename Target>
class CorpusReplayTest : public ::testing::Test
{
};

using Targets = ::testing::Types<fuzz::state_1_x, fuzz::state_3_0, fuzz::state_3_3, fuzz::state_3_5, fuzz::rt_1_6,
                                 fuzz::rt_1_8, fuzz::rt_3_0, fuzz::rt_3_2, fuzz::rt_3_5, fuzz::message>;
TYPED_TEST_SUITE(CorpusReplayTest, Targets);
}  // namespace

TYPED_TEST(CorpusReplayTest, ReplaysItsSeedCorpus)
{
  const auto files = filesIn(std::string(TESSERA_FUZZ_CORPUS) + "/" + TypeParam::NAME);
  // Without this, a missing or empty folder would pass with nothing replayed.
  ASSERT_FALSE(files.empty()) << "no seeds for " << TypeParam::NAME;
  for (const auto& file : files)
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // fuzzOne returns -1 for a seed above MAX_PACKET, so an oversized file fails here instead of
    // going unparsed.
    EXPECT_EQ(fuzz::fuzzOne<TypeParam>(bytes.data(), bytes.size()), 0) << file;
  }
}
