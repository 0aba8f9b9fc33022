/*
 * Supplies the p * log2(p) terms of entropy, looked up for small totals and computed for larger
 * ones, and accumulates them over class counts.
 */
#include "gaincriterion.h"

#include <cmath>
#include <vector>

namespace GainCriterion {

namespace {

// Totals up to this have every term in the table.
constexpr quint32 SmallTotal = 64;

double computed(quint32 count, quint32 total)
{
    const double p = double(count) / double(total);
    return p * std::log2(p);
}

} // namespace

double plogp(quint32 count, quint32 total)
{
    // Built once, even if several threads call first together; a count of zero keeps 0.0, as
    // log2(0) is not finite.
    static const std::vector<double> table = [] {
        std::vector<double> t((SmallTotal + 1) * (SmallTotal + 1), 0.0);
        for (quint32 n = 1; n <= SmallTotal; ++n)
            for (quint32 c = 1; c <= n; ++c)
                t[n * (SmallTotal + 1) + c] = computed(c, n);
        return t;
    }();
    // For 1 of 4, entry 4 * 65 + 1 = 261 holds 0.25 * -2 = -0.5.
    if (total <= SmallTotal)
        return table[total * (SmallTotal + 1) + count];
    return computed(count, total);
}

double entropy(const quint32 *counts, size_t n, quint32 total)
{
    double h = 0.0;
    for (size_t i = 0; i < n; ++i)
        h = addClass(h, counts[i], total);
    return h;
}

} // namespace GainCriterion
