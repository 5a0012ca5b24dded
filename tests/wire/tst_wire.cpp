/*
 * Tests the text that passes between client and server when files are sent and listed, mostly by
 * tables of input and expected output. An upload is followed from bytes to hexadecimal lines with
 * a closing size and sum, then into batches that end in a request to synchronise. The reading side
 * is tried separately: lines cut out of arbitrary reads, digits decoded, status lines parsed.
 * Listings, file names and the closing times of classes have tables of their own. Where both a
 * writer and a reader exist, the output of the one is often fed to the other, so a change of
 * format has to be made on both sides.
 */
#include "wire/classtimes.h"
#include "wire/hexcodec.h"
#include "wire/linesplitter.h"
#include "wire/names.h"
#include "wire/transferlines.h"
#include "wire/uploadstream.h"
#include "testbytes.h"

#include <QCryptographicHash>
#include <QTest>

#include <limits>

using namespace wire;

// Qt Test pairs slots by name: the one ending in _data fills a table, and its namesake runs once
// for each row, fetching columns by the names given there. A renamed column or slot must therefore
// change in both places.
class TestWire final : public QObject
{
    Q_OBJECT

private slots:
    void uploadStream_data();
    void uploadStream();
    void uploadStreamIsTheSameHoweverTheFileIsCut();
    void expectedStreamTakesItsSizeOnly_data();
    void expectedStreamTakesItsSizeOnly();
    void batches_data();
    void batches();
    void largestFileGoesOutIn641Batches();
    void hexLines_data();
    void hexLines();
    void decodeHex_data();
    void decodeHex();
    void lineSplitter_data();
    void lineSplitter();
    void lineSplitterSharesItsPositionWithNestedReaders();
    void lineSplitterTakesTenMegabytesInOneRead();
    void listingRows_data();
    void listingRows();
    void bareFileName_data();
    void bareFileName();
    void readStatusLines_data();
    void readStatusLines();
    void writeStatusLines_data();
    void writeStatusLines();
    void statusLineKinds();
    void classTimes_data();
    void classTimes();
    void closingTexts_data();
    void closingTexts();
};

static QByteArray filled(int count, char byte)
{
    return QByteArray(count, byte);
}

// Gives the digits without a line ending, so callers add their own CR LF and pass at most 32
// bytes, the content of one full line.
static QByteArray hexLine(const QByteArray &bytes)
{
    QByteArray out;
    appendHex(out, bytes);
    return out;
}

void TestWire::uploadStream_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");

    // The sum adds up the byte values: 97 + 98 + 99 = 294. The CR LF that ends the data line
    // belongs to the trailer.
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("616263\r\n.END 3 294\r\n");
    // With no data the trailer's leading CR LF stands alone, so even an empty file begins with an
    // empty line.
    QTest::newRow("empty file") << QByteArray() << QByteArray("\r\n.END 0 0\r\n");
    QTest::newRow("byte 10 is two upper-case digits") << QByteArray("\n") << QByteArray("0A\r\n.END 1 10\r\n");
    // 171 + 205 + 239 = 615; the bytes count as unsigned, although char may be signed.
    QTest::newRow("high nibbles") << QByteArray("\xab\xcd\xef") << QByteArray("ABCDEF\r\n.END 3 615\r\n");

    const QByteArray b32 = patternedBytes(32);
    // A full line brings its own CR LF and the trailer adds another, hence the empty line before
    // .END. A reader must accept it for each size that is a nonzero multiple of 32.
    QTest::newRow("32 bytes: full line, empty line")
        << b32 << hexLine(b32) + "\r\n\r\n.END 32 " + QByteArray::number(addToByteSum(0, b32)) + "\r\n";
    const QByteArray b33 = patternedBytes(33);
    QTest::newRow("33 bytes")
        << b33
        << hexLine(b33.first(32)) + "\r\n" + hexLine(b33.sliced(32)) + "\r\n.END 33 "
               + QByteArray::number(addToByteSum(0, b33)) + "\r\n";
    // 257 * 255 = 65535, the most the 16-bit sum can hold. The data makes eight full lines and one
    // byte more; replace() puts a CR LF after each run of 64 digits.
    QTest::newRow("257 bytes of 255 sum to 65535")
        << filled(257, '\xff')
        << QByteArray(8 * 64, 'F').replace(QByteArray(64, 'F'), QByteArray(64, 'F') + "\r\n") + "FF\r\n.END 257 65535\r\n";
    // 258 * 255 = 65790, and 65790 - 65536 = 254: the sum wraps without any sign of it in the
    // trailer.
    QTest::newRow("258 bytes of 255 wrap to 254")
        << filled(258, '\xff')
        << QByteArray(8 * 64, 'F').replace(QByteArray(64, 'F'), QByteArray(64, 'F') + "\r\n") + "FFFF\r\n.END 258 254\r\n";
}

