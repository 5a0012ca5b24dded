// The server's certificate and key, read again whenever either file changes (an ACME
// client renews the pair every few weeks, writing new files or pointing its links at new
// ones), without a restart: connections made from then on get the new pair, and those
// already open go on with the one they began with. A pair that does not load keeps the old
// one, and says why once, not at every check.
#pragma once

#include "server/common/filestamp.h"
#include "server/common/result.h"
#include "tls/tlscontext.h"

#include <QString>

#include <utility>

namespace server {

class TlsCertificate
{
public:
    // Whether its contexts take the extended protocol a client offers (tls/tlscontext.h): as
    // the greeting announces the extensions or not. Before load().
    void setExtended(bool extended) { m_extended = extended; }
    // Reads the pair, and remembers the files for reloadIfChanged().
    Result<> load(const QString &certificateFile, const QString &keyFile);
    // Reads the pair again when either file changed since it was last read. True in
    // `reloaded` when it was read again and is now in use.
    Result<> reloadIfChanged(bool *reloaded = nullptr);

    // The files of the pair, and how many times a pair has been loaded from them: whoever
    // holds a copy of the pair in another form (the staff page's) knows when to take it again.
    QString certificateFile() const { return m_certificateFile; }
    QString keyFile() const { return m_keyFile; }
    quint64 generation() const { return m_generation; }

    // What new connections get; null before a pair has loaded.
    const tls::Context &context() const { return m_context; }
    // For the log: "CN=handin.example.edu, valid until 2027-03-01 12:00 UTC".
    QString description() const { return tls::describeCertificate(m_context); }

private:
    using Stamp = FileStamp;
    // Through links, by stat(): the pair is looked at before every accepted connection, and
    // lives on this machine's own disk.
    static Stamp stampOf(const QString &path);

    QString m_certificateFile;
    QString m_keyFile;
    tls::Context m_context;
    bool m_extended = false;
    quint64 m_generation = 0;
    std::pair<Stamp, Stamp> m_loaded;
    std::pair<Stamp, Stamp> m_refused;
};

} // namespace server
