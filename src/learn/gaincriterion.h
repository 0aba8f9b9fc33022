#ifndef GAINCRITERION_H
#define GAINCRITERION_H

#include <QtGlobal>

#include <cstddef>

// The arithmetic of information gain, in the one order of operations that every result rests
// on: the entropy of a set adds its classes' terms in the order they first appear, a split adds
// its subsets' weighted entropies in the order their values first appear, and the gain is formed
// once at the end. Everything that computes a gain goes through these functions, so that all of
// them agree to the last bit.
namespace GainCriterion {

// Totals up to this have every term p log2 p in a table.
constexpr quint32 SmallTotal = 64;
// The table: the term of count c out of total n at n * (SmallTotal + 1) + c.
extern const double *const smallTerms;
// p log2 p for p = count / total, computed.
double computedPlogp(quint32 count, quint32 total);
// The same for totals that may pass 2^32 (the sums of several processes' counts): below it, the
// very same double, since both whole numbers convert to doubles exactly.
double computedPlogp(quint64 count, quint64 total);

// p log2 p for p = count / total (0 < count <= total), divided as doubles. Small totals come
// from a table of the very same products. Count is quint32, or quint64 for totals that may
// pass 2^32 (the ...Wide functions).
template<typename Count>
inline double plogpOf(Count count, Count total)
{
    if (total <= SmallTotal)
        return smallTerms[total * (SmallTotal + 1) + count];
    return computedPlogp(count, total);
}
inline double plogp(quint32 count, quint32 total)
{
    return plogpOf(count, total);
}
inline double plogpWide(quint64 count, quint64 total)
{
    return plogpOf(count, total);
}

// The entropy so far, `h`, with the term of one more class of `count` examples out of `total`.
template<typename Count>
inline double addClassOf(double h, Count count, Count total)
{
    return h - plogpOf(count, total);
}
inline double addClass(double h, quint32 count, quint32 total)
{
    return addClassOf(h, count, total);
}
inline double addClassWide(double h, quint64 count, quint64 total)
{
    return addClassOf(h, count, total);
}

// The entropy, in bits, of `total` examples whose classes have `counts[0..n)` examples each, in
// the order the classes first appear.
double entropy(const quint32 *counts, size_t n, quint32 total);

// The weighted sum so far, `r`, with one more subset: `size` of the `total` examples, of
// entropy `e`.
template<typename Count>
inline double addSubsetOf(double r, double e, Count size, Count total)
{
    return e * (double(size) / double(total)) + r;
}
inline double addSubset(double r, double e, quint32 size, quint32 total)
{
    return addSubsetOf(r, e, size, total);
}
inline double addSubsetWide(double r, double e, quint64 size, quint64 total)
{
    return addSubsetOf(r, e, size, total);
}

// The gain of a split: the set's entropy less the weighted sum of its subsets' entropies.
inline double gain(double h, double r)
{
    return h - r;
}

// The tie rule, through which every comparison of candidates goes: the higher gain wins, and
// on equal gain the lower position. A ranking of candidates sorts by it; a choice keeps the
// candidate it prefers.
inline bool prefers(double gain, int position, double otherGain, int otherPosition)
{
    return gain > otherGain || (gain == otherGain && position < otherPosition);
}

// The choice of the attribute of highest gain among the candidates offered, in any order.
struct Choice
{
    int best = -1;
    double bestGain = 0.0;

    void offer(int position, double gain)
    {
        if (best < 0 || prefers(gain, position, bestGain, best)) {
            best = position;
            bestGain = gain;
        }
    }
};

} // namespace GainCriterion

#endif // GAINCRITERION_H
