// The Python module `_decisiontree`: the learner of the program's run, grown through the same
// learner() and walked through the same DecisionTree, over columns of codes that the package
// (python/decisiontree) makes of a DataFrame or an array.
#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/grower.h"
#include "learn/nodeclasses.h"
#include "platform/parallel.h"
#include "python/table.h"
#include "run/outputs.h"
#include "run/run.h"
#include "tree.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <QHash>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace {

QString fromPython(const py::handle &text)
{
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        throw py::error_already_set();
    return QString::fromUtf8(utf8, int(size));
}

py::str toPython(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return py::str(utf8.constData(), size_t(utf8.size()));
}

QStringList textsOf(const py::sequence &texts)
{
    QStringList out;
    out.reserve(int(py::len(texts)));
    for (const py::handle &text : texts)
        out.append(fromPython(text));
    return out;
}

// A column given as (codes, texts): a 1-D contiguous array of signed integers and a list of str.
CodeColumn columnOf(const py::handle &pair, size_t &rows)
{
    const auto given = pair.cast<py::tuple>();
    const auto codes = given[0].cast<py::array>();
    if (codes.ndim() != 1 || codes.dtype().kind() != 'i' || !(codes.flags() & py::array::c_style))
        throw py::value_error("a column's codes must be a contiguous 1-D array of signed integers");
    rows = size_t(codes.shape(0));
    return {codes.data(), int(codes.itemsize()), textsOf(given[1].cast<py::sequence>())};
}

std::vector<CodeColumn> columnsOf(const py::sequence &columns, size_t &rows)
{
    std::vector<CodeColumn> out;
    for (const py::handle &column : columns) {
        size_t n = 0;
        out.push_back(columnOf(column, n));
        if (out.size() > 1 && n != rows)
            throw py::value_error("the columns hold different numbers of rows");
        rows = n;
    }
    return out;
}

// The cancel check of a growth with the GIL released: Python's signal handlers run, at most
// every few milliseconds, on the thread that called (the only one they run on); an exception
// one raises (KeyboardInterrupt) ends the growth and is raised again once it has ended. Owns the
// exception until then.
class Interruption
{
public:
    Interruption() : caller(std::this_thread::get_id()) { }
    ~Interruption()
    {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    bool operator()()
    {
        if (stopped.load(std::memory_order_relaxed))
            return true;
        if (std::this_thread::get_id() != caller)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(5))
            return false;
        last = now;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&type, &value, &traceback);
            stopped = true;
        }
        return stopped;
    }
    // With the GIL held: the exception a handler raised.
    [[noreturn]] void raise()
    {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
        throw py::error_already_set();
    }

private:
    std::thread::id caller;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::atomic<bool> stopped {false};
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};

