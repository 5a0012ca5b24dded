// The GlusterFS volume of tests/server/gluster/volume.sh, for a test program run with
// PARVEL_TEST_GLUSTER_VOLUME naming that script: brought up once for the program, mounted
// twice, so that two servers (or two storages) each on a mount of their own are two clients
// of one network file system, and taken down at its end.
#pragma once

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

class GlusterVolume
{
public:
    static bool wanted() { return !qEnvironmentVariableIsEmpty("PARVEL_TEST_GLUSTER_VOLUME"); }

    ~GlusterVolume() { down(); }

    enum class Outcome { Up, Skip, Fault };
    // Brings the volume up; `why` says what stopped it otherwise.
    Outcome up(QString *why)
    {
        if (!m_dir.isValid()) {
            *why = QStringLiteral("no temporary folder");
            return Outcome::Fault;
        }
        const QProcess::ExitStatus status = run(QStringLiteral("up"), why);
        if (status == QProcess::NormalExit && m_exitCode == 0) {
            m_up = true;
            return Outcome::Up;
        }
        return m_exitCode == 77 ? Outcome::Skip : Outcome::Fault;
    }
    void down()
    {
        if (!std::exchange(m_up, false))
            return;
        QString ignored;
        run(QStringLiteral("down"), &ignored);
    }

    // The same folder of the volume through each mount.
    QString throughA(const QString &relative) const { return m_dir.filePath(QStringLiteral("mount-a/") + relative); }
    QString throughB(const QString &relative) const { return m_dir.filePath(QStringLiteral("mount-b/") + relative); }

private:
    QProcess::ExitStatus run(const QString &action, QString *output)
    {
        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral("bash"), {qEnvironmentVariable("PARVEL_TEST_GLUSTER_VOLUME"), action, m_dir.path()});
        if (!script.waitForFinished(180000)) {
            script.kill();
            script.waitForFinished();
            *output = QStringLiteral("volume.sh %1 took more than 3 minutes").arg(action);
            m_exitCode = -1;
            return QProcess::CrashExit;
        }
        *output = QString::fromLocal8Bit(script.readAll()).trimmed();
        m_exitCode = script.exitCode();
        return script.exitStatus();
    }

    QTemporaryDir m_dir;
    bool m_up = false;
    int m_exitCode = -1;
};
