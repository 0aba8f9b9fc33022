#include "learn/grower.h"

#include "learn/classtally.h"
#include "learn/gaincriterion.h"
#include "learn/gainsweep.h"
#include "learn/localcopy.h"
#include "learn/nodeclasses.h"
#include "learn/nodedecision.h"
#include "learn/placement.h"
#include "learn/thresholds.h"
#include "platform/parallel.h"
#include "tree.h"

#include <algorithm>
#include <mutex>

using namespace Thresholds;

namespace {

// The candidates of one choice over one set of examples, best first (the tie rule). When a
// node's single branch holds all of its examples, the choice below it is made over the same
// examples, so it is the next entry here that is not yet on the path. By the gain ratio, whose
// average gain depends on the candidates beside each, every candidate's gain and split instead,
// chosen among again without those on the path.
struct Ranking
{
    std::vector<int> order;
    size_t cursor = 0;
    std::vector<GainRatio::Candidate> weighed;
};

// A node waiting to be built: its attribute and the places of its examples.
struct Item
{
    Tree *node;
    int attribute;
    int lo, hi; // places [lo, hi) hold the node's examples, in dataset order
    int depth; // attributes on the path above this node
    std::shared_ptr<Ranking> ranking; // for these very examples, or null
    // The node's next attribute, when its parent's sweep chose it.
    int next = GainSweep::Unknown;
};

// Adds the classes classOf[0, n) to `tally` as one add per example would. A range of many
// examples per class is counted first, into `room` (zero per class, left so), by increments
// alone, several times faster; its classes are then added from the first examples on until
// every class counted was met, most often within a few examples.
void tallyRange(const quint32 *classOf, size_t n, ClassTally &tally, std::vector<quint32> &room)
{
    if (n < 4 * room.size() || n < 64) {
        for (size_t i = 0; i < n; ++i)
            tally.add(classOf[i]);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        ++room[classOf[i]];
    size_t left = size_t(std::count_if(room.begin(), room.end(), [](quint32 c) { return c != 0; }));
    for (size_t i = 0; left > 0; ++i) {
        quint32 &count = room[classOf[i]];
        if (count != 0) {
            tally.add(classOf[i], count);
            count = 0;
            --left;
        }
    }
}

// A subtree set aside to be grown by a grower of its own: its node and the path above it.
struct Task
{
    Item item;
    std::vector<int> path;
    std::vector<int> onPath;
};

} // namespace

// The grower proper: scheduling of nodes and tasks, the path, branches and leaves. The first one
// grows the large nodes; the growers of tasks (`nested`) grow subtrees set aside for them, on
// threads of their own, sharing the placement.
class Grower::Impl
{
public:
    Impl(const CodedStore &store, QStringList header, const QVector<int> &used);
    explicit Impl(const Impl &parent);

    int choose(bool orByGain);
    Tree *grow(int index);
    Tree *majorityLeaf();
    void setRules(const NodeDecision::Rules &rules);

    bool keepsMajorities = false;
    bool keepsClasses = false;
    std::unique_ptr<NodeClasses> takeClasses() { return std::move(ownClasses); }
    void countClasses();
    std::function<bool()> cancelled; // empty: the growth runs to its end

private:
    struct Spares;
    struct Spawn;

    void begin(const Task &task);
    void drain();
    void growFrom(Spawn &spawn);
    void setAside(Spawn &spawn, Item item, bool branch);
    Item takePending();
    void leavePath(int depth);
    void enterPath(int depth, int attribute);
    void process(Item item);
    int chooseNext(const Item &item, std::shared_ptr<Ranking> &ranking);
    int chooseForBranch(int depth, bool mixed, int lo, int rows);
    bool ranks() const;
    void addBranches(const Item &item, int next, const std::shared_ptr<Ranking> &ranking);
    std::shared_ptr<Ranking> rank(const std::vector<int> &cands,
                                  const GainSweep::Outcome &outcome) const;
    int advance(Ranking &ranking) const;
    quint32 majority(int lo, int hi);
    void tallyClasses(int lo, int hi);
    void noteCounted(Tree *node, const std::vector<quint64> &counts);
    const QString &valueString(int a, quint32 code);
    const QString &classString(quint32 code);

