// The window through TLS: a login inside it with the certificates a course would have, and
// every way TLS can fail before the login, each a box of its own after which the window is
// not connected and goes on, and the peer has had no byte of the user name or password.
#include "fixture.h"

#include "testcertificates.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

const QByteArray User = "ada-tls-user";
const QByteArray Password = "s3cret-tls-pass";

} // namespace

class TestTls final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loginInsideTls_data();
    void loginInsideTls();
    void failuresBeforeTheLogin_data();
    void failuresBeforeTheLogin();
    void failureAfterTheLogin();

private:
    void typeAndConnect(ClientFixture &f);

    TestCertificates m_certificates;
};

void TestTls::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestTls::typeAndConnect(ClientFixture &f)
{
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QString::fromLatin1(User));
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QString::fromLatin1(Password));
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
}

void TestTls::loginInsideTls_data()
{
    QTest::addColumn<QString>("pair");      // the peer's certificate and key, by name
    QTest::addColumn<QString>("trustFile"); // the window's TlsCaFile, by name
    QTest::addColumn<QString>("host");
    QTest::newRow("a chain through an intermediate, its authority trusted") << "chain" << "ca" << "127.0.0.1";
    QTest::newRow("a self-signed certificate, trusted itself") << "selfsigned" << "selfsigned" << "127.0.0.1";
    QTest::newRow("by the host's name") << "chain" << "ca" << "localhost";
}

void TestTls::loginInsideTls()
{
    QFETCH(QString, pair);
    QFETCH(QString, trustFile);
    QFETCH(QString, host);
    ClientFixture f;
    QVERIFY(f.peer().useTls(m_certificates.path(pair + ".pem"), m_certificates.path(pair + ".key")));
    f.form().session().setServer(host, f.peer().port());
    f.form().session().setTls(true, m_certificates.path(trustFile + ".pem"));
    typeAndConnect(f);
    QVERIFY(f.peer().waitForReceived(User + "\r\n" + Password + "\r\n"));
    QVERIFY(f.peer().tlsEstablished());
    QCOMPARE(f.peer().received(), User + "\r\n" + Password + "\r\n");
    QVERIFY(!f.peer().rawReceived().contains(User));
    QVERIFY(!f.peer().rawReceived().contains(Password));
    f.peer().takeReceived();
    f.peer().sendLines({"Welcome", ".OK", "Ada", "CS101", ".OK"});
    QVERIFY(f.answerListing({"\"a.txt\",3,\"2026-12-01 10:00:00\""}));
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Connected."));
    QCOMPARE(f.rows(), (QList<QByteArray>{"a.txt\t3\t2026-12-01 10:00:00"}));
    QVERIFY(f.boxes().seen().isEmpty());
}

void TestTls::failuresBeforeTheLogin_data()
{
    QTest::addColumn<QString>("pair");      // the peer's, by name; "plain" or "closes" for a peer without TLS
    QTest::addColumn<QString>("trustFile"); // by name; empty for the system's authorities only
    QTest::addColumn<QString>("cause");     // the box's first sentence

    QTest::newRow("not trusted") << "selfsigned" << "" << "The server's certificate is not trusted.";
    QTest::newRow("another host's") << "otherhost" << "ca"
                                    << "The server's certificate is made for another host, not for 127.0.0.1.";
    QTest::newRow("expired") << "expired" << "ca" << "The server's certificate has expired.";
    QTest::newRow("a plain server") << "plain" << "ca" << "The server does not speak TLS.";
    QTest::newRow("a server that closes at once")
        << "closes" << "ca" << "The server ended the connection before TLS was set up.";
    QTest::newRow("no file of certificates to trust")
        << "chain" << "missing" << "The file of certificates to trust cannot be used: cannot read";
}

void TestTls::failuresBeforeTheLogin()
{
    QFETCH(QString, pair);
    QFETCH(QString, trustFile);
    QFETCH(QString, cause);
    ClientFixture f;
    const bool tlsPeer = pair != "plain" && pair != "closes";
    if (tlsPeer)
        QVERIFY(f.peer().useTls(m_certificates.path(pair + ".pem"), m_certificates.path(pair + ".key")));
    f.form().session().setTls(true, trustFile.isEmpty() ? QString() : m_certificates.path(trustFile + ".pem"));
    f.boxes().answer(QMessageBox::Ok);
    typeAndConnect(f);
    QVERIFY(f.peer().waitForConnection());
    if (pair == "plain")
        f.peer().sendLines({"Parvel hand-in server ready"}); // as a server of plain text greets
    else if (pair == "closes")
        f.peer().closeConnection();

    QVERIFY(f.boxes().waitForBoxes(1));
    const BoxSeen box = f.boxes().seen().first();
    QVERIFY2(box.text.startsWith(cause), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(" Your user name and password were not sent."), qPrintable(box.text));
    QCOMPARE(box.caption, QStringLiteral("Error!"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QVERIFY(!f.form().Connected);
    QCOMPARE(f.exitCalls(), 0);
    // Nothing of the login left the window, through TLS or beside it.
    QTest::qWait(50);
    QVERIFY(!f.peer().tlsEstablished() || tlsPeer);
    QCOMPARE(f.peer().received().contains(User) || f.peer().received().contains(Password), false);
    QCOMPARE(f.peer().rawReceived().contains(User) || f.peer().rawReceived().contains(Password), false);
    QVERIFY(!f.peer().isPeerConnected());
    // And the window goes on: Connect is there again once the fields are filled in.
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("ada"));
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("pw"));
    QVERIFY(f.control<QPushButton>("connectbutton")->isEnabled());
}

// A record that is no TLS, from a server whose TLS had been fine: the connection ends with a
// box, and the program goes on.
void TestTls::failureAfterTheLogin()
{
    ClientFixture f;
    QVERIFY(f.peer().useTls(m_certificates.path("chain.pem"), m_certificates.path("chain.key")));
    f.form().session().setTls(true, m_certificates.path("ca.pem"));
    QVERIFY(f.logIn());
    f.boxes().answer(QMessageBox::Ok);
    f.peer().sendRaw(QByteArray(".OK\r\n").repeated(4));
    QVERIFY(f.boxes().waitForBoxes(1));
    const BoxSeen box = f.boxes().seen().first();
    QVERIFY2(box.text.startsWith("The secure connection to the server failed: "), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(" The connection was closed."), qPrintable(box.text));
    QCOMPARE(box.caption, QStringLiteral("Error!"));
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QCOMPARE(f.exitCalls(), 0);
}

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