void TestWire::uploadStream()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    QCOMPARE(wire::uploadStream(data), expected);
}

void TestWire::uploadStreamIsTheSameHoweverTheFileIsCut()
{
    const QByteArray data = patternedBytes(1000);
    // Sizes just under, at and just over the 32 bytes of a line make the builder carry a part line
    // from one call to the next. With 1000 the whole file comes at once.
    for (int block : {1, 7, 31, 32, 33, 256, 1000}) {
        UploadStreamBuilder builder;
        // The last block is cut to what is left: with blocks of 256 the one at 768 has 232 bytes.
        for (int at = 0; at < data.size(); at += block)
            builder.addData(QByteArrayView(data).sliced(at, std::min<qsizetype>(block, data.size() - at)));
        // The trailer is written here, so this comes after the last data and before the text is
        // taken.
        builder.finish(data.size());
        QCOMPARE(builder.takeText(), wire::uploadStream(data));
        // The receipt's SHA-256: of the file's bytes in order, however they were cut.
        QCOMPARE(builder.sha256(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    }
    // The digest can be asked for without finish(), and it covers the raw bytes, not the
    // hexadecimal text. The value expected is the well-known SHA-256 of "abc".
    UploadStreamBuilder abc;
    abc.addData("a");
    abc.addData("bc");
    QCOMPARE(abc.sha256(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(UploadStreamBuilder().sha256(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// A stream whose file size is known is made in the room reserved for it, as the window's
// memory for an upload is counted: the text never grows past it, nor by doubling.
void TestWire::expectedStreamTakesItsSizeOnly_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<char>("fill");
    QTest::newRow("empty") << qsizetype(0) << '\0';
    QTest::newRow("one short line") << qsizetype(31) << '\xff';
    QTest::newRow("full lines only") << qsizetype(64) << '\xff';
    QTest::newRow("102400 bytes, the largest sum") << qsizetype(wire::MaxUploadSize) << '\xff';
    // The 17 bytes beyond a multiple of 32 leave a short last line, and the size is far above the
    // upload limit, so the reserved room is not tied to that limit.
    QTest::newRow("10 MiB") << qsizetype(10 * 1024 * 1024 + 17) << '\x7f';
}

void TestWire::expectedStreamTakesItsSizeOnly()
{
    QFETCH(qsizetype, size);
    QFETCH(char, fill);
    const QByteArray data(size, fill);
    UploadStreamBuilder builder;
    // The size is announced before any data, so that the room can be set aside before the text
    // starts to grow.
    builder.expectSize(size);
    for (qsizetype at = 0; at < size; at += 256)
        builder.addData(QByteArrayView(data).sliced(at, std::min<qsizetype>(256, size - at)));
    builder.finish(size);
    const QByteArray text = builder.takeText();
    QCOMPARE(text, wire::uploadStream(data));
    // The 32 bytes are the slack allowed above the text's length. For 102400 bytes the text has
    // 3200 * 66 + 21 = 211221 characters, so the capacity may be 211253 at most; a buffer grown by
    // doubling could hold far more.
    QVERIFY2(text.capacity() <= text.size() + 32, qPrintable(QStringLiteral("%1 for %2").arg(text.capacity()).arg(text.size())));
}

void TestWire::batches_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QList<int>>("linesPerBatch");
    QTest::addColumn<QList<int>>("bytesPerBatch");

    // A batch takes up to five lines of the stream, the empty line and .END included but the added
    // #SYNC not. For "abc" that is the data line and .END.
    QTest::newRow("abc: one batch") << 3 << QList<int>{2} << QList<int>{3};
    QTest::newRow("empty file: one batch of two lines") << 0 << QList<int>{2} << QList<int>{0};
    QTest::newRow("32 bytes: three lines") << 32 << QList<int>{3} << QList<int>{32};
    // Four data lines and the empty line fill the first batch, so .END goes alone in a second one
    // that carries no file bytes.
    QTest::newRow("128 bytes: trailer alone") << 128 << QList<int>{5, 1} << QList<int>{128, 0};
    QTest::newRow("160 bytes: empty line with trailer") << 160 << QList<int>{5, 2} << QList<int>{160, 0};
    // Six data lines, the empty line and .END make eight: five with 160 bytes, then three with the
    // remaining 32.
    QTest::newRow("192 bytes") << 192 << QList<int>{5, 3} << QList<int>{160, 32};
}

// Expects text in which each line ends in CR LF. Splitting at LF leaves the CR on each line, which
// is then chopped, and an empty piece after the last LF, which is dropped.
static QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // after the final CRLF
    for (QByteArray &line : lines)
        line.chop(1);
    return lines;
}

void TestWire::batches()
{
    QFETCH(int, fileSize);
    QFETCH(QList<int>, linesPerBatch);
    QFETCH(QList<int>, bytesPerBatch);

    const QByteArray stream = wire::uploadStream(patternedBytes(fileSize));
    qsizetype pos = 0;
    QByteArray sent;
    for (int i = 0; i < linesPerBatch.size(); ++i) {
        // The call moves pos past the lines it took, so the same variable has to be passed each
        // time.
        const UploadBatch batch = takeUploadBatch(stream, pos);
        const bool last = i == linesPerBatch.size() - 1;
        QList<QByteArray> lines = linesOf(batch.text);
        QCOMPARE(batch.syncRequested, !last);
        // Taking #SYNC off the list here lets the counts below cover lines of the stream alone.
        if (!last)
            QCOMPARE(lines.takeLast(), QByteArray("#SYNC"));
        QCOMPARE(lines.size(), linesPerBatch[i]);
        QCOMPARE(batch.lines, linesPerBatch[i]);
        QCOMPARE(batch.dataBytes, bytesPerBatch[i]);
        // Seven characters are "#SYNC" and its CR LF. Without them the batches must join up to the
        // very stream they were cut from.
        sent += batch.syncRequested ? batch.text.chopped(7) : batch.text;
    }
    QCOMPARE(sent, stream);
    QCOMPARE(pos, stream.size());
    // At the end of the stream a batch with no text comes back, which is the mark a sending loop
    // stops on.
    QVERIFY(takeUploadBatch(stream, pos).text.isEmpty());
}

void TestWire::largestFileGoesOutIn641Batches()
{
    const QByteArray stream = wire::uploadStream(filled(int(wire::MaxUploadSize), '\xff'));
    // 102400 / 32 = 3200 data lines, then the empty line and the .END line.
    QCOMPARE(stream.count("\r\n"), 3202);
    qsizetype pos = 0;
    int batches = 0;
    int syncs = 0;
    qint64 bytes = 0;
    qsizetype longest = 0;
    for (UploadBatch batch = takeUploadBatch(stream, pos); !batch.text.isEmpty(); batch = takeUploadBatch(stream, pos)) {
        ++batches;
        syncs += batch.syncRequested;
        bytes += batch.dataBytes;
        longest = std::max(longest, batch.text.size());
    }
    // 3202 lines at five to a batch make 640 full batches and a last one of two lines. That last
    // one asks for no synchronising, hence one #SYNC fewer than batches.
    QCOMPARE(batches, 641);
    QCOMPARE(syncs, 640);
    QCOMPARE(bytes, wire::MaxUploadSize);
    // A full line is 64 digits and CR LF, 66 characters; five of them and the 7 of #SYNC make 337,
    // the longest piece sent at once.
    QCOMPARE(longest, 5 * 66 + 7);
    // 102400 * 255 = 26112000, which leaves 28672 after division by 65536.
    QVERIFY(stream.endsWith(".END 102400 " + QByteArray::number((102400 * 255) % 65536) + "\r\n"));
}

void TestWire::hexLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("lines");
    // Unlike the upload stream these lines have no trailer: no bytes give no text at all, and a
    // full last line is followed by no empty one.
    QTest::newRow("nothing") << QByteArray() << QByteArray();
    QTest::newRow("short line") << QByteArray("abc") << QByteArray("616263\r\n");
    QTest::newRow("one full line") << QByteArray(32, '\x01') << QByteArray(64, '0').replace("00", "01") + "\r\n";
    QTest::newRow("full and short") << QByteArray(33, '\xff') << QByteArray(64, 'F') + "\r\nFF\r\n";
}

void TestWire::hexLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, lines);
    // Text already in the buffer has to survive, since the function appends and does not replace.
    QByteArray out = "kept";
    appendHexLines(out, bytes);
    QCOMPARE(out, "kept" + lines);
}

void TestWire::decodeHex_data()
{
    QTest::addColumn<QByteArray>("digits");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("sum");

    // The sum is of the decoded bytes, not of the digits: 0x4a + 0x0d = 0x57.
    QTest::newRow("lower case") << QByteArray("4a0d") << QByteArray("\x4a\x0d") << true << 0x57;
    // The length is given because the bytes hold a zero, at which a plain C string would end.
    QTest::newRow("upper case") << QByteArray("FF00") << QByteArray("\xff\x00", 2) << true << 255;
    QTest::newRow("odd: last ignored unread") << QByteArray("41z") << QByteArray("A") << true << 0x41;
    QTest::newRow("empty") << QByteArray() << QByteArray() << true << 0;
    QTest::newRow("one character") << QByteArray("4") << QByteArray() << true << 0;
    // Decoding stops at the first bad pair. The 41 before it stays written and counted, while the
    // good 42 after it is not reached.
    QTest::newRow("bad second pair: first counted") << QByteArray("41G142") << QByteArray("A") << false << 0x41;
    QTest::newRow("bad low digit") << QByteArray("4g") << QByteArray() << false << 0;
    QTest::newRow("blank is no digit") << QByteArray("41 2") << QByteArray("A") << false << 0x41;
    // 0xc6 is the letter F with its top bit set, so a decoder that dropped that bit would take it
    // for the digit 15.
    QTest::newRow("byte past 'f'") << QByteArray("0\xc6") << QByteArray() << false << 0;
}

void TestWire::decodeHex()
{
    QFETCH(QByteArray, digits);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(int, sum);

    // One byte more than there are pairs, so that even empty input has a place to point to. The
    // filler 0xee shows up if a byte is reported but was not written.
    QByteArray out(digits.size() / 2 + 1, '\xee');
    quint16 running = 0;
    const HexDecodeResult result = wire::decodeHex(digits, reinterpret_cast<uchar *>(out.data()), running);
    QCOMPARE(result.ok, ok);
    // The count of bytes holds on failure too, so what was decoded before a bad pair is compared
    // as well.
    QCOMPARE(out.first(result.bytes), bytes);
    QCOMPARE(int(running), sum);
}

void TestWire::lineSplitter_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<QByteArray>>("lines");
    // Bytes still held after the last whole line, a CR without its LF included.
    QTest::addColumn<qsizetype>("pending");

    using L = QList<QByteArray>;
    QTest::newRow("two lines and part of a third") << L{"a\r\nb\r\nc"} << L{"a", "b"} << qsizetype(1);
    QTest::newRow("third completed by the next read") << L{"a\r\nb\r\nc", "d\r\n"} << L{"a", "b", "cd"} << qsizetype(0);
    QTest::newRow("lone CR LF is an empty line") << L{"\r\n"} << L{""} << qsizetype(0);
    QTest::newRow("empty lines") << L{"\r\n\r\nx\r\n"} << L{"", "", "x"} << qsizetype(0);
    QTest::newRow("read ends on CR") << L{".SYNC\r", "\n.OK\r\n"} << L{".SYNC", ".OK"} << qsizetype(0);
    // All six bytes stay, since the CR may be part of the line until the next byte shows
    // otherwise.
    QTest::newRow("CR waits for its LF") << L{".SYNC\r"} << L{} << qsizetype(6);
    QTest::newRow("one byte at a time") << L{"a", "b", "\r", "\n", "\r", "\n"} << L{"ab", ""} << qsizetype(0);
    // Only the pair CR LF ends a line; an LF by itself is ordinary content.
    QTest::newRow("bare LF is part of the line") << L{"a\nb\r\n"} << L{"a\nb"} << qsizetype(0);
    QTest::newRow("empty read") << L{"", "x\r\n", ""} << L{"x"} << qsizetype(0);
}

