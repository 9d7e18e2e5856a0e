#include "Form1.h"

#include "AddFolder.h"
#include "AddingWays.h"
#include "BatchRun.h"
#include "FileList.h"
#include "Guard.h"
#include "MainRoutines.h"
#include "ProgramFolder.h"
#include "Settings.h"
#include "Splash.h"
#include "Twips.h"
#include "Ui.h"
#include "Yield.h"

#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtEndian>

// The icon lives in a static library, whose resources are not registered by themselves.
static void initShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace mf {

namespace {

QFont arial(double points, bool bold = true) {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

const QString kWhite = QStringLiteral("background-color: #ffffff;");

// A Windows cursor file: an icon directory whose entries carry the hot spot.
QCursor readCursorFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QCursor(Qt::ArrowCursor);
    const QByteArray data = file.readAll();
    if (data.size() < 22)
        return QCursor(Qt::ArrowCursor);
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    if (qFromLittleEndian<quint16>(bytes + 2) != 2)
        return QCursor(Qt::ArrowCursor);
    const int hotX = qFromLittleEndian<quint16>(bytes + 6 + 4);
    const int hotY = qFromLittleEndian<quint16>(bytes + 6 + 6);
    QImage image;
    if (!image.loadFromData(data, "CUR") && !image.loadFromData(data, "ICO"))
        return QCursor(Qt::ArrowCursor);
    return QCursor(QPixmap::fromImage(image), hotX, hotY);
}

} // namespace

Form1::Form1(QWidget* parent) : QWidget(parent) {
    initShellResources();
    setObjectName(QStringLiteral("Form1"));
    buildControls();
}

Form1::~Form1() = default;

void Form1::buildControls() {
    // Fixed single border and no maximise button; the client area is fixed too.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(twips(8040), twips(6075));
    setFont(arial(9));
    setAutoFillBackground(true);
    // White on every desktop, a dark one too, so the text on it must stay dark.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);

    auto button = [this](QWidget* parent, const char* name, const QString& text, QRect geometry) {
        auto* b = new QPushButton(text, parent);
        b->setObjectName(QLatin1String(name));
        b->setFont(arial(11.25));
        b->setGeometry(geometry);
        b->installEventFilter(this);
        return b;
    };

    PushButton16 =
        button(this, "PushButton16", QStringLiteral("Help"), twipsRect(120, 120, 7800, 405));
    ListView1 = new FileList(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(twipsRect(120, 630, 7800, 1575));
    ListView1->setFont(arial(9));
    ListView1->setToolTip(QStringLiteral(
        "Drag and drop files here. Double-click item to remove it. Move bar to right and out of "
        "window to reveal full names."));
    ListView1->installEventFilter(this);
    ListView1->viewport()->installEventFilter(this);
    PushButton1 = button(this, "PushButton1", QStringLiteral("Add PSD File(s)"),
                         twipsRect(120, 2300, 3840, 405));
    PushButton6 = button(this, "PushButton6", QStringLiteral("Add All PSD File(s) In Folder"),
                         twipsRect(4080, 2300, 3840, 405));
    PushButton5 =
        button(this, "PushButton5", QStringLiteral("Clear List"), twipsRect(120, 2810, 3840, 405));
    PushButton9 = button(this, "PushButton9", QStringLiteral("Load Sample/Example Files"),
                         twipsRect(4080, 2790, 3840, 405));

    Frame2 = new QGroupBox(QStringLiteral("Save As"), this);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setGeometry(twipsRect(120, 3300, 7800, 705));
    auto option = [this](const char* name, const QString& text, int left) {
        auto* o = new QRadioButton(text, Frame2);
        o->setObjectName(QLatin1String(name));
        o->setGeometry(twipsRect(left, 300, 975, 255));
        return o;
    };
    Option1 = option("Option1", QStringLiteral("PSD"), 240);
    Option2 = option("Option2", QStringLiteral("JPG"), 1440);
    Option3 = option("Option3", QStringLiteral("BMP"), 2640);

    Frame1 = new QGroupBox(QStringLiteral("Save To Folder"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twipsRect(120, 4095, 7800, 780));
    Text3 = new QLineEdit(Frame1);
    Text3->setObjectName(QStringLiteral("Text3"));
    Text3->setGeometry(twipsRect(240, 300, 6495, 345));
    PushButton4 =
        button(Frame1, "PushButton4", QStringLiteral("..."), twipsRect(6840, 300, 735, 345));

    PushButton7 = button(this, "PushButton7", QStringLiteral("Start Saving Layers"),
                         twipsRect(120, 5010, 7800, 405));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(twipsRect(120, 5550, 7800, 405));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(true);
    ProgressBar1->setAlignment(Qt::AlignCenter);
    setProgressText(QStringLiteral("Progress Bar"));

    // Below the visible client area: it only carries the picture of the JPG path.
    Creator = new QLabel(this);
    Creator->setObjectName(QStringLiteral("Creator"));
    Creator->setGeometry(twipsRect(120, 6480, 615, 495));

    // The option buttons' indicators too: a dark desktop would fill them dark around a
    // dark mark. Not the frames, whose palette reaches the folder box and "...".
    QPalette options = pal;
    options.setColor(QPalette::Base, Qt::white);
    options.setColor(QPalette::Text, Qt::black);
    options.setColor(QPalette::ButtonText, Qt::black);
    for (QWidget* w : {static_cast<QWidget*>(Frame1), static_cast<QWidget*>(Frame2),
                       static_cast<QWidget*>(Option1), static_cast<QWidget*>(Option2),
                       static_cast<QWidget*>(Option3)}) {
        w->setAutoFillBackground(true);
        w->setBackgroundRole(QPalette::Window); // buttons would fill with their face colour
        w->setPalette(qobject_cast<QRadioButton*>(w) ? options : pal);
    }
    Frame1->installEventFilter(this);
    Frame2->installEventFilter(this);
    installEventFilter(this);

    // Tab order by the layout's tab indexes; frames and the picture box take no focus.
    QWidget* order[] = {ListView1,   PushButton16, ProgressBar1, PushButton1, PushButton6,
                        PushButton5, PushButton9,  PushButton7,  Text3,       PushButton4,
                        Option3,     Option2,      Option1};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(PushButton16, &QPushButton::clicked, this, &Form1::PushButton16_Click);
    connect(PushButton4, &QPushButton::clicked, this, &Form1::PushButton4_Click);
    connect(PushButton1, &QPushButton::clicked, this, &Form1::PushButton1_Click);
    connect(PushButton5, &QPushButton::clicked, this, &Form1::PushButton5_Click);
    connect(PushButton6, &QPushButton::clicked, this, &Form1::PushButton6_Click);
    connect(PushButton7, &QPushButton::clicked, this, &Form1::PushButton7_Click);
    connect(PushButton9, &QPushButton::clicked, this, &Form1::PushButton9_Click);
    // A format button's handling runs whenever it becomes selected, by a click or by load.
    connect(Option1, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option1_Click();
    });
    connect(Option2, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option2_Click();
    });
    connect(Option3, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option3_Click();
    });
    connect(Text3, &QLineEdit::textChanged, this, &Form1::Text3_Change);
}

