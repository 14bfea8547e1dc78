#include "editbox.h"

#include <windows.h>

#include <shlwapi.h>

#include <string.h>

#include "asserthandler.h"

namespace tarnkellib {

// The per-call data block: EditBox owns it, the dialog and its edit control
// borrow it through the dialog's window property.
struct EditBoxPropData {
    std::string Text;      // CR LF line ends, as the edit control holds them
    std::string FindText;  // the last search text of this call
    bool CloseByCtrl;      // a keyboard command has posted Ok
    bool FixedFont;
    int Width;
    int Height;
    EditBoxCallback Callback;
    void* CallbackContext;
    // Where the template puts the client area's top-left, in screen pixels.
    int ClientLeft;
    int ClientTop;
};

namespace {

const char kDataProp[] = "tarnkel_editbox_data";
const char kWndProcProp[] = "tarnkel_editbox_wndproc";
const char kParentProp[] = "tarnkel_editbox_parent";

const char kFunction[] = "EditBox";

// The dialog template fits this block for titles of up to 446 bytes; a longer
// title gets a block of its own size.
const size_t kTemplateBlockSize = 1024;

const DWORD kDialogStyle = WS_CAPTION | WS_THICKFRAME | DS_SETFOREGROUND | DS_FIXEDSYS;  // no system menu
const WORD kEditClass = 0x0081;
const WORD kButtonClass = 0x0080;

struct ItemRow {
    WORD classOrdinal;
    const char* text;
    DWORD style;
    short x, y, cx, cy;
};

// Item IDs are the row numbers: the edit control, Ok, Cancel.
const ItemRow kItems[] = {
    {kEditClass, "EDIT",
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
         ES_AUTOHSCROLL | ES_WANTRETURN,
     0, 0, 400, 386},
    {kButtonClass, "Ok", WS_CHILD | WS_VISIBLE | WS_BORDER | BS_DEFPUSHBUTTON, 0, 386, 200, 14},
    {kButtonClass, "Cancel", WS_CHILD | WS_VISIBLE | WS_BORDER | BS_PUSHBUTTON, 200, 386, 200, 14},
};
const WORD kItemCount = sizeof kItems / sizeof kItems[0];

std::wstring AnsiToWide(const char* text) {
    int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, NULL, 0);
    if (n <= 1) return std::wstring();
    std::wstring wide(n, L'\0');
    n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, &wide[0], n);
    wide.resize(n > 0 ? n - 1 : 0);
    return wide;
}

// Writes the template into a block, or only measures it when the block is
// null. Never writes past the block's size.
class TemplateWriter {
public:
    TemplateWriter(BYTE* block, size_t size) : block_(block), size_(size) {}

