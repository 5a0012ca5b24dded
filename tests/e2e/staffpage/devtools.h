// A headless Chromium driven through its DevTools protocol, for the tests of the staff page:
// the browser a member of staff opens, with a profile of its own, trusting the one
// certificate whose key is given (as a pinned key, never all certificates).
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

class DevToolsBrowser
{
public:
    static QString program()
    {
        for (const char *name : {"chromium", "chromium-browser", "google-chrome"}) {
            const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
            if (!found.isEmpty())
                return found;
        }
        return {};
    }

    ~DevToolsBrowser()
    {
        m_socket.close();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
        // Its helper processes may write to the profile a moment longer.
        QTest::qWaitFor([this] { return m_profile.remove(); }, 5000);
    }

    // Starts the browser, trusting the certificate whose public key's SHA-256 (base64) is
    // `pinnedKey`, and opens its first page. Empty when all went well, otherwise what failed.
    QString start(const QString &pinnedKey)
    {
        const QString profile = m_profile.filePath(QStringLiteral("profile"));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("chromium.log")));
        m_process.start(program(), {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-extensions", "--disable-sync", "--user-data-dir=" + profile,
                                    "--remote-debugging-port=0", "--window-size=1100,900",
                                    "--ignore-certificate-errors-spki-list=" + pinnedKey, "about:blank"});
        if (!m_process.waitForStarted(10000))
            return QStringLiteral("chromium did not start");
        QFile portFile(profile + QStringLiteral("/DevToolsActivePort"));
        if (!QTest::qWaitFor([&] { return portFile.exists() && portFile.size() > 0; }, 30000))
            return QStringLiteral("chromium opened no DevTools port: ") + log();
        portFile.open(QIODevice::ReadOnly);
        const quint16 port = portFile.readLine().trimmed().toUShort();
        // The page's own endpoint.
        QNetworkAccessManager network;
        QNetworkReply *list = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port))));
        QTest::qWaitFor([list] { return list->isFinished(); }, 10000);
        QString endpoint;
        for (const QJsonValue target : QJsonDocument::fromJson(list->readAll()).array()) {
            if (target[QStringLiteral("type")].toString() == QStringLiteral("page"))
                endpoint = target[QStringLiteral("webSocketDebuggerUrl")].toString();
        }
        delete list;
        if (endpoint.isEmpty())
            return QStringLiteral("chromium has no page");
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.contains(QStringLiteral("id")))
                m_replies.insert(message[QStringLiteral("id")].toInt(), message);
            else
                m_events.append(message[QStringLiteral("method")].toString());
        });
        m_socket.open(QUrl(endpoint));
        if (!QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000))
            return QStringLiteral("cannot reach chromium's page: ") + m_socket.errorString();
        call("Page.enable");
        // A headless page has no focus of its own: without this, typing goes nowhere.
        call("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
        return {};
    }

    // The reply's "result", or an object with "error" when the call failed or took too long.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        const int id = ++m_lastId;
        m_socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}}).toJson(QJsonDocument::Compact)));
        if (!QTest::qWaitFor([&] { return m_replies.contains(id); }, 30000))
            return {{"error", method + QStringLiteral(": no reply")}};
        const QJsonObject reply = m_replies.take(id);
        return reply.contains(QStringLiteral("error")) ? QJsonObject{{"error", reply[QStringLiteral("error")]}}
                                                      : reply[QStringLiteral("result")].toObject();
    }

    // Goes to `url` and waits for the page to have loaded.
    bool open(const QString &url)
    {
        return whileLoading([&] { call("Page.navigate", {{"url", url}}); });
    }

    // Does `action` and waits for the page it leads to.
    bool whileLoading(const std::function<void()> &action)
    {
        m_events.clear();
        action();
        return QTest::qWaitFor([this] { return m_events.contains(QStringLiteral("Page.loadEventFired")); }, 30000);
    }

    // What the expression comes to in the page, as JSON makes it.
    QJsonValue evaluate(const QString &expression)
    {
        const QJsonObject result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        return result[QStringLiteral("result")].toObject()[QStringLiteral("value")];
    }

    // A PNG of the page as it is shown.
    QByteArray screenshot()
    {
        return QByteArray::fromBase64(call("Page.captureScreenshot", {{"format", "png"}})[QStringLiteral("data")].toString().toLatin1());
    }

    QString log() const
    {
        QFile file(m_profile.filePath(QStringLiteral("chromium.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(2000)) : QString();
    }

private:
    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_socket;
    int m_lastId = 0;
    QHash<int, QJsonObject> m_replies;
    QStringList m_events;
};