void Form1::Form_Load() {
    if (FileExists(programFolder() + QStringLiteral("/x/o.cjs")))
        ApplySkin();
    CenterForm(*this);
    loadHandPointer();
    MaybeOpenHomePage();
    splash_ = std::make_unique<Splash>();
    splash_->SplashShow();
    setWindowTitle(kAppTitle);
    setWindowIcon(QIcon(QStringLiteral(":/marrowfield/marrowfield.svg")));
    ListView1->addColumn();
    Text3->setText(settings::read(QStringLiteral("Folder"), DesktopFolder() + QLatin1Char('/')));
    bool isNumber = false;
    const int option =
        settings::read(QStringLiteral("Option"), QStringLiteral("1")).toInt(&isNumber);
    if (isNumber && option == 1)
        Option1->setChecked(true);
    else if (isNumber && option == 2)
        Option2->setChecked(true);
    else if (isNumber && option == 3)
        Option3->setChecked(true);
    CheckHostInstalled();
}

void Form1::ApplySkin() {
    // Only the face colour: the text colours go back to the desktop's, which suit it.
    QPalette face;
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(Frame1),
                       static_cast<QWidget*>(Frame2), static_cast<QWidget*>(Option1),
                       static_cast<QWidget*>(Option2), static_cast<QWidget*>(Option3)})
        w->setPalette(face);
    SkinFramework1.call(2, {programFolder() + QStringLiteral("/x/o.cjs"), QString()});
    SkinFramework1.put(1, SkinFramework1.get(1).toInt() | 1);
    SkinFramework1.put(5, true);
    SkinFramework1.put(10, true);
    SkinFramework1.call(3, {QVariant::fromValue(static_cast<qulonglong>(winId()))}, this);
}

void Form1::loadHandPointer() {
    const QString path = programFolder() + QStringLiteral("/HAND-M.CUR");
    if (FileExists(path))
        handCursor_ = readCursorFile(path);
}

void Form1::setMousePointer(Pointer pointer) {
    pointer_ = pointer;
    applyPointer();
}

