#pragma once

#include <QString>
#include <cstdio>
#include <deque>
#include <mutex>

namespace mf::split {

// `text` with every control character (C0, DEL, C1) and every bidirectional override shown
// as an escape, so that no name in a document can move the cursor, retitle the terminal
// or reorder what is printed around it. `keepNewlines` leaves line feeds as they are.
QString escaped(const QString& text, bool keepNewlines = false);

// Writes `text` in the locale's encoding and flushes.
void print(FILE* stream, const QString& text);

// The progress line, redrawn in place on standard error when that is a terminal: the
// share of the run's layers done and the layer being saved, cut to the terminal's width.
class ProgressLine {
public:
    ProgressLine();
    bool enabled() const { return enabled_; }
    void setTotal(qint64 layers) { total_ = layers; }
    // A layer is started; `what` names it (already escaped).
    void layer(const QString& what);
    void clear();

private:
    bool enabled_;
    bool shown_ = false;
    qint64 total_ = 0;
    qint64 done_ = 0;
};

// What the run prints, in the order of the run's steps even where a layer's file is
// written later on another thread: each report has its place, taken when its step
// starts, and is printed once every report before it is.
class OrderedOutput {
public:
    explicit OrderedOutput(ProgressLine& progress) : progress_(progress) {}
    size_t reserve();
    void fill(size_t id, FILE* stream, const QString& text);
    void add(FILE* stream, const QString& text) {
        fill(reserve(), stream, text);
        flush();
    }
    // Prints the reports whose turn has come; on the main thread only.
    void flush();

private:
    struct Slot {
        bool done = false;
        FILE* stream = nullptr;
        QString text;
    };
    ProgressLine& progress_;
    std::mutex mutex_;
    std::deque<Slot> slots_;
    size_t first_ = 0;
};

} // namespace mf::split
