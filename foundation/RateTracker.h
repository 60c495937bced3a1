#pragma once

#include "foundation/Clock.h"

#include <cstdint>

namespace TarnGems
{

// How much and how often something happened over a sliding window of recent time.
class IRateTracker
{
public:
    virtual ~IRateTracker() = default;
    virtual void AddSample(int value) = 0;
    // Sets the window (ms) and forgets every sample.
    virtual void Reset(int windowMs) = 0;
    virtual int GetWindowMs() const = 0;
    // Sum of the values in the window, scaled to perMs.
    virtual int64_t GetValueRate(int perMs) = 0;
    // Number of samples in the window, scaled to perMs.
    virtual int64_t GetCountRate(int perMs) = 0;
    // Average value per sample in the window; 0 without samples.
    virtual int GetAverage() = 0;
};

// The window is cut into S slots on the millisecond clock; a slot's sums leave the totals once the window
// has moved S slots past it. Not locked: a tracker is used by its owner's thread only.
template <int S> class TRateTracker : public IRateTracker
{
    static_assert(S > 0, "at least one slot");

public:
    // Slot numbers are kept to 31 bits; they wrap around to 0.
    static constexpr int32_t kSlotMask = 0x7FFFFFFF;

    explicit TRateTracker(TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds) : m_clock(clock)
    {
        Clear();
    }

    void AddSample(int value) override
    {
        Advance();
        const int element = ElementOf(m_currentSlot);
        m_sum[element] += value;
        m_count[element] += 1;
        m_sumTotal += value;
        m_countTotal += 1;
    }

    // A window below 1 ms is taken as 1 ms.
    void Reset(int windowMs) override
    {
        m_windowMs = windowMs < 1 ? 1 : windowMs;
        Clear();
    }

    int GetWindowMs() const override { return m_windowMs; }

    int64_t GetValueRate(int perMs) override
    {
        Advance();
        return static_cast<int64_t>(m_sumTotal) * perMs / m_windowMs;
    }

    int64_t GetCountRate(int perMs) override
    {
        Advance();
        return static_cast<int64_t>(m_countTotal) * perMs / m_windowMs;
    }

    int GetAverage() override
    {
        Advance();
        return m_countTotal <= 0 ? 0 : m_sumTotal / m_countTotal;
    }

    // The slot of time t (ms).
    int32_t SlotOf(int64_t t) const { return static_cast<int32_t>(t * S / m_windowMs & kSlotMask); }

private:
    static int ElementOf(int32_t slot) { return static_cast<int>(slot % S); }

    void Clear()
    {
        for (int i = 0; i < S; ++i)
        {
            m_sum[i] = 0;
            m_count[i] = 0;
        }
        m_sumTotal = 0;
        m_countTotal = 0;
        m_currentSlot = 0;
    }

    // Drops the slots the window has entered since the last update.
    void Advance()
    {
        const int32_t slot = SlotOf(m_clock());
        // Slot numbers wrap at 31 bits, so the distance is taken modulo 2^31.
        const int32_t entered = (slot - m_currentSlot) & kSlotMask;
        if (entered >= S)
        {
            Clear();
        }
        else
        {
            for (int32_t i = 1; i <= entered; ++i)
            {
                const int element = ElementOf(static_cast<int32_t>(
                    (static_cast<uint32_t>(m_currentSlot) + i) & static_cast<uint32_t>(kSlotMask)));
                m_sumTotal -= m_sum[element];
                m_countTotal -= m_count[element];
                m_sum[element] = 0;
                m_count[element] = 0;
            }
        }
        m_currentSlot = slot;
    }

    int m_sum[S];
    int m_count[S];
    int32_t m_currentSlot = 0;
    int m_sumTotal = 0;
    int m_countTotal = 0;
    int m_windowMs = 1000;
    TarnUtil::MillisecondClock m_clock;
};

} // namespace TarnGems