    void Put16(WORD value) { Put(&value, sizeof value); }
    void Put32(DWORD value) { Put(&value, sizeof value); }
    // The text and its terminator.
    void PutText(const std::wstring& text) {
        Put(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    void Align4() {
        static const BYTE zeros[3] = {0, 0, 0};
        Put(zeros, (4 - offset_ % 4) % 4);
    }
    size_t Offset() const { return offset_; }

private:
    void Put(const void* data, size_t n) {
        if (block_ != NULL && offset_ + n <= size_) memcpy(block_ + offset_, data, n);
        offset_ += n;
    }

    BYTE* block_;
    size_t size_;
    size_t offset_ = 0;
};

// Pixels to dialog units, truncated toward zero into a 16-bit field.
short ToDialogUnits(int pixels, int scale, int baseUnit) {
    if (baseUnit <= 0) baseUnit = 1;
    double units = static_cast<double>(pixels) * scale / baseUnit;
    if (units > 32767.0) return 32767;
    if (units < -32768.0) return -32768;
    return static_cast<short>(units);
}

// Returns the template's size; writes it when `block` is not null.
size_t WriteTemplate(BYTE* block, size_t size, const std::wstring& title, short x, short y, bool readOnly) {
    TemplateWriter w(block, size);
    w.Put32(kDialogStyle);
    w.Put32(0);  // extended style
    w.Put16(kItemCount);
    w.Put16(static_cast<WORD>(x));
    w.Put16(static_cast<WORD>(y));
    w.Put16(400);
    w.Put16(400);
    w.Put16(0);  // no menu
    w.Put16(0);  // the default dialog class
    w.PutText(title);
    for (WORD id = 0; id < kItemCount; ++id) {
        const ItemRow& row = kItems[id];
        DWORD style = row.style;
        if (readOnly && strcmp(row.text, "EDIT") == 0) style |= ES_READONLY;
        w.Align4();
        w.Put32(style);
        w.Put32(0);  // extended style
        w.Put16(static_cast<WORD>(row.x));
        w.Put16(static_cast<WORD>(row.y));
        w.Put16(static_cast<WORD>(row.cx));
        w.Put16(static_cast<WORD>(row.cy));
        w.Put16(id);
        w.Put16(0xFFFF);
        w.Put16(row.classOrdinal);
        w.PutText(AnsiToWide(row.text));
        w.Put16(0);  // no creation data
    }
    return w.Offset();
}

// LF line ends in, as the edit control wants CR LF: a CR goes before every LF.
std::string WithCarriageReturns(const char* text) {
    std::string out;
    if (text == NULL) return out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') out += '\r';
        out += *p;
    }
    return out;
}

void RemoveCarriageReturns(std::string* text) {
    std::string out;
    out.reserve(text->size());
    for (char c : *text)
        if (c != '\r') out += c;
    text->swap(out);
}

void ReadEditText(HWND edit, std::string* text) {
    int length = GetWindowTextLengthA(edit);
    std::string buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    int got = GetWindowTextA(edit, &buffer[0], static_cast<int>(buffer.size()));
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    text->swap(buffer);
}

LRESULT CALLBACK EditSubclassProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);

// Gives the dialog the caller's size where the caller asked for it. The
// dialog manager keeps a new dialog on screen at the template's interim size
// of 400 x 400 units, far larger than most boxes, and so moves a box asked for
// in the right or lower part of the screen (a find box at its dialog's
// centre, a box centred on a small screen); that move is undone here, and the
// box is kept inside its monitor's work area at its real size instead.
void PlaceDialog(HWND dialog, const EditBoxPropData* data) {
    RECT window;
    POINT client = {0, 0};
    if (!GetWindowRect(dialog, &window) || !ClientToScreen(dialog, &client)) {
        SetWindowPos(dialog, NULL, 0, 0, data->Width, data->Height, SWP_NOMOVE);
        return;
    }
    int left = window.left + data->ClientLeft - client.x;
    int top = window.top + data->ClientTop - client.y;
    RECT wanted = {left, top, left + data->Width, top + data->Height};
    MONITORINFO monitor;
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoA(MonitorFromRect(&wanted, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& work = monitor.rcWork;
        if (left + data->Width > work.right) left = work.right - data->Width;
        if (left < work.left) left = work.left;
        if (top + data->Height > work.bottom) top = work.bottom - data->Height;
        if (top < work.top) top = work.top;
    }
    SetWindowPos(dialog, NULL, left, top, data->Width, data->Height, 0);
}

BOOL InitDialog(HWND dialog, EditBoxPropData* data) {
    ASSERT(data);
    if (data == NULL || !SetPropA(dialog, kDataProp, data)) return FALSE;
    HWND edit = GetDlgItem(dialog, EditTextChildID);
    if (edit == NULL) {
        ASSERT_MESSAGE(edit, kFunction, "Can't find EditTextChildID!");
        return FALSE;
    }
    SendMessageA(edit, EM_SETLIMITTEXT, 0, 0);
    // The properties go on before the subclass procedure, so that it never
    // sees a message without them.
    LONG_PTR former = GetWindowLongPtrA(edit, GWLP_WNDPROC);
    SetPropA(edit, kWndProcProp, reinterpret_cast<HANDLE>(former));
    SetPropA(edit, kParentProp, dialog);
    SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditSubclassProc));
    SetWindowTextA(edit, data->Text.c_str());
    SendMessageA(edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(data->FixedFont ? ANSI_FIXED_FONT
                                                                                          : ANSI_VAR_FONT)),
                 TRUE);
    SetFocus(edit);
    PlaceDialog(dialog, data);
    return FALSE;  // the focus is set
}

