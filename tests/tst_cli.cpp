// End-to-end: runs the built program and compares both streams and the exit status exactly.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString data(const QString &name)
{
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

struct Run
{
    int status = -1;
    QByteArray out, err;
};

Run run(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment())
{
    QProcess p;
    QProcessEnvironment e = env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env;
    // Qt's own logging settings would change the tree line.
    e.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    e.remove(QStringLiteral("QT_LOGGING_RULES"));
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(DECISIONTREE_BIN), args);
    if (!p.waitForStarted() || !p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    Run r;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

const QByteArray workedTree
        = "\"(shape (circle (color (red (size (big (no)) (small (yes)))))) (square (no)))\"\n";

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void results_data();
    void results();
    void errors_data();
    void errors();

private:
    void compare(const QStringList &args, const QByteArray &out, const QByteArray &err, int status);
};

void TestCli::compare(const QStringList &args, const QByteArray &out, const QByteArray &err,
                      int status)
{
    const Run r = run(args);
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, out);
    QCOMPARE(r.status, status);
}

void TestCli::results_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<QByteArray>("result");

    QTest::newRow("worked example")
            << data(QStringLiteral("worked-train.csv")) << data(QStringLiteral("worked-test.csv"))
            << workedTree << QByteArray("Classfication Error = 50.00%\n");
    QTest::newRow("crlf files") << data(QStringLiteral("crlf-train.csv"))
                                << data(QStringLiteral("crlf-test.csv")) << workedTree
                                << QByteArray("Classfication Error = 50.00%\n");
    QTest::newRow("all right")
            << data(QStringLiteral("play-tennis.csv")) << data(QStringLiteral("play-tennis.csv"))
            << QByteArray("\"(outlook (sunny (humidity (high (no)) (normal (yes)))) "
                          "(overcast (yes)) (rainy (humidity (high (windy (FALSE "
                          "(yes)) (TRUE (no)))) (normal (windy (FALSE (yes)) "
                          "(TRUE (no)))))))\"\n")
            << QByteArray("Classfication Error = 0.00%\n");
    QTest::newRow("one of three wrong")
            << data(QStringLiteral("third-train.csv")) << data(QStringLiteral("third-test.csv"))
            << QByteArray("\"(a (x (yes)) (y (no)))\"\n")
            << QByteArray("Classfication Error = 33.33%\n");
    QTest::newRow("tab, quote and backslash escaped")
            << data(QStringLiteral("tab-quote.csv")) << data(QStringLiteral("tab-quote.csv"))
            << QByteArray("\"(a (x\\ty (\\\"q\\\")) (z (w\\\\\\\\v)))\"\n")
            << QByteArray("Classfication Error = 0.00%\n");
    QTest::newRow("vote example") << QStringLiteral(EXAMPLES_DIR "/vote-train.csv")
                                  << QStringLiteral(EXAMPLES_DIR "/vote-test.csv") << QByteArray()
                                  << QByteArray("Classfication Error = 9.66%\n");
}

void TestCli::results()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    QFETCH(QByteArray, tree);
    QFETCH(QByteArray, result);
    const Run r = run({train, test});
    QCOMPARE(r.out, result);
    QCOMPARE(r.status, 0);
    if (tree.isEmpty()) {
        // Only the shape: one quoted line.
        QVERIFY(r.err.startsWith("\"(") && r.err.endsWith(")\"\n"));
        QCOMPARE(r.err.count('\n'), 1);
    } else {
        QCOMPARE(r.err, tree);
    }
    // Further arguments are ignored.
    const Run extra = run({train, test, QStringLiteral("--ignored"), QStringLiteral("more")});
    QCOMPARE(extra.out, r.out);
    QCOMPARE(extra.err, r.err);
    QCOMPARE(extra.status, 0);
}

void TestCli::errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("status");

    const QString worked = data(QStringLiteral("worked-train.csv"));
    const QString missing = data(QStringLiteral("no-such-file.csv"));
    const QByteArray usage("usage: decisiontree TRAINING_FILE TEST_FILE\n");
    auto message = [](const QString &text) {
        return QByteArray("decisiontree: ") + text.toUtf8() + '\n';
    };

    QTest::newRow("no arguments") << QStringList() << usage << 2;
    QTest::newRow("one argument") << QStringList {worked} << usage << 2;
    QTest::newRow("missing training file")
            << QStringList {missing, worked}
            << message(QStringLiteral("cannot open training file '%1': No such file or directory")
                               .arg(missing))
            << 1;
    QTest::newRow("missing test file")
            << QStringList {worked, missing}
            << message(QStringLiteral("cannot open test file '%1': No such file or directory")
                               .arg(missing))
            << 1;
    QTest::newRow("training file is a directory")
            << QStringList {QStringLiteral(TEST_DATA_DIR), worked}
            << message(QStringLiteral("cannot open training file '%1': file to open is a directory")
                               .arg(QStringLiteral(TEST_DATA_DIR)))
            << 1;
    const QString onlyClass = data(QStringLiteral("only-class.csv"));
    QTest::newRow("training file without attribute column")
            << QStringList {onlyClass, worked}
            << message(QStringLiteral("training file '%1' has no attribute column: its header has "
                                      "fewer than two fields")
                               .arg(onlyClass))
            << 1;
    const QString empty = data(QStringLiteral("empty.csv"));
    QTest::newRow("empty training file")
            << QStringList {empty, worked}
            << message(QStringLiteral("training file '%1' has no attribute column: its header has "
                                      "fewer than two fields")
                               .arg(empty))
            << 1;
    const QString headerOnly = data(QStringLiteral("header-only.csv"));
    QTest::newRow("training file without examples")
            << QStringList {headerOnly, worked}
            << message(QStringLiteral("training file '%1' has no examples").arg(headerOnly)) << 1;
    const QString shortLine = data(QStringLiteral("short-line.csv"));
    QTest::newRow("short training line")
            << QStringList {shortLine, worked}
            << message(QStringLiteral("training file '%1', line 3 has 2 fields, the header has 3")
                               .arg(shortLine))
            << 1;
    QTest::newRow("test file without examples")
            << QStringList {worked, headerOnly}
            << message(QStringLiteral("test file '%1' has no examples").arg(headerOnly)) << 1;
    QTest::newRow("empty test file")
            << QStringList {worked, empty}
            << message(QStringLiteral("test file '%1' has no examples").arg(empty)) << 1;
}

void TestCli::errors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, err);
    QFETCH(int, status);
    compare(args, QByteArray(), err, status);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