void TestWire::lineSplitter()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(qsizetype, pending);

    LineSplitter splitter;
    QList<QByteArray> got;
    for (const QByteArray &read : reads) {
        splitter.append(read);
        QByteArray line;
        // hasLine() foretells every takeLine(), a carriage return at the end included.
        while (splitter.hasLine()) {
            QVERIFY(splitter.takeLine(line));
            got.append(line);
        }
        // Once hasLine() says no, takeLine() must refuse as well, or a caller trusting one of them
        // would lose or invent a line.
        QVERIFY(!splitter.takeLine(line));
    }
    QCOMPARE(got, lines);
    QCOMPARE(splitter.pendingSize(), pending);
}

void TestWire::lineSplitterSharesItsPositionWithNestedReaders()
{
    LineSplitter splitter;
    splitter.append("one\r\ntwo\r\n");
    QByteArray line;
    QVERIFY(splitter.takeLine(line));
    QCOMPARE(line, "one");
    // A nested read arrives before the outer loop continues: it appends and takes lines too.
    splitter.append("three\r\nfo");
    // The inner loop gets "two", left over from the first read, before "three": lines come in
    // order whoever asks, because the position is kept in the splitter and not in the caller.
    QList<QByteArray> nested;
    while (splitter.takeLine(line))
        nested.append(line);
    QCOMPARE(nested, (QList<QByteArray>{"two", "three"}));
    QVERIFY(!splitter.takeLine(line));
    // The "fo" held back by the inner loop is completed here for the outer one.
    splitter.append("ur\r\n");
    QVERIFY(splitter.takeLine(line));
    QCOMPARE(line, "four");
    splitter.clear();
    QCOMPARE(splitter.pendingSize(), 0);
}

