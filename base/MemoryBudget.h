#pragma once

#include <QImage>
#include <QtGlobal>

namespace mf {

// Every full-size buffer that the export path holds (a decoded layer, the picture read back
// from the temporary bitmap, the JPEG being encoded) draws on one budget of half the
// machine's memory, for as long as it lives. A buffer that would pass the budget is refused
// before it is allocated, so what is allowed really fits.
class MemoryReservation {
public:
    MemoryReservation() = default;
    // Empty (false) when `bytes` do not fit in what is left of the budget.
    explicit MemoryReservation(qint64 bytes);
    MemoryReservation(MemoryReservation&& other) noexcept : bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    MemoryReservation& operator=(MemoryReservation&&) = delete;
    ~MemoryReservation();
    explicit operator bool() const { return bytes_ > 0; }
    // Hands the reserved bytes to whoever frees them with releaseReserved().
    qint64 transfer() {
        const qint64 bytes = bytes_;
        bytes_ = 0;
        return bytes;
    }
    static void releaseReserved(qint64 bytes);

    static qint64 limit();
    // Tests put a small budget in place for the lifetime of one of these.
    struct Override {
        explicit Override(qint64 bytes);
        ~Override();
        qint64 previous;
    };

private:
    qint64 bytes_ = 0;
};

// An image whose pixels are counted against the budget for as long as any copy of them
// lives. Null when the budget or the allocation cannot take it.
QImage budgetedImage(qint64 width, qint64 height, QImage::Format format);

} // namespace mf
