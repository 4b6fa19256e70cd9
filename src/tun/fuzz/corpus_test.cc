// Replays the fuzz corpus (seeds and the inputs that once failed) through the harness in every
// ordinary build, so that a regression shows without a fuzzing run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpusTest, EverySeedRunsClean) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(CORPUS_DIR)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().string());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    n++;
  }
  EXPECT_GT(n, 0) << "no seeds in " << CORPUS_DIR;
}
