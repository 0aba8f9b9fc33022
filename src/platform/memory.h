#ifndef MEMORY_H
#define MEMORY_H

#include <QtGlobal>

#include <cstddef>
#include <utility>
#include <vector>

// Memory the program manages beyond new and delete: buffers that grow without copies and give
// their pages straight back to the system, pages given back on several threads, the heaps
// trimmed, and node slabs. Every trick that depends on the system's pages lives here; callers
// say what they need.

// A block of memory: where it starts, and its size in bytes.
using MemoryBlock = std::pair<void *, size_t>;

// The system's page size, and `size` rounded up to whole pages.
size_t pageSize();
size_t pagesFor(size_t size);

// Gives the whole pages of large blocks that are about to be freed, or left to the process's
// exit, back to the system on several threads, leaving them mapped (they then read as zeros):
// the free, or the exit, that follows has few pages left to unmap, which it would do one after
// another on one thread (doc/performance.md, "page discarding").
void discardPages(const std::vector<MemoryBlock> &blocks) noexcept;
inline void discardPages(void *block, size_t size) noexcept
{
    discardPages({{block, size}});
}

// The pages of the blocks freed to malloc's heaps given back to the system: glibc serves blocks
// up to the size of the largest mapped block freed so far from its heaps, whose pages it keeps
// once they are freed (doc/performance.md, "heaps trimmed"). For a step that frees much before
// one that takes much.
void trimHeaps() noexcept;

// Every mapping the ByteBuffers hold now: for a run that ends without freeing its tables.
std::vector<MemoryBlock> mappedBuffers();

// The pages of everything the run leaves to the process's exit (every mapping the ByteBuffers
// hold and every node slab) given back on all threads, as the exit would one after another on
// one.
void giveBackBeforeExit() noexcept;

// Places of SlabPlaceBytes bytes, cut from slabs of the calling thread's own and reused once
// given back, without malloc's header and lock for each (doc/performance.md, "node slabs").
// Slabs are given back only at the exit. Sanitizer builds take every place from malloc, so that
// their checks see each.
constexpr size_t SlabPlaceBytes = 24;
void *takeSlabPlace();
void giveSlabPlace(void *place) noexcept;

// Bytes that grow without a copy where they can: small buffers from malloc, grown with realloc;
// from MapBytes on, a mapping of their own, grown with mremap (doc/performance.md, "mapped
// buffers", "page hand-over join"). Capacity not yet written costs no
// memory, and a large buffer's memory goes back to the system when it is freed, whatever the
// allocator keeps for itself.
class ByteBuffer
{
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer &&other) noexcept { *this = std::move(other); }
    ByteBuffer &operator=(ByteBuffer &&other) noexcept;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ~ByteBuffer() { release(); }

    quint8 *data() { return bytes; }
    const quint8 *data() const { return bytes; }
    size_t capacity() const { return room; }
    // Exactly `size` bytes of room, keeping the first min(size, capacity()) bytes.
    void reallocate(size_t size);
    // Whether the bytes are a mapping of their own (so that takePages() can move them).
    bool isMapping() const { return mapped; }
    // The `size` bytes of `from` from its byte `at` on, put at byte `to` of this buffer by
    // handing their pages over, without copying them (copied where the system refuses). Both
    // are mappings; `to`, `at` and `size` are whole pages within both rooms. `from` keeps its
    // first `at` bytes only.
    void takePages(size_t to, ByteBuffer &from, size_t at, size_t size);

private:
    static constexpr size_t MapBytes = size_t(1) << 20;
    void release() noexcept;
    void shrinkMapping(size_t size);
    bool growMapping(size_t size);
    void growOnHeap(size_t size);
    void moveToNewMapping(size_t size);

    quint8 *bytes = nullptr;
    size_t room = 0;
    bool mapped = false;
};

#endif // MEMORY_H
