#include "platform/sortedlistbox.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using platform::SortedListBox;

class TestSortedListBox final : public QObject
{
    Q_OBJECT

private slots:
    void rowsKeepCaseInsensitiveOrderAndDuplicates();
    void batchesEndAsRowsAddedOneByOne_data();
    void batchesEndAsRowsAddedOneByOne();
    void selectionFollowsItsRowThroughABatch();
    void rowsKeepTheirBytes();
    void selectionAndGestures();
    void longFieldsStayInTheirColumn();
};

static QList<QByteArray> rows(const SortedListBox &list)
{
    QList<QByteArray> result;
    for (int i = 0; i < list.rowCount(); ++i)
        result << list.rowAt(i);
    return result;
}

void TestSortedListBox::rowsKeepCaseInsensitiveOrderAndDuplicates()
{
    SortedListBox list;
    for (const char *row : {"beta\t1\tx", "Alpha\t2\tx", "alpha\t3\tx", "Gamma\t4\tx", "beta\t1\tx", "ALPHA\t5\tx"})
        list.addRow(row);
    // Rows equal but for case keep the order they came in.
    QCOMPARE(rows(list), (QList<QByteArray>{"Alpha\t2\tx", "alpha\t3\tx", "ALPHA\t5\tx", "beta\t1\tx", "beta\t1\tx",
                                           "Gamma\t4\tx"}));
    list.clearRows();
    QCOMPARE(list.rowCount(), 0);
}

using Batches = QList<QList<QByteArray>>;

void TestSortedListBox::batchesEndAsRowsAddedOneByOne_data()
{
    QTest::addColumn<Batches>("batches");
    QTest::newRow("one batch into an empty list") << Batches{{"b", "A", "a", "B", "c", "a", "\xc3\xa9", "\xc3\x89"}};
    QTest::newRow("before, after and equal to rows there")
        << Batches{{"m", "M", "k"}, {"a", "z", "m", "M", "n", "mM"}, {"M", "A", "m"}};
    QTest::newRow("all before those there") << Batches{{"x", "y"}, {"b", "a", "b"}};
    QTest::newRow("all after those there") << Batches{{"a", "b"}, {"z", "y", "Z"}};
    QTest::newRow("one row at a time") << Batches{{"d", "b"}, {"c"}, {"B"}, {"e"}, {"a"}, {"D"}};
    QTest::newRow("empty batches") << Batches{{}, {"b", "a"}, {}};

    // Short names over few letters: many rows equal but for case, and exact repeats.
    QRandomGenerator random(7);
    Batches batches;
    for (int rows = 0; rows < 3000;) {
        QList<QByteArray> batch;
        for (int size = 1 + int(random.bounded(300)); size > 0; --size, ++rows) {
            QByteArray name;
            for (int length = 1 + int(random.bounded(3)); length > 0; --length)
                name += "aAbBc"[random.bounded(5)];
            batch << name + "\t" + QByteArray::number(random.bounded(3));
        }
        batches << batch;
    }
    QTest::newRow("random batches") << batches;
}

// Adding one by one puts each row after those equal to it, ignoring case: all rows stably
// sorted in the order they came.
void TestSortedListBox::batchesEndAsRowsAddedOneByOne()
{
    QFETCH(Batches, batches);
    SortedListBox list;
    QList<QByteArray> expected;
    for (const QList<QByteArray> &batch : batches) {
        list.addRows(batch);
        expected += batch;
        std::stable_sort(expected.begin(), expected.end(), [](const QByteArray &a, const QByteArray &b) {
            return QString::compare(QString::fromLocal8Bit(a), QString::fromLocal8Bit(b), Qt::CaseInsensitive) < 0;
        });
        QCOMPARE(rows(list), expected);
    }
    for (int i = 0; i < list.rowCount(); ++i)
        QCOMPARE(list.model()->index(i, 0).data().toString(), QString::fromLocal8Bit(list.rowAt(i)));
}

