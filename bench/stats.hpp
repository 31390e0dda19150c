// Summaries of a bench's repeated runs.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
inline double lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double highest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace bench
