// The coded form of a table: value dictionaries, the cells and their widths, and what subsets
// share with the table they are cut from.

#include "data/codedstore.h"
#include "data/rowbytes.h"
#include "data/valuedictionary.h"
#include "discretedataset.h"
#include "platform/hashkey.h"
#include "platform/memory.h"
#include "platform/parallel.h"

#include "testsupport.h"

#include <QHash>
#include <QtTest>

#include <memory>

namespace {

// The `i`th of a column's values, drawn from `pool` distinct ones: 1 to 9 units, so that the
// column mixes values packed into one key (up to four units) with hashed ones; hex digits, or
// with `wide`, some units beyond ASCII.
QString mixedValue(quint32 i, quint32 pool, bool wide)
{
    const quint32 n = (i * 2654435761u) % pool;
    QString v = QString::number(n, 16).left(int(n % 9) + 1);
    while (v.size() < int(n % 9) + 1)
        v += QLatin1Char('g');
    if (wide && n % 3 == 0)
        v[0] = QChar(char16_t(0x3b1 + n % 20));
    return v;
}

} // namespace

class TestCodedStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void codesInOrderOfFirstAppearance_data();
    void codesInOrderOfFirstAppearance();
    void valuesCraftedToCollide_data();
    void valuesCraftedToCollide();
    void agreesWithPlainMap_data();
    void agreesWithPlainMap();
    void cellsWiden();
    void bufferKeepsItsBytes_data();
    void bufferKeepsItsBytes();
    void manyColumnsWidenInTurn_data();
    void manyColumnsWidenInTurn();
    void joinedParts_data();
    void joinedParts();
    void largePartsJoined_data();
    void largePartsJoined();
    void shortRowsHaveNoValue();
    void rowsAsBytesComeBack_data();
    void rowsAsBytesComeBack();
    void subsetSharesStrings();
};

void TestCodedStore::codesInOrderOfFirstAppearance_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QVector<int>>("codes");

    QTest::newRow("repeats") << QStringList {QStringLiteral("b"), QStringLiteral("a"),
                                             QStringLiteral("b"), QStringLiteral("c")}
                             << QVector<int> {0, 1, 0, 2};
    QTest::newRow("empty value") << QStringList {QString(), QStringLiteral("x"), QString()}
                                 << QVector<int> {0, 1, 0};
    // Four units are packed into one key, five are hashed as strings: both kinds in one column.
    QTest::newRow("four and five units") << QStringList {
            QStringLiteral("abcd"), QStringLiteral("abcde"), QStringLiteral("abcd"),
            QStringLiteral("abcde")} << QVector<int> {0, 1, 0, 1};
    // A trailing U+0000 packs to the same key as the shorter value; the length tells them apart.
    QTest::newRow("trailing nul") << QStringList {
            QStringLiteral("a"), QString(QStringLiteral("a")) + QChar(0), QString(QChar(0)),
            QString()} << QVector<int> {0, 1, 2, 3};
}

void TestCodedStore::codesInOrderOfFirstAppearance()
{
    QFETCH(QStringList, values);
    QFETCH(QVector<int>, codes);
    ValueDictionary d;
    QVector<int> got;
    for (const QString &v : qAsConst(values))
        got.append(int(d.intern(QStringView(v))));
    QCOMPARE(got, codes);
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(d.find(QStringView(values[i])), codes[i]);
        QCOMPARE(d.value(quint32(codes[i])), values[i]);
    }
    QCOMPARE(d.find(u"never seen"), -1);
}

void TestCodedStore::valuesCraftedToCollide_data()
{
    // Sets that shared one slot under earlier, unkeyed lookups: values that differ only in their
    // fourth unit, and long values that differ only in their last.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("count");
    QTest::newRow("short, fourth unit") << QStringLiteral("abc") << 20000;
    QTest::newRow("long, last unit") << QStringLiteral("a long common prefix ") << 20000;
}

void TestCodedStore::valuesCraftedToCollide()
{
    QFETCH(QString, prefix);
    QFETCH(int, count);
    ValueDictionary d;
    for (int i = 0; i < count; ++i) {
        const QString v = prefix + QChar(char16_t(0x100 + i));
        QCOMPARE(d.intern(QStringView(v)), quint32(i));
    }
    QCOMPARE(d.size(), count);
    for (int i = 0; i < count; i += 997)
        QCOMPARE(d.find(QString(prefix + QChar(char16_t(0x100 + i)))), i);
}