// Ten megabytes of short lines in one read; with per-line erasing from the front this
// takes minutes, linear splitting well under a second.
void TestWire::lineSplitterTakesTenMegabytesInOneRead()
{
    const QByteArray unit = "0123456789ABCDEF\r\n";
    // The unit is 18 bytes, so this makes 582542 lines; the "tail" added after them has no ending
    // and must be left waiting.
    const int count = 10 * 1024 * 1024 / unit.size();
    LineSplitter splitter;
    splitter.append(unit.repeated(count) + "tail");
    QByteArray line;
    int taken = 0;
    while (splitter.takeLine(line)) {
        if (line != "0123456789ABCDEF")
            QFAIL("wrong line");
        ++taken;
    }
    QCOMPARE(taken, count);
    QCOMPARE(splitter.pendingSize(), 4);
}

void TestWire::listingRows_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("size");
    QTest::addColumn<QByteArray>("time");

    QTest::newRow("quoted first and last") << QByteArray("\"essay.txt\",1234,\"2026-12-01 10:00:00\"")
                                           << QByteArray("essay.txt\t1234\t2026-12-01 10:00:00")
                                           << QByteArray("essay.txt") << QByteArray("1234")
                                           << QByteArray("2026-12-01 10:00:00");
    // Quotes are stripped but do not protect a comma, so this name falls apart and each later
    // field moves up by one. The last field takes the rest of the row, tab included.
    QTest::newRow("comma inside quotes splits") << QByteArray("\"a,b\",5,\"t\"") << QByteArray("a\tb\t5\tt")
                                                << QByteArray("a") << QByteArray("b") << QByteArray("5\tt");
    QTest::newRow("quote inside a name removed") << QByteArray("x\"y,1,t") << QByteArray("xy\t1\tt")
                                                 << QByteArray("xy") << QByteArray("1") << QByteArray("t");
    // A name counts only when a tab follows it, so a row without one has no name, not a name made
    // of the whole row.
    QTest::newRow("no comma: no name") << QByteArray("lonely") << QByteArray("lonely") << QByteArray()
                                       << QByteArray() << QByteArray();
    // In the same way the size needs a tab behind it: the 5 stands in the row but is not reported
    // as a size.
    QTest::newRow("one comma: no size") << QByteArray("n,5") << QByteArray("n\t5") << QByteArray("n")
                                        << QByteArray() << QByteArray();
    QTest::newRow("blanks kept") << QByteArray("n , 5 , t") << QByteArray("n \t 5 \t t") << QByteArray("n ")
                                 << QByteArray(" 5 ") << QByteArray(" t");
    QTest::newRow("8-bit bytes kept") << QByteArray("\"\xe9t\xe9.txt\",3,x") << QByteArray("\xe9t\xe9.txt\t3\tx")
                                      << QByteArray("\xe9t\xe9.txt") << QByteArray("3") << QByteArray("x");
}

