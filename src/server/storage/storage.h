// Handed-in files on disk: <root>/<class>/<user>/<file name>.
//
// A file is stored atomically: its bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the old file. A lost connection, a refused upload or
// a crash therefore never leaves half a file under the real name, and the earlier hand-in
// stays until the new one is complete. On Linux the temporary file has no name at all until
// the commit (QTemporaryFile makes it with O_TMPFILE), so a crash leaves nothing behind;
// elsewhere, and for the moment between naming and renaming, it is called ".upload-XXXXXX".
// A handed-in name never begins with '.', so such a file can neither collide with one nor
// be listed.
#pragma once

#include "server/common/namecheck.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QTemporaryFile;

namespace server {

// Puts the folder's entries on disk: a rename or link is only durable once its folder is.
bool syncFolder(const QString &folder);

struct StoredFile
{
    QByteArray name;
    qint64 size = 0;
    QDateTime sent; // the file's modification time
};

// `"name",size,"YYYY-MM-DD HH:MM:SS"`, the time in local time.
QByteArray listingLine(const StoredFile &file);

// A file being received. Nothing appears under the real name before commit(); destroying
// an upload that was not committed removes what it wrote.
class Upload
{
public:
    ~Upload();
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;

    Result<> write(QByteArrayView bytes);
    // Notes, at the commit, that this version was handed in late (versions.h).
    void markLate() { m_late = true; }
    // Flushes the bytes to disk and renames them over the real name.
    Result<> commit();

private:
    friend class Storage;
    Upload(std::unique_ptr<QTemporaryFile> file, QString target);

    std::unique_ptr<QTemporaryFile> m_file;
    QString m_target;
    bool m_late = false;
    std::optional<uint> m_readerGroup;
};

class Storage
{
public:
    explicit Storage(QString root);

    QString root() const { return m_root; }
    // Makes new hand-ins, and the folders they are made in, readable by `group` (see
    // readergroup.h).
    void setReaderGroup(std::optional<uint> group) { m_readerGroup = group; }
    QString folder(QByteArrayView className, QByteArrayView user) const;
    QString filePath(QByteArrayView className, QByteArrayView user, QByteArrayView name) const;

    // The handed-in files in name order (byte order); a folder not yet made is empty. Files
    // whose names could not travel in a listing, and anything hidden, are left out.
    QList<StoredFile> list(QByteArrayView className, QByteArrayView user) const;

    // Names must have passed checkName().
    Result<std::unique_ptr<Upload>> beginUpload(QByteArrayView className, QByteArrayView user,
                                                QByteArrayView name) const;
    Result<> remove(QByteArrayView className, QByteArrayView user, QByteArrayView name) const;

    // Removes temporary files that a crash left behind; returns how many. Call at start,
    // before any connection can be receiving into them.
    int sweepStaleUploads() const;

private:
    QString m_root;
    std::optional<uint> m_readerGroup;
};

} // namespace server
