// Draws the README's picture of what a document becomes: its layers as a layers panel
// shows them (top-most first, groups indented) beside the file marrowfield-split writes
// for each layer, as JPG.
// Usage: sample-picture DOCUMENT OUT.png   (marrowfield-split is looked for beside it)
#include "Automation.h"
#include "PsdEngine.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using mf::ObjectRef;
using mf::Value;

namespace {

// One line of the picture, appended in the same order as the layers panel lists them.
struct Row {
    int depth = 0;
    QString name;
    bool group = false;
    QImage picture; // the layer's own pixels; null for groups and empty layers
    QString file;   // the name the layer's file gets
};

// The same walk and names as a run: position 1 is the top-most member.
void walk(const ObjectRef& container, bool document, const QString& prefix, int depth,
          std::vector<Row>& rows) {
    // The document and its groups are walked with the same calls, and positions run from 1 to
    // Count.
    const int count = container->call("layers").toObject()->call("Count").toInt();
    for (int i = 1; i <= count; ++i) {
        ObjectRef member =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        const QString name = member->call("name").toText();
        // A group row carries no picture or file. Its members' names take the group's name in
        // their prefix: in Poster.psd, Red is first in Circles inside Shapes, giving
        // "Poster_Shapes_Circles_1_Red.jpg".
        if (member->call("TypeName").toText() == QLatin1String("LayerSet")) {
            rows.push_back({depth, name, true, {}, {}});
            walk(member, false, prefix + '_' + name, depth + 1, rows);
            continue;
        }
        // Copy puts the layer's pixels on the clipboard, and they are read straight after, before
        // the next member is copied.
        member->call("Copy");
        rows.push_back({depth, name, false, QGuiApplication::clipboard()->image(),
                        QStringLiteral("%1_%2_%3.jpg").arg(prefix).arg(i).arg(name)});
    }
}

// A picture scaled into box, over a checkerboard where it is transparent.
void thumbnail(QPainter& p, const QRect& box, const QImage& picture, bool checkers) {
    p.fillRect(box, Qt::white);
    // Grey 5-px squares go where (x/5 + y/5) is odd. Clipping to the box keeps the last row, only
    // 2 px high in a 32-high box, from spilling out.
    if (checkers)
        for (int y = 0; y < box.height(); y += 5)
            for (int x = 0; x < box.width(); x += 5)
                if ((x / 5 + y / 5) % 2)
                    p.fillRect(QRect(box.left() + x, box.top() + y, 5, 5).intersected(box),
                               QColor(215, 215, 215));
    if (!picture.isNull()) {
        // The picture keeps its shape and is centred: a 420×70 picture in a 48×32 box becomes
        // 48×8, placed 12 px below the top.
        const QSize size = picture.size().scaled(box.size(), Qt::KeepAspectRatio);
        const QRect target(box.center() - QPoint(size.width() / 2, size.height() / 2), size);
        p.drawImage(target, picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    p.setPen(QColor(160, 160, 160));
    // Shrinking by one keeps the 1-px frame inside the box, since drawRect draws one past a
    // QRect's right and bottom.
    p.drawRect(box.adjusted(0, 0, -1, -1));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: sample-picture DOCUMENT OUT.png\n", stderr);
        return 2;
    }
    const QString document = QString::fromLocal8Bit(argv[1]);
    const QString base = QFileInfo(document).completeBaseName();
    std::vector<Row> rows;
    try {
        mf::psd::registerEngine();
        ObjectRef host = mf::AutomationRegistry::create(mf::kHostProgId);
        ObjectRef doc = host->call("Open", {document}).toObject();
        // Every row is collected before the split runs, so a failure to open the document ends the
        // program with no picture written.
        walk(doc, true, base, 0, rows);
        doc->call("Close", {Value::int16(2)});
        host->call("quit");
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.description()));
        return 1;
    }
    // The temporary folder and the files split writes into it are removed when main returns, after
    // they have been drawn.
    QTemporaryDir out;
    // marrowfield-split is run from this program's own folder. Any non-zero result, including
    // failing to start it, ends with status 1.
    const int status =
        QProcess::execute(QCoreApplication::applicationDirPath() + "/marrowfield-split",
                          {"--format", "jpg", "--output", out.path(), document});
    if (status != 0) {
        std::fputs("marrowfield-split failed\n", stderr);
        return 1;
    }