void TestWire::listingRows()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, row);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, time);

    QCOMPARE(listingRow(line), row);
    // The fields are read from the expected row and not from listingRow()'s result, so this
    // function is tried on its own.
    QCOMPARE(rowField(row, RowField::Name), name);
    QCOMPARE(rowField(row, RowField::Size), size);
    QCOMPARE(rowField(row, RowField::TimeSent), time);
}

void TestWire::bareFileName_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("bare");

    QTest::newRow("windows path") << QByteArray("C:\\work\\essay.txt") << QByteArray("essay.txt");
    QTest::newRow("unix path") << QByteArray("/home/s/essay.txt") << QByteArray("essay.txt");
    QTest::newRow("drive only") << QByteArray("C:essay.txt") << QByteArray("essay.txt");
    QTest::newRow("mixed separators") << QByteArray("C:/work\\sub/essay.txt") << QByteArray("essay.txt");
    // The name begins after the last slash, backslash or colon, whatever system the path came
    // from, so a colon within a Unix name costs it the part in front.
    QTest::newRow("colon in a unix name") << QByteArray("/tmp/a:b.txt") << QByteArray("b.txt");
    QTest::newRow("bare already") << QByteArray("essay.txt") << QByteArray("essay.txt");
    // Nothing follows the last separator, so the name is empty; a caller has to expect that.
    QTest::newRow("trailing slash") << QByteArray("/tmp/dir/") << QByteArray();
    QTest::newRow("8-bit name") << QByteArray("/h/\xc3\xa9t\xc3\xa9 1.txt") << QByteArray("\xc3\xa9t\xc3\xa9 1.txt");
}

