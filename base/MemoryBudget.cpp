/*
 * Keeps one process-wide byte budget of half the physical memory, with an atomic count of the
 * bytes held against it. A reservation adds to the count only when it fits and subtracts on
 * destruction. budgetedImage puts the reserved byte count in a header before the pixels, so the
 * image's cleanup function returns those bytes when the block is freed. Override swaps in a budget
 * and later restores the old one.
 */
#include "MemoryBudget.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace mf {

namespace {

qint64 halfOfMemory() {
    const qint64 physical = qint64(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    // A product that is not positive, as when sysconf fails, falls back to 2 GiB.
    return physical > 0 ? physical / 2 : qint64(2) << 30;
}

std::atomic<qint64> budget{halfOfMemory()};
std::atomic<qint64> held{0};

// The block starts with the count of reserved bytes; the pixels follow it.
constexpr qint64 kHeader = 64;

void releaseImage(void* block) {
    qint64 bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    std::free(block);
    MemoryReservation::releaseReserved(bytes);
}

} // namespace

MemoryReservation::MemoryReservation(qint64 bytes) {
    if (bytes <= 0)
        return;
    qint64 now = held.load();
    // The loop retries when another thread changed the count in between. A refusal leaves bytes_
    // at 0, which reads as false.
    do {
        if (bytes > budget.load() - now)
            return;
    } while (!held.compare_exchange_weak(now, now + bytes));
    bytes_ = bytes;
}

MemoryReservation::~MemoryReservation() {
    releaseReserved(bytes_);
}

void MemoryReservation::releaseReserved(qint64 bytes) {
    held -= bytes;
}

qint64 MemoryReservation::limit() {
    return budget.load();
}

MemoryReservation::Override::Override(qint64 bytes) : previous(budget.exchange(bytes)) {}

MemoryReservation::Override::~Override() {
    budget = previous;
}

QImage budgetedImage(qint64 width, qint64 height, QImage::Format format) {
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (width <= 0 || height <= 0 || width > (INT_MAX - 31) / depth || height > INT_MAX)
        return {};
    // Rows are padded to 32 bits: width 3 at depth 24 gives (72+31)/32*4 = 12 bytes per line.
    const qint64 bytesPerLine = (width * depth + 31) / 32 * 4;
    const qint64 bytes = bytesPerLine * height;
    MemoryReservation reservation(bytes);
    if (!reservation)
        return {};
    auto* block = static_cast<uchar*>(std::malloc(size_t(kHeader + bytes)));
    if (!block)
        return {};
    // The image takes over the reservation: it ends when the last copy lets go of the pixels.
    const qint64 counted = reservation.transfer();
    std::memcpy(block, &counted, sizeof counted);
    QImage image(block + kHeader, int(width), int(height), bytesPerLine, format, releaseImage,
                 block);
    // When the image is null, the block and its reserved bytes are given back here.
    if (image.isNull())
        releaseImage(block);
    return image;
}

} // namespace mf