    const CodedStore &store;
    const QStringList header;
    const int width; // attribute positions 0 .. width - 1
    const bool nested; // grows a task: no further tasks, no threads of its own
    std::shared_ptr<Placement> placement; // shared with the growers of tasks
    bool setAsideAny = false; // whether this grower has set tasks aside, which read places
    std::vector<int> onPath; // per position, whether it is on the path (or was used before)
    std::vector<int> path;
    std::vector<Item> pending;
    std::shared_ptr<Ranking> rootRanking; // chooseRoot()'s, over all examples
    BranchScan branches; // the node's at hand
    GainSweep sweep;
    const std::vector<int> *childChoices = nullptr; // the node's sweep's, for its children
    Scratch scratch;
    ClassTally tally;
    std::vector<quint32> classRoom; // tallyRange()'s
    std::unique_ptr<NodeClasses> ownClasses; // the first grower's, with keepsClasses
    NodeClasses *classes = nullptr; // every grower's nodes' counts, with keepsClasses
    // With keepsClasses: the last majority()'s counts by code, and those of the node at hand
    std::vector<quint64> counted, nodeCounted;
    std::pair<int, int> numbers {0, 0}; // with keepsClasses: the block of numbers taken
    std::vector<int> cands;
    // The strings the nodes of a task's grower hold: copies of its own, made on first use, so
    // that threads making nodes at once do not all count references on the same few strings
    // (doc/performance.md, "task string copies").
    std::vector<std::vector<QString>> localValues; // per position, by code
    std::vector<QString> localClasses; // by code

