/*
 * Holds the command line's options as one static table and answers from it both what an argument
 * means and what the help prints. Small builder functions make each entry: its names, the
 * CommandLine member it is for, its limits and its texts. An argument goes through spelled(),
 * which tries the entries in table order and gives the matching one with any value joined to the
 * name; wholeNumber() then turns digits into a bounded number. In the other direction, spellings()
 * lists the forms an entry can be written in, and optionsHelp() lays them out beside the help
 * text. Options marked for ranks only are left out of both matching and help unless the caller
 * says it runs on ranks.
 */
#include "cli/options.h"

#include "learn/pruning.h"
#include "platform/parallel.h"

#include <QByteArrayList>
#include <QtGlobal>

#include <iterator>
#include <limits>

namespace {

// The most an int member can hold, for counts that have no smaller limit of their own. The refusal
// text of --cross-validate writes the same number out as 2147483647, so the two have to change
// together.
constexpr int NoCap = std::numeric_limits<int>::max();

// The part every builder shares: the kind, the names and the texts. Fields it does not set keep
// what a new Option starts with, and the builder for that kind fills in its own. A null
// `shortName` means there is no short form, and a null `valueName` means the option takes no
// value; spelledAs() and spellings() both decide by these two.
Option named(Option::Kind kind, const char *longName, const char *shortName, const char *valueName,
             const OptionText &text)
{
    Option option;
    option.kind = kind;
    option.longName = longName;
    option.shortName = shortName;
    option.valueName = valueName;
    option.text = text;
    return option;
}

// An option that is on by being given. It has no value name, so only the bare name matches:
// `--prune` does, `--prune=1` does not. `flag` is a pointer to a member, which ties the entry to a
// field of CommandLine without needing a CommandLine object when the table is built.
Option flagOption(const char *longName, bool CommandLine::*flag, const OptionText &text)
{
    Option option = named(Option::Flag, longName, nullptr, nullptr, text);
    option.flag = flag;
    return option;
}

// An option whose value is a whole number, with `least` and `most` both allowed: 0 to
// Parallel::MaxThreads for --threads, 2 to NoCap for --cross-validate. `wanted` is a phrase naming
// what is accepted, such as "a whole number of threads", so it has neither a capital nor a full
// stop. This is the one builder that takes a short name.
Option numberOption(const char *longName, const char *shortName, const char *valueName,
                    int CommandLine::*number, int least, int most, const char *wanted,
                    const OptionText &text)
{
    Option option = named(Option::Number, longName, shortName, valueName, text);
    option.number = number;
    option.least = least;
    option.most = most;
    option.wanted = wanted;
    return option;
}

// An option whose value is one of two words, kept as a single bool. The order of the words
// matters: in each use in the table the first is the one the help calls the default, and the flag
// is named for the second, as `gainRatio` is for "gain-ratio" after "gain".
Option choiceOption(const char *longName, const char *valueName, const char *first,
                    const char *second, bool CommandLine::*flag, const OptionText &text)
{
    Option option = named(Option::Choice, longName, nullptr, valueName, text);
    option.choices[0] = first;
    option.choices[1] = second;
    option.flag = flag;
    return option;
}

// An option whose value is a file's path. The kind does more than pick the member: spellings()
// leaves out the form with the value as a separate argument for Option::Path, so such an option is
// shown only as `--predictions=FILE`.
Option pathOption(const char *longName, const char *valueName, QByteArray CommandLine::*path,
                  const OptionText &text)
{
    Option option = named(Option::Path, longName, nullptr, valueName, text);
    option.path = path;
    return option;
}

// An option whose value is a fraction, with `largest` as its upper bound. The entry has no field
// set for a lower bound; that the value must be above 0 is said here only in `wanted` and in the
// texts, so a change of the range has to reach those as well.
Option decimalOption(const char *longName, const char *valueName, double CommandLine::*decimal,
                     double largest, const char *wanted, const OptionText &text)
{
    Option option = named(Option::Decimal, longName, nullptr, valueName, text);
    option.decimal = decimal;
    option.largest = largest;
    option.wanted = wanted;
    return option;
}

// A number past its most refused in the words of `pastMost`, not capped.
Option refusedPastMost(Option option, const char *pastMost)
{
    option.pastMost = pastMost;
    return option;
}

// Marks an option that exists only for a run on ranks. Elsewhere spelled() treats its name like an
// unknown one and optionsHelp() omits its lines. Like the other modifiers it takes the Option by
// value and returns it changed, so that it can wrap a builder's call inside the table.
Option onRanksOnly(Option option)
{
    option.ranksOnly = true;
    return option;
}

// For an option without a short name whose long name should still line up with those of options
// that have one. helpLines() then indents it by six columns, so `--version` stands right below the
// `--help` of `  -h, --help`.
Option underLongNames(Option option)
{
    option.helpUnderLongNames = true;
    return option;
}

// Each option's manual paragraph follows it as troff, which the manual page holds word for word.
const Option table[] = {
        numberOption(
                "--threads", "-j", "N", &CommandLine::threads, 0, Parallel::MaxThreads,
                "a whole number of threads",
                {"use N threads (0, the default: as many as the process may\n"
                 "use; at most 256); the results are the same for any N",
                 R"man(Use
.I n
threads (also
.BI \-j n
and
.B \-\-threads
.IR n ).
0, the default, means as many as the process may run on (its CPU affinity and CPU quota); more
than 256 are not started. The results are the same, byte for byte, for any number. With more
than one, a long tree line is written by one thread more, which mostly waits on standard error,
while the test file is classified.)man",
                 "the number of threads; 0 (the default) is as many as the process may run on; "
                 "the output is the same for any number",
                 "the number of threads; 0 (the default) is as many as the process may run on, "
                 "more than 256 are not started; the output is the same for any number"}),
        pathOption("--predictions", "FILE", &CommandLine::predictionsPath,
                   {"write each test example's prediction to FILE as CSV\n"
                    "(row,actual,predicted,outcome); - is standard output",
                    R"man(Write each test example's prediction to
.I file
as CSV (LF line ends, UTF-8): the header
.BR row,actual,predicted,outcome ,
then one line per test example in file order with its 1-based number, its class as read, the
class the tree gives (empty when the walk finds no branch) and
.BR right ", " wrong " or " unclassified .
.B \-
is standard output, where the rows come after the tree line and before the result line. The file
is taken only in this form, and never one of the two input files (status 2). A regular file is
written under a temporary name beside it and renamed into place once the tree, the rows and the
result line are all written, keeping the permissions of the file it replaces; a run that ends
with any status but 0 leaves it as it was. A symlink is kept and its referent replaced so. A
name of a descriptor
.RB ( /dev/stdout ", " /dev/fd/ \fIN\fP ", " /proc/self/fd/ \fIN\fP )
is written through the descriptor, as
.B \-
is; a device, a pipe or a terminal is written where it is. The predictions and the model in one
file, or either in the regular file of standard output or standard error, are refused (status 2)
whatever their paths' spelling; a device such as
.B /dev/null
takes both. A file that cannot be made, one its user may not write, or another user's in a
sticky folder is told before the training file is read (status 1); a replaced file keeps its
owner where the process may give it. Interrupted by a signal that ends a process (SIGINT,
SIGTERM, SIGHUP, SIGPIPE and the like), the run removes its temporary files and ends by the
signal; once the files are being put in place, they are all put in place first.)man",
                    "each test example's prediction, as CSV, to FILE (`-`: standard output)",
                    "each test example's prediction, as CSV, to FILE (`-`: standard output), "
                    "below"}),
        flagOption("--probabilities", &CommandLine::probabilities,
                   {"with --predictions: a column p:CLASS per training class,\n"
                    "the share of the class among the training examples of\n"
                    "the leaf (or node) that classified the example",
                    R"man(With
.BR \-\-predictions :
a column
.BI p: CLASS
per training class, in their order of first appearance, after
.BR outcome :
the share of that class among the training examples of the leaf that classified the row (or of
the node whose majority it was given with
.BR \-\-unknown=majority ),
with 6 decimals; empty cells for an unclassified row. With
.BR \-x ,
the out-of-fold rows'. A model saved with
.B \-\-probabilities
or
.B \-\-prune
keeps what they need (version 2); one of version 1 is refused (status 1), and so is one whose
counts could not be a tree's: a node's all 0 or past what 64 bits hold, or its class not the most
frequent of them.)man",
                    "with `--predictions`: a column `p:CLASS` per training class, its share at "
                    "the leaf that classified the row",
                    "with `--predictions`: a column `p:CLASS` per training class, the share of "
                    "the class among the training examples of the leaf (or, with "
                    "`--unknown=majority`, the node) that classified the row, below"}),
        flagOption(
                "--confusion-matrix", &CommandLine::confusionMatrix,
                {"after the result line, print the confusion matrix and\n"
                 "each class's precision, recall, f1 and support",
                 R"man(After the result line, print a blank line and the confusion matrix (a line per actual class: its
count per predicted class, then its unclassified examples), then a blank line and each class's
precision, recall, f1 and support, with four decimals and a decimal point in every locale;
.B \-
stands for 0/0. Classes come in the order of the training file's first appearance, then those
only the test file has.)man",
                 "after the result line, the confusion matrix and each class's precision, "
                 "recall, f1 and support",
                 "after the result line, the confusion matrix and each class's precision, "
                 "recall, f1 and support, below"}),
        pathOption(
                "--save-model", "FILE", &CommandLine::saveModelPath,
                {"write the learned tree to FILE, for --load-model",
                 R"man(Write the learned tree to
.I file
as a model (a JSON document: the training header, the classes, the nodes, each attribute node's
majority class), written as the predictions file is. A tree whose line is too long for one
message is not logged but kept in the model: one line on standard error says where it is, and
the run goes on to its result.)man",
                 "the learned tree, as a model file ([doc/model-format.md](doc/model-format.md))",
                 "the learned tree, as a model file ([model-format.md](model-format.md)), "
                 "written as `--predictions` writes its file"}),
        pathOption("--load-model", "FILE", &CommandLine::loadModelPath,
                   {"take the tree from FILE instead of a training file, and\n"
                    "replay the run that saved it on TEST_FILE",
                    R"man(Take the tree from the model
.I file
instead of growing it; the one file given is the test file. The run prints what the run that
saved the model printed on that test file: the same tree line, result line and status. A model
that cannot be opened or is not usable is one line naming the reason and the byte where it
applies, status 1.)man",
                    "with one file, the test file: the tree from FILE instead of a training file",
                    "with one file, the test file: the tree from FILE instead of a training file; "
                    "the run that saved it replayed, byte for byte"}),
        onRanksOnly(pathOption("--shards", "LIST", &CommandLine::shardsPath,
                               {"grow the tree from the training files LIST names, one a\n"
                                "line, each with the same header, as from one file of\n"
                                "all their examples in order; of F files on R ranks, rank\n"
                                "r reads files r*F/R to (r+1)*F/R-1, rounded up: file r\n"
                                "when F = R",
                                R"man(Grow the tree from the training files
.I list
names, in place of a training file: the one file given is the test file (with
.BR \-x ,
none). The list has one path a line, in order, each file with the same header, and the run is
that of one file of the first file's header and all their examples in turn. Of
.I F
files on
.I R
ranks, rank
.I r
reads files ceil(\fIrF\fP/\fIR\fP) to ceil((\fIr\fP+1)\fIF\fP/\fIR\fP)\-1 whole: with
as many files as ranks, rank
.I r
reads file
.IR r ,
so a file need be only on its own rank's host. The first rank reads
.IR list .)man",
                                nullptr, nullptr})),
        onRanksOnly(flagOption(
                "--no-copy-check", &CommandLine::skipCopyCheck,
                {"trust that every host reads the same TRAINING_FILE (one\n"
                 "file system they all share): no rank hashes the bytes it\n"
                 "read for another host's copy of them to be compared",
                 R"man(Trust that every host reads the same training file (one file system they all share): no rank
hashes the bytes it read for another host's copy of them to be compared.)man",
                 nullptr, nullptr})),
        choiceOption(
                "--unknown", "MODE", "none", "majority", &CommandLine::majorityForUnknown,
                {"a test value without a branch at a node: none (the\n"
                 "default) gives no class; majority gives the node's most\n"
                 "frequent training class",
                 R"man(What a test example gets whose value has no branch at an attribute node, or that lacks the
node's column (also
.B \-\-unknown
.IR mode ):
.B none
(the default) no class, which counts as wrong;
.B majority
the most frequent class among that node's training examples (on a tie, the one seen first among
them). The tree line is the same either way; any other mode is a usage error.)man",
                 "what a test value without a branch gets: `none` (the default) no class, "
                 "counted wrong; `majority` the node's most frequent training class",
                 "what a test example gets whose value has no branch at a node, or that "
                 "lacks the node's column: `none` (the default) no class, counted wrong; "
                 "`majority` the most frequent class of that node's training examples "
                 "(ties: the one seen first among them). The tree line is the same either "
                 "way"}),
        refusedPastMost(
                numberOption(
                        "--cross-validate", "-x", "K", &CommandLine::folds, 2, NoCap,
                        "a whole number of folds of at least 2",
                        {"with one file: log the tree of all its examples, and\n"
                         "print the error of K-fold cross-validation, each\n"
                         "example classified by the tree grown without its fold",
                         R"man(Estimate the error from one file, when there is no test file. With one file, the training file:
log the tree grown on all its examples, and print the error of
.IR k -fold
cross-validation, each example classified by the tree grown without its fold. The folds are
dealt without a random generator: the classes in order of first appearance, each class's
examples in file order, to folds 1 to
.I k
in turn by one counter across all classes.
.B \-\-predictions
gives the out-of-fold predictions,
.B \-\-confusion\-matrix
the pooled matrix,
.B \-\-save\-model
the tree of all examples.
.I k
is a whole number of at least 2, and at most the number of examples.)man",
                         "with one file: K-fold cross-validation of it",
                         "with one file: K-fold cross-validation of it, which estimates the error "
                         "without a test file, below"}),
                "a whole number of folds of at most 2147483647"),
        numberOption("--max-depth", nullptr, "N", &CommandLine::maxDepth, 1, NoCap,
                     "a whole number of at least 1",
                     {"at most N attribute tests on a path from the root",
                      R"man(At most
.I n
attribute tests on a path from the root, the root's test the first (also
.B \-\-max\-depth
.IR n ).)man",
                      "at most N attribute tests on a path from the root",
                      "at most N attribute tests on a path from the root (the root's test the "
                      "first), below"}),
        numberOption("--min-split", nullptr, "N", &CommandLine::minSplit, 1, NoCap,
                     "a whole number of at least 1",
                     {"a branch of fewer than N examples is not split\n"
                      "(either limit makes a branch its examples' most frequent\n"
                      "class)",
                      R"man(A branch of fewer than
.I n
examples that still mixes classes is not split (also
.B \-\-min\-split
.IR n ).
A branch either limit leaves unsplit becomes a leaf of its examples' most frequent class (on a
tie, the one seen first among them): the tree is the full tree cut there.
.I n
is a whole number of at least 1; with
.B \-\-load\-model
neither applies.)man",
                      "a branch of fewer than N examples that still mixes classes is not split",
                      "a branch of fewer than N examples that still mixes classes is not split, "
                      "below"}),
        choiceOption("--criterion", "RULE", "gain", "gain-ratio", &CommandLine::gainRatio,
                     {"choose each attribute by gain (the default) or by\n"
                      "gain-ratio: C4.5's highest ratio of gain to split\n"
                      "information among the tests of at least average gain\n"
                      "(a branch without such a test: its most frequent class)",
                      R"man(How each attribute is chosen (also
.B \-\-criterion
.IR rule ):
.B gain
(the default) the one of highest information gain;
.B gain\-ratio
C4.5's gain ratio, the highest ratio of gain to split information (the entropy of the examples
over the attribute's values) among the valid tests (two values of at least two examples each,
and fewer values than 0.3 times the examples) whose gain is at least their average less 0.001,
the leftmost on equal ratios. A branch with no such test becomes a leaf of its examples' most
frequent class; the root then tests the attribute of highest gain.)man",
                      "`gain` (the default) or `gain-ratio`: C4.5's ratio of gain to split "
                      "information, among the tests of at least average gain",
                      "`gain` (the default) or `gain-ratio`: how each attribute is chosen, under "
                      "Accuracy below"}),
        choiceOption("--choice", "WHERE", "node", "branch", &CommandLine::byBranch,
                     {"node (the default): every branch of a node tests the\n"
                      "attribute chosen over the node's examples; branch: each\n"
                      "branch chooses over its own examples, as C4.5 does",
                      R"man(Over which examples a mixed branch's next attribute is chosen (also
.B \-\-choice
.IR where ):
.B node
(the default) the node's, so that every branch of a node tests the same one;
.B branch
each branch's own, as C4.5 does. The root is chosen over all examples either way. With
.B \-\-load\-model
neither
.B \-\-criterion
nor
.B \-\-choice
applies.)man",
                      "`node` (the default): every branch of a node tests the attribute chosen "
                      "over the node's examples; `branch`: each branch chooses over its own",
                      "`node` (the default): every branch of a node tests the attribute chosen "
                      "over the node's examples; `branch`: each branch chooses over its own, under "
                      "Accuracy below"}),
        flagOption(
                "--prune", &CommandLine::prune,
                {"after growth, make a subtree a leaf of its most frequent\n"
                 "class where that is not expected to err more (C4.5's\n"
                 "pessimistic estimate)",
                 R"man(After growth, bottom up, each node's branches in order: a node whose leaf (its most frequent
class) is expected to make at most 0.1 errors more than its branches becomes that leaf, as C4.5
prunes (its pessimistic estimate: the training errors plus those of the upper confidence limit).
The root may become the whole tree. With
.B \-\-load\-model
it does not apply.)man",
                 "after growth, prune by C4.5's pessimistic error estimate",
                 "after growth, bottom up, make a subtree the leaf of its most frequent class "
                 "where that leaf is not expected to err more (C4.5's pessimistic estimate), "
                 "below"}),
        decimalOption("--confidence", "CF", &CommandLine::confidence, Pruning::LargestConfidence,
                      "a number above 0 and at most 0.5",
                      {"with --prune: the confidence of the estimate, above 0\n"
                       "and at most 0.5 (default 0.25; lower prunes more)",
                       R"man(With
.BR \-\-prune :
the confidence of the estimate, above 0 and at most 0.5 (default 0.25); the lower, the more is
pruned. Without
.B \-\-prune
a usage error.)man",
                       "with `--prune`: the estimate's confidence, above 0 and at most 0.5 "
                       "(default 0.25)",
                       "with `--prune`: the estimate's confidence, above 0 and at most 0.5 "
                       "(default 0.25); lower prunes more"}),
        named(Option::Help, "--help", "-h", nullptr,
              {"print this help and exit",
               "Print the usage, a short description and the options on standard output and exit "
               "with status 0.",
               "the usage, a short description and the options; status 0",
               "the usage, a short description and the options, on standard output; status 0"}),
        underLongNames(named(
                Option::Version, "--version", nullptr, nullptr,
                {"print the version and exit",
                 R"man(Print the version on the first line and the Qt versions the program was built with and runs on
on the second, and exit with status 0.)man",
                 "the version and the Qt versions; status 0",
                 "`decisiontree` and its version, then the Qt version it was built with and the "
                 "one it runs on; status 0"})),
        named(Option::End, "--", nullptr, nullptr,
              {"end the options: a file name after it may start with -", nullptr,
               "ends the options: a file name after it may start with `-`", "ends the options"}),
};

