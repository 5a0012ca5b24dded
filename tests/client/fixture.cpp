#include "fixture.h"

#include "peerreset.h"

#include "platform/sortedlistbox.h"
#include "platform/statuspanels.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <sys/socket.h>
#include <openssl/ssl.h>

bool waitUntil(const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

// The peer's TLS is the library's own server side over memory, so that every byte is seen
// as it crossed the network as well as after TLS: a window that fell back to plain text, or
// went on past a certificate it should have refused, shows in one or the other.
struct ScriptedPeer::Tls
{
    SSL_CTX *context = nullptr;
    SSL *connection = nullptr;
    BIO *in = nullptr;  // what came from the network, for the library
    BIO *out = nullptr; // what the library sends
    bool failed = false;

    ~Tls()
    {
        endConnection();
        SSL_CTX_free(context);
    }
    void endConnection()
    {
        SSL_free(connection); // frees the two memory BIOs with it
        connection = nullptr;
        failed = false;
    }
    void startConnection()
    {
        endConnection();
        connection = SSL_new(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(connection, in, out);
        SSL_set_accept_state(connection);
    }
};

ScriptedPeer::ScriptedPeer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        QTcpSocket *next = m_server.nextPendingConnection();
        if (m_socket)
            m_socket->deleteLater();
        m_socket = next;
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_raw.clear();
        m_received.clear();
        m_taken = m_scanned = 0;
        if (m_tls)
            m_tls->startConnection();
        connect(next, &QTcpSocket::readyRead, this, &ScriptedPeer::onReadyRead);
    });
}

ScriptedPeer::~ScriptedPeer() = default;

bool ScriptedPeer::useTls(const QString &certificateFile, const QString &keyFile)
{
    m_tls = std::make_unique<Tls>();
    m_tls->context = SSL_CTX_new(TLS_server_method());
    return SSL_CTX_use_certificate_chain_file(m_tls->context, QFile::encodeName(certificateFile).constData()) == 1
        && SSL_CTX_use_PrivateKey_file(m_tls->context, QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) == 1;
}

bool ScriptedPeer::tlsEstablished() const
{
    return m_tls && m_tls->connection && SSL_is_init_finished(m_tls->connection);
}

void ScriptedPeer::sendRaw(const QByteArray &bytes)
{
    if (m_socket) {
        m_socket->write(bytes);
        m_socket->flush();
    }
}

void ScriptedPeer::sendTlsOutput()
{
    char piece[16384];
    int got = 0;
    while ((got = BIO_read(m_tls->out, piece, sizeof piece)) > 0)
        sendRaw(QByteArray(piece, got));
}

bool ScriptedPeer::waitForConnection(int ms)
{
    return waitUntil([this] { return !m_socket.isNull(); }, ms);
}

QByteArray ScriptedPeer::takeReceived()
{
    const QByteArray text = m_received.sliced(m_taken);
    m_taken = m_received.size();
    return text;
}

bool ScriptedPeer::waitForReceived(const QByteArray &tail, int ms)
{
    return waitUntil([&] { return m_received.sliced(m_taken).endsWith(tail); }, ms);
}

bool ScriptedPeer::silentFor(int ms)
{
    QTest::qWait(ms);
    const QByteArray unexpected = takeReceived();
    if (!unexpected.isEmpty())
        qWarning() << "the window sent" << unexpected;
    return unexpected.isEmpty();
}

void ScriptedPeer::send(const QByteArray &text)
{
    if (!m_tls) {
        sendRaw(text);
        return;
    }
    if (tlsEstablished() && SSL_write(m_tls->connection, text.constData(), int(text.size())) > 0)
        sendTlsOutput();
}

void ScriptedPeer::sendLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    send(text);
}

void ScriptedPeer::closeConnection()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

void ScriptedPeer::resetConnection()
{
    if (m_socket)
        ::resetConnection(m_socket);
}

