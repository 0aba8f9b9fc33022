#ifndef GROWER_H
#define GROWER_H

#include "data/codedstore.h"

#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

class Tree;

// Grows a decision tree over the coded examples of a dataset, by the steps of
// DecisionTree::subTree, over ranges of one array of row places instead of subset copies. Each
// step of subTree and the function that does it:
//
//   the node's branches, values in order of first appearance ....... scanBranches()
//   the subset of each branch ........................................ partition(): the branch's
//                                                                       rows become one range
//   a branch whose subset holds one class gets a leaf of it .......... addBranches()
//   the next attribute, chosen over the node's own examples (not the
//   branch's subset) among those not on the path .................... chooseNext(), sweep();
//                                                                       for its children too:
//                                                                       sweepTwoLevels()
//   every attribute on the path and classes still mixed: a leaf of
//   the most frequent class (ties: the first seen) ................... majority()
//
// Every branch of a node chooses over the node's own examples with the same path, so one sweep
// serves them all. Nodes wait on an explicit stack, so chains thousands of levels deep need no
// deep recursion.
class Grower
{
public:
    // Over the examples of `store`, whose columns `header` names (the class last); `used`: the
    // attributes already on the path above the node to grow.
    Grower(const CodedStore &store, QStringList header, const QVector<int> &used);
    ~Grower();

    // As featureWithHighestGain(used) over all examples, -1 when there is no candidate.
    int chooseRoot();
    // The subtree testing attribute `index` over all examples.
    Tree *grow(int index);

private:
    struct Ranking;
    struct Placement;
    struct BranchScan;
    struct Sweep;
    struct Item;
    struct Task;
    struct DenseLayout;
    struct Scratch;
    struct Spares;
    struct Spawn;

    explicit Grower(const Grower &parent);
    void begin(const Task &task);
    void growFrom(Spawn &spawn);
    void setAside(Spawn &spawn, Item item, bool branch);
    static int fillBlocks(size_t places);
    void placeClasses();
    void placeRows();
    std::vector<int> choosePacked();
    void packRows(const std::vector<int> &packedPositions);
    void sizeScratch();
    void drain();
    Item takePending();
    void leavePath(int depth);

    void process(Item item);
    void enterPath(int depth, int attribute);
    void scanBranches(int lo, int hi, int a);
    void scanBlock(int lo, int hi, int a, BranchScan &b) const;
    int blocksFor(int lo, int hi, size_t table = 0) const;
    static int blockFirst(int lo, int hi, int block, int blocks);
    int chooseNext(const Item &item, std::shared_ptr<Ranking> &ranking);
    bool countsTwoLevels(int lo, int hi, int a, const std::vector<int> &cands) const;
    const std::vector<double> &sweepTwoLevels(int lo, int hi, int a, const std::vector<int> &cands);
    double nodeRemainder(int rows, size_t j, int c, double *entropy);
    void chooseForChildren(const std::vector<int> &cands, int next);
    static quint32 counterKey(const DenseLayout &layout, quint32 c, const quint8 *row);
    bool holdsAll(int lo, int hi) const;
    void addBranches(const Item &item, int next, const std::shared_ptr<Ranking> &ranking);
    void candidates(std::vector<int> &cands) const;
    const std::vector<double> &sweep(int lo, int hi, const std::vector<int> &cands);
    void denseRemainders(int lo, int hi, const int *cands, size_t m, double *rest, double *entropy);
    const DenseLayout &layOut(const int *cands, size_t m, int a, size_t spare);
    void countDense(int lo, int hi, const DenseLayout &layout);
    void countRows(int lo, int hi, const DenseLayout &layout, quint32 *counts, quint32 *odd) const;
    const std::vector<size_t> &logFirstSeen(int lo, int hi, const DenseLayout &layout);
    const std::vector<size_t> &countAndLog(int lo, int hi, const DenseLayout &layout);
    double entropyFromLog(int rows, size_t base, size_t length);
    double remainderFromLog(int rows, int a, size_t base, size_t length);
    size_t cellsOf(int a) const;
    bool countsDensely(int a, int rows) const;
    double bucketRemainder(int lo, int hi, int a);
    double nodeEntropy(int lo, int hi);
    double talliedEntropy(int rows);
    quint32 majority(int lo, int hi);
    const QString &valueString(int a, quint32 code);
    const QString &classString(quint32 code);
    void tally(int lo, int hi);
    void partition(int lo, int hi, int a);
    void spread(int lo, int hi, int a, quint32 *classes, quint8 *packed, quint32 *rows);
    void move(int lo, int hi, int a, quint32 *start, quint32 *classes, quint8 *packed,
              quint32 *rows) const;
    static int best(const std::vector<int> &cands, const std::vector<double> &gains);
    static std::shared_ptr<Ranking> rank(const std::vector<int> &cands,
                                         const std::vector<double> &gains);
    int advance(Ranking &ranking) const;
    template<typename Visit>
    void forEachCode(int lo, int hi, int a, Visit visit) const;

    const CodedStore &store;
    const QStringList header;
    const int width; // attribute positions 0 .. width - 1
    const quint32 classCount;
    std::vector<int> onPath; // per position, whether it is on the path (or was used before)
    std::vector<int> valueCounts; // per position, the size of its dictionary
    std::vector<int> path;
    std::vector<Item> pending;
    std::shared_ptr<Ranking> rootRanking; // chooseRoot()'s, over all examples
    std::shared_ptr<Placement> placement; // shared with the growers of tasks
    std::unique_ptr<BranchScan> branches;
    std::unique_ptr<Sweep> counters;
    std::unique_ptr<Scratch> scratch;
    bool nested = false; // grows a task: no further tasks, no threads of its own
    // The strings the nodes of a task's grower hold: copies of its own, made on first use, so
    // that threads making nodes at once do not all count references on the same few strings.
    std::vector<std::vector<QString>> localValues; // per position, by code
    std::vector<QString> localClasses; // by code
};

#endif // GROWER_H
