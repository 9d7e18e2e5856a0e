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
#include <array>
#include <string_view>
#include <type_traits>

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

// The kinds of control the window is made of. A list view's caption is its hover hint,
// a progress bar's its text.
enum class Kind { Button, ListView, Frame, Option, TextBox, ProgressBar, Picture };

struct Control {
    const char* name;
    Kind kind;
    const char* caption;
    int left, top, width, height; // twips, from the parent's top left
    const char* parent;           // a frame of an earlier row; nullptr: the window
    int tabIndex;
};

// Every control of the window, in creation and so stacking order.
constexpr Control kControls[] = {
    {"PushButton16", Kind::Button, "Help", 120, 120, 7800, 405, nullptr, 1},
    {"ListView1", Kind::ListView,
     "Drag and drop files here. Double-click item to remove it. Move bar to right and out of "
     "window to reveal full names.",
     120, 630, 7800, 1575, nullptr, 0},
    {"PushButton1", Kind::Button, "Add PSD File(s)", 120, 2300, 3840, 405, nullptr, 3},
    {"PushButton6", Kind::Button, "Add All PSD File(s) In Folder", 4080, 2300, 3840, 405, nullptr,
     4},
    {"PushButton5", Kind::Button, "Clear List", 120, 2810, 3840, 405, nullptr, 5},
    {"PushButton9", Kind::Button, "Load Sample/Example Files", 4080, 2790, 3840, 405, nullptr, 6},
    {"Frame2", Kind::Frame, "Save As", 120, 3300, 7800, 705, nullptr, 11},
    {"Option1", Kind::Option, "PSD", 240, 300, 975, 255, "Frame2", 14},
    {"Option2", Kind::Option, "JPG", 1440, 300, 975, 255, "Frame2", 13},
    {"Option3", Kind::Option, "BMP", 2640, 300, 975, 255, "Frame2", 12},
    {"Frame1", Kind::Frame, "Save To Folder", 120, 4095, 7800, 780, nullptr, 8},
    {"Text3", Kind::TextBox, "", 240, 300, 6495, 345, "Frame1", 9},
    {"PushButton4", Kind::Button, "...", 6840, 300, 735, 345, "Frame1", 10},
    {"PushButton7", Kind::Button, "Start Saving Layers", 120, 5010, 7800, 405, nullptr, 7},
    {"ProgressBar1", Kind::ProgressBar, "Progress Bar", 120, 5550, 7800, 405, nullptr, 2},
    // Below the visible client area: it only carries the picture of the JPG path.
    {"Creator", Kind::Picture, "", 120, 6480, 615, 495, nullptr, 15},
};

// Frames and the picture box keep their tab index but take no focus.
constexpr bool takesFocus(Kind kind) {
    return kind != Kind::Frame && kind != Kind::Picture;
}

constexpr bool tabIndexesAreDistinctAndDense() {
    for (std::size_t index = 0; index < std::size(kControls); ++index) {
        int holders = 0;
        for (const Control& c : kControls)
            holders += c.tabIndex == int(index);
        if (holders != 1)
            return false;
    }
    return true;
}
static_assert(tabIndexesAreDistinctAndDense());

constexpr bool parentsAreEarlierFrames() {
    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        if (!kControls[i].parent)
            continue;
        bool found = false;
        for (std::size_t j = 0; j < i; ++j)
            found = found || (kControls[j].kind == Kind::Frame &&
                              std::string_view(kControls[j].name) == kControls[i].parent);
        if (!found)
            return false;
    }
    return true;
}
static_assert(parentsAreEarlierFrames());

