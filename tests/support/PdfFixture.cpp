#include "support/PdfFixture.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>

void PdfFixture::write(const QString &path, const QStringList &pages)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    painter.setFont(font);
    for (qsizetype i = 0; i < pages.size(); ++i) {
        if (i > 0)
            writer.newPage();
        if (pages[i] == imageOnly) {
            QImage picture(300, 200, QImage::Format_RGB32);
            picture.fill(Qt::white);
            QPainter ink(&picture);
            ink.fillRect(20, 20, 260, 30, Qt::black); // a "scanned" line: pixels, not text
            ink.end();
            painter.drawImage(QPointF(40, 40), picture);
            continue;
        }
        int y = 40;
        for (const QString &line : pages[i].split(QLatin1Char('\n'))) {
            painter.drawText(QPointF(40, y), line);
            y += 14;
        }
    }
}

void PdfFixture::writeLines(const QString &path, const QStringList &lines)
{
    QByteArray content = "BT /F1 12 Tf 72 760 Td 14 TL\n";
    for (const QString &line : lines) {
        QByteArray escaped = line.toLatin1();
        escaped.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)");
        content += "(" + escaped + ") Tj T*\n";
    }
    content += "ET\n";

    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(pdf);
}

// pdfium keeps per-document and per-page caches that QtPdf never hands back (it never shuts the
// library down); they are not ours to free.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt6Pdf.so\n";
}
