// Windows-style keyboard messages to the key events of the WPE view backend.
#pragma once

#include <cstdint>
#include <vector>

namespace WebKitEngine
{

struct KeyEvent
{
    uint32_t keySym = 0; // X11/WPE key symbol
    bool pressed = false;
    uint32_t modifiers = 0; // wpe_input_keyboard_modifier_* bits
};

// Tracks the modifier keys and turns each message into the key events the page gets. Printable keys are
// typed through their character messages (which carry the character the keyboard layout made), so their
// key-down messages give nothing unless Control or Alt is held.
class KeyTranslator
{
public:
    std::vector<KeyEvent> Translate(unsigned int message, uintptr_t wParam);
    uint32_t Modifiers() const { return m_modifiers; }

private:
    uint32_t m_modifiers = 0;
};

} // namespace WebKitEngine