QWidget* createControl(Kind kind, const QString& caption, QWidget* parent) {
    switch (kind) {
    case Kind::Button:
        return new QPushButton(caption, parent);
    case Kind::ListView: {
        auto* list = new FileList(parent);
        list->setToolTip(caption);
        return list;
    }
    case Kind::Frame:
        return new QGroupBox(caption, parent);
    case Kind::Option:
        return new QRadioButton(caption, parent);
    case Kind::TextBox:
        return new QLineEdit(caption, parent);
    case Kind::ProgressBar: // its text goes through the window's setProgressText
        return new QProgressBar(parent);
    case Kind::Picture:
        return new QLabel(parent);
    }
    Q_UNREACHABLE();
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

    std::array<QWidget*, std::size(kControls)> made{};
    std::array<QWidget*, std::size(kControls)> byTabIndex{};
    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        const Control& c = kControls[i];
        QWidget* parent = c.parent ? findChild<QWidget*>(QLatin1String(c.parent)) : this;
        QWidget* w = createControl(c.kind, QLatin1String(c.caption), parent);
        w->setObjectName(QLatin1String(c.name));
        w->setGeometry(twipsRect(c.left, c.top, c.width, c.height));
        made[i] = w;
        if (takesFocus(c.kind))
            byTabIndex[std::size_t(c.tabIndex)] = w;
    }
    bindControls();
    styleControls(made, pal);
    installEventFilter(this);

    // Tab order by the tab indexes, over the controls that take focus.
    QWidget* previous = nullptr;
    for (QWidget* w : byTabIndex) {
        if (!w)
            continue;
        if (previous)
            setTabOrder(previous, w);
        previous = w;
    }
    connectHandlers();
}

void Form1::bindControls() {
    const auto bind = [this](auto*& member, const char* name) {
        member = findChild<std::remove_reference_t<decltype(member)>>(QLatin1String(name));
    };
    bind(c_.PushButton16, "PushButton16");
    bind(c_.ListView1, "ListView1");
    bind(c_.PushButton1, "PushButton1");
    bind(c_.PushButton6, "PushButton6");
    bind(c_.PushButton5, "PushButton5");
    bind(c_.PushButton9, "PushButton9");
    bind(c_.Frame2, "Frame2");
    bind(c_.Option1, "Option1");
    bind(c_.Option2, "Option2");
    bind(c_.Option3, "Option3");
    bind(c_.Frame1, "Frame1");
    bind(c_.Text3, "Text3");
    bind(c_.PushButton4, "PushButton4");
    bind(c_.PushButton7, "PushButton7");
    bind(c_.ProgressBar1, "ProgressBar1");
    bind(c_.Creator, "Creator");
}

// What each kind needs beyond the table. The event filters carry the pointer rule.
void Form1::styleControls(std::span<QWidget* const> made, const QPalette& pal) {
    // The option buttons' indicators too: a dark desktop would fill them dark around a
    // dark mark. Not the frames, whose palette reaches the folder box and "...".
    QPalette options = pal;
    options.setColor(QPalette::Base, Qt::white);
    options.setColor(QPalette::Text, Qt::black);
    options.setColor(QPalette::ButtonText, Qt::black);
    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        QWidget* w = made[i];
        switch (kControls[i].kind) {
        case Kind::Button:
            w->setFont(arial(11.25));
            w->installEventFilter(this);
            break;
        case Kind::ListView:
            w->setFont(arial(9));
            w->installEventFilter(this);
            static_cast<FileList*>(w)->viewport()->installEventFilter(this);
            break;
        case Kind::Frame:
        case Kind::Option:
            w->setAutoFillBackground(true);
            w->setBackgroundRole(QPalette::Window); // buttons would fill with their face colour
            w->setPalette(kControls[i].kind == Kind::Option ? options : pal);
            if (kControls[i].kind == Kind::Frame)
                w->installEventFilter(this);
            break;
        case Kind::ProgressBar: {
            auto* bar = static_cast<QProgressBar*>(w);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(true);
            bar->setAlignment(Qt::AlignCenter);
            setProgressText(QLatin1String(kControls[i].caption)); // the one bar is ProgressBar1
            break;
        }
        case Kind::TextBox:
        case Kind::Picture:
            break;
        }
    }
}