    const int rowHeight = 38, header = 40, panelWidth = 300, gap = 70, filesWidth = 380;
    const QSize thumb(48, 32);
    // With 12 rows the picture is 770 × 516: 300 + 70 + 380 + 20 wide, and 40 + 12 × 38 + 20 high.
    QImage picture(panelWidth + gap + filesWidth + 20, header + int(rows.size()) * rowHeight + 20,
                   QImage::Format_RGB32);
    picture.fill(QColor(246, 246, 246));
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(14);
    QFont bold = font;
    bold.setBold(true);

    const QRect panel(10, 10, panelWidth, picture.height() - 20);
    // panel.right() is 309, so the files column starts at x 379.
    const QRect files(panel.right() + gap, 10, filesWidth, panel.height());
    for (const QRect& r : {panel, files}) {
        p.fillRect(r, Qt::white);
        p.setPen(QColor(180, 180, 180));
        p.drawRect(r);
    }
    p.setFont(bold);
    p.setPen(Qt::black);
    p.drawText(panel.adjusted(12, 0, 0, 0).topLeft() + QPoint(0, 26),
               QStringLiteral("Layers of %1").arg(QFileInfo(document).fileName()));
    p.drawText(files.adjusted(12, 0, 0, 0).topLeft() + QPoint(0, 26),
               QStringLiteral("Files written"));

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const int top = panel.top() + header + int(i) * rowHeight;
        const int middle = top + rowHeight / 2;
        p.setPen(QColor(230, 230, 230));
        p.drawLine(panel.left() + 1, top, panel.right() - 1, top);
        // Each nesting level moves the row 22 px to the right.
        int x = panel.left() + 12 + row.depth * 22;
        if (row.group) {
            // A folder as panels draw one.
            p.setPen(QColor(150, 120, 40));
            p.setBrush(QColor(240, 200, 90));
            p.drawRoundedRect(QRect(x, middle - 8, 22, 16), 2, 2);
            p.drawRect(QRect(x, middle - 11, 9, 4));
            p.setBrush(Qt::NoBrush);
            p.setFont(bold);
            p.setPen(Qt::black);
            p.drawText(QPoint(x + 32, middle + 5), row.name);
            continue;
        }
        thumbnail(p, QRect(QPoint(x, middle - thumb.height() / 2), thumb), row.picture, true);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPoint(x + thumb.width() + 10, middle + 5), row.name);

        // A missing or unreadable file loads as a null image, and the row then gets the
        // empty-layer note instead of an arrow.
        const QImage written(out.path() + '/' + row.file);
        p.setPen(QColor(230, 230, 230));
        p.drawLine(files.left() + 1, top, files.right() - 1, top);
        if (written.isNull()) {
            p.setPen(QColor(140, 140, 140));
            p.drawText(QPoint(files.left() + 12, middle + 5),
                       QStringLiteral("no file: the layer is empty"));
            continue;
        }
        p.setPen(QPen(QColor(70, 120, 190), 2));
        // A shaft from panel to files column, and two short strokes meeting at its end form the
        // arrow head.
        p.drawLine(panel.right() + 10, middle, files.left() - 12, middle);
        p.drawLine(files.left() - 12, middle, files.left() - 19, middle - 5);
        p.drawLine(files.left() - 12, middle, files.left() - 19, middle + 5);
        const QRect box(QPoint(files.left() + 12, middle - thumb.height() / 2), thumb);
        thumbnail(p, box, written, false);
        p.setPen(Qt::black);
        p.drawText(QPoint(box.right() + 10, middle + 5), row.file);
    }
    p.end();
    // The image format follows the suffix of the output name.
    if (!picture.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
