/*
 * Averages the valid candidates' gains, then takes the highest ratio among those near or above
 * that average.
 */
#include "learn/gainratio.h"

namespace GainRatio {

int choose(const std::vector<Candidate> &candidates)
{
    double sum = 0.0;
    int valid = 0;
    for (const Candidate &c : candidates)
        if (c.shape.valid) {
            sum += c.gain;
            ++valid;
        }
    if (valid == 0)
        return -1;
    // Gains 0.2 and 0.4 give 0.299; the slack keeps equal gains from failing their own rounded
    // average.
    const double floor = sum / double(valid) - 1e-3;
    int best = -1;
    double bestRatio = 0.0;
    for (const Candidate &c : candidates) {
        if (!c.shape.valid || c.gain < floor)
            continue;
        // ShapeTally's valid splits have at least two non-empty values, so the divisor is above
        // zero.
        const double ratio = c.gain / c.shape.splitInformation;
        if (ratio > bestRatio) {
            best = c.position;
            bestRatio = ratio;
        }
    }
    return best;
}

} // namespace GainRatio