// The edit control fills the client area above a row of two buttons, each
// half the width and 14 dialog units high.
void LayOut(HWND dialog, int width, int height) {
    RECT button = {0, 0, 1, 14};
    MapDialogRect(dialog, &button);
    int h = button.bottom;
    HWND edit = GetDlgItem(dialog, EditTextChildID);
    HWND ok = GetDlgItem(dialog, IDOK);
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    // The first WM_SIZE comes while the dialog is created, before its controls.
    if (edit == NULL || ok == NULL || cancel == NULL) return;
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
    HDWP batch = BeginDeferWindowPos(3);
    if (batch) batch = DeferWindowPos(batch, edit, NULL, 0, 0, width, height > h ? height - h : 0, flags);
    if (batch) batch = DeferWindowPos(batch, ok, NULL, 0, height - h, width / 2, h, flags);
    if (batch) batch = DeferWindowPos(batch, cancel, NULL, width / 2, height - h, width / 2, h, flags);
    if (batch) EndDeferWindowPos(batch);
}

BOOL Command(HWND dialog, WORD id) {
    EditBoxPropData* data = static_cast<EditBoxPropData*>(GetPropA(dialog, kDataProp));
    if (data == NULL) {
        ASSERT(data);
        ASSERT_MESSAGE(data, kFunction, "Can't get EditBoxPropData!");
        // Nothing can be handed back, but the user must still be able to leave.
        if (id == IDOK || id == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        return FALSE;
    }
    switch (id) {
    case IDOK: {
        HWND edit = GetDlgItem(dialog, EditTextChildID);
        if (edit)
            ReadEditText(edit, &data->Text);
        else
            ASSERT_MESSAGE(edit, kFunction, "Can't find EditTextChildID!");
        EndDialog(dialog, 1);
        return TRUE;
    }
    case IDCANCEL:
        if (SendDlgItemMessageA(dialog, EditTextChildID, EM_GETMODIFY, 0, 0) &&
            MessageBoxA(dialog, "Throw away changes?", "EditBox", MB_OKCANCEL | MB_TASKMODAL) != IDOK)
            return TRUE;
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK EditBoxDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return InitDialog(dialog, reinterpret_cast<EditBoxPropData*>(lParam));
    case WM_SIZE:
        LayOut(dialog, LOWORD(lParam), HIWORD(lParam));
        return FALSE;
    case WM_COMMAND:
        return Command(dialog, LOWORD(wParam));
    }
    return FALSE;
}

bool CtrlDown() { return (GetKeyState(VK_CONTROL) & 0x8000) != 0; }

// Posts Ok as a keyboard command; from now on no typed character reaches the text.
void CloseWithOk(HWND dialog, EditBoxPropData* data) {
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    data->CloseByCtrl = true;
}

// Selects the next match of the search text after the selection, ignoring
// case; no wrap-around.
void FindNext(HWND edit, EditBoxPropData* data) {
    ReadEditText(edit, &data->Text);
    DWORD start = 0, end = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    const char* presult = data->Text.c_str();
    // An empty search text finds nothing.
    const char* p = NULL;
    if (!data->FindText.empty() && end <= data->Text.size()) p = StrStrIA(presult + end, data->FindText.c_str());
    if (p == NULL) {
        MessageBoxA(edit, "Not found!", "EditBox Find", MB_OK);
        return;
    }
    ASSERT(p >= presult);
    WPARAM at = static_cast<WPARAM>(p - presult);
    SendMessageA(edit, EM_SETSEL, at, static_cast<LPARAM>(at + data->FindText.size()));
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
}

// The find box opens with its top-left at the dialog's centre. True when it
// ended with Ok and the search ran; false leaves Ctrl+F to the edit control.
bool Find(HWND edit, HWND dialog, EditBoxPropData* data) {
    RECT r;
    GetWindowRect(dialog, &r);
    int x = static_cast<int>((r.left + r.right) * 0.5);
    int y = static_cast<int>((r.top + r.bottom) * 0.5);
    // EditBox copies its initial text before it writes its result.
    if (!EditBox("EditBox Find...", data->FindText.c_str(), &data->FindText, x, y, 200, 100, false)) return false;
    FindNext(edit, data);
    return true;
}

// True when the key was handled here and must not reach the edit control.
bool KeyDown(HWND edit, HWND dialog, EditBoxPropData* data, WPARAM key) {
    bool ctrl = CtrlDown();
    switch (key) {
    case VK_TAB:
        // EM_REPLACESEL changes a read-only control too; a viewer keeps its text.
        if (!(GetWindowLongA(edit, GWL_STYLE) & ES_READONLY))
            SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("\t"));
        return true;
    case VK_RETURN:
        if (!ctrl) return false;
        CloseWithOk(dialog, data);
        return true;
    case 'A':
        if (!ctrl) return false;
        SendMessageA(edit, EM_SETSEL, 0, GetWindowTextLengthA(edit));
        return true;
    case 'F':
        return ctrl && Find(edit, dialog, data);
    case VK_F3:
        FindNext(edit, data);
        return true;
    }
    if (!ctrl || data->Callback == NULL) return false;
    ReadEditText(edit, &data->Text);
    bool close = false;
    if (!data->Callback(data->CallbackContext, data->Text.c_str(), static_cast<int>(key), &close)) return false;
    if (close) CloseWithOk(dialog, data);
    return true;
}

