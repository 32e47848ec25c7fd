/*
 * Both functions work on their own copy of the samples, dropping NaNs first because they have no
 * place in a sort order.
 */
#include "testkit/stats.h"

#include <algorithm>
#include <cmath>

namespace kit {

double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    // For 1, 2, 3, 10 m is 2, which gives (2 + 3) / 2 = 2.5.
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile(std::vector<double> v, double p) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // With four samples p = 50 gives rank 2, the second smallest; p = 0 gives rank 0, which is
    // raised to 1.
    size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace kit
