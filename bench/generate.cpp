// Writes a benchmark pair of files, the same bytes for the same arguments on every machine.
//
//   bench-generate rule ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       Attributes a1..aN with 2 to 6 values each (v0, v1, ...), classes c0..c2 given by a hidden
//       rule over four attributes, 5% of the labels replaced at random; the test file has a
//       quarter of the rows, from the same rule.
//   bench-generate chain ROWS ATTRIBUTES SEED TRAIN.csv TEST.csv
//       ROWS rows whose attribute values are all equal and whose classes differ: every level of
//       the tree tests one more attribute, down to the last.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

void header(std::FILE *f, int attributes)
{
    std::string line;
    for (int a = 0; a < attributes; ++a)
        line += "a" + std::to_string(a + 1) + ",";
    line += "class\n";
    std::fputs(line.c_str(), f);
}

void ruleRows(std::FILE *f, long rows, int attributes, Random &rng)
{
    // The rule reads four attributes spread over the columns.
    const int r[4]
            = {attributes / 5, (2 * attributes) / 5, (3 * attributes) / 5, (4 * attributes) / 5};
    std::vector<unsigned> v(static_cast<size_t>(attributes));
    std::string line;
    for (long i = 0; i < rows; ++i) {
        line.clear();
        for (int a = 0; a < attributes; ++a) {
            v[size_t(a)] = rng.below(unsigned(valuesOf(a)));
            line += 'v';
            line += char('0' + v[size_t(a)]);
            line += ',';
        }
        unsigned c
                = (v[size_t(r[0])] + 2 * v[size_t(r[1])] + v[size_t(r[2])] * v[size_t(r[3])]) % 3;
        if (rng.below(100) < 5)
            c = rng.below(3);
        line += "c";
        line += char('0' + c);
        line += '\n';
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
    if (argc != 7 || (std::strcmp(argv[1], "rule") != 0 && std::strcmp(argv[1], "chain") != 0)) {
        std::fprintf(stderr, "usage: bench-generate rule|chain ROWS ATTRIBUTES SEED TRAIN TEST\n");
        return 2;
    }
    const bool chain = std::strcmp(argv[1], "chain") == 0;
    const long rows = std::atol(argv[2]);
    const int attributes = std::atoi(argv[3]);
    Random rng {std::strtoull(argv[4], nullptr, 10)};
    std::FILE *train = create(argv[5]);
    std::FILE *test = create(argv[6]);
    header(train, attributes);
    header(test, attributes);
    if (chain) {
        chainRows(train, rows, attributes);
        chainRows(test, rows, attributes);
    } else {
        ruleRows(train, rows, attributes, rng);
        ruleRows(test, rows / 4, attributes, rng);
    }
    if (std::fclose(train) != 0 || std::fclose(test) != 0) {
        std::perror("bench-generate");
        return 1;
    }
    return 0;
}
