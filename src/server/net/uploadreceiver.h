// One upload, from the ".OK" that answers PUT to its verdict: the lines the client sends
// become the file's bytes, and the end line the verdict. No socket: the session hands over
// each line and sends what the line asks for.
#pragma once

#include "server/common/result.h"
#include "server/storage/storage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace server {

class UploadReceiver
{
public:
    // What a line asks the session to send.
    enum class Reply {
        Nothing, // a data line
        Sync,    // "#SYNC": ".SYNC"
        Verdict, // the end line: ".OK", or ".ERROR" with the reason of verdict()
        Whole,   // the end line, when held before the commit: nothing yet (holdBeforeCommit())
    };

    // Asked, once the data is complete and right, whether `size` bytes may be stored in
    // `file` (which it may mark, as late for one); the reason it gives becomes the verdict.
    using Admission = std::function<Result<>(qint64 size, Upload &file)>;

    // `file` receives the bytes; nothing larger than `maxSize` bytes is stored, nor anything
    // that `admit` refuses.
    UploadReceiver(QByteArray name, std::unique_ptr<Upload> file, qint64 maxSize, Admission admit = {});

    QByteArray name() const { return m_name; }
    // What the verdict ".OK" carries after a blank, such as "late: CS101 closed at ...";
    // empty for nothing.
    void setNote(QByteArray note) { m_note = std::move(note); }
    QByteArray note() const { return m_note; }

    // From now on a good upload is not stored at its end line: that line answers Whole, and
    // the upload waits, whole, right and admitted, for commit() or refuse(), after which
    // verdict() holds. So the session can have it judged before it replaces anything.
    void holdBeforeCommit() { m_hold = true; }
    // What the file being written holds before it writes (Upload::memoryHeld()).
    qint64 memoryHeld() const { return m_file ? m_file->memoryHeld() : 0; }
    // The upload waiting for commit() or refuse(); null otherwise.
    const Upload *heldFile() const { return m_held ? m_file.get() : nullptr; }
    // What the file's commit asks last (Upload::CommitCheck).
    void setCommitCheck(Upload::CommitCheck check)
    {
        if (m_file)
            m_file->setCommitCheck(std::move(check));
    }
    void commit();
    void refuse(QString reason);
    // How long the commit waited for the folder's lock.
    std::chrono::milliseconds lockWaited() const { return m_lockWaited; }
    // The SHA-256 of the bytes stored, in lower-case hexadecimal; empty unless stored.
    QByteArray sha256() const { return m_sha256; }
    // The size and SHA-256 of the whole upload, once its end line matched its data, stored
    // or refused after that (by the deadline, the check, the quota); nothing otherwise.
    struct Received
    {
        qint64 size = 0;
        QByteArray sha256;
    };
    const std::optional<Received> &received() const { return m_received; }

    // Lines after the end line are not the upload's and must not be handed over.
    Reply takeLine(QByteArrayView line);
    // Gives the upload up before its end line, for `reason`: what was written goes, and the
    // verdict at the end line is the refusal.
    void abandon(QString reason);

    // Once the end line has come: the number of bytes stored, or the reason for the client.
    Result<qint64> verdict() const;
    // Why the storage failed, for the log only; empty when it did not.
    QString storageFault() const { return m_storageFault; }
    // The earlier versions the history let go when the file was stored, for the log.
    const QList<DroppedVersion> &droppedVersions() const { return m_dropped; }

private:
    void takeData(QByteArrayView line);
    void finish(QByteArrayView endLine);
    void fail(QString reason);

    QByteArray m_name;
    std::unique_ptr<Upload> m_file; // gone once the upload has failed
    std::chrono::milliseconds m_lockWaited{0};
    qint64 m_maxSize = 0;
    Admission m_admit;
    qint64 m_size = 0;
    quint16 m_sum = 0;
    bool m_shortLineSeen = false;
    QString m_failure;
    QString m_storageFault;
    QByteArray m_note;
    QByteArray m_sha256;
    std::optional<Received> m_received;
    bool m_hold = false;
    bool m_held = false;
    QList<DroppedVersion> m_dropped;
};

} // namespace server
