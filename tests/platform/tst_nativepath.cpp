/*
 * Checks that platform::nativePath turns forward slashes into the separator it is given and leaves
 * the rest of the path alone; passing the separator in lets the Windows rows run on any platform.
 */
#include "platform/nativepath.h"

#include <QTest>

class TestNativePath final : public QObject
{
    Q_OBJECT

private slots:
    void separators_data();
    void separators();
};

void TestNativePath::separators_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Windows") << "C:/work/my essay.txt" << QChar(u'\\') << "C:\\work\\my essay.txt";
    QTest::newRow("UNC share") << "//server/share/a.txt" << QChar(u'\\') << "\\\\server\\share\\a.txt";
    QTest::newRow("Unix") << "/home/ada/essay.txt" << QChar(u'/') << "/home/ada/essay.txt";
    // On Unix a backslash is part of a name.
    QTest::newRow("Unix, backslash in a name") << "/tmp/a\\b.txt" << QChar(u'/') << "/tmp/a\\b.txt";
}

void TestNativePath::separators()
{
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(QString, shown);
    QCOMPARE(platform::nativePath(path, separator), shown);
    // Only rows with the host's own separator can be held against Qt: on Unix the two backslash
    // rows skip this.
    if (separator == QDir::separator())
        QCOMPARE(platform::nativePath(path), QDir::toNativeSeparators(path));
}

QTEST_MAIN(TestNativePath)
#include "tst_nativepath.moc"
