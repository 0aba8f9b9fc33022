#ifndef RANKGROWER_H
#define RANKGROWER_H

#include "learn/nodedecision.h"

#include <QStringList>
#include <QtGlobal>

#include <memory>

class CodedStore;
class NodeClasses;
class Tree;
struct GrowthProbe;

// Grows one tree over the examples of every rank, each rank holding a share of them in file
// order, the very tree one process would grow over all of them. Large nodes are grown level by
// level: every rank counts its rows of each node per (attribute, value, class) with the first
// row at which each counter leaves zero (NodeCounts); one sum and one minimum over the ranks
// give every rank the same whole numbers, from which each makes the same decisions
// (NodeDecision). A node small enough has its rows sent to one rank, in file order, which grows
// its subtree alone and sends it to the first rank.
class RankGrower
{
public:
    // `rows`: this rank's share, whose first row is row `firstRow` of all; `header` names the
    // columns (the class last). The dictionaries are the same on every rank. Majorities and
    // class counts are kept as Grower keeps them (keepMajorities, keepClasses). `probe`, if any,
    // gives the tests' hooks and takes each level's cost.
    RankGrower(const CodedStore &rows, quint64 firstRow, QStringList header,
               NodeDecision::Rules limits, bool keepMajorities, bool keepClasses,
               GrowthProbe *probe = nullptr);
    ~RankGrower();
    RankGrower(const RankGrower &) = delete;
    RankGrower &operator=(const RankGrower &) = delete;

    // Collective. The tree on the first rank, null on the others; null on every rank when there
    // is no attribute column. A rank that runs out of memory makes every rank throw
    // Ranks::Failure at the next step, with its words.
    Tree *grow();
    // With keepClasses, on the first rank, the counts of grow()'s tree (as Grower::takeClasses);
    // null otherwise.
    std::unique_ptr<NodeClasses> takeClasses();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif // RANKGROWER_H
