#include "tarnkellib/misc/utils.h"

#include <windows.h>
#include <commdlg.h>
#include <intrin.h>

#include <limits.h>
#include <string.h>

#include "tarnkellib/misc/asserthandler.h"

// Menu texts here are 8-bit whatever the build's UNICODE setting.
#undef InsertMenuItem
#define InsertMenuItem InsertMenuItemA

namespace tarnkellib {

std::string WideToUtf8(const wchar_t* text) {
    if (text == NULL || text[0] == 0) return std::string();
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (needed <= 0) return std::string();
    std::string result(needed, '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], needed, NULL, NULL);
    result.resize(written > 0 ? written - 1 : 0);
    return result;
}

std::wstring Utf8ToWide(const char* utf8) {
    ASSERT(utf8);
    if (utf8 == NULL) return std::wstring();
    // The platform refuses a length of 0, and its lengths are ints.
    size_t length = strlen(utf8);
    if (length == 0 || length > INT_MAX) return std::wstring();
    int needed = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), NULL, 0);
    if (needed <= 0) return std::wstring();
    // Straight into the result's own storage: no text is too long for the
    // thread's stack, and the result stays the only allocation.
    std::wstring result(needed, L'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), &result[0], needed);
    result.resize(written > 0 ? written : 0);
    return result;
}

unsigned Utf8ToWide(const char* utf8, wchar_t* buffer, unsigned capacity) {
    ASSERT(utf8);
    if (utf8 == NULL) return 0;
    int needed = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    if (needed <= 0) return 0;
    if (buffer == NULL) return static_cast<unsigned>(needed);
    if (static_cast<unsigned>(needed) > capacity) return 0;
    if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buffer, needed) <= 0) return 0;
    return static_cast<unsigned>(needed);
}

double GetTime() {
    static bool first = true;
    static uint64_t frequency = 0;
    static uint64_t start = 0;
    LARGE_INTEGER now;
    if (first) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&now);
        frequency = static_cast<uint64_t>(f.QuadPart);
        start = static_cast<uint64_t>(now.QuadPart);
        first = false;
        return 0.0;
    }
    QueryPerformanceCounter(&now);
    // The x87 registers hold more than a double: without this store the
    // caller could compare an unrounded result with a stored earlier one
    // from the same count, and see time run backwards.
    volatile double seconds =
        static_cast<double>(static_cast<uint64_t>(now.QuadPart) - start) / static_cast<double>(frequency);
    return seconds;
}

uint32_t SleepMilliseconds(float seconds) {
    const double longest = 4294967294.0;  // INFINITE - 1: a long wait, never an endless one
    double ms = seconds * 1000.0;
    if (!(ms >= 1.0)) return 0;  // negative, NaN and below one millisecond
    if (ms >= longest) return static_cast<uint32_t>(longest);
    return static_cast<uint32_t>(ms);
}

void SleepSeconds(float seconds) { Sleep(SleepMilliseconds(seconds)); }

uint64_t ReadTimeStampCounter() { return __rdtsc(); }

namespace {

// Truncated toward zero to 32 bits, low byte kept: 1.0 gives 255 and values
// outside 0..1 wrap. Out of the int range it gives what the processor's
// truncation gives there (0x80000000), so 0.
BYTE ColorByte(float component) {
    double scaled = component * 255.0;
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return 0;
    return static_cast<BYTE>(static_cast<int32_t>(scaled));
}

COLORREF CustomColors[16];

}  // namespace

Vector3 PickColor(float red, float green, float blue) {
    static_assert(sizeof(CHOOSECOLORA) == 36, "the dialog's 32-bit structure");
    CHOOSECOLORA choose;
    ZeroMemory(&choose, sizeof choose);
    choose.lStructSize = sizeof choose;
    choose.rgbResult = RGB(ColorByte(red), ColorByte(green), ColorByte(blue));
    choose.lpCustColors = CustomColors;
    choose.Flags = CC_RGBINIT | CC_FULLOPEN;
    if (!ChooseColorA(&choose)) return Vector3(red, green, blue);
    return Vector3(static_cast<float>(GetRValue(choose.rgbResult) / 255.0),
                   static_cast<float>(GetGValue(choose.rgbResult) / 255.0),
                   static_cast<float>(GetBValue(choose.rgbResult) / 255.0));
}