    NodeDecision::Rules rules;
};

Grower::Grower(const CodedStore &store, QStringList header, const QVector<int> &used)
    : impl(std::make_unique<Impl>(store, header, used))
{ }

Grower::~Grower() = default;

void Grower::keepMajorities(bool keep)
{
    impl->keepsMajorities = keep;
}

void Grower::keepClasses(bool keep)
{
    impl->keepsClasses = keep;
    impl->keepsMajorities = impl->keepsMajorities || keep;
    if (keep)
        impl->countClasses();
}

std::unique_ptr<NodeClasses> Grower::takeClasses()
{
    return impl->takeClasses();
}

void Grower::cancelWhen(std::function<bool()> cancelled)
{
    impl->cancelled = std::move(cancelled);
}

void Grower::setRules(const NodeDecision::Rules &rules)
{
    impl->setRules(rules);
}

int Grower::chooseRoot()
{
    return impl->choose(true);
}

Tree *Grower::grow(int index)
{
    return impl->grow(index);
}

Tree *Grower::growChosen()
{
    const int index = impl->choose(false);
    return index >= 0 ? impl->grow(index) : impl->majorityLeaf();
}

Grower::Impl::Impl(const CodedStore &store, QStringList header, const QVector<int> &used)
    : store(store),
      header(header),
      width(std::max(0, int(header.size()) - 1)),
      nested(false),
      placement(std::make_shared<Placement>(store, width)),
      onPath(size_t(width), 0),
      sweep(*placement, false),
      tally(placement->classCount)
{
    scratch.keepsRoom = true;
    scratch.kept = KeptRows;
    for (int u : used)
        if (u >= 0 && u < width)
            ++onPath[size_t(u)];
    branches.resize(size_t(placement->maxValues) + 1);
}

// A grower for pending subtrees, on a thread of its own: it shares the placement (each
// subtree's places are its alone) and keeps its scratch from one subtree to the next.
Grower::Impl::Impl(const Impl &parent)
    : keepsMajorities(parent.keepsMajorities),
      keepsClasses(parent.keepsClasses),
      cancelled(parent.cancelled),
      store(parent.store),
      header(parent.header),
      width(parent.width),
      nested(true),
      placement(parent.placement),
      sweep(*placement, true),
      tally(placement->classCount),
      classes(parent.classes),
      rules(parent.rules)
{
    branches.resize(size_t(placement->maxValues) + 1);
    sweep.chooseBy(rules.criterion);
}

void Grower::Impl::setRules(const NodeDecision::Rules &set)
{
    rules = set;
    sweep.chooseBy(rules.criterion);
}

// Takes up a subtree set aside by another grower, from the path above it.
void Grower::Impl::begin(const Task &task)
{
    path = task.path;
    onPath = task.onPath;
    pending.push_back(task.item);
}

std::shared_ptr<Ranking> Grower::Impl::rank(const std::vector<int> &cands,
                                            const GainSweep::Outcome &outcome) const
{
    const std::vector<double> &gains = outcome.gains;
    auto ranking = std::make_shared<Ranking>();
    if (rules.criterion == Criterion::GainRatio) {
        for (size_t k = 0; k < cands.size(); ++k)
            ranking->weighed.push_back({cands[k], gains[k], outcome.shapes[k]});
        return ranking;
    }
    std::vector<size_t> index(cands.size());
    for (size_t k = 0; k < index.size(); ++k)
        index[k] = k;
    std::sort(index.begin(), index.end(), [&](size_t l, size_t r) {
        return GainCriterion::prefers(gains[l], cands[l], gains[r], cands[r]);
    });
    ranking->order.reserve(index.size());
    for (size_t k : index)
        ranking->order.push_back(cands[k]);
    return ranking;
}

int Grower::Impl::advance(Ranking &ranking) const
{
    if (rules.criterion == Criterion::GainRatio) {
        std::vector<GainRatio::Candidate> left;
        for (const GainRatio::Candidate &c : ranking.weighed)
            if (!onPath[size_t(c.position)])
                left.push_back(c);
        return GainRatio::choose(left);
    }
    while (ranking.cursor < ranking.order.size() && onPath[size_t(ranking.order[ranking.cursor])])
        ++ranking.cursor;
    return ranking.cursor < ranking.order.size() ? ranking.order[ranking.cursor] : -1;
}

// The attribute chosen over all examples; `orByGain`: as the root chooses
// (NodeDecision::rootChoice).
int Grower::Impl::choose(bool orByGain)
{
    if (header.size() < 2)
        return -1;
    NodeDecision::candidates(onPath, cands);
    const GainSweep::Outcome outcome
            = sweep.choose(0, int(placement->places), cands, nullptr, scratch);
    if (ranks())
        rootRanking = rank(cands, outcome);
    // The root's branches are made next, by node without a sweep: an attribute of a value per
    // example (an ID column) gives it as many as it has examples.
    sweep.giveBackBucketRoom();
    if (!orByGain)
        return outcome.best;
    GainCriterion::Choice byGain;
    for (size_t k = 0; k < cands.size(); ++k)
        byGain.offer(cands[k], outcome.gains[k]);
    return NodeDecision::rootChoice(outcome.best, byGain.best);
}

// Whether a choice's ranking serves the node below a branch that holds all its node's examples:
// by node, where that node chooses over the same examples.
bool Grower::Impl::ranks() const
{
    return rules.choice == NodeDecision::Choice::Node;
}

Tree *Grower::Impl::grow(int index)
{
    // Held until the growth ends, so that a growth cancelled or out of memory frees its nodes.
    auto root = std::make_unique<Tree>(header[index], Tree::AttributeNode);
    root->setposition(index);
    // The root's examples are all examples, those chooseRoot() ranked.
    pending.push_back({root.get(), index, 0, int(placement->places), 0, rootRanking});
    drain();
    return root.release();
}

// Growers for tasks, each taken for one task at a time and then kept for the next, so that its
// scratch and its copies of the strings serve many tasks.
struct Grower::Impl::Spares
{
    std::mutex lock;
    std::vector<std::unique_ptr<Impl>> idle;

    std::unique_ptr<Impl> take(const Impl &parent, size_t keptRows)
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (!idle.empty()) {
                std::unique_ptr<Impl> grower = std::move(idle.back());
                idle.pop_back();
                return grower;
            }
        }
        auto made = std::make_unique<Impl>(parent);
        made->scratch.kept = keptRows;
        return made;
    }
    void give(std::unique_ptr<Impl> grower)
    {
        const std::lock_guard<std::mutex> hold(lock);
        idle.push_back(std::move(grower));
    }
};

