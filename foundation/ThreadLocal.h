#pragma once

namespace TarnUtil
{

// One thread-local storage index: every thread sees its own pointer, null until it sets one.
class ThreadLocal
{
public:
    ThreadLocal();
    ~ThreadLocal();

    ThreadLocal(const ThreadLocal&) = delete;
    ThreadLocal& operator=(const ThreadLocal&) = delete;

    void* Get() const;
    // Returns the value set.
    void* Set(void* value);

private:
    unsigned int m_index;
    bool m_valid;
};

} // namespace TarnUtil