// Runs `body` with the GIL released and the run's threads; what it throws is thrown again once
// the GIL is back, as pybind11 translates exceptions only then. The thread count is the
// process's (Parallel::Threads): calls from several Python threads take their turns.
template<typename Body>
void released(int threads, Body body)
{
    static std::mutex turns;
    std::exception_ptr failure;
    {
        py::gil_scoped_release gil;
        const std::lock_guard<std::mutex> turn(turns);
        const Parallel::Threads run(threads);
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The estimator's learned state: the tree and its training table's header, classes and
// dictionaries (its rows freed once grown), and each class's place in Python's order of them.
class Learned
{
public:
    void fit(const py::sequence &columns, const py::sequence &names, const py::tuple &classes,
             int maxDepth, int minSplit, bool gainRatio, bool byBranch, double confidence,
             bool majority, int threads);
    void load(const py::bytes &path, bool majority);
    void save(const py::bytes &path) const;
    py::str treeText() const;
    py::array_t<qint64> predict(const py::sequence &columns, int threads);
    py::array_t<double> predictProba(const py::sequence &columns, int threads);
    py::list columns() const { return listOf(header); }
    py::list classes() const { return listOf(classNames); }
    bool hasCounts() const { return tree && tree->classCounts(); }
    // The place of each class among `order`, which Python's predictions index.
    void orderClasses(const py::sequence &order);

private:
    static py::list listOf(const QStringList &texts);
    DecisionTree &fitted() const;
    void walk(const py::sequence &columns, int threads, std::vector<const Tree *> &leaves,
              std::vector<const quint64 *> *shares);
    qint64 placeOf(const Tree *leaf) const;

    std::unique_ptr<DiscreteDataset> training;
    std::unique_ptr<DecisionTree> tree;
    QStringList header, classNames; // the class column's name last; classes by code
    std::vector<qint64> place; // by class code
    QHash<QString, int> codeOf; // a class's code, by its name
};

py::list Learned::listOf(const QStringList &texts)
{
    py::list out;
    for (const QString &text : texts)
        out.append(toPython(text));
    return out;
}

DecisionTree &Learned::fitted() const
{
    if (!tree || !tree->getroot())
        throw py::value_error("no tree has been grown or loaded");
    return *tree;
}

void Learned::fit(const py::sequence &columns, const py::sequence &names, const py::tuple &classes,
                  int maxDepth, int minSplit, bool gainRatio, bool byBranch, double confidence,
                  bool majority, int threads)
{
    size_t rows = 0, classRows = 0;
    const std::vector<CodeColumn> attributes = columnsOf(columns, rows);
    const CodeColumn classColumn = columnOf(classes, classRows);
    if (classRows != rows)
        throw py::value_error("the class column holds another number of rows");
    const QStringList names_ = textsOf(names);
    Learning learning;
    learning.majorityForUnknown = majority;
    learning.keepMajorities = true; // for save()
    learning.growth = {maxDepth, minSplit, gainRatio ? Criterion::GainRatio : Criterion::Gain,
                       byBranch ? NodeDecision::Choice::Branch : NodeDecision::Choice::Node};
    learning.confidence = confidence;
    learning.keepClasses = true; // for predict_proba()
    Interruption interruption;
    try {
        released(threads, [&] {
            training = codedTable(attributes, classColumn, rows, names_, 1);
            tree = learner(training.get(), nullptr, learning, std::ref(interruption));
            tree->grow();
            training->dropExamples();
        });
    } catch (const Grower::Cancelled &) {
        tree.reset();
        interruption.raise();
    }
    header = names_;
    classNames = training->getClass();
    orderClasses(listOf(classColumn.texts));
}

void Learned::orderClasses(const py::sequence &order)
{
    const QStringList texts = textsOf(order);
    place.assign(size_t(classNames.size()), -1);
    codeOf.clear();
    for (int c = 0; c < classNames.size(); ++c) {
        place[size_t(c)] = texts.indexOf(classNames[c]);
        codeOf.insert(classNames[c], c);
    }
}

void Learned::load(const py::bytes &path, bool majority)
{
    Model model;
    QString problem;
    bool opened = false;
    bool read = false;
    const QByteArray at = QByteArray::fromStdString(path);
    released(0, [&] { read = readModel(at, model, problem, opened); });
    if (!read) {
        const QByteArray words = problem.toUtf8();
        if (!opened)
            throw py::value_error(("cannot open the model: " + words).toStdString());
        throw py::value_error(("not a usable model: " + words).toStdString());
    }
    training.reset();
    tree = std::make_unique<DecisionTree>(nullptr, nullptr);
    tree->setMajorityForUnknown(majority);
    tree->adopt(model.root.release(), model.classes, std::move(model.counts));
    header = model.columns;
    classNames = model.classes;
    orderClasses(listOf(classNames));
}

void Learned::save(const py::bytes &path) const
{
    const DecisionTree &grown = fitted();
    OutputFile file {QByteArray::fromStdString(path)};
    bool written = file.isOpen();
    released(0, [&] {
        written = written && writeModelOf(file, header, classNames, grown) && file.commit();
    });
    if (!written)
        throw py::value_error(
                ("cannot write the model: " + file.errorString().toUtf8()).toStdString());
}

py::str Learned::treeText() const
{
    // The bytes the program writes, decoded: a character beyond 16 bits is one character.
    return toPython(fitted().getroot()->loggedLine());
}

void Learned::walk(const py::sequence &columns, int threads, std::vector<const Tree *> &leaves,
                   std::vector<const quint64 *> *shares)
{
    DecisionTree &grown = fitted();
    size_t rows = 0;
    const std::vector<CodeColumn> attributes = columnsOf(columns, rows);
    QStringList names;
    for (size_t k = 0; k <= attributes.size(); ++k)
        names.append(k < size_t(header.size()) ? header[int(k)] : QString());
    released(threads, [&] {
        const std::unique_ptr<DiscreteDataset> tested
                = codedTable(attributes, CodeColumn {nullptr, 1, {QString()}}, rows, names, 2);
        grown.setTestSet(tested.get());
        grown.getTestError(leaves, shares);
        grown.setTestSet(nullptr);
    });
}

qint64 Learned::placeOf(const Tree *leaf) const
{
    if (!leaf)
        return -1;
    const auto code = codeOf.constFind(leaf->getvalue());
    return code == codeOf.constEnd() ? -1 : place[size_t(*code)];
}

py::array_t<qint64> Learned::predict(const py::sequence &columns, int threads)
{
    std::vector<const Tree *> leaves;
    walk(columns, threads, leaves, nullptr);
    py::array_t<qint64> out(py::ssize_t(leaves.size()));
    qint64 *to = out.mutable_data();
    // Leaves of one class share its string, each class a few of them: a leaf's place is found
    // by where its text is held, and by the text only for a string not met before.
    std::vector<std::pair<const QChar *, qint64>> known;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const QChar *held = leaves[i] ? leaves[i]->valueView().data() : nullptr;
        auto found = std::find_if(known.begin(), known.end(),
                                  [&](const auto &k) { return k.first == held; });
        if (found == known.end() && known.size() < 64) {
            known.emplace_back(held, placeOf(leaves[i]));
            found = known.end() - 1;
        }
        to[i] = found == known.end() ? placeOf(leaves[i]) : found->second;
    }
    return out;
}

py::array_t<double> Learned::predictProba(const py::sequence &columns, int threads)
{
    if (!hasCounts())
        throw py::value_error("the model holds no class counts (it is of version 1: save it "
                              "with --probabilities or --prune)");
    std::vector<const Tree *> leaves;
    std::vector<const quint64 *> shares;
    walk(columns, threads, leaves, &shares);
    const size_t width = size_t(classNames.size());
    py::array_t<double> out({py::ssize_t(leaves.size()), py::ssize_t(width)});
    double *to = out.mutable_data();
    for (size_t i = 0; i < leaves.size(); ++i, to += width) {
        const quint64 *counts = shares[i];
        quint64 total = 0;
        for (size_t c = 0; counts && c < width; ++c)
            total += counts[c];
        for (size_t c = 0; c < width; ++c)
            to[c] = std::numeric_limits<double>::quiet_NaN();
        // As the predictions' shares: each class's count over the node's examples.
        for (size_t c = 0; counts && total > 0 && c < width; ++c)
            if (place[c] >= 0)
                to[place[c]] = double(counts[c]) / double(total);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_decisiontree, m)
{
    m.doc() = "The learner of decisiontree, for the package decisiontree";
    py::class_<Learned>(m, "Learned")
            .def(py::init<>())
            .def("fit", &Learned::fit)
            .def("load", &Learned::load)
            .def("save", &Learned::save)
            .def("tree_text", &Learned::treeText)
            .def("predict", &Learned::predict)
            .def("predict_proba", &Learned::predictProba)
            .def("columns", &Learned::columns)
            .def("classes", &Learned::classes)
            .def("has_counts", &Learned::hasCounts)
            .def("order_classes", &Learned::orderClasses);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const CodeOutOfRange &out) {
            PyErr_SetString(PyExc_ValueError,
                            out.column < 0 ? "a class code outside its texts"
                                           : "a code outside its column's texts");
        }
    });
    m.attr("__version__") = DECISIONTREE_VERSION;
}