// What the growers of one drain share: its spare growers, its tasks, and how many examples the
// branches set aside for other threads may still hold.
struct Grower::Impl::Spawn
{
    Spawn(const Impl &parent, int places)
        : parent(parent),
          // Tasks small enough that every thread gets several, however few the examples.
          largest(std::max(MinTaskRows, places / (4 * Parallel::threads()))),
          branchRows(Parallel::threads() > 1 ? 4 * largest : 0),
          room(places / 8)
    { }
    // A branch's examples, held from the start of its task to its end: the scratch of the large
    // nodes of all branches away at once stays within an eighth of the examples'.
    bool reserve(int rows)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (rows > room)
            return false;
        room -= rows;
        return true;
    }
    void release(int rows)
    {
        const std::lock_guard<std::mutex> hold(lock);
        room += rows;
    }

    const Impl &parent; // what spare growers are made from
    const int largest; // subtrees of up to this many examples are grown as tasks
    const int branchRows; // larger ones up to this many may go to other threads, node by node
    std::mutex lock;
    int room; // examples that branches away may still hold
    Spares spares;
    Parallel::Group group; // waits for its tasks before `spares` goes
};

// Builds every pending node. Subtrees of a middling size are set aside as tasks, each grown by a
// grower of its own on another thread as soon as one is free, and somewhat larger branches too,
// their grower setting aside their own subtrees in turn, while this grower goes on with the
// large nodes: tasks read and write only their own places and their own nodes, so the tree is
// the same whatever runs them and whenever.
void Grower::Impl::drain()
{
    if (nested) {
        while (!pending.empty())
            process(takePending());
        return;
    }
    Spawn spawn(*this, int(placement->places));
    growFrom(spawn);
    scratch.giveBack(); // while the tasks, which have scratch of their own, still run
    spawn.group.wait();
}

// Builds the pending nodes, setting aside subtrees and branches as `spawn` allows.
void Grower::Impl::growFrom(Spawn &spawn)
{
    while (!pending.empty()) {
        Item item = takePending();
        const int rows = item.hi - item.lo;
        if (rows >= MinTaskRows && rows <= spawn.largest)
            setAside(spawn, std::move(item), false);
        else if (rows > spawn.largest && rows <= spawn.branchRows && spawn.reserve(rows))
            setAside(spawn, std::move(item), true);
        else
            process(std::move(item));
    }
}

// Hands the subtree of `item` to a task: grown whole, or as a branch, setting aside its own.
void Grower::Impl::setAside(Spawn &spawn, Item item, bool branch)
{
    leavePath(item.depth);
    setAsideAny = true;
    const int rows = item.hi - item.lo;
    const auto task = std::make_shared<Task>(Task {std::move(item), path, onPath});
    spawn.group.start([&spawn, task, branch, rows] {
        std::unique_ptr<Impl> grower
                = spawn.spares.take(spawn.parent, std::max(KeptRows, size_t(spawn.largest)));
        grower->begin(*task);
        if (branch) {
            struct Held
            {
                Spawn &spawn;
                int rows;
                ~Held() { spawn.release(rows); }
            } held {spawn, rows};
            grower->process(grower->takePending()); // its own node, not set aside again
            grower->growFrom(spawn);
        } else {
            grower->drain();
        }
        spawn.spares.give(std::move(grower));
    });
}

// The next pending node. A task's grower first takes up the blocks of the first grower's large
// nodes, if any wait for threads: they are on the run's critical path.
Item Grower::Impl::takePending()
{
    if (nested)
        Parallel::help();
    if (cancelled && cancelled())
        throw Cancelled();
    Item item = std::move(pending.back());
    pending.pop_back();
    return item;
}

// The path becomes the one above a node at `depth`.
void Grower::Impl::leavePath(int depth)
{
    while (path.size() > size_t(depth)) {
        --onPath[size_t(path.back())];
        path.pop_back();
    }
}

// The path becomes the one above a node at `depth`, then takes the node's own attribute.
void Grower::Impl::enterPath(int depth, int attribute)
{
    leavePath(depth);
    path.push_back(attribute);
    ++onPath[size_t(attribute)];
}