WNDPROC DefaultEditProc() {
    WNDCLASSA wc;
    if (!GetClassInfoA(NULL, "Edit", &wc)) return DefWindowProcA;
    return wc.lpfnWndProc;
}

LRESULT CALLBACK EditSubclassProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC former = reinterpret_cast<WNDPROC>(GetPropA(edit, kWndProcProp));
    if (former == NULL) former = DefaultEditProc();
    HWND Parent = static_cast<HWND>(GetPropA(edit, kParentProp));
    ASSERT(Parent);
    EditBoxPropData* data = Parent ? static_cast<EditBoxPropData*>(GetPropA(Parent, kDataProp)) : NULL;
    ASSERT(data);
    // Without its data the edit control still works, only without the keys.
    if (data != NULL) {
        if (message == WM_CHAR && data->CloseByCtrl) return 1;
        if (message == WM_KEYDOWN && KeyDown(edit, Parent, data, wParam)) return 1;
    }
    return CallWindowProcA(former, edit, message, wParam, lParam);
}

}  // namespace

bool EditBox(const char* title, const char* initialText, std::string* result, int x, int y, int width,
             int height, bool fixedFont, EditBoxCallback callback, void* callbackContext) {
    std::wstring wideTitle = AnsiToWide(title ? title : "");
    LONG units = GetDialogBaseUnits();
    short dialogX = ToDialogUnits(x, 4, LOWORD(units));
    short dialogY = ToDialogUnits(y, 8, HIWORD(units));
    bool readOnly = result == NULL;

    size_t size = WriteTemplate(NULL, 0, wideTitle, dialogX, dialogY, readOnly);
    if (size < kTemplateBlockSize) size = kTemplateBlockSize;
    HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
    ASSERT(block);
    if (block == NULL) return false;
    BYTE* dialogTemplate = static_cast<BYTE*>(GlobalLock(block));
    WriteTemplate(dialogTemplate, size, wideTitle, dialogX, dialogY, readOnly);

    EditBoxPropData data;
    data.Text = WithCarriageReturns(initialText);
    data.CloseByCtrl = false;
    data.FixedFont = fixedFont;
    data.Width = width;
    data.Height = height;
    data.Callback = callback;
    data.CallbackContext = callbackContext;
    // As the dialog manager maps the template's position to pixels.
    data.ClientLeft = MulDiv(dialogX, LOWORD(units), 4);
    data.ClientTop = MulDiv(dialogY, HIWORD(units), 8);

    INT_PTR ended = DialogBoxIndirectParamA(GetModuleHandleA(NULL), reinterpret_cast<LPCDLGTEMPLATEA>(dialogTemplate),
                                            NULL, EditBoxDialogProc, reinterpret_cast<LPARAM>(&data));
    GlobalUnlock(block);
    GlobalFree(block);

    if (ended != 1) return false;
    if (result != NULL) {
        RemoveCarriageReturns(&data.Text);
        data.Text.swap(*result);
    }
    return true;
}

}  // namespace tarnkellib
