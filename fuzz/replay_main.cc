// SPDX-License-Identifier: MIT
// The runner that every fuzz target is also linked with, so that the targets
// build and run in every build (CTest, any compiler, any sanitizer) and not
// only under libFuzzer.
//
//   NAME_replay [--generated N] [--max-length L] [--seed S] [--only I [--write FILE]] PATH...
//
// Runs the target on every file of every PATH (a file, or a directory whose
// regular files are taken in name order), then on N generated inputs: a
// corpus file changed in a few places, or random bytes of up to L bytes.
// Generated input I depends only on S and I, so `--only I` runs it again
// alone and `--write FILE` saves it (for instance as a regression seed).
// Exits 0 when every input ran; a broken check aborts with its message.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// The longest random input --max-length may ask for (16 MiB).
constexpr uint64_t kLongestRandomInput = uint64_t{1} << 24;

struct Options {
  uint64_t generated = 2000;
  size_t max_length = 512;
  uint64_t seed = 1;
  bool only = false;
  uint64_t only_index = 0;
  std::string write_path;
  std::vector<std::string> paths;
};

[[noreturn]] void Usage(const char* program, const std::string& problem) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s [--generated N] [--max-length L] [--seed S] [--only I [--write FILE]] PATH...\n",
               program, problem.c_str(), program);
  std::exit(2);
}

uint64_t Number(const char* program, const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') Usage(program, std::string("not a number: ") + text);
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--generated" && has_value) {
      options.generated = Number(argv[0], argv[++i]);
    } else if (arg == "--max-length" && has_value) {
      const uint64_t length = Number(argv[0], argv[++i]);
      if (length > kLongestRandomInput) Usage(argv[0], std::string("too long a length: ") + argv[i]);
      options.max_length = static_cast<size_t>(length);
    } else if (arg == "--seed" && has_value) {
      options.seed = Number(argv[0], argv[++i]);
    } else if (arg == "--only" && has_value) {
      options.only = true;
      options.only_index = Number(argv[0], argv[++i]);
    } else if (arg == "--write" && has_value) {
      options.write_path = argv[++i];
    } else if (arg.starts_with("--")) {
      Usage(argv[0], "unknown option or missing value: " + arg);
    } else {
      options.paths.push_back(arg);
    }
  }
  if (options.paths.empty()) Usage(argv[0], "no corpus given");
  if (!options.write_path.empty() && !options.only) Usage(argv[0], "--write needs --only");
  return options;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpus files of every path, each directory's in name order. A path
// that names nothing, or a directory without files, is an error: a target
// whose corpus went missing would otherwise pass on generated inputs alone.
std::vector<std::filesystem::path> CorpusFiles(const char* program, const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (const std::string& p : paths) {
    const std::filesystem::path path(p);
    if (std::filesystem::is_regular_file(path)) {
      files.push_back(path);
      continue;
    }
    if (!std::filesystem::is_directory(path)) Usage(program, "no such file or directory: " + p);
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    if (found.empty()) Usage(program, "no corpus files in " + p);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// Generated input `index`: mostly a corpus input with a few bytes changed,
// inserted, removed or copied from another input; otherwise random bytes.
Bytes Generate(uint64_t seed, uint64_t index, const std::vector<Bytes>& corpus, size_t max_length) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  if (corpus.empty() || pick(4) == 0) {
    Bytes random(pick(max_length + 1));
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
    return random;
  }
  Bytes input = corpus[pick(corpus.size())];
  static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x08, 0x09, 0x20, 0x21};
  const size_t changes = 1 + pick(4);
  for (size_t c = 0; c < changes; ++c) {
    switch (pick(5)) {
      case 0:  // one byte anything
        if (!input.empty()) input[pick(input.size())] = static_cast<uint8_t>(rng());
        break;
      case 1:  // one byte an edge value
        if (!input.empty()) input[pick(input.size())] = kEdges[pick(sizeof kEdges)];
        break;
      case 2: {  // a few random bytes inserted
        const size_t at = pick(input.size() + 1);
        Bytes extra(1 + pick(8));
        for (uint8_t& b : extra) b = static_cast<uint8_t>(rng());
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
      }
      case 3:  // a stretch removed
        if (!input.empty()) {
          const size_t at = pick(input.size());
          const size_t n = std::min(input.size() - at, 1 + pick(16));
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      default: {  // a stretch of another input spliced in
        const Bytes& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const size_t from = pick(other.size());
        const size_t n = std::min(other.size() - from, 1 + pick(64));
        const size_t at = pick(input.size() + 1);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
    }
  }
  if (input.size() > 2 * max_length + 4096) input.resize(2 * max_length + 4096);
  return input;
}

char label[512];

// A crash that is not a sanitizer's report (those name their own stack)
// still says which input it was.
void OnFatalSignal(int signal) {
  const char prefix[] = "fatal signal while running ";
  ssize_t ignored = write(2, prefix, sizeof prefix - 1);
  ignored = write(2, label, strlen(label));
  ignored = write(2, "\n", 1);
  (void)ignored;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void Run(const Bytes& input) { LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, OnFatalSignal);
  kavri::fuzz::current_input = label;

  const std::vector<std::filesystem::path> files = CorpusFiles(argv[0], options.paths);
  std::vector<Bytes> corpus;
  for (const auto& file : files) corpus.push_back(ReadFile(file));

  if (options.only) {
    const Bytes input = Generate(options.seed, options.only_index, corpus, options.max_length);
    if (!options.write_path.empty()) {
      std::ofstream out(options.write_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", options.write_path.c_str());
        return 1;
      }
    }
    std::snprintf(label, sizeof label, "generated input %llu of seed %llu",
                  static_cast<unsigned long long>(options.only_index), static_cast<unsigned long long>(options.seed));
    Run(input);
    std::printf("ran generated input %llu (%zu bytes)\n", static_cast<unsigned long long>(options.only_index),
                input.size());
    return 0;
  }

  for (size_t i = 0; i < files.size(); ++i) {
    std::snprintf(label, sizeof label, "corpus file %s", files[i].c_str());
    Run(corpus[i]);
  }
  for (uint64_t i = 0; i < options.generated; ++i) {
    std::snprintf(label, sizeof label, "generated input %llu of seed %llu (run it alone with --only %llu)",
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(options.seed),
                  static_cast<unsigned long long>(i));
    Run(Generate(options.seed, i, corpus, options.max_length));
  }
  std::printf("%zu corpus files and %llu generated inputs ran\n", files.size(),
              static_cast<unsigned long long>(options.generated));
  return 0;
}
