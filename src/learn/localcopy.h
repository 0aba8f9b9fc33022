#ifndef LOCALCOPY_H
#define LOCALCOPY_H

#include <QString>

#include <algorithm>
#include <vector>

// `shared`, or one thread's own copy of it in `local` (by its code, among `codes`), made on
// first use: threads making nodes at once then count references on strings of their own, not
// all on the same few (doc/performance.md, "task string copies").
inline const QString &localCopy(const QString &shared, std::vector<QString> &local, quint32 code,
                                size_t codes)
{
    if (shared.isEmpty())
        return shared;
    if (local.size() <= code)
        local.resize(std::min(codes, std::max(size_t(code) + 1, local.size() * 2)));
    QString &own = local[code];
    if (own.isNull())
        own = QString(shared.constData(), shared.size());
    return own;
}

#endif // LOCALCOPY_H
