// Writes a benchmark pair of files, the same bytes for the same arguments on every machine.
//
//   bench-generate rule ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       Attributes a1..aN with 2 to 6 values each (v0, v1, ...), classes c0..c2 given by a hidden
//       rule over four attributes, 5% of the labels replaced at random; the test file has a
//       quarter of the rows, from the same rule.
//   bench-generate noisy ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       Attributes with 2 to 6 values each, the count drawn per attribute; classes c0..c2 from a
//       weighted sum of four attributes' value indexes, in bands of three, modulo 3; 5% of the
//       labels replaced at random. A smaller tree than rule's: about 6M nodes at 10M rows.
//   bench-generate idcol ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       rule's rows (the same values for the same seed) after a first column `id` that is
//       distinct in every row of both files, as a row number left in by mistake would be.
//   bench-generate poker ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       Five cards dealt from one deck, each as suit (1-4) and rank (1-13), and the hand they
//       make (0 nothing ... 9 royal flush) as the class; ATTRIBUTES must be 10.
//   bench-generate chain ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       ROWS rows whose attribute values are all equal and whose classes differ: every level of
//       the tree tests one more attribute, down to the last.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// splitmix64: small, fast and fully specified, so the data does not depend on the library.
struct Random
{
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return unsigned(next() % n); }
};

int valuesOf(int attribute)
{
    return 2 + (attribute * 7 + 3) % 5;
}

void header(std::FILE *f, int attributes, bool idColumn = false)
{
    std::string line = idColumn ? "id," : "";
    for (int a = 0; a < attributes; ++a)
        line += "a" + std::to_string(a + 1) + ",";
    line += "class\n";
    std::fputs(line.c_str(), f);
}

// Ends a row with class c, replaced by a random one in 5% of the rows, and writes it.
void writeNoisyClass(std::FILE *f, std::string &line, unsigned c, Random &rng)
{
    if (rng.below(100) < 5)
        c = rng.below(3);
    line += "c";
    line += char('0' + c);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
}

// With firstId >= 0, each row starts with a distinct id, firstId for the first row.
void ruleRows(std::FILE *f, long rows, int attributes, Random &rng, long firstId = -1)
{
    // The rule reads four attributes spread over the columns.
    const int r[4]
            = {attributes / 5, (2 * attributes) / 5, (3 * attributes) / 5, (4 * attributes) / 5};
    std::vector<unsigned> v(static_cast<size_t>(attributes));
    std::string line;
    for (long i = 0; i < rows; ++i) {
        line.clear();
        if (firstId >= 0)
            line += "r" + std::to_string(firstId + i) + ",";
        for (int a = 0; a < attributes; ++a) {
            v[size_t(a)] = rng.below(unsigned(valuesOf(a)));
            line += 'v';
            line += char('0' + v[size_t(a)]);
            line += ',';
        }
        const unsigned c
                = (v[size_t(r[0])] + 2 * v[size_t(r[1])] + v[size_t(r[2])] * v[size_t(r[3])]) % 3;
        writeNoisyClass(f, line, c, rng);
    }
}

void noisyRows(std::FILE *f, long rows, const std::vector<unsigned> &counts, Random &rng)
{
    const size_t n = counts.size();
    const size_t r[4] = {n / 5, (2 * n) / 5, (3 * n) / 5, (4 * n) / 5};
    const unsigned weight[4] = {1, 2, 3, 4};
    std::string line;
    for (long i = 0; i < rows; ++i) {
        line.clear();
        unsigned sum = 0;
        for (size_t a = 0; a < n; ++a) {
            const unsigned v = rng.below(counts[a]);
            for (int k = 0; k < 4; ++k)
                sum += r[k] == a ? weight[k] * v : 0;
            line += 'v';
            line += char('0' + v);
            line += ',';
        }
        writeNoisyClass(f, line, (sum / 3) % 3, rng);
    }
}

