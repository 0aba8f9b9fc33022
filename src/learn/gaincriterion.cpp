#include "learn/gaincriterion.h"

#include <cmath>
#include <vector>

namespace GainCriterion {

namespace {

template<typename Count>
double computedTerm(Count count, Count total)
{
    const double p = double(count) / double(total);
    return p * std::log2(p);
}

} // namespace

double computedPlogp(quint32 count, quint32 total)
{
    return computedTerm(count, total);
}

double computedPlogp(quint64 count, quint64 total)
{
    return computedTerm(count, total);
}

namespace {

// Filled before main() runs (nothing computes a gain that early), so that a lookup needs no
// check of whether it was.
const std::vector<double> termTable = [] {
    std::vector<double> t((SmallTotal + 1) * (SmallTotal + 1), 0.0);
    for (quint32 n = 1; n <= SmallTotal; ++n)
        for (quint32 c = 1; c <= n; ++c)
            t[n * (SmallTotal + 1) + c] = computedPlogp(c, n);
    return t;
}();

} // namespace

const double *const smallTerms = termTable.data();

double entropy(const quint32 *counts, size_t n, quint32 total)
{
    double h = 0.0;
    for (size_t i = 0; i < n; ++i)
        h = addClass(h, counts[i], total);
    return h;
}

} // namespace GainCriterion
