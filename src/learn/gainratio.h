#ifndef GAINRATIO_H
#define GAINRATIO_H

#include "learn/gaincriterion.h"

#include <QtGlobal>

#include <vector>

// The choice by gain ratio, in one place for every chooser: a candidate's gain over its split
// information (the entropy of the examples over its values), among the valid tests whose gain
// is at least about the average of theirs. The order of its arithmetic is in doc/criteria.md.
// What a node's next attribute is chosen by: the highest gain, or the gain ratio.
enum class Criterion { Gain, GainRatio };

namespace GainRatio {

// What the ratio needs of a split beyond its gain.
struct Shape
{
    double splitInformation = 0.0;
    bool valid = false; // two values of at least two examples each, and few values for the rows
};

// Builds a split's Shape from its values' sizes, added in order of first appearance. Count is
// quint32 where one process counts, quint64 for sums over ranks.
template<typename Count>
struct ShapeTally
{
    double information = 0.0;
    Count values = 0, large = 0; // values met; those of at least two examples

    void add(Count size, Count total)
    {
        information = GainCriterion::addClassOf(information, size, total);
        ++values;
        large += size >= 2;
    }
    Shape shape(Count total) const
    {
        return {information, large >= 2 && double(values) < 0.3 * double(total)};
    }
};

// One candidate: its position, its gain and its split's shape.
struct Candidate
{
    int position;
    double gain;
    Shape shape;
};

// The candidate chosen among `candidates` (increasing positions): among the valid tests whose
// gain is at least their average gain less 1e-3, the first of highest ratio above 0; -1 when
// there is none.
int choose(const std::vector<Candidate> &candidates);

// One choice by a criterion among candidates offered in increasing positions, for every chooser:
// by gain the tie rule's, by gain ratio choose()'s. start() empties it and keeps its room.
class Chooser
{
public:
    void start(Criterion criterion)
    {
        by = criterion;
        byGain = {};
        offered.clear();
    }
    // `shape` is read by the gain ratio alone: by gain it may be null.
    void offer(int position, double gain, const Shape *shape)
    {
        if (by == Criterion::Gain)
            byGain.offer(position, gain);
        else
            offered.push_back({position, gain, *shape});
    }
    // The position chosen; -1 for none.
    int best() const { return by == Criterion::Gain ? byGain.best : choose(offered); }

private:
    Criterion by = Criterion::Gain;
    GainCriterion::Choice byGain;
    std::vector<Candidate> offered;
};

} // namespace GainRatio

#endif // GAINRATIO_H
