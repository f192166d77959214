// A small mutation fuzzing driver for targets that define
// LLVMFuzzerTestOneInput. It feeds the given corpus files, then random and
// mutated inputs until the time limit (default 10 s) passes. Crashes and
// sanitizer reports end the process as they would under libFuzzer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void mutate(std::string& s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 2:  // insert bytes
        s.insert(s.empty() ? 0 : rng() % s.size(), std::string(1 + rng() % 8, static_cast<char>(rng())));
        break;
      case 3:  // erase a range
        if (!s.empty()) {
          size_t at = rng() % s.size();
          s.erase(at, 1 + rng() % std::min<size_t>(16, s.size() - at));
        }
        break;
      case 4:  // duplicate a range
        if (!s.empty() && s.size() < 1 << 16) {
          size_t at = rng() % s.size();
          s.insert(rng() % s.size(), s.substr(at, 1 + rng() % 32));
        }
        break;
      case 5:  // splice with another corpus entry
        if (!corpus.empty()) {
          const std::string& other = corpus[rng() % corpus.size()];
          if (!other.empty()) s = s.substr(0, s.empty() ? 0 : rng() % s.size()) + other.substr(rng() % other.size());
        }
        break;
      case 6:  // interesting characters
        if (!s.empty()) {
          static const char interesting[] = "\0\xff\n\r\"\\{}[]:,-.0123456789eE+ %&=;";
          s[rng() % s.size()] = interesting[rng() % (sizeof interesting - 1)];
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-seconds=", 9) == 0) {
      seconds = std::atof(argv[i] + 9);
    } else {
      corpus.push_back(readFile(argv[i]));
    }
  }
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  std::mt19937_64 rng(std::random_device{}());
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      if (corpus.empty() || rng() % 8 == 0) {
        input.resize(rng() % 256);
        for (auto& c : input) c = static_cast<char>(rng());
      } else {
        input = corpus[rng() % corpus.size()];
      }
      mutate(input, rng, corpus);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      if (rng() % 64 == 0 && input.size() < 4096) corpus.push_back(input);
    }
  }
  std::fprintf(stderr, "fuzz: %llu runs in %.1f s, no failure\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
