#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// What several tests share: the worked example's tree as text, a collector of the messages the
// learner logs, and a fixed hash key.

#include "data/valuedictionary.h"
#include "platform/hashkey.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

// The tree the worked example grows, in its text form.
inline const char *workedTreeText()
{
    return "(shape (circle (color (red (size (big (no)) (small (yes)))))) (square (no)))";
}

// Collects every message logged while it lives, in place of the installed handler.
class LogCollector
{
public:
    LogCollector() : previous(qInstallMessageHandler(collect)) { collected().clear(); }
    ~LogCollector() { qInstallMessageHandler(previous); }
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    QStringList messages() const { return collected(); }

private:
    static QStringList &collected()
    {
        static QStringList list;
        return list;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        collected().append(message);
    }

    QtMessageHandler previous;
};

// While it lives, the process's hash secret is `secret`, and the value dictionaries key their
// tables anew after probes of more than `probeLimit`: a low limit makes small tables go through
// what only large or unlucky ones reach. Set it before any thread loads.
class Keying
{
public:
    Keying(quint64 secret, size_t probeLimit) : before(HashKey::secret())
    {
        HashKey::setSecret(secret);
        ValueDictionary::setProbeLimit(probeLimit);
    }
    ~Keying()
    {
        HashKey::setSecret(before);
        ValueDictionary::setProbeLimit(ValueDictionary::DefaultProbeLimit);
    }
    Keying(const Keying &) = delete;
    Keying &operator=(const Keying &) = delete;

private:
    const quint64 before;
};

} // namespace testsupport

#endif // TESTSUPPORT_H
