/*
 * Collects a class into a scratch folder, then packs the files found there into a tar written to a
 * second temporary file. makeClassArchive() drives both steps, and addFile() streams one file at a
 * time, so a large hand-in is never held whole in memory. The scratch folder goes when the
 * function returns. What collect could not take is passed on in the result, but a file that cannot
 * be packed fails the whole archive.
 */
#include "server/web/classarchive.h"

#include "server/course/collect.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace server::web {

namespace {

// Freeing also closes an archive still open, which may write to its descriptor once more.
struct ArchiveDeleter
{
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryDeleter
{
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

QString archiveError(archive *a)
{
    return QStringLiteral("the archive: ") + QString::fromLocal8Bit(archive_error_string(a));
}

// Adds the file at `path` as `name`.
Result<> addFile(archive *out, const QString &path, const QByteArray &name)
{
    // O_NOFOLLOW turns a symbolic link at the end of the path into an error instead of packing its
    // target.
    const Fd in(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status{};
    if (!in || ::fstat(in.get(), &status) != 0)
        return Failure{path + QStringLiteral(": ") + errnoText()};
    const std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.constData());
    // The header goes out before the data, so the loop below must deliver exactly this many bytes.
    archive_entry_set_size(entry.get(), status.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (archive_write_header(out, entry.get()) != ARCHIVE_OK)
        return Failure{archiveError(out)};
    char block[64 * 1024];
    // Bytes appended since the fstat() are left out, and an early end is an error. A file of
    // 100000 bytes takes one full block of 65536 and then 34464, or more rounds if read() returns
    // less.
    for (qint64 left = status.st_size; left > 0;) {
        const ssize_t got = ::read(in.get(), block, size_t(std::min<qint64>(left, sizeof block)));
        if (got <= 0)
            return Failure{path + QStringLiteral(": ") + (got < 0 ? errnoText() : QStringLiteral("shorter than it was"))};
        if (archive_write_data(out, block, size_t(got)) != got)
            return Failure{archiveError(out)};
        left -= got;
    }
    return {};
}

} // namespace

Result<Archive> makeClassArchive(const ArchiveInput &input)
{
    const Storage storage(input.root);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return Failure{QStringLiteral("no temporary folder: ") + scratch.errorString()};
    const QString collected = scratch.filePath(QStringLiteral("class"));
    const Result<Fd> out = openCollectFolder(collected, storage, std::nullopt);
    if (!out)
        return Failure{out.error()};
    CollectOptions options;
    options.classes = input.classes ? &*input.classes : nullptr;
    const Result<CollectSummary> summary = collectClass(storage, &input.accounts, input.className, out->get(), options);
    if (!summary)
        return Failure{summary.error()};

    Archive result;
    result.problems = summary->problems;
    result.file = Fd(::open(QFile::encodeName(QDir::tempPath()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!result.file)
        return Failure{QStringLiteral("no temporary file for the archive: ") + errnoText()};
    // Declared after `result`, so on a failure it is freed while the descriptor is still open.
    // libarchive does not close that descriptor.
    const std::unique_ptr<archive, ArchiveDeleter> packed(archive_write_new());
    if (archive_write_add_filter_gzip(packed.get()) != ARCHIVE_OK
        || archive_write_set_format_pax_restricted(packed.get()) != ARCHIVE_OK
        || archive_write_open_fd(packed.get(), result.file.get()) != ARCHIVE_OK)
        return Failure{archiveError(packed.get())};
    // Sorted, so that the same hand-ins make the same archive.
    QStringList paths;
    QDirIterator files(collected, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext())
        paths.append(files.next());
    paths.sort();
    const QDir base(collected);
    for (const QString &path : std::as_const(paths)) {
        const QByteArray name = input.className + '/' + base.relativeFilePath(path).toUtf8();
        if (const Result<> added = addFile(packed.get(), path, name); !added)
            return Failure{added.error()};
    }
    // Writes what the compressor still holds and the end of the tar. The deleter would drop an
    // error here, and the size below is right only after this.
    if (archive_write_close(packed.get()) != ARCHIVE_OK)
        return Failure{archiveError(packed.get())};
    result.size = ::lseek(result.file.get(), 0, SEEK_END);
    ::lseek(result.file.get(), 0, SEEK_SET);
    return result;
}

} // namespace server::web