bool ScriptedPeer::isPeerConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ScriptedPeer::pauseReading(qint64 bytes)
{
    m_paused = true;
    if (!m_socket)
        return;
    m_socket->setReadBufferSize(bytes);
    // The system would otherwise let its buffer for the connection grow to tens of megabytes.
    const int buffer = int(bytes);
    setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

void ScriptedPeer::readBuffered()
{
    m_paused = false;
    onReadyRead();
    m_paused = true;
}

void ScriptedPeer::resumeReading()
{
    m_paused = false;
    if (m_socket)
        m_socket->setReadBufferSize(0);
    onReadyRead();
}

void ScriptedPeer::onReadyRead()
{
    if (m_paused || !m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    m_raw += bytes;
    if (!m_tls) {
        m_received += bytes;
    } else if (m_tls->connection && !m_tls->failed) {
        BIO_write(m_tls->in, bytes.constData(), int(bytes.size()));
        if (!SSL_is_init_finished(m_tls->connection)) {
            const int result = SSL_do_handshake(m_tls->connection);
            const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(m_tls->connection, result);
            m_tls->failed = error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
        }
        char piece[16384];
        int got = 0;
        while (SSL_is_init_finished(m_tls->connection) && (got = SSL_read(m_tls->connection, piece, sizeof piece)) > 0)
            m_received.append(piece, got);
        sendTlsOutput();
    }
    if (!m_answerSyncs)
        return;
    for (qsizetype end = m_received.indexOf("\r\n", m_scanned); end >= 0; end = m_received.indexOf("\r\n", m_scanned)) {
        const QByteArray line = m_received.sliced(m_scanned, end - m_scanned);
        m_scanned = end + 2;
        if (line == "SYNC" || line == "#SYNC")
            send(".SYNC\r\n");
    }
}

BoxAnswerer::BoxAnswerer()
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start();
}

QMessageBox *BoxAnswerer::openBox() const
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

void BoxAnswerer::poll()
{
    QMessageBox *box = openBox();
    if (!box || m_answers.isEmpty() || box->property("answered").toBool())
        return;
    box->setProperty("answered", true);
    BoxSeen seen{box->text(), box->windowTitle(), box->icon(), box->standardButtons(), QMessageBox::NoButton};
    if (QPushButton *defaultButton = box->defaultButton())
        seen.defaultButton = box->standardButton(defaultButton);
    m_seen.append(seen);
    box->button(m_answers.takeFirst())->click();
}

bool BoxAnswerer::waitForBoxes(int count, int ms)
{
    return waitUntil([&] { return m_seen.size() >= count; }, ms);
}

QString writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() ? path : QString();
}

void dropFiles(QWidget *target, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPointF at = QPointF(target->rect().center());
    QWindow *window = target->window()->windowHandle();
    const QPointF inWindow = QPointF(target->mapTo(target->window(), at.toPoint()));
    QDragEnterEvent enter(inWindow.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(inWindow.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(inWindow, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    QCoreApplication::processEvents();
}

std::shared_ptr<bool> answerNextFileDialog(const QString &path)
{
    auto answered = std::make_shared<bool>(false);
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, answered] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        *answered = true;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    timer->start();
    return answered;
}

ClientFixture::ClientFixture()
    : m_form(std::make_unique<Tparvelform>())
{
    m_form->session().setServer(QStringLiteral("127.0.0.1"), m_peer.port());
    m_form->exitAction = [this] { ++m_exitCalls; };
    m_form->show();
    m_form->activateWindow(); // access keys work only in the active window
    (void)QTest::qWaitForWindowActive(m_form.get());
}

QString ClientFixture::panel(Panel which)
{
    return control<platform::StatusPanels>("statusbar")->panelText(int(which));
}

QStringList ClientFixture::classes()
{
    auto *list = control<QComboBox>("classlistbox");
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

QList<QByteArray> ClientFixture::rows()
{
    auto *list = control<platform::SortedListBox>("filelistbox");
    QList<QByteArray> result;
    for (int i = 0; i < list->rowCount(); ++i)
        result << list->rowAt(i);
    return result;
}

void ClientFixture::selectRow(int index)
{
    auto *list = control<platform::SortedListBox>("filelistbox");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(index, 0)).center());
}

void ClientFixture::pickClass(int index)
{
    auto *list = control<QComboBox>("classlistbox");
    list->setFocus();
    const int steps = index - list->currentIndex();
    for (int i = 0; i < std::abs(steps); ++i)
        QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
}

bool ClientFixture::connectAs(const QByteArray &user, const QByteArray &password)
{
    QTest::keyClicks(control<QLineEdit>("usernameedit"), QString::fromLatin1(user));
    QTest::keyClicks(control<QLineEdit>("passwordedit"), QString::fromLatin1(password));
    QTest::mouseClick(control<QPushButton>("connectbutton"), Qt::LeftButton);
    return m_peer.waitForConnection() && m_peer.waitForReceived(user + "\r\n" + password + "\r\n");
}

bool ClientFixture::logInUntilListing()
{
    if (!connectAs("ada", "pw"))
        return false;
    m_peer.sendLines({"Hi", ".OK", "Ada", "CS101", ".OK"});
    return m_peer.waitForReceived("SYNC\r\nDIR\r\n");
}

bool ClientFixture::logIn(const QList<QByteArray> &listing, const QByteArray &classes, const QByteArray &greeting)
{
    if (!connectAs("student", "secret"))
        return false;
    m_peer.takeReceived();
    m_peer.sendLines({greeting, ".OK", "Ada Student", classes, ".OK"});
    return answerListing(listing);
}

bool ClientFixture::answerListing(const QList<QByteArray> &listing, const QByteArray &terminator)
{
    if (!m_peer.waitForReceived("SYNC\r\nDIR\r\n"))
        return false;
    m_peer.takeReceived();
    m_peer.sendLines(QList<QByteArray>{".SYNC"} + listing + QList<QByteArray>{terminator});
    return waitUntil([this] { return m_form->session().awaiting() == awNothing; });
}
