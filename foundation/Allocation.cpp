/*
 * Routes allocations to the calling thread's allocator, then to the process-wide one, then to the
 * heap, and gives MemoryBase classes their new and delete on top of that. Blocks carry no record
 * of who supplied them: Free repeats the lookup, so the same allocator must be installed as when
 * the block was taken. The alignment must also be the same, since the heap derives from it how the
 * block was laid out.
 */
#include "foundation/Allocation.h"

#include "foundation/ThreadLocal.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace TarnUtil
{

namespace
{

std::atomic<Allocator*> g_processAllocator{nullptr};

Allocator* ThreadAllocator()
{
    return static_cast<Allocator*>(GetThreadAllocatorSlot().Get());
}

// Alignments above 8 are rounded up to a power of two, the same way on both sides.
unsigned int OverAlignment(int alignment)
{
    // 9 gives 16, 100 gives 128 and 128 stays 128. The mask in HeapAllocate depends on the power
    // of two.
    unsigned int a = 16;
    while (a < static_cast<unsigned int>(alignment))
    {
        a <<= 1;
    }
    return a;
}

// The distance to the aligned block is kept in one byte, which holds alignments up to 128; larger ones
// go to the C library's aligned allocation.
constexpr unsigned int kLargestStoredAlignment = 128;

// Turns a null from the hooks into std::bad_alloc, since a throwing operator new may not return
// null. The size is tested first because the hooks take an int, and a larger value would change in
// the conversion.
void* TakeFromHooks(std::size_t size, int alignment)
{
    if (size > static_cast<std::size_t>(INT_MAX))
    {
        throw std::bad_alloc();
    }
    void* block = Allocate(static_cast<int>(size), alignment);
    if (block == nullptr)
    {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

ThreadLocal& GetThreadAllocatorSlot()
{
    // Never destroyed: blocks released by static destructors late in the exit still look here. The storage
    // index goes with the process.
    alignas(ThreadLocal) static unsigned char storage[sizeof(ThreadLocal)];
    // The language guards this initialisation, so threads that arrive together get one slot,
    // constructed once.
    static ThreadLocal* slot = ::new (storage) ThreadLocal();
    return *slot;
}

Allocator* GetProcessAllocator()
{
    return g_processAllocator.load(std::memory_order_acquire);
}

void SetProcessAllocator(Allocator* allocator)
{
    // The release pairs with the acquire in GetProcessAllocator: a thread that sees the pointer
    // also sees the allocator's finished construction.
    g_processAllocator.store(allocator, std::memory_order_release);
}

// The first allocator found decides the outcome: if it returns null, that is the result, and the
// next in the chain is not tried.
void* Allocate(int size, int alignment)
{
    if (Allocator* allocator = ThreadAllocator())
    {
        return allocator->Allocate(size, alignment);
    }
    if (Allocator* allocator = GetProcessAllocator())
    {
        return allocator->Allocate(size, alignment);
    }
    return HeapAllocate(size, alignment);
}

void Free(void* block, int alignment)
{
    if (block == nullptr)
    {
        return;
    }
    if (Allocator* allocator = ThreadAllocator())
    {
        allocator->Free(block, alignment);
        return;
    }
    if (Allocator* allocator = GetProcessAllocator())
    {
        allocator->Free(block, alignment);
        return;
    }
    HeapFree(block, alignment);
}

void* HeapAllocate(int size, int alignment)
{
    if (size < 0)
    {
        return nullptr;
    }
    // malloc may return null for 0 bytes, which would look like a failure, so an empty request
    // takes one byte.
    std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (alignment <= 8)
    {
        return std::malloc(bytes);
    }
    unsigned int a = OverAlignment(alignment);
    if (a > kLargestStoredAlignment)
    {
        void* block = nullptr;
        return posix_memalign(&block, a, bytes) == 0 ? block : nullptr;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(bytes + a));
    if (raw == nullptr)
    {
        return nullptr;
    }
    // The next multiple of the alignment strictly above the raw address: a distance of 1 to a bytes.
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
    // With a = 16, a raw address of 0x1008 gives 0x1010, a distance of 8, and 0x1000 gives 0x1010,
    // a distance of 16. The distance is never 0, so the byte before the block belongs to the
    // allocation, and the a extra bytes cover the shift.
    std::uintptr_t aligned = (address + a) & ~static_cast<std::uintptr_t>(a - 1);
    unsigned char* block = raw + (aligned - address);
    block[-1] = static_cast<unsigned char>(aligned - address);
    return block;
}

void HeapFree(void* block, int alignment)
{
    if (block == nullptr)
    {
        return;
    }
    // Must choose the same branch as HeapAllocate. Plain malloc and posix_memalign blocks have no
    // distance byte in front and go straight to free.
    if (alignment <= 8 || OverAlignment(alignment) > kLargestStoredAlignment)
    {
        std::free(block);
        return;
    }
    auto* aligned = static_cast<unsigned char*>(block);
    std::free(aligned - aligned[-1]);
}

// The old value is read in the initialiser, before Set replaces it. Nested objects must therefore
// end in reverse order, and on the thread that made them, because the destructor writes to the
// slot of the thread it runs on.
ScopedThreadAllocator::ScopedThreadAllocator(Allocator* allocator)
    : m_previous(GetThreadAllocatorSlot().Get())
{
    GetThreadAllocatorSlot().Set(allocator);
}

ScopedThreadAllocator::~ScopedThreadAllocator()
{
    GetThreadAllocatorSlot().Set(m_previous);
}

void* MemoryBase::operator new(std::size_t size)
{
    return TakeFromHooks(size, 0);
}

void* MemoryBase::operator new[](std::size_t size)
{
    return TakeFromHooks(size, 0);
}

void* MemoryBase::operator new(std::size_t size, std::align_val_t alignment)
{
    return TakeFromHooks(size, static_cast<int>(alignment));
}

void* MemoryBase::operator new[](std::size_t size, std::align_val_t alignment)
{
    return TakeFromHooks(size, static_cast<int>(alignment));
}

// Passes the same 0 as the matching operator new; a different value would break the rule that both
// sides use one alignment.
void MemoryBase::operator delete(void* block) noexcept
{
    Free(block, 0);
}

void MemoryBase::operator delete[](void* block) noexcept
{
    Free(block, 0);
}

void MemoryBase::operator delete(void* block, std::align_val_t alignment) noexcept
{
    Free(block, static_cast<int>(alignment));
}

void MemoryBase::operator delete[](void* block, std::align_val_t alignment) noexcept
{
    Free(block, static_cast<int>(alignment));
}

} // namespace TarnUtil
