// SPDX-License-Identifier: MIT
// What the figure programs of bench/run.sh share: a clock, percentiles, and
// the rows they print. A row is one line of tab-separated fields, which
// run.sh lays out as the table:
//   figure  value  reference  reference value  ratio (value / reference)
#ifndef KAVRIMOD_BENCH_FIGURES_H_
#define KAVRIMOD_BENCH_FIGURES_H_

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kavri::bench {

inline double NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The q-quantile (0 to 1) of `samples`.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return samples[at];
}

// `value` in `unit` with the precision a reader needs.
inline std::string Format(double value, const char* unit) {
  char text[64];
  if (value != 0 && value < 10) {
    snprintf(text, sizeof text, "%.2f %s", value, unit);
  } else {
    snprintf(text, sizeof text, "%.0f %s", value, unit);
  }
  return text;
}

inline void Row(const std::string& figure, double value, const char* unit, const std::string& reference,
                double reference_value) {
  const double ratio = reference_value != 0 ? value / reference_value : 0;
  printf("%s\t%s\t%s\t%s\t%.2f\n", figure.c_str(), Format(value, unit).c_str(), reference.c_str(),
         Format(reference_value, unit).c_str(), ratio);
  fflush(stdout);
}

// A row whose figure cannot be measured in this run.
inline void MissingRow(const std::string& figure, const std::string& reference, const std::string& why) {
  printf("%s\t%s\t%s\t-\t-\n", figure.c_str(), why.c_str(), reference.c_str());
  fflush(stdout);
}

}  // namespace kavri::bench

#endif  // KAVRIMOD_BENCH_FIGURES_H_
