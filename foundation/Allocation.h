#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace TarnUtil
{

class ThreadLocal;

// An allocator that a thread (or the process) may install in place of the heap.
class Allocator
{
public:
    virtual ~Allocator() = default;
    virtual void* Allocate(int size, int alignment) = 0;
    virtual void Free(void* block, int alignment) = 0;
};

// Every foundation block goes through these: the calling thread's allocator, else the process-wide one,
// else the heap. A block is freed through the same allocator and with the same alignment it was taken with.
void* Allocate(int size, int alignment);
void Free(void* block, int alignment);

// The heap at the end of the chain; alignments above 8 are honoured by over-allocation.
void* HeapAllocate(int size, int alignment);
void HeapFree(void* block, int alignment);

// The per-thread allocator slot: holds an Allocator* (or null) for each thread. Created on first use.
ThreadLocal& GetThreadAllocatorSlot();

// The process-wide allocator, asked when the thread has none. Null unless set; set it only while no block
// taken through the hooks is alive.
Allocator* GetProcessAllocator();
void SetProcessAllocator(Allocator* allocator);

// Installs an allocator (or null, so that the heap serves) in the calling thread's slot for the lifetime
// of the object and puts the previous one back on every exit path.
class ScopedThreadAllocator
{
public:
    explicit ScopedThreadAllocator(Allocator* allocator);
    ~ScopedThreadAllocator();

    ScopedThreadAllocator(const ScopedThreadAllocator&) = delete;
    ScopedThreadAllocator& operator=(const ScopedThreadAllocator&) = delete;

private:
    void* m_previous;
};

// A base class whose objects are allocated and released through the hooks (alignment 0, or the type's
// own alignment when it is above the default). Placement new stays available.
class MemoryBase
{
public:
    static void* operator new(std::size_t size);
    static void* operator new[](std::size_t size);
    static void* operator new(std::size_t size, std::align_val_t alignment);
    static void* operator new[](std::size_t size, std::align_val_t alignment);
    static void operator delete(void* block) noexcept;
    static void operator delete[](void* block) noexcept;
    static void operator delete(void* block, std::align_val_t alignment) noexcept;
    static void operator delete[](void* block, std::align_val_t alignment) noexcept;

    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

} // namespace TarnUtil