void TestCodedStore::agreesWithPlainMap_data()
{
    // A low probe limit keys small tables anew many times, as an unlucky key does to a large
    // one; each row runs through every growth of both tables.
    QTest::addColumn<int>("probeLimit");
    QTest::addColumn<quint64>("secret");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<bool>("rekeys"); // whether the tables must be keyed anew at least once
    QTest::newRow("ordinary limit") << 64 << quint64(1) << false << false;
    QTest::newRow("ordinary limit, beyond ASCII") << 64 << quint64(2) << true << false;
    for (quint64 secret : {0ull, 7ull, 0xffffffffffffffffull}) {
        QTest::addRow("limit 2, key %llu", secret) << 2 << secret << false << true;
        QTest::addRow("limit 1, key %llu, beyond ASCII", secret) << 1 << secret << true << true;
    }
}

void TestCodedStore::agreesWithPlainMap()
{
    QFETCH(int, probeLimit);
    QFETCH(quint64, secret);
    QFETCH(bool, wide);
    QFETCH(bool, rekeys);
    const testsupport::Keying keying(secret, size_t(probeLimit));
    ValueDictionary d(HashKey::within(3, 4));
    QHash<QString, int> plain; // value -> code, given in order of first appearance
    QStringList order;
    const auto checkAll = [&] {
        for (int code = 0; code < order.size(); ++code) {
            if (d.find(QStringView(order[code])) != code)
                return false;
        }
        return d.size() == order.size();
    };
    quint64 keysSeen = d.rekeyings();
    for (quint32 i = 0; i < 30000; ++i) {
        const QString v = mixedValue(i, 12000, wide);
        const bool ascii = v.front().unicode() < 0x80;
        const QByteArray bytes = v.toLatin1();
        // ASCII text comes both ways, as the loader's bytes and as decoded text.
        const quint32 code = ascii && i % 2 ? d.intern(QLatin1String(bytes))
                                            : d.intern(QStringView(v), i % 3 ? &v : nullptr);
        const auto known = plain.constFind(v);
        const int expected = known != plain.constEnd() ? *known : order.size();
        if (known == plain.constEnd()) {
            plain.insert(v, expected);
            order.append(v);
        }
        if (int(code) != expected)
            QFAIL(qPrintable(QStringLiteral("value %1 (the %2th) got code %3, not %4")
                                     .arg(v)
                                     .arg(i)
                                     .arg(code)
                                     .arg(expected)));
        // After each new key and each doubling, every value is still found at its code.
        const bool grown = (order.size() & (order.size() - 1)) == 0;
        if (d.rekeyings() != keysSeen || (known == plain.constEnd() && grown)) {
            keysSeen = d.rekeyings();
            QVERIFY2(checkAll(), qPrintable(QStringLiteral("after value %1").arg(i)));
        }
    }
    QVERIFY(checkAll());
    for (int code = 0; code < order.size(); ++code)
        QCOMPARE(d.value(quint32(code)), order[code]);
    QCOMPARE(d.find(u"no such value"), -1);
    QCOMPARE(d.find(u"zz"), -1);
    if (rekeys)
        QVERIFY(d.rekeyings() > 0);
}

void TestCodedStore::bufferKeepsItsBytes_data()
{
    // Sizes in turn; from 1 MiB on a buffer is a mapping of its own (but in sanitizer builds).
    // With neighbours, another mapping is made after each step, so that growing in place is
    // mostly not possible and the pages move.
    QTest::addColumn<QVector<qint64>>("sizes");
    QTest::addColumn<bool>("neighbours");
    const qint64 mib = 1 << 20;
    QTest::newRow("small, grown and shrunk") << QVector<qint64> {10, 4000, 100, 0, 7} << false;
    QTest::newRow("small to mapped and back")
            << QVector<qint64> {5000, 3 * mib, 100, 2 * mib} << false;
    QTest::newRow("mapped, grown and shrunk")
            << QVector<qint64> {mib, 9 * mib + 3, 40 * mib, mib + 1, 10, 0, 2 * mib} << false;
    QTest::newRow("mapped, grown between neighbours")
            << QVector<qint64> {mib, 2 * mib + 1, 5 * mib, 4 * mib, 17 * mib, 33 * mib} << true;
    QTest::newRow("mapped, grown by a byte and shrunk between neighbours")
            << QVector<qint64> {3 * mib + 5, 9 * mib + 3, 9 * mib + 4, 2 * mib, 33 * mib} << true;
}

