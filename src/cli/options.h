#ifndef OPTIONS_H
#define OPTIONS_H

#include "cli/commandline.h"

#include <QByteArray>
#include <QList>

// What --help, the manual pages, the README and doc/guide.md say of an option; nullptr where a
// document does not name it.
struct OptionText
{
    const char *help; // --help's text beside the names, its lines as they wrap
    const char *manual; // the manual page's paragraph (troff) under the names
    const char *readme; // the README's cell
    const char *guide; // doc/guide.md's cell
};

// One option of the command line: its names, what it sets, and what the documents say of it. The
// table of them (`options`) is the one place an option is described: the parser walks it, --help
// is written from it, and make test checks the documents against it word for word
// (tests/tst_commandline.cpp).
struct Option
{
    enum Kind {
        Flag, // --name: sets `flag`
        Number, // a whole number of at least `least`, capped at (or refused past) `most`
        Choice, // one of the two `choices`, the second setting `flag`
        Path, // only as --name=FILE, so that a missing value never takes the next argument
        Help, // the run prints the help instead; wins over everything
        Version, // the run prints the version instead; wins over all but Help
        End, // no option after it
    };

    Kind kind = Flag;
    const char *longName = nullptr; // --threads
    const char *shortName = nullptr; // -j
    const char *valueName = nullptr; // N, FILE...; nullptr for an option without a value
    bool CommandLine::*flag = nullptr;
    int CommandLine::*number = nullptr;
    QByteArray CommandLine::*path = nullptr;
    int least = 0, most = 0;
    const char *wanted = nullptr; // a Number's refusal: "needs <wanted>, not 'VALUE'"
    // A Number past `most` refused ("needs <pastMost>, not 'VALUE'") rather than capped
    const char *pastMost = nullptr;
    const char *choices[2] = {};
    bool ranksOnly = false; // taken only by the program of MPI ranks
    bool helpUnderLongNames = false; // --help writes it under the long names of the lines above
    OptionText text = {};
};

// The table, in the order --help and the documents list the options.
struct OptionTable
{
    const Option *first, *last;
    const Option *begin() const { return first; }
    const Option *end() const { return last; }
};
OptionTable options();

// Which option an argument names: by which of its names, and the value joined to it, if any
// ("--name=VALUE", "-jN"); a value apart is the next argument's to give.
struct Spelled
{
    const Option *option = nullptr; // nullptr: no option of the table
    QByteArray name;
    bool joined = false;
    QByteArray value;
};
Spelled spelled(const QByteArray &arg, bool onRanks);

// A way of writing an option: the name, what joins the value to it (' ', '=' or nothing), and
// the value's name (empty for none).
struct Spelling
{
    QByteArray name;
    QByteArray joint;
    QByteArray value;
};
// How the help and the documents write `option`: "-j N", "--threads=N", or with `everyForm`
// every form the parser takes ("-j N", "-jN", "--threads=N", "--threads N").
QList<Spelling> spellings(const Option &option, bool everyForm);

// The digits of `text` as a whole number, capped at `most`; -1 when `text` is empty or holds
// anything but digits.
qint64 wholeNumber(const QByteArray &text, qint64 most);

// --help's lines of the options the program takes (on ranks, or in one process).
QByteArray optionsHelp(bool onRanks);

#endif // OPTIONS_H
