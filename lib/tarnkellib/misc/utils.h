// Small free functions over the platform: UTF-8/UTF-16 conversion, timing,
// the colour chooser, clipboard text, popup menus and the machine's names.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tarnkellib/misc/math3d.h"

namespace tarnkellib {

// NULL or empty gives an empty string. Text the platform cannot convert
// (lone surrogates) is converted as the platform converts it.
std::string WideToUtf8(const wchar_t* text);

// The text must not be NULL (reported as "utf8"; an empty string results).
// Invalid UTF-8 is converted as the platform converts it.
std::wstring Utf8ToWide(const char* text);

// Converts into `buffer` when the whole text fits, its NUL included, and
// returns the wide characters written with the NUL. A NULL buffer asks for
// that count; a buffer that is too small receives nothing and gives 0.
unsigned Utf8ToWide(const char* text, wchar_t* buffer, unsigned capacity);

// Seconds since the first call, which returns exactly 0.0. The first call
// must not race with another.
double GetTime();

// Sleeps for `seconds`, truncated to whole milliseconds.
void SleepSeconds(float seconds);
// The milliseconds SleepSeconds waits for: negative and NaN give 0, and
// values past the largest finite wait stop there, never at INFINITE.
uint32_t SleepMilliseconds(float seconds);

uint64_t ReadTimeStampCounter();

// The platform's colour dialog, opened with (red, green, blue) in 0..1. The
// chosen colour on OK; the arguments unchanged on Cancel. The dialog's
// custom colours live as long as the process.
Vector3 PickColor(float red, float green, float blue);

uint32_t RoundUp4(uint32_t value);

// Puts `length` bytes of `text` on the clipboard as CF_TEXT.
void SetClipboardText(const char* text, unsigned length);
// The CF_TEXT text: its size with the NUL (0 when there is none), copied to
// `buffer` with its NUL only when it fits in `size` bytes.
int GetClipboardText(char* buffer, int size);
std::string GetClipboardText();

struct PopupMenuItem {
    std::string Text;
    int Id;
};

// Shows the entries as a popup menu at (x, y), client coordinates of the
// foreground window, and returns the chosen entry's id, 0 when none.
int PopupMenu(int x, int y, const std::vector<PopupMenuItem>& items);

// The names, or an empty string when the platform cannot give them.
std::string QueryComputerName();
std::string QueryUserName();

}  // namespace tarnkellib
