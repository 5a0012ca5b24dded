// What the log shows of text that came from a peer or a file.
#include "server/common/logtext.h"

#include <QTest>

using namespace server;

// Checks logText() against a table: escapes_data() fills the rows with raw bytes, a limit and the
// expected log text, and Qt Test runs escapes() once for each row, pairing the two by the _data
// suffix.
class TestLogText final : public QObject
{
    Q_OBJECT

private slots:
    void escapes_data();
    void escapes();
};

void TestLogText::escapes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("plain") << QByteArray("essay v2.txt") << 80 << QByteArray("essay v2.txt");
    // The literals are split after a hex escape because \x takes in every hex digit that follows,
    // and the b of "ber" is one.
    QTest::newRow("letters beyond ASCII") << QByteArray("\xc3\xbc" "ber \xe6\x96\x87 \xf0\x9f\x98\x80")
                                          << 80 << QByteArray("\xc3\xbc" "ber \xe6\x96\x87 \xf0\x9f\x98\x80");
    // Escaping the backslash itself keeps a typed \x0d distinct from an escaped carriage return.
    QTest::newRow("backslash and quote") << QByteArray("a\\b\"c") << 80 << QByteArray("a\\\\b\\\"c");
    QTest::newRow("C0 controls") << QByteArray("a\r\n\x1b[2Jb") << 80 << QByteArray("a\\x0d\\x0a\\x1b[2Jb");
    QTest::newRow("delete") << QByteArray("a\x7f") << 80 << QByteArray("a\\x7f");
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b" "31m") << 80 << QByteArray("a\\u009b31m");
    QTest::newRow("direction override") << QByteArray("cod\xe2\x80\xae" "fdp.exe") << 80 << QByteArray("cod\\u202efdp.exe");
    QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8" "b") << 80 << QByteArray("a\\u2028b");
    QTest::newRow("noncharacter of plane 1") << QByteArray("\xf0\x9f\xbf\xbf") << 80 << QByteArray("\\U0001ffff");
    QTest::newRow("Latin-1, not UTF-8") << QByteArray("caf\xe9") << 80 << QByteArray("caf\\xe9");
    // Decoded leniently, c0 af would give 0x2f, a slash.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << 80 << QByteArray("\\xc0\\xaf");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << 80 << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("cut short at the end") << QByteArray("a\xe2\x80") << 80 << QByteArray("a\\xe2\\x80");
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 80 << QByteArray("\\xf4\\x90\\x80\\x80");
    QTest::newRow("80 characters") << QByteArray(80, 'x') << 80 << QByteArray(80, 'x');
    // The limit counts characters, not bytes: 79 x's and one two-byte letter make 80, and the dots
    // come on top.
    QTest::newRow("more, cut between characters")
        << QByteArray(79, 'x') + "\xc3\xbc\xc3\xbc" << 80 << QByteArray(79, 'x') + "\xc3\xbc...";
    QTest::newRow("no limit") << QByteArray(100, 'x') << -1 << QByteArray(100, 'x');
}

void TestLogText::escapes()
{
    QFETCH(QByteArray, text);
    QFETCH(int, shown);
    QFETCH(QByteArray, logged);
    QCOMPARE(logText(text, shown), logged);
}

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"