void Form1::connectHandlers() {
    connect(PushButton16(), &QPushButton::clicked, this, &Form1::PushButton16_Click);
    connect(PushButton4(), &QPushButton::clicked, this, &Form1::PushButton4_Click);
    connect(PushButton1(), &QPushButton::clicked, this, &Form1::PushButton1_Click);
    connect(PushButton5(), &QPushButton::clicked, this, &Form1::PushButton5_Click);
    connect(PushButton6(), &QPushButton::clicked, this, &Form1::PushButton6_Click);
    connect(PushButton7(), &QPushButton::clicked, this, &Form1::PushButton7_Click);
    connect(PushButton9(), &QPushButton::clicked, this, &Form1::PushButton9_Click);
    // A format button's handling runs whenever it becomes selected, by a click or by load.
    connect(Option1(), &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option1_Click();
    });
    connect(Option2(), &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option2_Click();
    });
    connect(Option3(), &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            Option3_Click();
    });
    connect(Text3(), &QLineEdit::textChanged, this, &Form1::Text3_Change);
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
    ListView1()->addColumn();
    Text3()->setText(settings::read(QStringLiteral("Folder"), DesktopFolder() + QLatin1Char('/')));
    bool isNumber = false;
    const int option =
        settings::read(QStringLiteral("Option"), QStringLiteral("1")).toInt(&isNumber);
    if (isNumber && option == 1)
        Option1()->setChecked(true);
    else if (isNumber && option == 2)
        Option2()->setChecked(true);
    else if (isNumber && option == 3)
        Option3()->setChecked(true);
    CheckHostInstalled();
}

void Form1::ApplySkin() {
    // Only the face colour: the text colours go back to the desktop's, which suit it.
    QPalette face;
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(Frame1()),
                       static_cast<QWidget*>(Frame2()), static_cast<QWidget*>(Option1()),
                       static_cast<QWidget*>(Option2()), static_cast<QWidget*>(Option3())})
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
        const bool overSurface = watched == this || watched == Frame1() || watched == Frame2() ||
                                 watched == ListView1() || watched == ListView1()->viewport();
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
            Text3()->setText(picked.endsWith(QLatin1Char('/')) ? picked
                                                               : picked + QLatin1Char('/'));
        });
        g.step(106, [&] { settings::write(QStringLiteral("Folder"), Text3()->text()); });
    });
}

void Form1::PushButton1_Click() {
    runHandler([this] { mf::PushButton1_Click(*ListView1()); });
}

void Form1::PushButton5_Click() {
    runHandler([this] { mf::PushButton5_Click(*ListView1()); });
}

void Form1::PushButton6_Click() {
    runHandler([this] {
        mf::PushButton6_Click(*ListView1(), [this](bool busy) {
            setMousePointer(busy ? Pointer::Busy : Pointer::Normal);
        });
    });
}

void Form1::PushButton9_Click() {
    runHandler([this] { mf::PushButton9_Click(*ListView1()); });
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
    settings::write(QStringLiteral("Folder"), Text3()->text());
}

int Form1::entryCount() const {
    return ListView1()->count();
}
QString Form1::entryText(int position) const {
    return ListView1()->path(position);
}
QString Form1::outputFolder() const {
    return Text3()->text();
}

OutputFormat Form1::selectedFormat() const {
    if (Option1()->isChecked())
        return OutputFormat::Psd;
    if (Option2()->isChecked())
        return OutputFormat::Jpg;
    if (Option3()->isChecked())
        return OutputFormat::Bmp;
    return OutputFormat::None;
}

// The bar is painted at once: the run's next work may take a while before anything else
// lets the window paint.
void Form1::setProgressValue(int value) {
    ProgressBar1()->setValue(value);
    ProgressBar1()->repaint();
}

void Form1::setProgressText(const QString& text) {
    // The bar's format treats "%" as a placeholder; doubled, a name shows as it is.
    ProgressBar1()->setFormat(QString(text).replace(QLatin1Char('%'), QStringLiteral("%%")));
    ProgressBar1()->repaint();
}

void Form1::setBusy(bool busy) {
    setMousePointer(busy ? Pointer::Busy : Pointer::Normal);
}

void Form1::yield() {
    yieldToEvents();
}

} // namespace mf
