#pragma once

// Basic types and constants of the Ui window system. Message, key, style and command numbers keep the
// values that programs written against a classic window system expect, so that window procedures and
// keyboard handling can be written from their message tables unchanged.

#include <cstdint>

namespace Ui
{

using Hwnd = std::uint64_t;    // window handle, 0 = none; never reused within a process
using HCursor = std::uint64_t; // cursor handle, 0 = none
using HIcon = std::uint64_t;   // icon handle, 0 = none
using ThreadId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using Color = std::uint32_t; // 0x00RRGGBB

using WndProc = LResult (*)(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
// A dialog procedure returns non-zero when it handled the message.
using DlgProc = std::intptr_t (*)(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);

struct Point
{
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size
{
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Right and bottom are exclusive.
struct Rect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    bool operator==(const Rect&) const = default;
};

struct Message
{
    Hwnd hwnd = 0;
    std::uint32_t message = 0;
    WParam wParam = 0;
    LParam lParam = 0;
    std::uint32_t time = 0; // milliseconds of the window system's clock
    Point pt;               // cursor position in screen coordinates when the message was queued
    // Key-down messages from input carry the character the key produced (0 for none); TranslateMessage
    // turns it into WM_CHAR / WM_SYSCHAR.
    char32_t character = 0;
};

inline Message MakeMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    Message m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    return m;
}

// Background brush of a window class: hollow draws nothing on erase.
struct Brush
{
    bool hollow = true;
    Color color = 0;

    static Brush Null() { return Brush{}; }
    static Brush Solid(Color c) { return Brush{false, c}; }
    static Brush Black() { return Solid(0x000000); }
};

constexpr std::uint16_t LoWord(std::uintptr_t v)
{
    return static_cast<std::uint16_t>(v & 0xFFFF);
}
constexpr std::uint16_t HiWord(std::uintptr_t v)
{
    return static_cast<std::uint16_t>((v >> 16) & 0xFFFF);
}
// Signed coordinates packed in a long parameter (as in mouse messages).
constexpr int GetXParam(LParam l)
{
    return static_cast<std::int16_t>(l & 0xFFFF);
}
constexpr int GetYParam(LParam l)
{
    return static_cast<std::int16_t>((l >> 16) & 0xFFFF);
}
constexpr int GetWheelDelta(WParam w)
{
    return static_cast<std::int16_t>((w >> 16) & 0xFFFF);
}
constexpr WParam MakeWParam(unsigned low, unsigned high)
{
    return static_cast<WParam>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
constexpr LParam MakeLParam(int low, int high)
{
    return static_cast<LParam>(static_cast<std::uint32_t>((static_cast<unsigned>(low) & 0xFFFF) |
                                                          ((static_cast<unsigned>(high) & 0xFFFF) << 16)));
}

// Messages
constexpr std::uint32_t WM_NULL = 0x0000;
constexpr std::uint32_t WM_CREATE = 0x0001;
constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_MOVE = 0x0003;
constexpr std::uint32_t WM_SIZE = 0x0005;
constexpr std::uint32_t WM_ACTIVATE = 0x0006;
constexpr std::uint32_t WM_SETFOCUS = 0x0007;
constexpr std::uint32_t WM_KILLFOCUS = 0x0008;
constexpr std::uint32_t WM_ENABLE = 0x000A;
constexpr std::uint32_t WM_SETTEXT = 0x000C; // lParam: const char* (UTF-8, NUL-terminated)
constexpr std::uint32_t WM_GETTEXT = 0x000D; // lParam: std::string* that receives the text
constexpr std::uint32_t WM_GETTEXTLENGTH = 0x000E;
constexpr std::uint32_t WM_PAINT = 0x000F;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_ERASEBKGND = 0x0014;
constexpr std::uint32_t WM_SHOWWINDOW = 0x0018;
constexpr std::uint32_t WM_SETTINGCHANGE = 0x001A;
constexpr std::uint32_t WM_SETCURSOR = 0x0020;
constexpr std::uint32_t WM_SETICON = 0x0080;
constexpr std::uint32_t WM_NCDESTROY = 0x0082;
constexpr std::uint32_t WM_KEYDOWN = 0x0100;
constexpr std::uint32_t WM_KEYUP = 0x0101;
constexpr std::uint32_t WM_CHAR = 0x0102;
constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
constexpr std::uint32_t WM_SYSKEYUP = 0x0105;
constexpr std::uint32_t WM_SYSCHAR = 0x0106;
constexpr std::uint32_t WM_INITDIALOG = 0x0110;
constexpr std::uint32_t WM_COMMAND = 0x0111;
constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;
constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
constexpr std::uint32_t WM_MBUTTONDOWN = 0x0207;
constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
constexpr std::uint32_t WM_CAPTURECHANGED = 0x0215;
constexpr std::uint32_t WM_IME_CHAR = 0x0286;
constexpr std::uint32_t WM_USER = 0x0400;
constexpr std::uint32_t WM_APP = 0x8000;

// WM_ACTIVATE low word
constexpr unsigned WA_INACTIVE = 0;
constexpr unsigned WA_ACTIVE = 1;
constexpr unsigned WA_CLICKACTIVE = 2;

// WM_SYSCOMMAND (compare wParam & 0xFFF0)
constexpr WParam SC_SIZE = 0xF000;
constexpr WParam SC_MOVE = 0xF010;
constexpr WParam SC_MINIMIZE = 0xF020;
constexpr WParam SC_MAXIMIZE = 0xF030;
constexpr WParam SC_CLOSE = 0xF060;
constexpr WParam SC_RESTORE = 0xF120;

// WM_SIZE wParam
constexpr WParam SIZE_RESTORED = 0;
constexpr WParam SIZE_MINIMIZED = 1;
constexpr WParam SIZE_MAXIMIZED = 2;

// WM_SETCURSOR hit-test code
constexpr unsigned HTCLIENT = 1;

// Mouse key flags in mouse messages
constexpr WParam MK_LBUTTON = 0x0001;
constexpr WParam MK_RBUTTON = 0x0002;
constexpr WParam MK_SHIFT = 0x0004;
constexpr WParam MK_CONTROL = 0x0008;
constexpr WParam MK_MBUTTON = 0x0010;
constexpr int WHEEL_DELTA = 120;

// Show commands
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// SetWindowPos flags
constexpr unsigned SWP_NOSIZE = 0x0001;
constexpr unsigned SWP_NOMOVE = 0x0002;
constexpr unsigned SWP_NOZORDER = 0x0004;
constexpr unsigned SWP_NOREDRAW = 0x0008;
constexpr unsigned SWP_NOACTIVATE = 0x0010;
constexpr unsigned SWP_SHOWWINDOW = 0x0040;
constexpr unsigned SWP_HIDEWINDOW = 0x0080;

// PeekMessage
constexpr unsigned PM_NOREMOVE = 0x0000;
constexpr unsigned PM_REMOVE = 0x0001;

// Window styles
constexpr std::uint32_t WS_OVERLAPPED = 0x00000000;
constexpr std::uint32_t WS_POPUP = 0x80000000;
constexpr std::uint32_t WS_CHILD = 0x40000000;
constexpr std::uint32_t WS_MINIMIZE = 0x20000000;
constexpr std::uint32_t WS_VISIBLE = 0x10000000;
constexpr std::uint32_t WS_DISABLED = 0x08000000;
constexpr std::uint32_t WS_MAXIMIZE = 0x01000000;
constexpr std::uint32_t WS_CAPTION = 0x00C00000;
constexpr std::uint32_t WS_BORDER = 0x00800000;
constexpr std::uint32_t WS_DLGFRAME = 0x00400000;
constexpr std::uint32_t WS_VSCROLL = 0x00200000;
constexpr std::uint32_t WS_SYSMENU = 0x00080000;
constexpr std::uint32_t WS_THICKFRAME = 0x00040000;
constexpr std::uint32_t WS_GROUP = 0x00020000;
constexpr std::uint32_t WS_TABSTOP = 0x00010000;

// Dialog styles
constexpr std::uint32_t DS_MODALFRAME = 0x0080;
constexpr std::uint32_t DS_SETFONT = 0x0040;
constexpr std::uint32_t DS_CENTER = 0x0800;

// Control styles and notifications
constexpr std::uint32_t BS_PUSHBUTTON = 0x0000;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x0001;
constexpr std::uint32_t BS_CENTER = 0x0300;
constexpr unsigned BN_CLICKED = 0;
constexpr std::uint32_t SS_LEFT = 0x0000;
constexpr std::uint32_t SS_CENTER = 0x0001;
constexpr std::uint32_t ES_LEFT = 0x0000;
constexpr std::uint32_t ES_MULTILINE = 0x0004;
constexpr std::uint32_t ES_AUTOVSCROLL = 0x0040;
constexpr std::uint32_t ES_READONLY = 0x0800;
constexpr std::uint32_t ES_WANTRETURN = 0x1000;
constexpr std::uint32_t PBS_SMOOTH = 0x0001;

// Progress bar messages
constexpr std::uint32_t PBM_SETRANGE = WM_USER + 1; // lParam: low word min, high word max
constexpr std::uint32_t PBM_SETPOS = WM_USER + 2;
constexpr std::uint32_t PBM_DELTAPOS = WM_USER + 3;
constexpr std::uint32_t PBM_SETRANGE32 = WM_USER + 6; // wParam min, lParam max
constexpr std::uint32_t PBM_GETRANGE = WM_USER + 7;   // wParam non-zero: returns min, else max
constexpr std::uint32_t PBM_GETPOS = WM_USER + 8;

// Built-in window class names
constexpr const char* WC_BUTTON = "Button";
constexpr const char* WC_STATIC = "Static";
constexpr const char* WC_EDIT = "Edit";
constexpr const char* WC_PROGRESS = "msctls_progress32";
constexpr const char* WC_RICHEDIT = "RichEdit20A"; // a read-only capable multi-line text box
constexpr const char* WC_DIALOG = "#32770";

// Dialog and message box answers
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Message box types
constexpr unsigned MB_OK = 0x0000;
constexpr unsigned MB_OKCANCEL = 0x0001;
constexpr unsigned MB_ICONERROR = 0x0010;
constexpr unsigned MB_ICONWARNING = 0x0030;
constexpr unsigned MB_ICONINFORMATION = 0x0040;

// Standard cursors (LoadCursor)
constexpr int IDC_ARROW = 32512;
constexpr int IDC_IBEAM = 32513;
constexpr int IDC_WAIT = 32514;
constexpr int IDC_CROSS = 32515;
constexpr int IDC_UPARROW = 32516;
constexpr int IDC_SIZENWSE = 32642;
constexpr int IDC_SIZENESW = 32643;
constexpr int IDC_SIZEWE = 32644;
constexpr int IDC_SIZENS = 32645;
constexpr int IDC_SIZEALL = 32646;
constexpr int IDC_NO = 32648;
constexpr int IDC_HAND = 32649;
constexpr int IDC_HELP = 32651;

// Shell progress dialog flags
constexpr unsigned PROGDLG_NORMAL = 0x0000;
constexpr unsigned PROGDLG_MODAL = 0x0001;
constexpr unsigned PROGDLG_NOCANCEL = 0x0040;

// System parameters (WM_SETTINGCHANGE wParam)
constexpr WParam SPI_SETWHEELSCROLLLINES = 0x0069;

// Virtual keys
constexpr unsigned VK_LBUTTON = 0x01;
constexpr unsigned VK_RBUTTON = 0x02;
constexpr unsigned VK_MBUTTON = 0x04;
constexpr unsigned VK_BACK = 0x08;
constexpr unsigned VK_TAB = 0x09;
constexpr unsigned VK_RETURN = 0x0D;
constexpr unsigned VK_SHIFT = 0x10;
constexpr unsigned VK_CONTROL = 0x11;
constexpr unsigned VK_MENU = 0x12;
constexpr unsigned VK_PAUSE = 0x13;
constexpr unsigned VK_CAPITAL = 0x14;
constexpr unsigned VK_ESCAPE = 0x1B;
constexpr unsigned VK_SPACE = 0x20;
constexpr unsigned VK_PRIOR = 0x21;
constexpr unsigned VK_NEXT = 0x22;
constexpr unsigned VK_END = 0x23;
constexpr unsigned VK_HOME = 0x24;
constexpr unsigned VK_LEFT = 0x25;
constexpr unsigned VK_UP = 0x26;
constexpr unsigned VK_RIGHT = 0x27;
constexpr unsigned VK_DOWN = 0x28;
constexpr unsigned VK_INSERT = 0x2D;
constexpr unsigned VK_DELETE = 0x2E;
// '0'..'9' and 'A'..'Z' are their ASCII codes.
constexpr unsigned VK_LWIN = 0x5B;
constexpr unsigned VK_RWIN = 0x5C;
constexpr unsigned VK_NUMPAD0 = 0x60;
constexpr unsigned VK_MULTIPLY = 0x6A;
constexpr unsigned VK_ADD = 0x6B;
constexpr unsigned VK_SUBTRACT = 0x6D;
constexpr unsigned VK_DECIMAL = 0x6E;
constexpr unsigned VK_DIVIDE = 0x6F;
constexpr unsigned VK_F1 = 0x70;
constexpr unsigned VK_F4 = 0x73;
constexpr unsigned VK_F10 = 0x79;
constexpr unsigned VK_F12 = 0x7B;
constexpr unsigned VK_NUMLOCK = 0x90;
constexpr unsigned VK_SCROLL = 0x91;
constexpr unsigned VK_LSHIFT = 0xA0;
constexpr unsigned VK_RSHIFT = 0xA1;
constexpr unsigned VK_LCONTROL = 0xA2;
constexpr unsigned VK_RCONTROL = 0xA3;
constexpr unsigned VK_LMENU = 0xA4;
constexpr unsigned VK_RMENU = 0xA5;
constexpr unsigned VK_OEM_1 = 0xBA;      // ;:
constexpr unsigned VK_OEM_PLUS = 0xBB;   // =+
constexpr unsigned VK_OEM_COMMA = 0xBC;  // ,<
constexpr unsigned VK_OEM_MINUS = 0xBD;  // -_
constexpr unsigned VK_OEM_PERIOD = 0xBE; // .>
constexpr unsigned VK_OEM_2 = 0xBF;      // /?
constexpr unsigned VK_OEM_3 = 0xC0;      // `~ (left of 1 on US keyboards)
constexpr unsigned VK_OEM_4 = 0xDB;      // [{
constexpr unsigned VK_OEM_5 = 0xDC;      // backslash |
constexpr unsigned VK_OEM_6 = 0xDD;      // ]}
constexpr unsigned VK_OEM_7 = 0xDE;      // '"

// Error codes reported by GetLastError
constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_INVALID_DATA = 13;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr std::uint32_t ERROR_INVALID_CURSOR_HANDLE = 1402;
constexpr std::uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr std::uint32_t ERROR_WINDOW_OF_OTHER_THREAD = 1408;
constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr std::uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr std::uint32_t ERROR_INVALID_ICON_HANDLE = 1414;
constexpr std::uint32_t ERROR_CONTROL_ID_NOT_FOUND = 1421;

} // namespace Ui
