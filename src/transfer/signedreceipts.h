// The receipts a server signs (wire/signedreceipt.h), checked and kept beside receipts.csv:
//
//   <folder of receipts.csv>/receipts/20270120-235840_CS101_essay.txt       the receipt
//   <folder of receipts.csv>/receipts/20270120-235840_CS101_essay.txt.sig   its signature
//
// which `ssh-keygen -Y verify` checks against the line the course publishes, with no program
// of ours. A second receipt of the same second, class and file gets "-2" before ".txt".
//
// What a server sends is kept only when it is a receipt of the verdict just given: its
// text reads, it names this user, class and file, its verdict is the one the server said,
// and its size and SHA-256, when it has them, are those of the bytes sent; its signature is
// an SSH signature in the namespace "parvel-receipt" that its own key verifies, and, when
// the course's keys are known (the AllowedSigners setting), a key the course allows for its
// server's name at its time. A hostile or broken server's receipt is not kept.
#pragma once

#include "tls/sshsig.h"
#include "wire/signedreceipt.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace receipts {

// What the client knows of the verdict the receipt is to be about.
struct Expected
{
    QByteArray user;
    QByteArray className;
    QByteArray fileName;
    bool accepted = false;
    qint64 size = 0;
    QByteArray sha256;
};

// The facts of a receipt whose signature checks out: against `signers` when given, else
// against the key it carries; with `expected`, they must be of that verdict. Nothing, with
// why in `why`, otherwise.
std::optional<wire::ReceiptFacts> checkSignedReceipt(const QByteArray &text, const QByteArray &signature,
                                                     const QList<sshsig::AllowedSigner> *signers,
                                                     const Expected *expected, QString *why);

// The allowed-signers file at `path`, or why not.
std::optional<QList<sshsig::AllowedSigner>> readAllowedSigners(const QString &path, QString *why);

// The folder beside the receipts file.
QString signedReceiptsFolder(const QString &receiptsFile);
// Writes the receipt and its signature into `folder` (made when missing); the receipt's
// path, or nothing with why.
std::optional<QString> keepSignedReceipt(const QString &folder, const wire::ReceiptFacts &facts,
                                         const QByteArray &text, const QByteArray &signature, QString *why);

} // namespace receipts
