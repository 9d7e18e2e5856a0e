#include "MappedFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace mf::psd {

namespace {

// One registered mapping. Writers bracket every change with an odd sequence number, so the
// handler never takes a half-written range for a mapping (a sequence lock it only reads).
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<unsigned> sequence{0};
    std::atomic<std::uintptr_t> begin{0}, end{0};
    std::atomic<bool> damaged{false};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler may only touch lock-free atomics");

// Far more documents than a run keeps open at once; the table never grows, as the
// handler could not follow it.
std::array<Slot, 256> registered;
std::uintptr_t pageSize = 0;
struct sigaction previous {};

void setRange(Slot& s, std::uintptr_t begin, std::uintptr_t end) {
    s.sequence.fetch_add(1, std::memory_order_acq_rel);
    s.begin.store(begin, std::memory_order_relaxed);
    s.end.store(end, std::memory_order_relaxed);
    s.sequence.fetch_add(1, std::memory_order_release);
}

// The mapping holding addr, or null. A slot that changes meanwhile cannot hold it: its
// mapping is being made or unmade, and neither is read then.
Slot* slotHolding(std::uintptr_t addr) {
    for (Slot& s : registered) {
        const unsigned before = s.sequence.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        const std::uintptr_t begin = s.begin.load(std::memory_order_relaxed);
        const std::uintptr_t end = s.end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.sequence.load(std::memory_order_relaxed) == before && begin <= addr && addr < end)
            return &s;
    }
    return nullptr;
}

void onBusError(int number, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // Only a fault of the kernel's own (si_code > 0) has a meaningful address.
    if (info->si_code > 0) {
        const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (Slot* s = slotHolding(addr)) {
            // Everything from here on is gone when the file was cut short; the reader fails
            // at its next check anyway, so one fault per mapping is enough.
            const std::uintptr_t page = addr & ~(pageSize - 1);
            const std::uintptr_t end = s->end.load(std::memory_order_relaxed);
            if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
                s->damaged.store(true, std::memory_order_release);
                errno = savedErrno;
                return;
            }
        }
    }
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(number);
    } else if (info->si_code > 0 || previous.sa_handler == SIG_DFL) {
        // The default action: a fault recurs on return, a sent signal is raised again and
        // delivered once the handler returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &fallback, nullptr);
        if (info->si_code <= 0)
            raise(SIGBUS);
    }
    errno = savedErrno;
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previous);
    });
}

} // namespace

MappedFile::~MappedFile() {
    if (slot_ >= 0) {
        Slot& s = registered[size_t(slot_)];
        setRange(s, 0, 0);
        s.taken.store(false, std::memory_order_release);
    }
    if (data_)
        munmap(const_cast<uchar*>(data_), mapped_);
}

QString MappedFile::map(FileDescriptor fd) {
    fd_ = std::move(fd);
    if (::fstat(fd_.get(), &seen_) != 0)
        return qt_error_string(errno);
    size_ = quint64(seen_.st_size);
    if (size_ == 0)
        return {};
    installHandler();
    for (size_t i = 0; i < registered.size() && slot_ < 0; ++i) {
        bool free = false;
        if (registered[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            slot_ = int(i);
    }
    if (slot_ < 0)
        return QStringLiteral("too many documents are open at once");
    mapped_ = size_t((size_ + pageSize - 1) / pageSize * pageSize);
    void* p = mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED)
        return QStringLiteral("it cannot be mapped into memory (%1)").arg(qt_error_string(errno));
    data_ = static_cast<const uchar*>(p);
    Slot& s = registered[size_t(slot_)];
    s.damaged.store(false, std::memory_order_relaxed);
    setRange(s, std::uintptr_t(p), std::uintptr_t(p) + mapped_);
    return {};
}

void MappedFile::release(quint64 offset, quint64 length) const {
    if (!data_ || length == 0 || offset >= size_)
        return;
    const quint64 start = offset / pageSize * pageSize;
    const quint64 end = std::min(size_, offset + length);
    madvise(const_cast<uchar*>(data_) + start, end - start, MADV_DONTNEED);
}

bool MappedFile::damaged() const {
    return slot_ >= 0 && registered[size_t(slot_)].damaged.load(std::memory_order_acquire);
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

} // namespace

bool MappedFile::changed() const {
    struct stat now {};
    if (damaged() || ::fstat(fd_.get(), &now) != 0)
        return true;
    return !sameFile(now, seen_);
}

bool MappedFile::isFileOf(int fd) const {
    struct stat other {};
    return !changed() && ::fstat(fd, &other) == 0 && sameFile(other, seen_);
}

} // namespace mf::psd
