#ifndef CLASSTALLY_H
#define CLASSTALLY_H

#include "learn/gaincriterion.h"

#include <QtGlobal>

#include <vector>

// A count per class of some set of examples, with the classes in the order they first appear
// there: the order in which the set's entropy adds its terms. Reading it sets it back to zero.
// Count is quint32 where one process counts, quint64 for sums over ranks (WideClassTally).
template<typename Count>
struct ClassTallyOf
{
    std::vector<Count> count; // per class code
    std::vector<quint32> order; // the classes counted, in order of first appearance

    explicit ClassTallyOf(quint32 classes = 0) : count(classes, 0) { }

    void add(quint32 c, Count n = 1)
    {
        if (count[c] == 0)
            order.push_back(c);
        count[c] += n;
    }
    // The entropy of the `total` examples counted; the tally is then empty.
    double takeEntropy(Count total)
    {
        double h = 0.0;
        for (quint32 c : order) {
            h = GainCriterion::addClassOf(h, count[c], total);
            count[c] = 0;
        }
        order.clear();
        return h;
    }
    // The most frequent class (ties: the one that appeared first); the tally is then empty.
    quint32 takeMajority()
    {
        quint32 best = order.front();
        for (quint32 c : order)
            if (count[c] > count[best])
                best = c;
        for (quint32 c : order)
            count[c] = 0;
        order.clear();
        return best;
    }
};

using ClassTally = ClassTallyOf<quint32>;
using WideClassTally = ClassTallyOf<quint64>;

#endif // CLASSTALLY_H