void TestWire::bareFileName()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, bare);
    QCOMPARE(wire::bareFileName(path), bare);
}

enum class StatusLine { End, Receipt };
using Figures = std::optional<TransferFigures>;

void TestWire::readStatusLines_data()
{
    QTest::addColumn<StatusLine>("kind");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<Figures>("figures"); // nothing: not a line of its kind

    // Table rows need values of exactly the column's type. The lambda's parameters turn plain
    // literals and bare TransferFigures into those types.
    const auto row = [](const char *name, StatusLine kind, const QByteArray &line, Figures figures) {
        QTest::newRow(name) << kind << line << figures;
    };
    constexpr qint64 Largest = std::numeric_limits<qint64>::max();
    const Figures refused;

    // An .END line is read in either case, with blanks in any number between the figures, but
    // nothing may follow the sum, not even a blank.
    row("end: plain", StatusLine::End, ".END 3 294", TransferFigures{3, 294});
    row("end: lower case", StatusLine::End, ".end 3 294", TransferFigures{3, 294});
    row("end: several blanks", StatusLine::End, ".END    12   7", TransferFigures{12, 7});
    row("end: fifth character skipped unread", StatusLine::End, ".ENDx5 6", TransferFigures{5, 6});
    row("end: zeros", StatusLine::End, ".END 0 0", TransferFigures{0, 0});
    row("end: largest size", StatusLine::End, ".END 9223372036854775807 1", TransferFigures{Largest, 1});
    row("end: no sum", StatusLine::End, ".END 3", refused);
    row("end: no numbers", StatusLine::End, ".END", refused);
    row("end: no blank between", StatusLine::End, ".END 3x294", refused);
    row("end: text after the sum", StatusLine::End, ".END 3 294 ok", refused);
    row("end: blank after the sum", StatusLine::End, ".END 3 294 ", refused);
    row("end: sign", StatusLine::End, ".END -3 294", refused);
    // One more than a signed 64-bit number holds: it must be refused, not wrapped to a negative
    // size.
    row("end: one past the largest size", StatusLine::End, ".END 9223372036854775808 1", refused);
    row("end: huge", StatusLine::End, ".END 99999999999999999999999 1", refused);

    // Receipts follow other rules than .END lines: blanks after the sum are allowed, but the
    // status must be in capitals with a blank behind it.
    row("receipt: as the client writes it", StatusLine::Receipt, ".OK 3 294 ", TransferFigures{3, 294});
    row("receipt: no blank after the sum", StatusLine::Receipt, ".OK 3 294", TransferFigures{3, 294});
    row("receipt: several blanks", StatusLine::Receipt, ".OK   12   7   ", TransferFigures{12, 7});
    row("receipt: largest size", StatusLine::Receipt, ".OK 9223372036854775807 0 ", TransferFigures{Largest, 0});
    row("receipt: status alone", StatusLine::Receipt, ".OK", refused);
    row("receipt: no sum", StatusLine::Receipt, ".OK 3 ", refused);
    row("receipt: text after the sum", StatusLine::Receipt, ".OK 3 294 x", refused);
    row("receipt: no blank after the status", StatusLine::Receipt, ".OK3 294", refused);
    row("receipt: another status", StatusLine::Receipt, ".OKAY 3 294", refused);
    row("receipt: lower case", StatusLine::Receipt, ".ok 3 294", refused);
    row("receipt: tabs", StatusLine::Receipt, ".OK\t3\t294", refused);
    row("receipt: sign", StatusLine::Receipt, ".OK +3 294", refused);
    row("receipt: one past the largest size", StatusLine::Receipt, ".OK 9223372036854775808 0", refused);
}