void Form1::applyPointer() {
    const QCursor cursor = pointer_ == Pointer::Busy   ? QCursor(Qt::WaitCursor)
                           : pointer_ == Pointer::Hand ? handCursor_
                                                       : QCursor(Qt::ArrowCursor);
    // A window-wide pointer: every control shows it, the text box included.
    setCursor(cursor);
    for (QWidget* child : findChildren<QWidget*>())
        child->setCursor(cursor);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
    const bool overButton = qobject_cast<QPushButton*>(watched) != nullptr;
    // Qt tells the window nothing when the pointer goes from a button back onto it (no
    // mouse tracking, no Enter for a parent); every button is surrounded by window
    // background or frame, so leaving a button is moving onto one of those.
    if (event->type() == QEvent::Leave && overButton && pointer_ == Pointer::Hand) {
        setMousePointer(Pointer::Normal);
    } else if ((event->type() == QEvent::MouseMove || event->type() == QEvent::Enter ||
                event->type() == QEvent::HoverMove) &&
               pointer_ != Pointer::Busy) {
        const bool overSurface = watched == this || watched == Frame1 || watched == Frame2 ||
                                 watched == ListView1 || watched == ListView1->viewport();
        if (overButton && pointer_ != Pointer::Hand)
            setMousePointer(Pointer::Hand);
        else if (overSurface && pointer_ != Pointer::Normal)
            setMousePointer(Pointer::Normal);
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Load centres the window before a window manager has framed it, with the client
    // size for the outer one; the window manager's move tells us the frame: centre again.
    if (!centredInFrame_ && isVisible() && frameGeometry().size() != size()) {
        centredInFrame_ = true;
        CenterForm(*this);
    }
}

void Form1::closeEvent(QCloseEvent* event) {
    // Ends the program at once: a handler waiting in a yield unwinds without doing
    // anything more (see runHandler), and every other window goes too.
    beginClosing();
    if (splash_)
        splash_->hide();
    event->accept();
    QCoreApplication::exit(0);
}

void Form1::PushButton16_Click() {
    runHandler([] {
        Guard g(QStringLiteral("in Tessaly11/7/2013.Form1.PushButton16_Click "));
        g.step(100, [] {
            ui().messageBox(QStringLiteral("Questions? Please contact Team Quorvane at ") +
                                kContactPage,
                            kAppTitle, MsgIcon::None, MsgButtons::Ok);
        });
    });
}

void Form1::PushButton4_Click() {
    runHandler([this] {
        Guard g(QStringLiteral("in Tessaly11/7/2013.Form1.PushButton4_Click "));
        QString picked;
        g.step(100, [&] { picked = BrowseForFolder(QStringLiteral("Select Folder")); });
        bool cancelled = false;
        g.step(102, [&] { cancelled = picked.isEmpty(); });
        if (cancelled)
            return;
        // A picked root stays "/": the separator is never doubled.
        g.step(104, [&] {
            Text3->setText(picked.endsWith(QLatin1Char('/')) ? picked : picked + QLatin1Char('/'));
        });
        g.step(106, [&] { settings::write(QStringLiteral("Folder"), Text3->text()); });
    });
}

void Form1::PushButton1_Click() {
    runHandler([this] { mf::PushButton1_Click(*ListView1); });
}

void Form1::PushButton5_Click() {
    runHandler([this] { mf::PushButton5_Click(*ListView1); });
}

void Form1::PushButton6_Click() {
    runHandler([this] {
        mf::PushButton6_Click(*ListView1, [this](bool busy) {
            setMousePointer(busy ? Pointer::Busy : Pointer::Normal);
        });
    });
}

void Form1::PushButton9_Click() {
    runHandler([this] { mf::PushButton9_Click(*ListView1); });
}

void Form1::PushButton7_Click() {
    // A second press during the run's yields is ignored by the run itself.
    runHandler([this] { runBatch(*this); });
}

void Form1::Option1_Click() {
    settings::write(QStringLiteral("Option"), QStringLiteral("1"));
}
void Form1::Option2_Click() {
    settings::write(QStringLiteral("Option"), QStringLiteral("2"));
}
void Form1::Option3_Click() {
    settings::write(QStringLiteral("Option"), QStringLiteral("3"));
}
void Form1::Text3_Change() {
    settings::write(QStringLiteral("Folder"), Text3->text());
}

int Form1::entryCount() const {
    return ListView1->count();
}
QString Form1::entryText(int position) const {
    return ListView1->path(position);
}
QString Form1::outputFolder() const {
    return Text3->text();
}

OutputFormat Form1::selectedFormat() const {
    if (Option1->isChecked())
        return OutputFormat::Psd;
    if (Option2->isChecked())
        return OutputFormat::Jpg;
    if (Option3->isChecked())
        return OutputFormat::Bmp;
    return OutputFormat::None;
}

// The bar is painted at once: the run's next work may take a while before anything else
// lets the window paint.
void Form1::setProgressValue(int value) {
    ProgressBar1->setValue(value);
    ProgressBar1->repaint();
}

void Form1::setProgressText(const QString& text) {
    // The bar's format treats "%" as a placeholder; doubled, a name shows as it is.
    ProgressBar1->setFormat(QString(text).replace(QLatin1Char('%'), QStringLiteral("%%")));
    ProgressBar1->repaint();
}

void Form1::setBusy(bool busy) {
    setMousePointer(busy ? Pointer::Busy : Pointer::Normal);
}

void Form1::yield() {
    yieldToEvents();
}

} // namespace mf
