// A small mutation fuzzing driver for targets that define
// LLVMFuzzerTestOneInput. It feeds the given corpus files, then random and
// mutated inputs until the time limit (default 10 s) passes. Crashes and
// sanitizer reports end the process as they would under libFuzzer.
//
// Usage: <target> [-seconds=N] [-artifact_prefix=P] [corpus files...].
// With -artifact_prefix, the input that ends the process is kept first, in
// P followed by "crash-<hash>" (a sanitizer report, a fatal signal, an
// abort or an uncaught exception) or "timeout-<hash>" (SIGALRM, which a
// supervising script sends to a run that hangs), <hash> being 16 hex
// digits of the input's FNV-1a hash. The handlers only use async-signal-safe
// calls; under the sanitizers the driver leaves SEGV and the like to them
// and saves the input from ASan's death callback. GCC's UBSan runtime is a
// library of its own whose reports end without that callback: with
// UBSAN_OPTIONS=abort_on_error=1 (scripts/fuzz sets it) they end in abort(),
// and the input is kept.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// The input being run and where to keep it, for the handlers below.
const uint8_t* volatile currentData = nullptr;
volatile size_t currentSize = 0;
char artifactPrefix[4096];
volatile sig_atomic_t saving = 0;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the current input to <prefix><kind>-<hash> once; async-signal-safe.
void saveInput(const char* kind) {
  if (artifactPrefix[0] == '\0' || saving) return;
  saving = 1;
  const uint8_t* data = currentData;
  size_t size = currentSize;
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  char path[sizeof artifactPrefix + 32];
  size_t n = 0;
  for (const char* p = artifactPrefix; *p != '\0'; ++p) path[n++] = *p;
  for (const char* p = kind; *p != '\0'; ++p) path[n++] = *p;
  path[n++] = '-';
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 0xf];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    static const char failed[] = "fuzz: cannot write the failing input to ";
    writeAll(2, failed, sizeof failed - 1);
  } else {
    writeAll(fd, reinterpret_cast<const char*>(data), size);
    ::close(fd);
    static const char kept[] = "fuzz: failing input written to ";
    writeAll(2, kept, sizeof kept - 1);
  }
  writeAll(2, path, n);
  writeAll(2, "\n", 1);
}

void onDeath() { saveInput("crash"); }

void onSignal(int sig) {
  saveInput(sig == SIGALRM ? "timeout" : "crash");
  // The signal's default action ends the process as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  std::vector<int> signals = {SIGABRT, SIGALRM};  // the sanitizers leave these alone
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(onDeath);
  } else {
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
  }
  for (int sig : signals) {
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    ::sigaction(sig, &a, nullptr);
  }
}

void runOne(const std::string& input) {
  currentData = reinterpret_cast<const uint8_t*>(input.data());
  currentSize = input.size();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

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
    } else if (std::strncmp(argv[i], "-artifact_prefix=", 17) == 0) {
      if (std::strlen(argv[i] + 17) >= sizeof artifactPrefix) {
        std::fprintf(stderr, "fuzz: -artifact_prefix too long\n");
        return 2;
      }
      std::strcpy(artifactPrefix, argv[i] + 17);
    } else {
      corpus.push_back(readFile(argv[i]));
    }
  }
  installHandlers();
  for (const auto& c : corpus) runOne(c);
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
      runOne(input);
      if (rng() % 64 == 0 && input.size() < 4096) corpus.push_back(input);
    }
  }
  std::fprintf(stderr, "fuzz: %llu runs in %.1f s, no failure\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
