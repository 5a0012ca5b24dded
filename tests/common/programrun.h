// Runs parvel-server as a child process: to its end, for the tests of its commands, or as a
// server on a free port, for tests that talk to it (and kill it) from outside.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

struct ProgramRun
{
    int exitCode = -1; // -1 when it did not start, crashed or took too long
    QByteArray out;
    QByteArray err;
};

// Standard input is `input` through a pipe, never a terminal.
inline ProgramRun runProgram(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM), arguments);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Starts the server on a free port of 127.0.0.1, `arguments` (--users, --root, ...) after
// the address. Returns the port it says it listens on, or 0, with what it said in the test's
// output, when it does not get that far. Its log so far is added to `log`; the process reads
// standard error from then on.
inline quint16 startServerProgram(QProcess &process, const QStringList &arguments, QByteArray &log)
{
    process.setReadChannel(QProcess::StandardError);
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM), QStringList{"--listen", "127.0.0.1:0"} + arguments);
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    while (!(match = listening.match(QString::fromUtf8(log))).hasMatch() && process.waitForReadyRead(10000))
        log += process.readAllStandardError();
    if (!match.hasMatch()) {
        qWarning("the server printed no address: %s", log.constData());
        return 0;
    }
    return match.captured(1).toUShort();
}
