// Median and 99th percentile (nearest rank) of a set of read times, for the
// reader benchmarks of this folder. Sorts the samples in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

struct read_times {
    double median_us, p99_us;
};

// Both 0 when there is no sample.
inline read_times read_times_of(std::vector<double>& us) {
    read_times t = {0, 0};
    if (us.empty()) return t;
    std::sort(us.begin(), us.end());
    t.median_us = us[us.size() / 2];
    t.p99_us = us[std::min(us.size() - 1, (size_t)((double)us.size() * 0.99))];
    return t;
}