void TestWire::readStatusLines()
{
    QFETCH(StatusLine, kind);
    QFETCH(QByteArray, line);
    QFETCH(Figures, figures);

    if (kind == StatusLine::End) {
        // True for the refused rows too: the kind is told by the first four characters, and bad
        // figures are found only by parsing.
        QVERIFY(isEndLine(line));
        QCOMPARE(parseEndLine(line), figures);
    } else {
        QCOMPARE(parseReceipt(line), figures);
    }
}

void TestWire::writeStatusLines_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<quint16>("sum");
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<QByteArray>("receipt");

    QTest::newRow("abc") << qint64(3) << quint16(294) << QByteArray(".END 3 294") << QByteArray(".OK 3 294 \r\n");
    QTest::newRow("empty file") << qint64(0) << quint16(0) << QByteArray(".END 0 0") << QByteArray(".OK 0 0 \r\n");
    QTest::newRow("largest figures") << std::numeric_limits<qint64>::max() << quint16(65535)
                                     << QByteArray(".END 9223372036854775807 65535")
                                     << QByteArray(".OK 9223372036854775807 65535 \r\n");
}

// What one side writes, the other reads back to the same figures.
void TestWire::writeStatusLines()
{
    QFETCH(qint64, size);
    QFETCH(quint16, sum);
    QFETCH(QByteArray, end);
    QFETCH(QByteArray, receipt);

    const TransferFigures figures{size, sum};
    QCOMPARE(endLine(size, sum), end);
    QCOMPARE(parseEndLine(end), figures);
    // The trailer is the bare .END line with a CR LF on either side, the one in front ending the
    // last data line.
    QCOMPARE(uploadTrailer(size, sum), "\r\n" + end + "\r\n");
    QCOMPARE(receiptLine(size, sum), receipt);
    // The parser takes a line without its ending, so CR LF is cut off; the blank after the sum
    // stays and must be accepted.
    QCOMPARE(parseReceipt(receipt.chopped(2)), figures);
}

void TestWire::statusLineKinds()
{
    // A kind is recognised from the start of the line in any mixture of case; a shortened word, a
    // leading blank or a missing dot is enough to fail.
    QVERIFY(isEndLine(".eNd"));
    QVERIFY(!isEndLine(".EN"));
    QVERIFY(!isEndLine(" .END"));
    QVERIFY(isErrorLine(".error no such file"));
    QVERIFY(!isErrorLine(".ERRO"));
    QVERIFY(!isErrorLine("ERROR"));
}

void TestWire::classTimes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("reads");
    QTest::newRow("every item") << QByteArray(".OK closes=2027-01-20T23:59:00+01:00 zone=CET late-until=2027-01-22T23:59:00+01:00 "
                                              "late-days=2/3 now=2027-01-20T20:45:00.000Z team=the t07")
                                << true;
    QTest::newRow("a class that does not close") << QByteArray(".OK now=2027-01-20T20:45:00.000Z") << true;
    // Unknown items are passed over and do not spoil the line, so items can be added without
    // breaking this reader.
    QTest::newRow("an item of a later version") << QByteArray(".OK colour=blue now=2027-01-20T20:45:00Z") << true;
    // The server's own time is required, as the time left is counted from it; the closing time may
    // be absent, but not without its zone when given.
    QTest::newRow("no clock") << QByteArray(".OK closes=2027-01-20T23:59:00+01:00 zone=CET") << false;
    QTest::newRow("a closing time without its zone") << QByteArray(".OK closes=2027-01-20T23:59:00+01:00 now=2027-01-20T20:45:00Z") << false;
    QTest::newRow("a time without an offset") << QByteArray(".OK closes=2027-01-20T23:59:00 zone=CET now=2027-01-20T20:45:00Z") << false;
    QTest::newRow("more days left than given") << QByteArray(".OK late-days=4/3 now=2027-01-20T20:45:00Z") << false;
    QTest::newRow("a doubled blank") << QByteArray(".OK  now=2027-01-20T20:45:00Z") << false;
    QTest::newRow("a refusal") << QByteArray(".ERROR no such class") << false;
    QTest::newRow("the plain answer") << QByteArray(".OK") << false;
}