uint32_t RoundUp4(uint32_t value) { return (value + 3u) & ~3u; }

void SetClipboardText(const char* text, unsigned length) {
    if (text == NULL || !OpenClipboard(NULL)) return;
    EmptyClipboard();
    // length + 1 must not wrap to an empty block.
    HGLOBAL memory = length < UINT_MAX ? GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(length) + 1) : NULL;
    if (memory != NULL) {
        char* copy = static_cast<char*>(GlobalLock(memory));
        if (copy != NULL) {
            memcpy(copy, text, length);
            copy[length] = 0;
            GlobalUnlock(memory);
            SetClipboardData(CF_TEXT, memory);
        } else {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

int GetClipboardText(char* buffer, int size) {
    if (!IsClipboardFormatAvailable(CF_TEXT) || !OpenClipboard(NULL)) return 0;
    int result = 0;
    HANDLE data = GetClipboardData(CF_TEXT);
    const char* text = data != NULL ? static_cast<const char*>(GlobalLock(data)) : NULL;
    if (text != NULL) {
        // Any program may have put the block there: its text ends at its NUL
        // or at the block's end, whichever comes first.
        size_t length = strnlen(text, GlobalSize(data));
        if (length < INT_MAX) {
            result = static_cast<int>(length) + 1;
            if (buffer != NULL && result <= size) {
                memcpy(buffer, text, length);
                buffer[length] = 0;
            }
        }
        GlobalUnlock(data);
    }
    CloseClipboard();
    return result;
}

std::string GetClipboardText() {
    int size = GetClipboardText(NULL, 0);
    if (size <= 0) return std::string();
    // The clipboard may change between the two reads; the first size stands.
    std::string text(size, '\0');
    GetClipboardText(&text[0], size);
    text.resize(size - 1);
    return text;
}

int PopupMenu(int x, int y, const std::vector<PopupMenuItem>& items) {
    // Without a menu every step below fails and says so: each entry is
    // reported missing and the tracking leaves its error.
    HMENU MenuHandle = CreatePopupMenu();
    ASSERT(MenuHandle);

    for (unsigned i = 0; i < items.size(); ++i) {
        MENUITEMINFOA MenuItem;
        ZeroMemory(&MenuItem, sizeof MenuItem);
        MenuItem.cbSize = sizeof MenuItem;
        MenuItem.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE;
        MenuItem.fType = MFT_STRING;
        MenuItem.fState = 0;
        MenuItem.wID = static_cast<UINT>(items[i].Id);
        MenuItem.dwTypeData = const_cast<char*>(items[i].Text.c_str());
        MenuItem.cch = static_cast<UINT>(items[i].Text.size());
        verify(InsertMenuItem(MenuHandle,i,true,&MenuItem));
    }

    HWND window = GetForegroundWindow();
    POINT at = {x, y};
    ClientToScreen(window, &at);
    // Only the menu's own failure may count, not an error left by an
    // earlier call.
    SetLastError(0);
    int chosen = static_cast<int>(
        TrackPopupMenu(MenuHandle, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, NULL));
    ASSERT(GetLastError() == 0);
    if (MenuHandle == NULL) return 0;
    DestroyMenu(MenuHandle);
    return chosen;
}

std::string QueryComputerName() {
    char name[16];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || size >= sizeof name) return std::string();
    return std::string(name, size);
}

std::string QueryUserName() {
    char name[257];
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size) || size == 0 || size > sizeof name) return std::string();
    // The count includes the NUL.
    return std::string(name, strnlen(name, size));
}

}  // namespace tarnkellib