// How `arg` names `option`, if it does.
Spelled spelledAs(const Option &option, const QByteArray &arg)
{
    // The long name is tried before the short one, and for each name the exact match before the
    // one with a value joined. The bool in the result tells the two apart: `--threads` gives
    // false, while `--threads=` gives true with an empty value.
    const QByteArray longName(option.longName);
    if (arg == longName)
        return {&option, longName, false, {}};
    // The `=` is part of the match, so a longer word such as `--threadsX` is not taken for
    // `--threads`. For `--threads=4` the name has 9 bytes and the value starts at byte 10, giving
    // "4". An option without a value name is never matched with a value.
    if (option.valueName && arg.startsWith(longName + '='))
        return {&option, longName, true, arg.mid(longName.size() + 1)};
    const QByteArray shortName(option.shortName);
    // An option without a short name has to stop here. Its empty name would equal an empty
    // argument, and as every text starts with the empty one, an option with a value would claim
    // any argument at all in the prefix test below.
    if (shortName.isEmpty())
        return {};
    // This has to come before the prefix test, which `-j` alone would pass too; it would then
    // count as having a joined value that is empty.
    if (arg == shortName)
        return {&option, shortName, false, {}};
    // A short name takes everything after it as the value, with no `=` between: `-j4` gives "4",
    // and `-j=4` gives "=4", which wholeNumber() refuses. Any argument that starts with the short
    // name of an option with a value therefore belongs to that option, so a new short name must
    // not be the beginning of another name.
    if (option.valueName && arg.startsWith(shortName))
        return {&option, shortName, true, arg.mid(shortName.size())};
    // A null option in the result means no match, which is what spelled() tests for.
    return {};
}