void Grower::Impl::process(Item item)
{
    if (keepsMajorities && item.hi > item.lo) {
        item.node->setMajority(int(majority(item.lo, item.hi)));
        nodeCounted.swap(counted);
    }
    enterPath(item.depth, item.attribute);
    placement->scan(item.lo, item.hi, item.attribute, branches, nested);
    childChoices = nullptr;
    int next = -1;
    std::shared_ptr<Ranking> ranking = std::move(item.ranking);
    const bool mixed = branches.anyMixed();
    const bool byNode = rules.choice == NodeDecision::Choice::Node;
    if (byNode && NodeDecision::choosesNext(mixed, item.depth, rules))
        next = chooseNext(item, ranking);
    // Leaves need no partition, nor does a single branch that holds every example: its places
    // are in order already.
    if (mixed && !branches.holdsAll(item.hi - item.lo))
        placement->partition(item.lo, item.hi, item.attribute, branches, scratch, nested);
    if (!byNode)
        NodeDecision::candidates(onPath, cands); // the branches' own choices are among them
    // The growth's last node, its branches all leaves of one class, reads no place again: where
    // no task reads them either, the examples are given back before its branches are made (a
    // column distinct in every row makes two nodes a row at the root).
    if (!mixed && pending.empty() && !nested && !setAsideAny) {
        placement->giveBack();
        scratch.giveBack();
    }
    addBranches(item, next, ranking);
    branches.clear();
    if (item.node->nchildren() > 0) // the node's number is kept in its first branch
        noteCounted(item.node, nodeCounted);
}

// The attribute every splitting branch of the node tests next, chosen over the node's own
// examples; -1 when every attribute is on the path. A node whose one branch holds all its
// examples keeps its ranking for the node below, which chooses over the same examples. A node
// whose choice its parent did not make lets the sweep choose for its children too, where it
// can, in the same pass over its rows: so every other level of such nodes counts no rows.
int Grower::Impl::chooseNext(const Item &item, std::shared_ptr<Ranking> &ranking)
{
    if (ranking)
        return advance(*ranking);
    const bool all = branches.holdsAll(item.hi - item.lo);
    if (item.next != GainSweep::Unknown && !all)
        return item.next;
    NodeDecision::candidates(onPath, cands);
    const GainSweep::Node node {item.attribute, branches};
    const bool forChildren = item.next == GainSweep::Unknown && !all;
    const GainSweep::Outcome outcome
            = sweep.choose(item.lo, item.hi, cands, forChildren ? &node : nullptr, scratch);
    if (all && ranks())
        ranking = rank(cands, outcome);
    childChoices = outcome.childChoices;
    return outcome.best;
}

// By branch: the attribute chosen over a mixed branch's own examples, places [lo, lo + rows),
// among the candidates; None where the branch is not to grow.
int Grower::Impl::chooseForBranch(int depth, bool mixed, int lo, int rows)
{
    if (!NodeDecision::choosesNext(mixed, depth, rules)
        || !NodeDecision::mayGrow(quint64(rows), rules) || cands.empty())
        return NodeDecision::None;
    return sweep.choose(lo, lo + rows, cands, nullptr, scratch).best;
}