void TestCodedStore::bufferKeepsItsBytes()
{
    QFETCH(QVector<qint64>, sizes);
    QFETCH(bool, neighbours);
    const size_t mappingsBefore = mappedBuffers().size();
    // The mappings a run gives back at its end are those the buffers hold: each of them once,
    // as large as it is now (a stale one would be given back from under whatever took its place).
    const auto listedOnce = [](const ByteBuffer &b) {
        int found = 0;
        for (const MemoryBlock &m : mappedBuffers()) {
            const quint8 *at = static_cast<const quint8 *>(m.first);
            if (at < b.data() + b.capacity() && b.data() < at + m.second)
                found += at == b.data() && m.second == b.capacity() ? 1 : 100;
        }
        return found <= 1;
    };
    {
        ByteBuffer buffer;
        std::vector<ByteBuffer> others;
        size_t written = 0; // bytes [0, written) hold byte(i * 7)
        for (qint64 size : sizes) {
            buffer.reallocate(size_t(size));
            if (neighbours) {
                others.emplace_back();
                others.back().reallocate(size_t(size));
                others.back().data()[0] = 1;
            }
            QCOMPARE(buffer.capacity(), size_t(size));
            QVERIFY(listedOnce(buffer));
            written = std::min(written, size_t(size));
            for (size_t i = 0; i < written; ++i)
                if (buffer.data()[i] != quint8(i * 7))
                    QFAIL(qPrintable(QStringLiteral("byte %1 lost at size %2").arg(i).arg(size)));
            for (size_t i = written; i < size_t(size); ++i)
                buffer.data()[i] = quint8(i * 7);
            written = size_t(size);
        }
        ByteBuffer moved = std::move(buffer);
        QCOMPARE(buffer.capacity(), size_t(0));
        QCOMPARE(moved.capacity(), written);
        QVERIFY(listedOnce(moved));
        if (written > 0)
            QCOMPARE(moved.data()[written - 1], quint8((written - 1) * 7));
    }
    QCOMPARE(mappedBuffers().size(), mappingsBefore);
}

void TestCodedStore::cellsWiden()
{
    // Codes past one byte, then past two, in one column beside a narrow one: every earlier cell
    // keeps its code, and the narrow column stays one byte.
    CodedStore store;
    const quint32 codes[] = {0, 255, 256, 65535, 65536, 7, 0x7fffffff};
    for (quint32 c : codes) {
        store.putCode(c);
        store.putCode(c % 7);
        store.endRow(0);
        QVERIFY(!store.oneByteEach() || c < 256);
    }
    store.finish();
    QVERIFY(!store.oneByteEach());
    for (int i = 0; i < int(std::size(codes)); ++i) {
        QCOMPARE(store.rowSize(i), 2);
        QCOMPARE(store.codeAt(i, 0), codes[i]);
        QCOMPARE(store.codeAt(i, 1), codes[i] % 7);
    }
    // Class codes take their own cells and widen the same way.
    CodedStore classes;
    for (quint32 c = 0; c < 70000; ++c)
        classes.endRow(c);
    classes.finish();
    for (int i = 0; i < 70000; i += 997)
        QCOMPARE(classes.classCodeOf(i), quint32(i));
    QCOMPARE(classes.classCodeOf(69999), quint32(69999));
    // A subset copies rows as they stand, wide cells and all.
    CodedStore subset = CodedStore::sharing(store);
    subset.appendRow(store, 6);
    subset.appendRow(store, 2);
    subset.finish();
    QCOMPARE(subset.codeAt(0, 0), codes[6]);
    QCOMPARE(subset.codeAt(1, 0), codes[2]);
    QCOMPARE(subset.codeAt(1, 1), codes[2] % 7);
}

void TestCodedStore::manyColumnsWidenInTurn_data()
{
    // Code by code, or a row at a time (the rows' first codes sixteen at a time, then the rest).
    QTest::addColumn<bool>("wholeRows");
    QTest::newRow("code by code") << false;
    QTest::newRow("whole rows") << true;
}