// --help's lines of one option: the names, then the text from column 22, or below them when
// they reach it.
QByteArray helpLines(const Option &option)
{
    // The width counts bytes, which are columns as long as the names and value names are ASCII, as
    // those in the table are.
    const int column = 22;
    QByteArrayList forms;
    // Without `everyForm` there is one form per name, the short one first, so --threads is shown
    // as `-j N, --threads=N`.
    for (const Spelling &spelling : spellings(option, false))
        forms.append(spelling.name + spelling.joint + spelling.value);
    // Six columns are the usual indent of two plus the four that a short name and its comma take,
    // as in `-h, `.
    const QByteArray names = (option.helpUnderLongNames ? "      " : "  ") + forms.join(", ");
    const QByteArray indent(column, ' ');
    // At least two spaces must remain between the names and the text, so names of up to 20 bytes
    // with their indent stay on the text's line. `  --predictions=FILE` has exactly 20 and is
    // padded by 2; `  -x K, --cross-validate=K` has 26, so its text starts on the next line.
    const QByteArray first = names.size() + 2 <= column
            ? names + QByteArray(column - names.size(), ' ')
            : names + '\n' + indent;
    // The help texts break their own lines but carry no indent and no final line end. Each further
    // line gets the indent here, and the line end added last lets optionsHelp() join the options
    // without a separator.
    return first + QByteArray(option.text.help).split('\n').join('\n' + indent) + '\n';
}

} // namespace

