// Summaries of measured samples.
#pragma once

#include <vector>

namespace kit {

// The median of the samples that are numbers; NaN when there are none.
double median(std::vector<double> v);
// The p-th percentile (0..100, nearest rank) of the samples that are numbers; NaN when there are
// none.
double percentile(std::vector<double> v, double p);

}  // namespace kit
