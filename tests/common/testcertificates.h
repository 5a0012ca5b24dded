// Certificates for the TLS tests, made at test time with the openssl command in a folder of
// their own, so that no key is ever committed. Every server certificate is made for
// 127.0.0.1 and localhost, but for the one made for another host:
//
//   ca.pem                   the authority the tests trust (as a client's TlsCaFile)
//   chain.pem / chain.key    a certificate issued by an intermediate authority, which the
//                            file carries after it: a trusted chain
//   renewed.pem / .key       another certificate from the authority, to replace a pair with
//   selfsigned.pem / .key    its own authority: trusted only when it is the trust file
//   otherhost.pem / .key     from the authority, for other.example.org only
//   expired.pem / .key       from the authority, valid in January 2020 only
//
// make() returns an empty text when all went well, or what openssl said.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates
{
public:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString make()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString config = path(QStringLiteral("openssl.cnf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write ") + config;
        // One configuration for every step, so that the system's openssl.cnf adds nothing.
        file.write("[req]\n"
                   "distinguished_name = dn\n"
                   "[dn]\n"
                   "[ca]\n"
                   "default_ca = testca\n"
                   "[testca]\n"
                   "database = index.txt\n"
                   "new_certs_dir = .\n"
                   "serial = serial\n"
                   "default_md = sha256\n"
                   "policy = anything\n"
                   "unique_subject = no\n"
                   "[anything]\n"
                   "commonName = supplied\n"
                   "[authority]\n"
                   "basicConstraints = critical, CA:true\n"
                   "keyUsage = critical, keyCertSign, cRLSign\n"
                   "subjectKeyIdentifier = hash\n"
                   "[local]\n"
                   "basicConstraints = CA:false\n"
                   "extendedKeyUsage = serverAuth\n"
                   "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                   "[other]\n"
                   "basicConstraints = CA:false\n"
                   "extendedKeyUsage = serverAuth\n"
                   "subjectAltName = DNS:other.example.org\n");
        file.close();
        QFile::remove(path(QStringLiteral("index.txt")));
        QFile index(path(QStringLiteral("index.txt")));
        QFile serial(path(QStringLiteral("serial")));
        if (!index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly) || serial.write("1000\n") != 5)
            return QStringLiteral("cannot write the authority's database");
        index.close();
        serial.close();

        QString fault;
        const auto run = [&](const QStringList &arguments) {
            if (!fault.isEmpty())
                return;
            QProcess openssl;
            openssl.setWorkingDirectory(m_dir.path());
            openssl.setProcessChannelMode(QProcess::MergedChannels);
            openssl.start(QStringLiteral("openssl"), arguments);
            if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
                || openssl.exitCode() != 0)
                fault = QStringLiteral("openssl %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(openssl.readAll()));
        };
        const auto key = [](const QString &name) {
            return QStringList{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                               QStringLiteral("-keyout"), name + QStringLiteral(".key")};
        };
        const auto selfSigned = [&](const QString &name, const QString &subject, const QString &extensions) {
            run(QStringList{QStringLiteral("req"), QStringLiteral("-config"), config, QStringLiteral("-x509"),
                            QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"), subject,
                            QStringLiteral("-extensions"), extensions, QStringLiteral("-out"), name + QStringLiteral(".pem")}
                + key(name));
        };
        // `name`.pem issued by `issuer` with `extensions`, for 30 days from now, or for the
        // dates given as YYMMDDHHMMSSZ.
        const auto issue = [&](const QString &name, const QString &issuer, const QString &subject,
                               const QString &extensions, const QStringList &dates = {}) {
            run(QStringList{QStringLiteral("req"), QStringLiteral("-config"), config, QStringLiteral("-new"),
                            QStringLiteral("-subj"), subject, QStringLiteral("-out"), name + QStringLiteral(".csr")}
                + key(name));
            QStringList validity = dates.isEmpty() ? QStringList{QStringLiteral("-days"), QStringLiteral("30")}
                                                   : QStringList{QStringLiteral("-startdate"), dates.value(0),
                                                                 QStringLiteral("-enddate"), dates.value(1)};
            run(QStringList{QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                            QStringLiteral("-config"), config, QStringLiteral("-cert"), issuer + QStringLiteral(".pem"),
                            QStringLiteral("-keyfile"), issuer + QStringLiteral(".key"), QStringLiteral("-extfile"),
                            config, QStringLiteral("-extensions"), extensions, QStringLiteral("-in"),
                            name + QStringLiteral(".csr"), QStringLiteral("-out"), name + QStringLiteral(".pem")}
                + validity);
        };

        selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=Parvel Test Authority"), QStringLiteral("authority"));
        issue(QStringLiteral("intermediate"), QStringLiteral("ca"), QStringLiteral("/CN=Parvel Test Intermediate"),
              QStringLiteral("authority"));
        issue(QStringLiteral("leaf"), QStringLiteral("intermediate"), QStringLiteral("/CN=localhost"),
              QStringLiteral("local"));
        issue(QStringLiteral("renewed"), QStringLiteral("ca"), QStringLiteral("/CN=localhost renewed"),
              QStringLiteral("local"));
        selfSigned(QStringLiteral("selfsigned"), QStringLiteral("/CN=localhost self-signed"), QStringLiteral("local"));
        issue(QStringLiteral("otherhost"), QStringLiteral("ca"), QStringLiteral("/CN=other.example.org"),
              QStringLiteral("other"));
        issue(QStringLiteral("expired"), QStringLiteral("ca"), QStringLiteral("/CN=localhost expired"),
              QStringLiteral("local"), {QStringLiteral("200101000000Z"), QStringLiteral("200131000000Z")});
        if (!fault.isEmpty())
            return fault;
        // The chain as an ACME client writes it: the certificate, then its issuer.
        if (!concatenate({QStringLiteral("leaf.pem"), QStringLiteral("intermediate.pem")}, QStringLiteral("chain.pem"))
            || !QFile::copy(path(QStringLiteral("leaf.key")), path(QStringLiteral("chain.key"))))
            return QStringLiteral("cannot write chain.pem");
        return {};
    }

private:
    bool concatenate(const QStringList &parts, const QString &into) const
    {
        QFile out(path(into));
        if (!out.open(QIODevice::WriteOnly))
            return false;
        for (const QString &part : parts) {
            QFile in(path(part));
            if (!in.open(QIODevice::ReadOnly) || out.write(in.readAll()) < 0)
                return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
};
