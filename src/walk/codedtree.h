#ifndef CODEDTREE_H
#define CODEDTREE_H

#include <QStringList>
#include <QtGlobal>

#include <unordered_map>
#include <vector>

class CodedStore;
class Tree;

// The header position an attribute node tests: the one it was grown for, or else the first
// position of its name in the training `header`; -1 when neither gives one.
int testedPosition(const Tree *node, const QStringList &header);

// A tree recoded against the test set's dictionaries, so that each test row walks by integer
// codes: attribute nodes keep their branches sorted by code, leaves the code of their class among
// the test classes (-1 when no test example has it). Owns its flat node and edge arrays, in
// parts: the nodes near the root, and each large subtree below them on its own.
class CodedTree
{
public:
    // By an attribute node's majority (Tree::majority), the leaf a row reaches there when its
    // value has no branch, or it has no value at the node's attribute.
    using Fallbacks = std::vector<const Tree *>;

    // `keepLeaves`: so that wrong() can tell which leaf each row reaches.
    CodedTree(const Tree *root, const CodedStore &test, QStringList header, bool keepLeaves = false,
              const Fallbacks *fallbacks = nullptr);
    ~CodedTree();
    CodedTree(const CodedTree &) = delete;
    CodedTree &operator=(const CodedTree &) = delete;
    // How many test examples the walk does not bring to a leaf of their own class; with
    // `leafOfRow` (the tree coded with keepLeaves), also the leaf each test row reaches, null
    // for none, at its row number; with `stopOfRow` too, the attribute node whose fallback leaf
    // the row took, null for a row that took none.
    int wrong(std::vector<const Tree *> *leafOfRow = nullptr,
              std::vector<const Tree *> *stopOfRow = nullptr) const;

    // A node whose attribute has at most this many test values finds a row's edge in a table
    // indexed by the value's code; one with more, by a binary search of its edges.
    static constexpr int TableValues = 1 << 16;
    // The walk's blocks hold at most this many rows, so that its buffers (three words a row)
    // are those of the blocks being walked, not of every test row at once.
    static constexpr int BlockRows = 1 << 16;

private:
    struct Node
    {
        int position = -1; // -1 for a leaf
        int classCode = -1;
        int firstEdge = 0, edgeCount = 0;
    };
    struct Edge
    {
        quint32 code;
        int node; // in the same part
    };
    struct Reach;
    struct Walk;
    // One part's nodes and edges, numbered from 0.
    struct Graph
    {
        std::vector<Node> nodes;
        std::vector<Edge> edges;
        std::vector<std::pair<quint32, const Tree *>> branches; // one node's, while it is coded
        std::vector<const Tree *> trees; // each node's, when leaves are kept
        std::vector<int> fallback; // per node, its fallback leaf's node, or -1; empty for none
        // With keepLeaves, per node, the attribute node whose fallback leaf it is, or null
        std::vector<const Tree *> stopOf;

        void shrink();
    };
    using Pending = std::vector<std::pair<const Tree *, int>>; // tree node, its coded node

    int add(const Tree *t, Graph &graph, Pending &pending) const;
    void addEdges(const Tree *t, int id, Graph &graph, Pending &pending) const;
    quint32 codeOf(quint32 row, int position) const;
    static const Edge *edgeFor(const Edge *begin, const Edge *end, quint32 code);
    int rightIn(Walk &walk, const Reach &from) const;
    void reached(const Walk &walk, const Reach &at, quint32 row) const;
    int fallbackOf(const Reach &at) const;
    void split(const Reach &at, Walk &walk) const;
    void edgesOfRows(const Reach &at, const Node &node, Walk &walk) const;
    void sortByEdge(const Reach &at, Walk &walk) const;
    void followEdges(const Reach &at, const Node &node, Walk &walk) const;

    const CodedStore &test;
    const QStringList header; // the training file's: test columns are read at its positions
    // parts[0] holds the root. A subtree coded on its own is the node 0 of a later part; in
    // parts[0] its place is a stand-in, and partAt gives the part it stands for (0: none).
    // A walk that enters a part stays in it, so no part needs another's numbers.
    std::vector<Graph> parts;
    std::vector<int> partAt;
    const bool keepLeaves;
    const Fallbacks *const fallbacks;
    // The test rows as one matrix of one-byte codes, when they are (most test files): a walk
    // then reads a code without the store's per-row lookups.
    const quint8 *matrix = nullptr;
    int matrixCells = 0;
};

#endif // CODEDTREE_H
