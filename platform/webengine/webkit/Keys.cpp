/*
 * Turns key messages into key events along two paths. Key-down and key-up messages update the
 * modifier mask and give at most one event, for a special key or a Control or Alt chord; character
 * messages give a press and a release. The mask lives on between calls, so one translator must get
 * the messages in the order they happened.
 */
#include "platform/webengine/webkit/Keys.h"

#include "platform/webengine/WebEngine.h"

#include <wpe/wpe.h>

namespace WebKitEngine
{

namespace
{

using Event = WebEngine::WebKeyboardEvent;

// Key symbol of a virtual-key code that is not typed as a character; 0 for the others.
uint32_t SpecialKey(uintptr_t vk)
{
    switch (vk)
    {
    case 0x08: return WPE_KEY_BackSpace;
    case 0x09: return WPE_KEY_Tab;
    case 0x0D: return WPE_KEY_Return;
    case 0x10: return WPE_KEY_Shift_L;
    case 0x11: return WPE_KEY_Control_L;
    case 0x12: return WPE_KEY_Alt_L;
    case 0x1B: return WPE_KEY_Escape;
    case 0x21: return WPE_KEY_Page_Up;
    case 0x22: return WPE_KEY_Page_Down;
    case 0x23: return WPE_KEY_End;
    case 0x24: return WPE_KEY_Home;
    case 0x25: return WPE_KEY_Left;
    case 0x26: return WPE_KEY_Up;
    case 0x27: return WPE_KEY_Right;
    case 0x28: return WPE_KEY_Down;
    case 0x2D: return WPE_KEY_Insert;
    case 0x2E: return WPE_KEY_Delete;
    default: break;
    }
    if (vk >= 0x70 && vk <= 0x7B) // F1..F12
    {
        // Function keys are consecutive in both numberings: 0x73 is 3 past 0x70 and gives F4.
        return WPE_KEY_F1 + static_cast<uint32_t>(vk - 0x70);
    }
    return 0;
}

uint32_t ModifierBit(uintptr_t vk)
{
    switch (vk)
    {
    case 0x10: return wpe_input_keyboard_modifier_shift;
    case 0x11: return wpe_input_keyboard_modifier_control;
    case 0x12: return wpe_input_keyboard_modifier_alt;
    default: return 0;
    }
}

} // namespace

std::vector<KeyEvent> KeyTranslator::Translate(unsigned int message, uintptr_t wParam)
{
    std::vector<KeyEvent> out;
    const bool down = message == Event::MessageKeyDown || message == Event::MessageSysKeyDown;
    const bool up = message == Event::MessageKeyUp || message == Event::MessageSysKeyUp;
    if (down || up)
    {
        const uint32_t bit = ModifierBit(wParam);
        if (bit != 0)
        {
            // The mask changes before the event is built, so pressing Shift reports the shift bit
            // and releasing it does not.
            m_modifiers = down ? (m_modifiers | bit) : (m_modifiers & ~bit);
        }
        uint32_t sym = SpecialKey(wParam);
        const bool chord = (m_modifiers & (wpe_input_keyboard_modifier_control | wpe_input_keyboard_modifier_alt)) != 0;
        if (sym == 0 && chord && ((wParam >= 'A' && wParam <= 'Z') || (wParam >= '0' && wParam <= '9')))
        {
            // Letters arrive as capitals whatever the Shift state: 0x41 becomes 0x61, 'a', and
            // Shift shows only in the modifiers. Digits keep their code.
            sym = static_cast<uint32_t>(wParam >= 'A' && wParam <= 'Z' ? wParam - 'A' + 'a' : wParam);
        }
        if (sym != 0)
        {
            out.push_back({sym, down, m_modifiers});
        }
        return out;
    }
    if (message == Event::MessageChar)
    {
        const uint32_t ch = static_cast<uint32_t>(wParam);
        // Control characters come with their key-down (Return, Tab, Backspace, Control+letter).
        if (ch < 0x20 || ch == 0x7F || (ch >= 0xD800 && ch <= 0xDFFF) ||
            (m_modifiers & wpe_input_keyboard_modifier_control) != 0)
        {
            // A surrogate half is no character by itself, and a chord with Control has already
            // been sent from its key-down.
            return out;
        }
        const uint32_t sym = wpe_unicode_to_key_code(ch);
        // Shift is already spent in the character: 'A' arrives as 'A', so the shift bit is taken
        // out.
        const uint32_t mods = m_modifiers & ~wpe_input_keyboard_modifier_shift;
        out.push_back({sym, true, mods});
        // The release is sent at once because the key-up of a printable key gives no event outside
        // a chord.
        out.push_back({sym, false, mods});
    }
    return out;
}

} // namespace WebKitEngine