void TestCodedStore::manyColumnsWidenInTurn()
{
    // Column k outgrows one byte at row 256 + k, each after the others: every code survives the
    // layouts, short rows included.
    QFETCH(bool, wholeRows);
    const int columns = 40, rows = 400;
    CodedStore store;
    std::vector<quint32> row;
    for (int r = 0; r < rows; ++r) {
        const int size = r % 5 == 4 ? r % columns : columns;
        row.clear();
        for (int k = 0; k < size; ++k)
            row.push_back(quint32(r >= k ? r - k : 0));
        if (wholeRows) {
            store.putRow(row.data(), row.size(), quint32(r % 3));
            continue;
        }
        for (quint32 code : row)
            store.putCode(code);
        store.endRow(quint32(r % 3));
    }
    store.finish();
    for (int r = 0; r < rows; ++r) {
        const int size = r % 5 == 4 ? r % columns : columns;
        QCOMPARE(store.rowSize(r), size);
        for (int k = 0; k < columns; ++k)
            QCOMPARE(store.codeAt(r, k), k < size ? quint32(r >= k ? r - k : 0) : NoValue);
        QCOMPARE(store.classCodeOf(r), quint32(r % 3));
    }
}

void TestCodedStore::joinedParts_data()
{
    // Each part's rows as "value value ... class"; the joined store must read them back in order.
    QTest::addColumn<QList<QStringList>>("parts");
    QTest::newRow("rows of one size") << QList<QStringList> {{"a b x", "b a y"}, {"c a x"}};
    QTest::newRow("a later part shorter")
            << QList<QStringList> {{"a b x", "b a y"}, {"c y", "a x"}, {"b c a x"}};
    QTest::newRow("a part of mixed rows") << QList<QStringList> {{"a b x", "c y"}, {"b a y"}};
    QTest::newRow("an empty part first") << QList<QStringList> {{}, {"a b x"}, {"b a y"}};
}

void TestCodedStore::joinedParts()
{
    QFETCH(QList<QStringList>, parts);
    std::vector<CodedStore> stores;
    QStringList all;
    for (const QStringList &rows : parts) {
        CodedStore &part = stores.emplace_back();
        Dictionaries &dict = part.dictionariesToFill();
        for (const QString &row : rows) {
            const QStringList fields = row.split(QLatin1Char(' '));
            for (int k = 0; k + 1 < fields.size(); ++k)
                part.putCode(dict.column(k).intern(QStringView(fields[k])));
            part.endRow(dict.classes.intern(QStringView(fields.last())));
            all.append(row);
        }
        part.finish();
    }
    CodedStore joined;
    joined.appendRecoded(stores);
    joined.finish();
    QCOMPARE(joined.rows(), int(all.size()));
    for (int i = 0; i < joined.rows(); ++i) {
        QStringList back;
        for (int k = 0; k < joined.rowSize(i); ++k)
            back.append(joined.valueAt(k, joined.codeAt(i, k)));
        back.append(joined.classValueAt(joined.classCodeOf(i)));
        QCOMPARE(back.join(QLatin1Char(' ')), all[i]);
        QCOMPARE(joined.codeAt(i, joined.rowSize(i)), NoValue);
    }
}

void TestCodedStore::largePartsJoined_data()
{
    // Parts of a megabyte and more, as a large file's blocks are, hand their pages over to the
    // joined table (not in sanitizer builds, which map nothing), each recoded and shifted to
    // where it starts in a page; a small part among them makes the join copy instead.
    QTest::addColumn<int>("width"); // cells a row
    QTest::addColumn<QVector<int>>("rows"); // of each part
    QTest::newRow("starts inside pages") << 7 << QVector<int> {150001, 160003, 149999};
    QTest::newRow("starts on pages") << 8 << QVector<int> {131072, 131072, 131077};
    QTest::newRow("an empty part between") << 7 << QVector<int> {150001, 0, 150001};
    QTest::newRow("a small part between") << 7 << QVector<int> {150001, 100, 150001};
}

void TestCodedStore::largePartsJoined()
{
    QFETCH(int, width);
    QFETCH(QVector<int>, rows);
    // A part's values come in an order of its own, and later parts add values of their own, so
    // every part but the first is recoded.
    const auto value = [](int part, int row, int k) {
        return ((row * 31 + k * 7 + part * 13) ^ (row >> 3)) % (3 + 2 * part + k % 3);
    };
    const QString v = QStringLiteral("v%1"), c = QStringLiteral("c%1");
    const size_t mappingsBefore = mappedBuffers().size();
    {
        std::vector<CodedStore> stores;
        for (int part = 0; part < rows.size(); ++part) {
            CodedStore &store = stores.emplace_back();
            Dictionaries &dict = store.dictionariesToFill();
            for (int row = 0; row < rows[part]; ++row) {
                for (int k = 0; k < width; ++k)
                    store.putCode(dict.column(k).intern(QStringView(v.arg(value(part, row, k)))));
                store.endRow(dict.classes.intern(QStringView(c.arg((row + part) % 4))));
            }
            store.finish();
        }
        CodedStore joined;
        joined.appendRecoded(stores);
        joined.finish();
        int i = 0;
        for (int part = 0; part < rows.size(); ++part) {
            for (int row = 0; row < rows[part]; ++row, ++i) {
                QCOMPARE(joined.rowSize(i), width);
                for (int k = 0; k < width; ++k)
                    if (joined.valueAt(k, joined.codeAt(i, k)) != v.arg(value(part, row, k)))
                        QFAIL(qPrintable(QStringLiteral("part %1, row %2, cell %3 differs")
                                                 .arg(part)
                                                 .arg(row)
                                                 .arg(k)));
                QCOMPARE(joined.classValueAt(joined.classCodeOf(i)), c.arg((row + part) % 4));
            }
        }
        QCOMPARE(joined.rows(), i);
    }
    // No part's mapping is left listed once the tables are gone.
    QCOMPARE(mappedBuffers().size(), mappingsBefore);
}

