// Runs parvel-server as a child process to its end, for the tests of its commands.
#pragma once

#include <QByteArray>
#include <QProcess>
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
