// OpenSSH's own check of a signed receipt, `ssh-keygen -Y verify`, as a student runs it:
// the test's verdict on our signatures comes from a program that is not ours.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <optional>

inline QString sshKeygenProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
}

// What ssh-keygen says of `signature` on `message` for `principal`, with the allowed
// signers `allowedSigners`, at `verifyTime` (its YYYYMMDD[HHMM[SS]][Z], or now): its exit
// code (0 for a good signature) and its words; nothing when it did not run.
struct SshKeygenVerdict
{
    int exitCode = -1;
    QByteArray said;
};
inline std::optional<SshKeygenVerdict> sshKeygenVerify(const QByteArray &message, const QByteArray &signature,
                                                       const QByteArray &allowedSigners, const QByteArray &principal,
                                                       const QByteArray &nameSpace = "parvel-receipt",
                                                       const QByteArray &verifyTime = {})
{
    QTemporaryDir dir;
    const QString signers = dir.filePath(QStringLiteral("allowed_signers"));
    const QString sig = dir.filePath(QStringLiteral("receipt.sig"));
    for (const auto &[path, bytes] : {std::pair{signers, allowedSigners}, std::pair{sig, signature}}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return std::nullopt;
    }
    QStringList arguments{"-Y", "verify", "-f", signers, "-I", QString::fromUtf8(principal), "-n",
                          QString::fromUtf8(nameSpace), "-s", sig};
    if (!verifyTime.isEmpty())
        arguments << "-O" << QStringLiteral("verify-time=") + QString::fromLatin1(verifyTime);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(sshKeygenProgram(), arguments);
    if (!process.waitForStarted())
        return std::nullopt;
    process.write(message);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return SshKeygenVerdict{process.exitCode(), process.readAll()};
}
