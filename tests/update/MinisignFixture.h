#pragma once

// Keys and signatures made by the real minisign tool, in a folder of the test's own.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class MinisignFixture {
public:
    // A fresh key pair without a password. `ok()` tells whether minisign made it.
    MinisignFixture()
    {
        m_ok = runMinisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicKeyPath(),
                            QStringLiteral("-s"), secretKeyPath()});
    }

    bool ok() const { return m_ok; }
    QString publicKeyPath() const { return m_dir.filePath(QStringLiteral("key.pub")); }
    QString secretKeyPath() const { return m_dir.filePath(QStringLiteral("key.sec")); }
    // The whole .pub file and its base64 line (what the build's key variable holds).
    QString publicKeyFile() const { return QString::fromUtf8(read(publicKeyPath())); }
    QString publicKeyLine() const { return publicKeyFile().trimmed().split(QLatin1Char('\n')).last(); }

    // The .minisig text for `file` with the trusted comment `comment`; `legacy` signs the data itself
    // instead of its BLAKE2b digest.
    QString sign(const QString &file, bool legacy = false, const QString &comment = QStringLiteral("Tovrin release")) const
    {
        const QString signature = m_dir.filePath(QStringLiteral("out.minisig"));
        QStringList arguments{QStringLiteral("-S"),
                              QStringLiteral("-s"),
                              secretKeyPath(),
                              QStringLiteral("-m"),
                              file,
                              QStringLiteral("-x"),
                              signature,
                              QStringLiteral("-t"),
                              comment};
        if (legacy)
            arguments << QStringLiteral("-l");
        if (!runMinisign(arguments))
            return {};
        return QString::fromUtf8(read(signature));
    }

private:
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool runMinisign(const QStringList &arguments)
    {
        QProcess minisign;
        minisign.setStandardInputFile(QProcess::nullDevice());
        minisign.start(QStringLiteral("minisign"), arguments);
        return minisign.waitForFinished(30000) && minisign.exitStatus() == QProcess::NormalExit &&
               minisign.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
};
