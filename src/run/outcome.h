#ifndef OUTCOME_H
#define OUTCOME_H

#include <QByteArray>
#include <QString>

// How a run, or one of its steps, ended: the status the program exits with and the message it
// tells on standard error. A step that ends well gives status 0, no message, and the run goes on.
struct Outcome
{
    enum Kind { Done, Failed, UsageError, Cancelled };

    Kind kind = Done;
    int status = 0;
    QString message; // told as "decisiontree: MESSAGE"; empty for none

    bool ok() const { return kind == Done && status == 0; }
    static Outcome failed(const QString &message, int status = 1);
    // A usage error (2): its message, if any, then the usage.
    static Outcome usageError(const QString &message);
    // A run ended at its caller's request before its end; it wrote no file.
    static Outcome cancelled();
};

// One line on standard error, "decisiontree: MESSAGE", once the tree's line is written.
void tell(const QString &message);
// Tells `outcome`'s message, then for a usage error the usage of the program (of ranks:
// `onRanks`); its status.
int tell(const Outcome &outcome, bool onRanks);
// Writes all of `text` to standard output.
Outcome print(const QByteArray &text);

#endif // OUTCOME_H