// The node's branches; `next`: the node's choice for them, or by branch, None (each makes its
// own).
void Grower::Impl::addBranches(const Item &item, int next, const std::shared_ptr<Ranking> &ranking)
{
    const bool byNode = rules.choice == NodeDecision::Choice::Node;
    const BranchScan &b = branches;
    const size_t firstPending = pending.size();
    int start = item.lo;
    item.node->reserveChildren(b.order.size());
    for (quint32 v : b.order) {
        const int count = int(b.exampleCount[v]);
        Tree *branch = new Tree(valueString(item.attribute, v), Tree::ValueNode);
        item.node->addChild(branch);
        const int chosen = byNode ? next : chooseForBranch(item.depth, b.mixed[v], start, count);
        const NodeDecision::Branch kind
                = NodeDecision::branchOf(b.mixed[v], quint64(count), chosen, rules);
        if (kind == NodeDecision::Branch::OneClass) {
            Tree *leaf = new Tree(classString(b.firstClass[v]), Tree::ValueNode);
            branch->addChild(leaf);
            if (keepsClasses)
                classes->add(leaf, numbers)[b.firstClass[v]] = quint64(count);
        } else if (kind == NodeDecision::Branch::Majority) {
            const quint32 c = majority(start, start + count);
            Tree *leaf = new Tree(classString(c), Tree::ValueNode);
            branch->addChild(leaf);
            noteCounted(leaf, counted);
        } else {
            Tree *child = new Tree(header[chosen], Tree::AttributeNode);
            child->setposition(chosen);
            branch->addChild(child);
            pending.push_back({child, chosen, start, start + count, item.depth + 1,
                               count == item.hi - item.lo ? ranking : nullptr,
                               childChoices ? (*childChoices)[v] : GainSweep::Unknown});
        }
        start += count;
    }
    // The first branch is taken first: nodes are then made in the order the text lists them,
    // so that the walks that write it and code it go forward through memory.
    std::reverse(pending.begin() + qptrdiff(firstPending), pending.end());
}

const QString &Grower::Impl::valueString(int a, quint32 code)
{
    const QString &shared = store.valueAt(a, code);
    if (!nested)
        return shared;
    if (localValues.empty())
        localValues.resize(size_t(width));
    return localCopy(shared, localValues[size_t(a)], code,
                     size_t(placement->valueCounts[size_t(a)]));
}

const QString &Grower::Impl::classString(quint32 code)
{
    const QString &shared = store.classValueAt(code);
    return nested ? localCopy(shared, localClasses, code, placement->classCount) : shared;
}

// A leaf of the most frequent class of all examples (there are some).
Tree *Grower::Impl::majorityLeaf()
{
    Tree *leaf = new Tree(classString(majority(0, int(placement->places))), Tree::ValueNode);
    noteCounted(leaf, counted);
    return leaf;
}

// The most frequent class among places [lo, hi) (ties: the one that appears first); with
// keepsClasses, its counts are kept for noteCounted().
quint32 Grower::Impl::majority(int lo, int hi)
{
    tallyClasses(lo, hi);
    if (keepsClasses) {
        counted.assign(tally.count.size(), 0);
        for (quint32 c : tally.order)
            counted[c] = tally.count[c];
    }
    return tally.takeMajority();
}

// Adds the classes of places [lo, hi) to `tally`. The first grower's large nodes are counted in
// blocks on several threads, then added in block order: a class's first block holds its first
// example, so the order of first appearance is the same.
void Grower::Impl::tallyClasses(int lo, int hi)
{
    const quint32 *const classOf = placement->classes;
    const quint32 kinds = placement->classCount;
    const int blocks = Placement::blocksFor(lo, hi, kinds, nested);
    if (blocks == 1) {
        classRoom.resize(kinds, 0);
        tallyRange(classOf + lo, size_t(hi - lo), tally, classRoom);
        return;
    }
    std::vector<ClassTally> parts(size_t(blocks), ClassTally {kinds});
    Parallel::run(blocks, [&](int b) {
        const int first = lo + int(Parallel::blockStart(hi - lo, b, blocks));
        const int end = lo + int(Parallel::blockStart(hi - lo, b + 1, blocks));
        std::vector<quint32> room(kinds, 0);
        tallyRange(classOf + first, size_t(end - first), parts[size_t(b)], room);
    });
    for (const ClassTally &part : parts)
        for (quint32 c : part.order)
            tally.add(c, part.count[c]);
}

// Notes `counts` (a majority()'s) as `node`'s, with keepsClasses.
void Grower::Impl::noteCounted(Tree *node, const std::vector<quint64> &counts)
{
    if (keepsClasses)
        std::copy(counts.begin(), counts.end(), classes->add(node, numbers));
}

// The counts every grower of this one's tree adds to.
void Grower::Impl::countClasses()
{
    if (!ownClasses)
        ownClasses = std::make_unique<NodeClasses>(quint32(placement->classCount));
    classes = ownClasses.get();
}
