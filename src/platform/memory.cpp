#include "platform/memory.h"

#include "platform/parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

#ifdef DECISIONTREE_PLAIN_ALLOCATION
// Sanitizer builds: a mapping of one's own, moved by mremap, is memory they do not follow.
constexpr bool PlainAllocation = true;
#else
constexpr bool PlainAllocation = false;
#endif

} // namespace

size_t pageSize()
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

size_t pagesFor(size_t size)
{
    return (size + pageSize() - 1) / pageSize() * pageSize();
}

void discardPages(const std::vector<MemoryBlock> &blocks) noexcept
{
    // Called from destructors, also while a failure unwinds, and at the end of a run: where the
    // threads (or the memory for the pieces) cannot be had, the free alone gives the pages back.
    try {
        // Each block's own whole pages only, in pieces of up to 2 MiB: the allocator's records
        // around a block stay as they are.
        constexpr size_t Piece = size_t(1) << 21;
        const size_t page = pageSize();
        std::vector<MemoryBlock> pieces;
        size_t bytes = 0;
        for (const MemoryBlock &block : blocks) {
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block.first);
            const std::uintptr_t end = (at + block.second) / page * page;
            for (std::uintptr_t from = pagesFor(at); from < end; from += Piece) {
                pieces.emplace_back(reinterpret_cast<void *>(from), std::min(Piece, end - from));
                bytes += pieces.back().second;
            }
        }
        // A thread for each 2 MiB at least: less is given back as quickly by the free alone.
        const int threads = int(std::min(size_t(Parallel::threads()), bytes / Piece));
        if (threads < 2)
            return;
        Parallel::run(threads, [&](int k) {
            for (size_t i = size_t(k); i < pieces.size(); i += size_t(threads))
                madvise(pieces[i].first, pieces[i].second, MADV_DONTNEED);
        });
    } catch (...) { }
}

namespace {

// The mappings the ByteBuffers hold, made, grown and freed on any thread.
std::mutex mappingsLock;
std::vector<MemoryBlock> &mappings()
{
    static std::vector<MemoryBlock> *const all = new std::vector<MemoryBlock>; // to the end
    return *all;
}

// A mapping that could not be remembered is only left for the exit to give back alone.
void remember(void *mapping, size_t size) noexcept
{
    const std::lock_guard<std::mutex> hold(mappingsLock);
    try {
        mappings().emplace_back(mapping, size);
    } catch (const std::bad_alloc &) { }
}

void forget(void *mapping) noexcept
{
    const std::lock_guard<std::mutex> hold(mappingsLock);
    std::vector<MemoryBlock> &all = mappings();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const MemoryBlock &m) { return m.first == mapping; });
    if (found != all.end()) {
        *found = all.back();
        all.pop_back();
    }
}

} // namespace

std::vector<MemoryBlock> mappedBuffers()
{
    const std::lock_guard<std::mutex> hold(mappingsLock);
    return mappings();
}

ByteBuffer &ByteBuffer::operator=(ByteBuffer &&other) noexcept
{
    if (this != &other) {
        release();
        std::swap(bytes, other.bytes);
        std::swap(room, other.room);
        std::swap(mapped, other.mapped);
    }
    return *this;
}

void ByteBuffer::release() noexcept
{
    if (mapped) {
        forget(bytes);
        munmap(bytes, pagesFor(room));
    } else {
        std::free(bytes);
    }
    bytes = nullptr;
    room = 0;
    mapped = false;
}

void ByteBuffer::reallocate(size_t size)
{
    if (size == room)
        return;
    if (size == 0)
        release();
    else if (mapped && size < room)
        shrinkMapping(size);
    else if (mapped && growMapping(size))
        return;
    else if (!mapped && (size < MapBytes || PlainAllocation))
        growOnHeap(size);
    else
        moveToNewMapping(size);
}

// The tail's pages given back in place: a mapping that took pages from others (takePages) may be
// several mappings to the system, and mremap takes only one.
void ByteBuffer::shrinkMapping(size_t size)
{
    const size_t before = pagesFor(room), after = pagesFor(size);
    if (after < before)
        munmap(bytes + after, before - after);
    forget(bytes);
    remember(bytes, size);
    room = size;
}

