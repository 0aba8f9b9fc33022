#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// What several tests share: the worked example's tree as text, and a collector of the messages
// the learner logs.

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

} // namespace testsupport

#endif // TESTSUPPORT_H
