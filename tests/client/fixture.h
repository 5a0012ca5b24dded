// What the window tests share: a scripted peer that records every byte the window sends
// and answers with the lines a test gives it, a helper that answers the window's modal
// boxes and dialogs as a person would, and a logged-in window.
#pragma once

#include "app/clientform.h"
#include "scriptedpeer.h"

#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

struct BoxSeen
{
    QString text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the modal boxes that come up, in order, with the buttons given; a box that comes
// when no answer is left stays open and the test's time limit fails it.
class BoxAnswerer final : public QObject
{
    Q_OBJECT

public:
    BoxAnswerer();
    void answer(QMessageBox::StandardButton button) { m_answers.append(button); }
    const QList<BoxSeen> &seen() const { return m_seen; }
    bool waitForBoxes(int count, int ms = 5000);
    // A box that the test leaves open for now.
    QMessageBox *openBox() const;

private:
    void poll();

    QTimer m_timer;
    QList<QMessageBox::StandardButton> m_answers;
    QList<BoxSeen> m_seen;
};

// Writes `contents` to a new file at `path`; returns the path, or nothing when it failed.
QString writeFile(const QString &path, const QByteArray &contents);

// Drops files on `target` as the file manager does: enter, move, drop.
void dropFiles(QWidget *target, const QStringList &paths);

// Answers the next file dialog of the window: a path typed into its name field and Enter,
// or Cancel when the path is empty. The flag turns true once the dialog was answered.
std::shared_ptr<bool> answerNextFileDialog(const QString &path);

using Panel = Tparvelform::StatusPanel;

class ClientFixture
{
public:
    ClientFixture();

    Tparvelform &form() { return *m_form; }
    ScriptedPeer &peer() { return m_peer; }
    BoxAnswerer &boxes() { return m_boxes; }
    int exitCalls() const { return m_exitCalls; }

    template<typename T>
    T *control(const char *name) { return m_form->findChild<T *>(QLatin1String(name)); }
    QString panel(Panel which);
    QStringList classes();
    QList<QByteArray> rows();
    void selectRow(int index);
    void pickClass(int index);

    // Types the credentials and presses Connect; true once the peer has the connection.
    bool connectAs(const QByteArray &user, const QByteArray &password);
    // Connects as "ada" and answers the login reply; true once the window has asked for the
    // listing that follows it, which is then due.
    bool logInUntilListing();
    // Connects and answers the login reply, greeting first, then the listing that follows it.
    bool logIn(const QList<QByteArray> &listing = {}, const QByteArray &classes = "CS101,CS202",
               const QByteArray &greeting = "Welcome");
    // Answers a SYNC/DIR request with the barrier's answer, the rows and the terminator.
    bool answerListing(const QList<QByteArray> &listing, const QByteArray &terminator = ".OK");

private:
    ScriptedPeer m_peer;
    BoxAnswerer m_boxes;
    std::unique_ptr<Tparvelform> m_form;
    int m_exitCalls = 0;
};