// Grown by mremap, moved where it must be; false for a mapping of several, which mremap cannot
// take.
bool ByteBuffer::growMapping(size_t size)
{
    const size_t before = pagesFor(room), after = pagesFor(size);
    void *const grown = mremap(bytes, before, after, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return false;
    forget(bytes);
    remember(grown, size);
    bytes = static_cast<quint8 *>(grown);
    room = size;
    return true;
}

void ByteBuffer::growOnHeap(size_t size)
{
    void *const grown = std::realloc(bytes, size);
    if (!grown)
        throw std::bad_alloc();
    bytes = static_cast<quint8 *>(grown);
    room = size;
}

// A mapping of `size` bytes of its own that takes over the first min(size, room) bytes, the
// buffer's old memory freed.
void ByteBuffer::moveToNewMapping(size_t size)
{
    void *made = mmap(nullptr, pagesFor(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (made == MAP_FAILED)
        throw std::bad_alloc();
    if (bytes)
        std::memcpy(made, bytes, std::min(room, size));
    release();
    mapped = true;
    remember(made, size);
    bytes = static_cast<quint8 *>(made);
    room = size;
}

void ByteBuffer::takePages(size_t to, ByteBuffer &from, size_t at, size_t size)
{
    void *const moved
            = mremap(from.bytes + at, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, bytes + to);
    if (moved == MAP_FAILED) {
        std::memcpy(bytes + to, from.bytes + at, size);
        return;
    }
    // What `from` held past them goes now, so that it never unmaps the range it gave away,
    // where another mapping may since have been made.
    const size_t end = pagesFor(from.room);
    if (end > at + size)
        munmap(from.bytes + at + size, end - at - size);
    forget(from.bytes);
    if (at == 0) {
        from.bytes = nullptr;
        from.mapped = false;
    } else {
        remember(from.bytes, at);
    }
    from.room = at;
}

namespace {

constexpr size_t SlabBytes = size_t(1) << 20;

struct FreePlace
{
    FreePlace *next;
};

thread_local char *slabRest = nullptr;
thread_local size_t slabLeft = 0;
thread_local FreePlace *freePlaces = nullptr;

std::mutex slabsLock;
std::vector<void *> &slabList()
{
    static std::vector<void *> *const all = new std::vector<void *>; // reachable until the end
    return *all;
}

void *newSlab()
{
    void *slab = std::malloc(SlabBytes);
    if (!slab)
        throw std::bad_alloc();
    const std::lock_guard<std::mutex> hold(slabsLock);
    slabList().push_back(slab);
    return slab;
}

// The slabs, each by its start and size.
std::vector<MemoryBlock> slabs()
{
    const std::lock_guard<std::mutex> hold(slabsLock);
    std::vector<MemoryBlock> all;
    for (void *slab : slabList())
        all.emplace_back(slab, SlabBytes);
    return all;
}

} // namespace

void *takeSlabPlace()
{
    if (PlainAllocation)
        return ::operator new(SlabPlaceBytes);
    if (FreePlace *place = freePlaces) {
        freePlaces = place->next;
        return place;
    }
    if (slabLeft < SlabPlaceBytes) {
        slabRest = static_cast<char *>(newSlab());
        slabLeft = SlabBytes;
    }
    void *node = slabRest;
    slabRest += SlabPlaceBytes;
    slabLeft -= SlabPlaceBytes;
    return node;
}

void giveSlabPlace(void *p) noexcept
{
    if (!p)
        return;
    if (PlainAllocation) {
        ::operator delete(p);
        return;
    }
    FreePlace *place = static_cast<FreePlace *>(p);
    place->next = freePlaces;
    freePlaces = place;
}

void trimHeaps() noexcept
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void giveBackBeforeExit() noexcept
{
    try {
        std::vector<MemoryBlock> left = mappedBuffers();
        const std::vector<MemoryBlock> all = slabs();
        left.insert(left.end(), all.begin(), all.end());
        discardPages(left);
    } catch (const std::bad_alloc &) { } // the exit alone gives them back
}
