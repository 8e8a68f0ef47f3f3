// Signature checks against signatures made by the real minisign tool.
#include "MinisignFixture.h"
#include "update/ReleaseSignature.h"

#include <QTemporaryDir>
#include <QTest>

class TestReleaseSignature : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_file;
    QByteArray m_data;

private Q_SLOTS:
    void initTestCase()
    {
        m_file = m_dir.filePath("Tovrin.zip");
        m_data = QByteArray("PK\x03\x04 pretend archive ") + QByteArray(100000, 'z');
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_data);
    }

    void verifies_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("prehashed (minisign's default)") << false;
        QTest::newRow("legacy, over the data itself") << true;
    }
    void verifies()
    {
        QFETCH(bool, legacy);
        MinisignFixture keys;
        QVERIFY(keys.ok());
        const QString signature = keys.sign(m_file, legacy);
        QVERIFY(!signature.isEmpty());
        QVERIFY(signature.split(QLatin1Char('\n'))[1].startsWith(legacy ? "RW" : "RU")); // "Ed" / "ED"
        QVERIFY(ReleaseSignature::verify(keys.publicKeyLine(), signature, m_data));
        QVERIFY(ReleaseSignature::verify(keys.publicKeyFile(), signature, m_data));
        QString crlf = signature;
        QVERIFY(ReleaseSignature::verify(keys.publicKeyLine(), crlf.replace("\n", "\r\n"), m_data));
    }

    // Every way a signature can fail to belong to this archive and this key.
    void refuses()
    {
        MinisignFixture keys, otherKeys;
        QVERIFY(keys.ok() && otherKeys.ok());
        const QString signature = keys.sign(m_file);
        QVERIFY(ReleaseSignature::verify(keys.publicKeyLine(), signature, m_data));

        QByteArray changed = m_data;
        changed[changed.size() / 2] = 'y';
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), signature, changed));
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), signature, m_data.left(m_data.size() - 1)));
        QVERIFY(!ReleaseSignature::verify(otherKeys.publicKeyLine(), signature, m_data));

        QStringList lines = signature.split('\n');
        QStringList trusted = lines;
        trusted[2] = "trusted comment: Tovrin release, edited";
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), trusted.join('\n'), m_data));

        // The same signature bytes under another key id.
        QByteArray raw = QByteArray::fromBase64(lines[1].toLatin1());
        raw[2] = char(raw[2] ^ 1);
        QStringList keyId = lines;
        keyId[1] = QString::fromLatin1(raw.toBase64());
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), keyId.join('\n'), m_data));

        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), QString(), m_data));
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), "not a signature", m_data));
        QVERIFY(!ReleaseSignature::verify(keys.publicKeyLine(), lines.mid(0, 2).join('\n'), m_data));
        QVERIFY(!ReleaseSignature::verify(QString(), signature, m_data));
        QVERIFY(!ReleaseSignature::verify("RWQ-not-base64!", signature, m_data));
    }
};

QTEST_GUILESS_MAIN(TestReleaseSignature)
#include "test_release_signature.moc"
