#include "support/PdfFixture.h"
#include "ui/common/ResumeImporter.h"
#include "ui/common/ResumeLoader.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPdfDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

using Text = std::optional<QString>;
Q_DECLARE_METATYPE(Text)

namespace QTest {
template <> inline char *toString(const Text &text)
{
    return qstrdup(text ? ('"' + text->left(200).toUtf8() + '"').constData() : "none");
}
} // namespace QTest

namespace {

// Root reads every file whatever its mode. While this lives, the calling thread reads files
// like any other user: its effective capabilities lose the two that bypass file permissions.
class FilePermissionsEnforced {
public:
    FilePermissionsEnforced()
    {
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~FilePermissionsEnforced()
    {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestResumeImporter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textFromFile_data();
    void textFromFile();
    void pdfTextIsTrimmedOnlyAtTheEnds();
    void backgroundReadDeliversOnTheMainThread();
    void newestLoadWins();
    void pickFileCancelledGivesNone();
    void pickFileReadsTheChosenFile();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void TestResumeImporter::initTestCase()
{
    QVERIFY(m_dir.isValid());
    PdfFixture::writeLines(path("leading.pdf"), {"   ", "", "  Jane Doe", "Senior engineer   "});
    PdfFixture::write(path("pages.pdf"),
                      {QStringLiteral("Page one"), QStringLiteral("Page two"), QStringLiteral("Page three")});
    PdfFixture::write(path("scan.pdf"), {PdfFixture::imageOnly});
    PdfFixture::write(path("text-then-scan.pdf"), {QStringLiteral("Only words"), PdfFixture::imageOnly});
    PdfFixture::write(path("Resume.PDF"), {QStringLiteral("Upper case name")});
    writeBytes(path("corrupt.pdf"), "%PDF-1.7\n1 0 obj << /Type /Catalog broken");
    writeBytes(path("notes.txt"), "\n\n  Jane Doe — café 😀 🇫🇷  \n\t");
    writeBytes(path("notes.md"), "# Jane\n\n*engineer*\n");
    writeBytes(path("empty.txt"), "");
    writeBytes(path("latin1.txt"), "caf\xe9 cr\xe8me");
    writeBytes(path("cv.docx"), QByteArray::fromHex("504b0304140006000800ffd8ff00e1"));
    writeBytes(path("unreadable.txt"), "secret");
    QFile::setPermissions(path("unreadable.txt"), QFileDevice::Permissions());
    QDir(m_dir.path()).mkdir("folder.pdf");
    QFile::link(path("loop-a"), path("loop-b"));
    QFile::link(path("loop-b"), path("loop-a"));
    QFile::link(path("notes.txt"), path("link-to-notes.txt"));
    QVERIFY(::mkfifo(path("pipe.txt").toLocal8Bit().constData(), 0600) == 0);

    // Larger than any resume: yields none rather than a frozen window and a lost resume.
    QFile big(path("huge.txt"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    const QByteArray line(1024, 'x');
    for (int i = 0; i < 50 * 1024; ++i)
        big.write(line);
    big.close();

    // A password-protected copy (AES-256, a user password is needed to open it).
    const QString qpdf = QStandardPaths::findExecutable("qpdf");
    QVERIFY2(!qpdf.isEmpty(), "qpdf (scripts/install-deps.sh) makes the encrypted PDF");
    QCOMPARE(QProcess::execute(
                 qpdf, {"--encrypt", "user-pass", "owner-pass", "256", "--", path("pages.pdf"), path("locked.pdf")}),
             0);
}

void TestResumeImporter::textFromFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Text>("expected");

    const Text none;
    QTest::newRow("pdf, blank lines and trailing spaces trimmed")
        << "leading.pdf" << Text("Jane Doe\r\nSenior engineer");
    QTest::newRow("pdf pages in order") << "pages.pdf" << Text("Page one\nPage two\nPage three");
    QTest::newRow("pdf without a text layer gives empty text") << "scan.pdf" << Text("");
    QTest::newRow("text page then scanned page") << "text-then-scan.pdf" << Text("Only words");
    QTest::newRow("upper-case extension is a pdf") << "Resume.PDF" << Text("Upper case name");
    QTest::newRow("corrupt pdf") << "corrupt.pdf" << none;
    QTest::newRow("password-protected pdf") << "locked.pdf" << none;
    QTest::newRow("utf-8 kept exactly, white space included")
        << "notes.txt" << Text(QStringLiteral("\n\n  Jane Doe — café 😀 🇫🇷  \n\t"));
    QTest::newRow("markdown read as text") << "notes.md" << Text("# Jane\n\n*engineer*\n");
    QTest::newRow("empty text file gives empty text") << "empty.txt" << Text("");
    QTest::newRow("invalid utf-8") << "latin1.txt" << none;
    QTest::newRow("other document, not utf-8") << "cv.docx" << none;
    QTest::newRow("unreadable") << "unreadable.txt" << none;
    QTest::newRow("directory") << "folder.pdf" << none;
    QTest::newRow("symlink loop") << "loop-a" << none;
    QTest::newRow("symlink to a text file")
        << "link-to-notes.txt" << Text(QStringLiteral("\n\n  Jane Doe — café 😀 🇫🇷  \n\t"));
    QTest::newRow("fifo is not read (would block)") << "pipe.txt" << none;
    QTest::newRow("removed before reading") << "gone.txt" << none;
    QTest::newRow("50 MB text file") << "huge.txt" << none;
}

void TestResumeImporter::textFromFile()
{
    QFETCH(QString, name);
    QFETCH(Text, expected);
    FilePermissionsEnforced asUser;
    QCOMPARE(ResumeImporter::text(path(name)), expected);
    QCOMPARE(ResumeImporter::text(QUrl::fromLocalFile(path(name))), expected);
}

void TestResumeImporter::pdfTextIsTrimmedOnlyAtTheEnds()
{
    // The fixture is only meaningful if the extractor itself gives the surrounding white space.
    QPdfDocument document;
    QCOMPARE(document.load(path("leading.pdf")), QPdfDocument::Error::None);
    const QString raw = document.getAllText(0).text();
    QVERIFY2(raw != raw.trimmed(), qPrintable("raw text has no white space to trim: " + raw));
    QCOMPARE(ResumeImporter::text(path("leading.pdf")), Text(raw.trimmed()));
}

void TestResumeImporter::backgroundReadDeliversOnTheMainThread()
{
    QCOMPARE(ResumeImporter::text(QUrl("https://example.com/cv.pdf")), Text());

    ResumeLoader loader;
    QThread *deliveredOn = nullptr;
    QString delivered;
    connect(&loader, &ResumeLoader::loaded, this, [&](const QString &text) {
        deliveredOn = QThread::currentThread();
        delivered = text;
    });
    loader.load(QUrl::fromLocalFile(path("pages.pdf")));
    QVERIFY(loader.busy());
    QTRY_VERIFY(!loader.busy());
    QCOMPARE(deliveredOn, QThread::currentThread());
    QCOMPARE(delivered, QStringLiteral("Page one\nPage two\nPage three"));

    // A file that gives nothing emits nothing.
    QSignalSpy loaded(&loader, &ResumeLoader::loaded);
    loader.load(QUrl::fromLocalFile(path("corrupt.pdf")));
    QTRY_VERIFY(!loader.busy());
    QCOMPARE(loaded.size(), 0);
}

void TestResumeImporter::newestLoadWins()
{
    ResumeLoader loader;
    QSignalSpy loaded(&loader, &ResumeLoader::loaded);
    loader.load(QUrl::fromLocalFile(path("pages.pdf")));
    loader.load(QUrl::fromLocalFile(path("notes.md")));
    QTRY_VERIFY(!loader.busy());
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first().first().toString(), QStringLiteral("# Jane\n\n*engineer*\n"));
}

static QFileDialog *openDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

void TestResumeImporter::pickFileCancelledGivesNone()
{
    QFuture<Text> picked = ResumeImporter::pickFile();
    QTRY_VERIFY(openDialog());
    QFileDialog *dialog = openDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose your resume (PDF or text)"));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(dialog->mimeTypeFilters(), QStringList({"application/pdf", "text/plain", "text/markdown"}));
    dialog->reject();
    QTRY_VERIFY(picked.isFinished());
    QCOMPARE(picked.result(), Text());
}

void TestResumeImporter::pickFileReadsTheChosenFile()
{
    QFuture<Text> picked = ResumeImporter::pickFile();
    QTRY_VERIFY(openDialog());
    QFileDialog *dialog = openDialog();
    dialog->setDirectory(m_dir.path());
    dialog->selectFile(path("Resume.PDF"));
    QMetaObject::invokeMethod(dialog, "accept"); // the Open button
    QTRY_VERIFY(picked.isFinished());
    QCOMPARE(picked.result(), Text("Upper case name"));
}

QTEST_MAIN(TestResumeImporter)
#include "test_resume_importer.moc"
