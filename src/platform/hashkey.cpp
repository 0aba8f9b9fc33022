/*
 * Computes table keys by wrapping 64-bit arithmetic from one process-wide number, held in an
 * atomic and settled the first time it is read or set. keyOf() reads that number at each call, so
 * setSecret() changes only keys made afterwards. environmentProblem() parses the variable anew and
 * leaves the number alone.
 */
#include "platform/hashkey.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
quint64 mixed(quint64 z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The variable's value as a whole number; false when it is unset, empty or anything else.
bool fixedSecret(quint64 *value, bool *malformed)
{
    const char *text = std::getenv(HashKey::Variable);
    *malformed = false;
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    // strtoull alone would skip blanks and take "-1" as 2^64 - 1, so the first character must be a
    // digit; "12x" stops at the x, and overflow shows only in errno, hence cleared before.
    const unsigned long long n = std::strtoull(text, &end, 10);
    *malformed = *text < '0' || *text > '9' || *end != '\0' || errno == ERANGE;
    if (*malformed)
        return false;
    *value = n;
    return true;
}

std::atomic<quint64> &theSecret()
{
    static std::atomic<quint64> value {[] {
        quint64 fixed;
        bool malformed;
        return fixedSecret(&fixed, &malformed) ? fixed : QRandomGenerator::system()->generate64();
    }()};
    return value;
}

} // namespace

QString HashKey::environmentProblem()
{
    quint64 fixed;
    bool malformed;
    fixedSecret(&fixed, &malformed);
    if (!malformed)
        return QString();
    return QStringLiteral("%1 must be a whole number from 0 to 18446744073709551615")
            .arg(QLatin1String(Variable));
}

quint64 HashKey::secret()
{
    return theSecret().load(std::memory_order_relaxed);
}

void HashKey::setSecret(quint64 secret)
{
    theSecret().store(secret, std::memory_order_relaxed);
}

quint64 HashKey::within(quint64 origin, quint64 part)
{
    // Without the 1, origin 0 and part 0 would give mixed(0), which is 0.
    return mixed(origin * 0x9e3779b97f4a7c15ull + part + 1);
}

std::array<quint64, 2> HashKey::keyOf(quint64 origin, quint64 generation)
{
    const quint64 start = within(secret() ^ mixed(origin), generation);
    return {mixed(start + 0x9e3779b97f4a7c15ull) | 1, mixed(start + 2 * 0x9e3779b97f4a7c15ull)};
}