// The table by its two ends, in the order in which the help lists the options. Its entries are
// made by function calls while the program's static objects are set up, so the initializer of a
// static object in another source file cannot rely on finding them filled.
OptionTable options()
{
    return {std::begin(table), std::end(table)};
}

// The option that `arg` names, with the name as it was written and any value joined to it; a null
// option where nothing matches, as for a file name or a lone `-`. Only the one argument is looked
// at, so a value given as the next argument is left for the caller to fetch.
Spelled spelled(const QByteArray &arg, bool onRanks)
{
    for (const Option &option : options()) {
        const Spelled given = spelledAs(option, arg);
        // Off the ranks, a match with a ranks-only option is passed over instead of returned, so
        // `--shards=LIST` ends the loop with the same empty result as a name that does not exist.
        if (given.option && (onRanks || !option.ranksOnly))
            return given;
    }
    return {};
}

// The forms an option can be written in, each as name, joint and value, which put together give
// the text to show. With `everyForm`, --threads gives `-j N`, `-jN`, `--threads=N` and `--threads
// N`; without it, only the first and the third.
QList<Spelling> spellings(const Option &option, bool everyForm)
{
    // A null value name becomes an empty array, and the joints below are then empty too, so an
    // option without a value comes out as its bare name.
    const QByteArray value(option.valueName);
    QList<Spelling> forms;
    if (option.shortName) {
        forms.append({option.shortName, value.isEmpty() ? "" : " ", value});
        // The joined short form that spelledAs() accepts, such as `-jN`.
        if (everyForm && !value.isEmpty())
            forms.append({option.shortName, "", value});
    }
    forms.append({option.longName, value.isEmpty() ? "" : "=", value});
    // Path options are left out because their value is taken only after `=`, as the manual text of
    // --predictions says.
    if (everyForm && !value.isEmpty() && option.kind != Option::Path)
        forms.append({option.longName, " ", value});
    return forms;
}

