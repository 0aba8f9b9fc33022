#include "learn/errorestimate.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>

namespace ErrorEstimate {

namespace {

// The exact binomial limit for a leaf without errors: the normal approximation fails there.
double withoutErrors(double rows, double confidence)
{
    return rows * (1 - std::pow(confidence, 1 / rows));
}

// The (1 - confidence) quantile of the normal distribution. Pruning asks it of one confidence
// for millions of nodes: the last one is kept, per thread.
double quantileOf(double confidence)
{
    thread_local double last = -1.0, z = 0.0;
    if (confidence != last) {
        // A confidence so small that 1 - confidence is 1 has its quantile from the upper tail,
        // where it is finite.
        const boost::math::normal normal;
        z = 1 - confidence < 1 ? boost::math::quantile(normal, 1 - confidence)
                               : boost::math::quantile(boost::math::complement(normal, confidence));
        last = confidence;
    }
    return z;
}

// The upper limit of the Wilson interval with continuity correction, as errors beyond `errors`.
double wilsonLimit(double rows, double errors, double confidence)
{
    const double z = quantileOf(confidence);
    const double f = (errors + 0.5) / rows;
    const double r = (f + (z * z) / (2 * rows)
                      + z * std::sqrt((f / rows) - (f * f / rows) + (z * z / (4 * rows * rows))))
            / (1 + (z * z) / rows);
    return (r * rows) - errors;
}

} // namespace

double addedErrors(double rows, double errors, double confidence)
{
    if (errors < 1) {
        const double base = withoutErrors(rows, confidence);
        if (errors == 0)
            return base;
        // Between no error and one, linearly.
        return base + errors * (addedErrors(rows, 1, confidence) - base);
    }
    if (errors + 0.5 >= rows)
        return std::max(rows - errors, 0.0);
    return wilsonLimit(rows, errors, confidence);
}

} // namespace ErrorEstimate
