#pragma once

#include <algorithm>
#include <vector>

// Nearest-rank percentiles of a sample (p from 0 to 1); 0 for an empty one.
inline double Percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    const size_t rank = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(rank), samples.end());
    return samples[rank];
}

inline double Median(const std::vector<double>& samples)
{
    return Percentile(samples, 0.5);
}
