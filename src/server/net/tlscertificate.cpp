/*
 * Builds the TLS context from the certificate and key files, and again once either file's stamp
 * changes. load() records the stamps of each attempt as loaded or refused; reloadIfChanged() calls
 * it only when the present stamps match neither.
 */
#include "server/net/tlscertificate.h"

#include <QFile>

#include <sys/stat.h>

namespace server {

TlsCertificate::Stamp TlsCertificate::stampOf(const QString &path)
{
    struct stat status{};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    // Times are in nanoseconds: 2 s and 5 ns give 2000000005.
    return {status.st_dev, status.st_ino, qint64(status.st_size),
            qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

Result<> TlsCertificate::load(const QString &certificateFile, const QString &keyFile)
{
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
    // Stamped before reading: a change while it is read counts as one to come.
    const std::pair<Stamp, Stamp> stamps{stampOf(certificateFile), stampOf(keyFile)};
    const tls::Made made = tls::serverContext(certificateFile, keyFile, m_extended);
    if (!made.context) {
        // m_context and m_generation stay as they were, so an earlier pair remains in use, and
        // reloadIfChanged() does not try these same files again.
        m_refused = stamps;
        return Failure{made.error};
    }
    m_context = made.context;
    m_loaded = stamps;
    ++m_generation;
    return {};
}

Result<> TlsCertificate::reloadIfChanged(bool *reloaded)
{
    if (reloaded)
        *reloaded = false;
    if (m_certificateFile.isEmpty())
        return {};
    const std::pair<Stamp, Stamp> stamps{stampOf(m_certificateFile), stampOf(m_keyFile)};
    if (stamps == m_loaded || stamps == m_refused)
        return {};
    if (Result<> loaded = load(m_certificateFile, m_keyFile); !loaded)
        return loaded;
    if (reloaded)
        *reloaded = true;
    return {};
}

} // namespace server
