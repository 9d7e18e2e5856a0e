/*
 * Writes the run's text to the terminal: it escapes control and bidirectional characters, redraws
 * a one-line progress display on standard error, and prints reports in the order their slots were
 * reserved, clearing the progress line before each one.
 */
#include "Terminal.h"

#include <QList>
#include <algorithm>
#include <cwchar>
#include <sys/ioctl.h>
#include <unistd.h>

namespace mf::split {

namespace {

// C0 controls, DEL, C1 controls, the embedding and override marks U+202A to U+202E, and the
// isolates U+2066 to U+2069.
bool needsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

int terminalColumns() {
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    // When standard error is not a terminal or reports no width, 80 columns are assumed.
    return 80;
}

// `text` cut to fit `columns` terminal cells, wide characters counting two.
QString fitted(const QString& text, int columns) {
    QString out;
    int used = 0;
    for (const uint c32 : text.toUcs4()) {
        const char32_t c = c32;
        // wcwidth gives -1 for unprintable characters, which then take no cells.
        const int w = std::max(0, wcwidth(wchar_t(c)));
        if (used + w > columns)
            break;
        used += w;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

} // namespace

QString escaped(const QString& text, bool keepNewlines) {
    QString out;
    out.reserve(text.size());
    for (const uint c32 : text.toUcs4()) {
        const char32_t c = c32;
        if (!needsEscape(c) || (keepNewlines && c == U'\n'))
            out.append(QString::fromUcs4(&c, 1));
        else if (c < 0x100)
            out.append(QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0')));
        else
            out.append(QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')));
    }
    return out;
}

void print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

ProgressLine::ProgressLine() : enabled_(isatty(fileno(stderr)) != 0) {}

void ProgressLine::layer(const QString& what) {
    ++done_;
    if (!enabled_)
        return;
    const qint64 total = std::max(total_, done_);
    // The share counts layers finished before this one, so the first of 4 shows 0%; the total is
    // never below done_, so the share stays at or under 100.
    const QString line = QStringLiteral("%1% %2/%3 %4")
                             .arg((done_ - 1) * 100 / total, 3)
                             .arg(done_)
                             .arg(total)
                             .arg(what);
    // One cell short of the width: a line filling the last column wraps on some terminals.
    print(stderr, QStringLiteral("\r\033[K") + fitted(line, terminalColumns() - 1));
    shown_ = true;
}

void ProgressLine::clear() {
    if (shown_)
        print(stderr, QStringLiteral("\r\033[K"));
    shown_ = false;
}

size_t OrderedOutput::reserve() {
    const std::lock_guard lock(mutex_);
    slots_.push_back({});
    // Ids count from the start of the run, since first_ is the number of slots already printed and
    // dropped.
    return first_ + slots_.size() - 1;
}

void OrderedOutput::fill(size_t id, FILE* stream, const QString& text) {
    const std::lock_guard lock(mutex_);
    slots_[id - first_] = {true, stream, text};
}

void OrderedOutput::flush() {
    const std::lock_guard lock(mutex_);
    // Printing stops at the first slot not yet filled, so later reports wait even when they are
    // ready; a slot with empty text takes its turn without printing.
    for (; !slots_.empty() && slots_.front().done; ++first_) {
        const Slot slot = std::move(slots_.front());
        slots_.pop_front();
        if (slot.text.isEmpty())
            continue;
        progress_.clear();
        print(slot.stream, slot.text);
    }
}

} // namespace mf::split