void TestSortedListBox::selectionFollowsItsRowThroughABatch()
{
    SortedListBox list;
    QSignalSpy clicks(&list, &SortedListBox::clicked);
    list.addRows({"b", "d", "f"});
    list.setCurrentRow(1);
    QCOMPARE(list.selectedIndex(), 1);

    // "D" equals the selected row and comes after it.
    list.addRows({"e", "a", "D", "c", "g"});
    QCOMPARE(rows(list), (QList<QByteArray>{"a", "b", "c", "d", "D", "e", "f", "g"}));
    QCOMPARE(list.selectedIndex(), 3);
    QCOMPARE(list.selectionModel()->selectedIndexes().size(), 1);
    QCOMPARE(list.currentIndex().row(), 3);
    QCOMPARE(clicks.count(), 0);
}

void TestSortedListBox::rowsKeepTheirBytes()
{
    SortedListBox list;
    const QByteArray latin1Name = "caf\xe9.txt\t3\tt"; // not valid UTF-8
    const QByteArray utf8Name = "caf\xc3\xa9.txt\t4\tt";
    list.addRow(latin1Name);
    list.addRow(utf8Name);
    QVERIFY(rows(list).contains(latin1Name));
    QVERIFY(rows(list).contains(utf8Name));
    const QModelIndex shown = list.model()->index(rows(list).indexOf(utf8Name), 0);
    QCOMPARE(shown.data().toString(), QStringLiteral("café.txt\t4\tt"));
    // The tooltip shows the whole row, fields apart, for names cut short in their column.
    QCOMPARE(shown.data(Qt::ToolTipRole).toString(), QStringLiteral("café.txt    4    t"));
}

void TestSortedListBox::selectionAndGestures()
{
    SortedListBox list;
    list.resize(300, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QSignalSpy clicks(&list, &SortedListBox::clicked);
    QSignalSpy doubles(&list, &SortedListBox::doubleClicked);
    QSignalSpy keys(&list, &SortedListBox::keyPressed);

    list.addRow("b\t1\tt");
    list.addRow("a\t1\tt");
    QCOMPARE(list.selectedIndex(), -1);
    QCOMPARE(clicks.count(), 0);

    const QRect second = list.visualRect(list.model()->index(1, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(list.selectedIndex(), 1);
    QCOMPARE(clicks.count(), 1);

    QTest::keyClick(&list, Qt::Key_Up);
    QCOMPARE(list.selectedIndex(), 0);
    QCOMPARE(clicks.count(), 2);

    QTest::keyClick(&list, Qt::Key_Return);
    QCOMPARE(keys.count(), 1);
    QCOMPARE(keys.first().first().value<char>(), '\r');

    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, QPoint(10, 190)); // below the rows
    QCOMPARE(doubles.count(), 1);
    // Only the primary button's double click counts.
    for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton})
        QTest::mouseDClick(list.viewport(), other, {}, QPoint(10, 190));
    QCOMPARE(doubles.count(), 1);

    list.clearRows();
    QCOMPARE(list.selectedIndex(), -1);
    QCOMPARE(clicks.count(), 2);
}

// Each field is drawn from its own column: the size of a row with a long name starts
// exactly where the size of a row with a short name does.
void TestSortedListBox::longFieldsStayInTheirColumn()
{
    SortedListBox list;
    list.setColumnPositions({0, 120, 240});
    list.resize(369, 60);
    list.addRow("a\t1\tt");
    list.addRow("b-very-long-name-that-goes-on-and-on-and-on-far-past-its-column.txt\t1\tt");
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const QImage image = list.viewport()->grab().toImage();
    const QRect first = list.visualRect(list.model()->index(0, 0));
    const QRect second = list.visualRect(list.model()->index(1, 0));
    auto inkColumns = [&](const QRect &row, int from, int to) {
        QList<int> xs;
        for (int x = from; x < to; ++x) {
            for (int y = row.top(); y <= row.bottom(); ++y) {
                if (qGray(image.pixel(x, y)) < 128) {
                    xs << x;
                    break;
                }
            }
        }
        return xs;
    };
    // The same "1" drawn at the same place in both rows, and nothing of the long name in
    // the gap before the second column.
    QCOMPARE(inkColumns(first, 100, 200), inkColumns(second, 121, 200));
    QVERIFY(!inkColumns(first, 100, 200).isEmpty());
    QVERIFY(inkColumns(second, 119, 121).isEmpty());
}

QTEST_MAIN(TestSortedListBox)
#include "tst_sortedlistbox.moc"