// The number that `text` writes in decimal digits, or `most` where it is larger; -1 for an empty
// text or one with any other character, signs and spaces included. Leading zeros are accepted.
// `most` itself and anything above it give the same result, so a caller that has to tell them
// apart must pass a larger `most`.
qint64 wholeNumber(const QByteArray &text, qint64 most)
{
    // Without this an empty value, as `--threads=` gives, would read as 0, which is a valid number
    // of threads.
    if (text.isEmpty())
        return -1;
    qint64 n = 0;
    for (char c : text) {
        // The digits are checked to the end even after the number has reached `most`, so a long
        // run of digits with a letter after it is still -1 and not the capped number.
        if (c < '0' || c > '9')
            return -1;
        // Capping at each digit keeps the product from overflowing however long the text is,
        // provided that ten times `most` plus 9 fits in 64 bits. With a `most` of 256, "3000" goes
        // 3, 30, 256, 256: once reached, the cap holds for the digits that follow.
        n = qMin<qint64>(n * 10 + (c - '0'), most);
    }
    return n;
}

// The help's lines for all options that apply, in table order. The test on `onRanks` is the one
// spelled() makes, so the help lists just the options that a run of the same kind recognises; a
// change to one has to be made in the other.
QByteArray optionsHelp(bool onRanks)
{
    QByteArray lines;
    for (const Option &option : options())
        if (onRanks || !option.ranksOnly)
            lines += helpLines(option);
    return lines;
}
