// The course's key for signing receipts (wire/signedreceipt.h): an Ed25519 private key in
// PEM, made by `parvel-server receipt-key new FILE` (mode 0600) and given to every server
// of the course's storage root with --receipt-key. Each verdict on a hand-in then gets a
// receipt, numbered by the root's count (storage/receiptsequence.h) and signed as an SSH
// signature in the namespace "parvel-receipt", which `ssh-keygen -Y verify` checks against
// the line `parvel-server receipt-key show FILE` prints for the course to publish.
//
//   receipt-key new FILE       makes the key; never over a file that exists
//   receipt-key show [--name NAME] [--valid-after TIME] [--valid-before TIME] FILE
//                              the allowed-signers line: NAME (the servers' --server-name,
//                              by default this machine's name), the namespace, the dates
//                              (valid-after by default the key file's time, so receipts
//                              signed since it was made stay valid; no end unless given)
//                              and the public key. TIME is 2027-01-20, 2027-01-20T12:00 (local
//                              time) or ssh-keygen's 20270120[1200[00]][Z].
#pragma once

#include "server/common/result.h"
#include "server/storage/storage.h"
#include "tls/sshsig.h"
#include "wire/signedreceipt.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace server {

class ReceiptSigner
{
public:
    // The key at `path`, and the name receipts give as their server.
    static Result<ReceiptSigner> load(const QString &path, QByteArray serverName);

    QByteArray serverName() const { return m_serverName; }

    struct Signed
    {
        QByteArray text;
        QByteArray signature; // armored
        quint64 sequence = 0;
        QByteArray sha256; // of the text, in hexadecimal, for the log
    };
    // The receipt of `facts` with the root's next number and this server's name: for a
    // storage worker, as the count is taken under a lock that another server may hold.
    // `lockWaited` is told how long that was.
    Result<Signed> issue(const Storage &storage, wire::ReceiptFacts facts,
                         std::chrono::milliseconds *lockWaited = nullptr) const;

private:
    ReceiptSigner(sshsig::Ed25519Key key, QByteArray serverName)
        : m_key(std::move(key)), m_serverName(std::move(serverName))
    {
    }

    sshsig::Ed25519Key m_key;
    QByteArray m_serverName;
};

// This machine's name: the servers' name in their receipts unless --server-name says another.
QByteArray defaultServerName();

int receiptKeyCommand(const QStringList &args);

} // namespace server