// The hand five cards make, as the UCI poker-hand data numbers them.
int pokerHand(const int suit[5], const int rank[5])
{
    int perRank[14] = {};
    for (int k = 0; k < 5; ++k)
        ++perRank[rank[k]];
    int pairs = 0, threes = 0, fours = 0;
    for (int x = 1; x <= 13; ++x) {
        pairs += perRank[x] == 2;
        threes += perRank[x] == 3;
        fours += perRank[x] == 4;
    }
    bool flush = true;
    for (int k = 1; k < 5; ++k)
        flush = flush && suit[k] == suit[0];
    bool straight = false, royal = false;
    if (pairs == 0 && threes == 0 && fours == 0) {
        int low = 13, high = 1;
        for (int k = 0; k < 5; ++k) {
            low = rank[k] < low ? rank[k] : low;
            high = rank[k] > high ? rank[k] : high;
        }
        royal = perRank[1] && perRank[10] && perRank[11] && perRank[12] && perRank[13];
        straight = high - low == 4 || royal;
    }
    if (straight && flush)
        return royal ? 9 : 8;
    if (fours)
        return 7;
    if (threes && pairs)
        return 6;
    if (flush)
        return 5;
    if (straight)
        return 4;
    if (threes)
        return 3;
    return pairs == 2 ? 2 : pairs;
}

void pokerHeader(std::FILE *f)
{
    std::fputs("s1,r1,s2,r2,s3,r3,s4,r4,s5,r5,hand\n", f);
}

void pokerRows(std::FILE *f, long rows, Random &rng)
{
    std::string line;
    for (long i = 0; i < rows; ++i) {
        int deck[52];
        for (int c = 0; c < 52; ++c)
            deck[c] = c;
        int suit[5], rank[5];
        line.clear();
        for (int k = 0; k < 5; ++k) {
            const unsigned pick = unsigned(k) + rng.below(unsigned(52 - k));
            std::swap(deck[k], deck[pick]);
            suit[k] = 1 + deck[k] / 13;
            rank[k] = 1 + deck[k] % 13;
            line += std::to_string(suit[k]) + "," + std::to_string(rank[k]) + ",";
        }
        line += std::to_string(pokerHand(suit, rank)) + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
    }
}

void chainRows(std::FILE *f, long rows, int attributes)
{
    std::string prefix;
    for (int a = 0; a < attributes; ++a)
        prefix += "v0,";
    for (long i = 0; i < rows; ++i) {
        const std::string line = prefix + "c" + std::to_string(i) + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
    }
}

std::FILE *create(const char *path)
{
    std::FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string kind = argc == 7 ? argv[1] : "";
    if (kind != "rule" && kind != "noisy" && kind != "idcol" && kind != "poker" && kind != "chain") {
        std::fprintf(stderr,
                     "usage: bench-generate rule|noisy|idcol|poker|chain ROWS ATTRIBUTES "
                     "SEED TRAIN TEST\n");
        return 2;
    }
    const long rows = std::atol(argv[2]);
    const int attributes = std::atoi(argv[3]);
    if (kind == "poker" && attributes != 10) {
        std::fprintf(stderr, "bench-generate: poker has 10 attributes\n");
        return 2;
    }
    Random rng {std::strtoull(argv[4], nullptr, 10)};
    std::FILE *train = create(argv[5]);
    std::FILE *test = create(argv[6]);
    if (kind == "chain") {
        header(train, attributes);
        header(test, attributes);
        chainRows(train, rows, attributes);
        chainRows(test, rows, attributes);
    } else if (kind == "poker") {
        pokerHeader(train);
        pokerHeader(test);
        pokerRows(train, rows, rng);
        pokerRows(test, rows / 4, rng);
    } else if (kind == "noisy") {
        std::vector<unsigned> counts(static_cast<size_t>(attributes));
        for (unsigned &c : counts)
            c = 2 + rng.below(5);
        header(train, attributes);
        header(test, attributes);
        noisyRows(train, rows, counts, rng);
        noisyRows(test, rows / 4, counts, rng);
    } else {
        const bool ids = kind == "idcol";
        header(train, attributes, ids);
        header(test, attributes, ids);
        ruleRows(train, rows, attributes, rng, ids ? 0 : -1);
        ruleRows(test, rows / 4, attributes, rng, ids ? rows : -1);
    }
    if (std::fclose(train) != 0 || std::fclose(test) != 0) {
        std::perror("bench-generate");
        return 1;
    }
    return 0;
}