// What a server's answer to CLASS-TIMES says; anything that does not read is no times at all,
// and what the server writes reads back as it was.
void TestWire::classTimes()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, reads);
    const std::optional<wire::ClassTimes> times = wire::parseClassTimes(line);
    QCOMPARE(bool(times), reads);
    // Values are compared, not texts, so the writer need not repeat the line as it came.
    if (times)
        QCOMPARE(wire::parseClassTimes(".OK" + wire::classTimesItems(*times)), times);
    if (QByteArray(QTest::currentDataTag()) == "every item") {
        // 23:59 at one hour ahead of UTC is 22:59 UTC. Reading *times is sound here because this
        // row expects a result and the comparison above has confirmed it.
        QCOMPARE(times->closes, QDateTime(QDate(2027, 1, 20), QTime(22, 59), Qt::UTC));
        QCOMPARE(times->lateDaysLeft, 2);
        QCOMPARE(times->team, QByteArray("the t07"));
    }
}

void TestWire::closingTexts_data()
{
    QTest::addColumn<QByteArray>("answer");
    // Milliseconds passed since the answer came; they are added to the server's time, not taken
    // from the local clock.
    QTest::addColumn<int>("elapsedMs");
    QTest::addColumn<QStringList>("texts"); // whole, without the date, the time left, the least

    // The class closes at 22:59 UTC and the server's time is 20:45 UTC, so 2 h 14 min are left.
    const QByteArray open = ".OK closes=2027-01-20T23:59:00+01:00 zone=CET late-days=2/3 now=2027-01-20T20:45:00.000Z";
    QTest::newRow("open, with late days")
        << open << 0
        << QStringList{"CS101 closes Wed 20 Jan 23:59 CET, in 2 h 14 min; 2 of your 3 late days left",
                       "CS101 closes in 2 h 14 min; 2 late days left", "CS101 closes in 2 h 14 min", "closes in 2 h 14 min"};
    // After 2 h 13 min 30 s of the 2 h 14 min only 30 seconds remain, too few to show as a number
    // of minutes.
    QTest::newRow("counted down by the server's clock")
        << open << 2 * 3600 * 1000 + 13 * 60 * 1000 + 30 * 1000
        << QStringList{"CS101 closes Wed 20 Jan 23:59 CET, in less than a minute; 2 of your 3 late days left",
                       "CS101 closes in less than a minute; 2 late days left", "CS101 closes in less than a minute",
                       "closes in less than a minute"};
    // From 18 December 06:00 to 20 January 22:59 UTC is 33 days 16 h 59 min, and the minutes are
    // dropped. The year is shown because it is not the one of the server's time.
    QTest::newRow("days away, in another year")
        << QByteArray(".OK closes=2027-01-20T23:59:00+01:00 zone=CET now=2026-12-18T06:00:00.000Z") << 0
        << QStringList{"CS101 closes Wed 20 Jan 2027 23:59 CET, in 33 days 16 h", "CS101 closes in 33 days 16 h",
                       "CS101 closes in 33 days 16 h", "closes in 33 days 16 h"};
    // The late time has an offset of two hours while the zone named belongs to the closing time at
    // one hour, so its offset is written in place of the name. The team item turns "your" into
    // "your team's", and a single day takes the singular.
    QTest::newRow("closed, a team's late window open across the change of the clocks")
        << QByteArray(".OK closes=2027-03-27T12:00:00+01:00 zone=CET late-until=2027-03-29T12:00:00+02:00 "
                      "late-days=1/1 now=2027-03-28T00:00:00.000Z team=t07")
        << 0
        << QStringList{"CS101 closed Sat 27 Mar 12:00 CET, late until Mon 29 Mar 12:00 UTC+02:00; 1 of your team's 1 late day left",
                       "CS101 closed, late until Mon 29 Mar 12:00 UTC+02:00; 1 late day left", "CS101 closed", "closed"};
    // Without a closing time each form is an empty text, not an error.
    QTest::newRow("no closing time") << QByteArray(".OK now=2027-01-20T20:45:00.000Z") << 0
                                     << QStringList{"", "", "", ""};
}

// Each form of the text, the time left by the server's clock however the client's is set.
void TestWire::closingTexts()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, elapsedMs);
    QFETCH(QStringList, texts);
    const std::optional<wire::ClassTimes> times = wire::parseClassTimes(answer);
    QVERIFY(times);
    // The order must match that of the texts in each row, as the two lists are walked with one
    // index.
    const QList<wire::ClosingForm> forms{wire::ClosingForm::Whole, wire::ClosingForm::NoDate, wire::ClosingForm::TimeLeft,
                                         wire::ClosingForm::Least};
    for (qsizetype i = 0; i < forms.size(); ++i)
        QCOMPARE(wire::closingText("CS101", *times, elapsedMs, forms[i]), texts[i]);
}

// This main makes no application object, so a test added here cannot count on an event loop.
QTEST_APPLESS_MAIN(TestWire)
#include "tst_wire.moc"