void TestCodedStore::shortRowsHaveNoValue()
{
    CodedStore store;
    store.putCode(3);
    store.putCode(4);
    store.endRow(1);
    store.endRow(0); // a row with no attribute values
    store.finish();
    QCOMPARE(store.rowSize(0), 2);
    QCOMPARE(store.rowSize(1), 0);
    QCOMPARE(store.codeAt(0, 1), quint32(4));
    QCOMPARE(store.codeAt(0, 2), NoValue);
    QCOMPARE(store.codeAt(1, 0), NoValue);
    QCOMPARE(store.classCodeOf(1), quint32(0));
}

void TestCodedStore::rowsAsBytesComeBack_data()
{
    // The largest code, whether some rows are short, and the width the rows are sent at: one
    // byte from a store of one-byte codes (copied row by row) or code by code.
    QTest::addColumn<quint32>("largest");
    QTest::addColumn<bool>("shortRows");
    QTest::addColumn<int>("width");
    QTest::newRow("one byte each, copied") << quint32(200) << false << 1;
    QTest::newRow("one byte each, short rows") << quint32(200) << true << 1;
    QTest::newRow("one-byte codes at two bytes") << quint32(200) << false << 2;
    QTest::newRow("two-byte codes") << quint32(3000) << false << 2;
}

void TestCodedStore::rowsAsBytesComeBack()
{
    QFETCH(quint32, largest);
    QFETCH(bool, shortRows);
    QFETCH(int, width);
    const int columns = 7, rows = 300;
    CodedStore store;
    std::vector<quint32> row;
    for (int r = 0; r < rows; ++r) {
        row.clear();
        const int size = shortRows && r % 4 == 3 ? r % columns : columns;
        for (int k = 0; k < size; ++k)
            row.push_back(quint32(r * 7 + k * 13) % (largest + 1));
        store.putRow(row.data(), row.size(), quint32(r % 3));
    }
    store.finish();
    const RowBytes coding {width};
    // Rows 10 to 290, each after its size: another rank's store gets the same codes back.
    const QByteArray bytes = coding.of(store, 10, rows - 10);
    CodedStore back = CodedStore::sharing(store);
    coding.appendTo(back, bytes);
    back.finish();
    QCOMPARE(back.rows(), rows - 20);
    for (int r = 0; r < back.rows(); ++r) {
        QCOMPARE(back.rowSize(r), store.rowSize(r + 10));
        for (int k = 0; k < store.rowSize(r + 10); ++k)
            QCOMPARE(back.codeAt(r, k), store.codeAt(r + 10, k));
        QCOMPARE(back.classCodeOf(r), store.classCodeOf(r + 10));
    }
}

void TestCodedStore::subsetSharesStrings()
{
    const DiscreteDataset d(QStringLiteral(TEST_DATA_DIR "/play-tennis.csv"));
    std::unique_ptr<DiscreteDataset> rainy(d.subDataset(0, QStringLiteral("rainy")));
    QCOMPARE(rainy->getpoints(), 5);
    // Row 3 of the file is the first rainy one.
    const QStringList parentRow = d.getx(3);
    const QStringList subsetRow = rainy->getx(0);
    QCOMPARE(subsetRow, parentRow);
    for (int k = 0; k < parentRow.size(); ++k)
        QCOMPARE(subsetRow[k].constData(), parentRow[k].constData());
    QCOMPARE(rainy->gety(0).constData(), d.gety(3).constData());
}

QTEST_GUILESS_MAIN(TestCodedStore)
#include "tst_codedstore.moc"
