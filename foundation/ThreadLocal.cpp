/*
 * Wraps one pthread key, created in the constructor and deleted in the destructor; without a key,
 * Get gives null.
 */
#include "foundation/ThreadLocal.h"

#include <pthread.h>
#include <type_traits>

namespace TarnUtil
{

static_assert(std::is_same_v<pthread_key_t, unsigned int>, "the storage index is held as an unsigned int");

ThreadLocal::ThreadLocal() : m_index(0), m_valid(false)
{
    pthread_key_t key;
    // No cleanup function is registered, so a thread's value is not freed when the thread ends;
    // its owner must do that.
    if (pthread_key_create(&key, nullptr) == 0)
    {
        m_index = key;
        m_valid = true;
    }
}

ThreadLocal::~ThreadLocal()
{
    if (m_valid)
    {
        pthread_key_delete(m_index);
        m_valid = false;
    }
}

void* ThreadLocal::Get() const
{
    return m_valid ? pthread_getspecific(m_index) : nullptr;
}

void* ThreadLocal::Set(void* value)
{
    if (m_valid)
    {
        pthread_setspecific(m_index, value);
    }
    return value;
}

} // namespace TarnUtil
