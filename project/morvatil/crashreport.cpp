#include "crashreport.h"

#include <windows.h>
#include <wininet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivewriter.h"
#include "crashglobals.h"
#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/editbox.h"

namespace {

const char kCrashCaption[] = "Morvatil Crashed!";

const char kApology[] =
    "Morvatil crashed!\n\nI'm really sorry about this!  A crash dump file will be automatically uploaded, so "
    "hopefully I can fix the problem, but first, I need your help...";

const char kDescriptionTemplate[] =
    "Morvatil crashed!\n"
    "\n"
    "Please describe what you were doing before the crash so I can\n"
    "reproduce the problem.  Were you playing the game, were you in\n"
    "practice mode, were you chatting in the lobby, or starting a game\n"
    "and choosing the level?  Basically, any information you can give\n"
    "me to help me figure out this bug would be helpful.  If you can\n"
    "reproduce the bug, put the recipe here, that would be awesome!\n"
    "\n"
    "If you have screenshots or any additional materials you want to\n"
    "submit, please create a thread on the Bugs forum.\n"
    "\n"
    "You can delete this text.\n";

const char kNoDescription[] =
    "You don't appear to have entered a crash description, please do so I can debug this problem!";
const char kCancelledDescription[] = "edit box cancelled";

// The two "where the dump lies" messages: one of these heads, the dump's full
// path, then the common tail.
const wchar_t kNotUploaded[] = L"Could not upload crash dump to server!";
const wchar_t kNotUploadedWhileConnected[] = L"Could not upload crash dump to server while connected!";
const wchar_t kPleasePost[] =
    L"\n\nPlease describe the problem and post this file in the bugs forum on the beta website:\n";
const wchar_t kCopyHint[] =
    L"\n\nNote: you can hit ctrl-C to copy the entire text of this message box to the clipboard when it is "
    L"selected.  You can then paste the text into your favorite editor to get the crash dump path so you don't "
    L"have to type in that giant string of letters and numbers by hand.";

const int kBoxWidth = 500;
const int kBoxHeight = 400;

// How long one send or receive of the upload may stall: a server that takes
// the connection and never answers would otherwise keep the helper, with no
// window up, waiting for ever.
const DWORD kUploadStallMs = 30000;
// How much of the server's answer is kept: it is there for a person to read,
// and a server that never stops sending must not fill the disk.
const DWORD kMaxKeptBody = 1 << 20;

// Converts to the ANSI code page; false when some character has no exact
// counterpart there (it is then replaced).
bool ToAnsi(const std::wstring& wide, std::string* ansi) {
    ansi->clear();
    if (wide.empty()) return true;
    BOOL lossy = FALSE;
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), (int)wide.size(), NULL, 0,
                                          NULL, &lossy);
    if (bytes <= 0) return false;
    ansi->resize(bytes);
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), (int)wide.size(), &(*ansi)[0], bytes, NULL,
                        &lossy);
    return !lossy;
}

// The dump's path as the 8-bit text that the C runtime's file calls and
// CompressArchive take: ANSI code page text, like every 8-bit path of the
// helper. The dump directory was itself ANSI text, so the conversion is exact
// in practice; a directory that the code page cannot spell is named by its
// short form, which it can.
std::string AnsiPath(const std::wstring& path) {
    std::string ansi;
    if (ToAnsi(path, &ansi)) return ansi;
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0) return ansi;
    const std::wstring directory = path.substr(0, slash);
    const DWORD needed = GetShortPathNameW(directory.c_str(), NULL, 0);
    if (needed == 0) return ansi;
    std::wstring shortForm(needed, L'\0');
    const DWORD got = GetShortPathNameW(directory.c_str(), &shortForm[0], needed);
    if (got == 0 || got >= needed) return ansi;
    shortForm.resize(got);
    std::string shortAnsi;
    if (!ToAnsi(shortForm + path.substr(slash), &shortAnsi)) return ansi;
    return shortAnsi;
}

// The dump's full path for the messages. One that does not fit the usual
// 260 characters is fetched whole rather than cut; when the system cannot
// make one, the path is shown as the crash server gave it.
std::wstring FullDumpPath() {
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(DumpFilePath.c_str(), MAX_PATH, full, NULL);
    if (length == 0) return DumpFilePath;
    if (length < MAX_PATH) return std::wstring(full, length);
    std::wstring longer(length, L'\0');
    const DWORD got = GetFullPathNameW(DumpFilePath.c_str(), length, &longer[0], NULL);
    if (got == 0 || got >= length) return DumpFilePath;
    longer.resize(got);
    return longer;
}

// Tells the player where the dump lies. A wide box, so that the path shows
// as it is whatever the code page.
void ShowDumpLocation(const wchar_t* head) {
    const std::wstring text = std::wstring(head) + kPleasePost + FullDumpPath() + kCopyHint;
    MessageBoxW(NULL, text.c_str(), L"MorvatilHelper", MB_SYSTEMMODAL);
}

// Asks until the player gives a description or gives up.
std::string AskForDescription() {
    RECT workArea = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    RECT reported;
    if (SystemParametersInfoA(SPI_GETWORKAREA, 0, &reported, 0)) workArea = reported;
    // Centred by the work area's size alone, as the player has always seen it.
    const int x = (workArea.right - workArea.left - kBoxWidth) / 2;
    const int y = (workArea.bottom - workArea.top - kBoxHeight) / 2;

    std::string description;
    for (;;) {
        const bool accepted = tarnkellib::EditBox(kCrashCaption, kDescriptionTemplate, &description, x, y,
                                                  kBoxWidth, kBoxHeight, false, NULL, NULL);
        if (accepted && !description.empty() && description != kDescriptionTemplate) return description;
        if (MessageBoxA(NULL, kNoDescription, kCrashCaption, MB_RETRYCANCEL | MB_SYSTEMMODAL) == IDCANCEL)
            return kCancelledDescription;
    }
}

// A file that cannot be created is skipped: the dump itself is what matters.
void WriteDescription(const std::string& name, const std::string& description) {
    FILE* file = fopen(name.c_str(), "wb");
    if (file == NULL) return;
    fwrite(description.data(), 1, description.size(), file);
    fclose(file);
}

bool IsSuccess(DWORD status_code) {
    // Any success is a stored upload: the game's own server answers 200, a
    // stock web server's PUT handler 201 or 204, as do blob stores.
    return status_code >= 200 && status_code <= 299;
}

// One upload, shared by the main thread and the thread that sends it: the
// sending thread makes the calls that wait for the server and keeps what
// they gave; the main thread checks and reports that once the upload has
// ended, or gives up on it when it takes too long. The last of the two to
// let go frees it.
struct UploadExchange {
    LONG Refs = 2;
    HINTERNET hRequest = NULL;
    std::vector<unsigned char> data;
    bool Sent = false;
    bool StatusRead = false;
    DWORD status_code = 0;
    // The answer, read only when the upload was not taken.
    bool HeadersRead = false;
    char status_buf[2048] = {};
    std::string Body;
};

void Release(UploadExchange* upload) {
    if (InterlockedDecrement(&upload->Refs) == 0) delete upload;
}

// The sending thread. It touches nothing but the exchange, so that a thread
// given up on can run on without harm for as long as the system keeps it.
DWORD WINAPI SendUpload(void* context) {
    UploadExchange* upload = static_cast<UploadExchange*>(context);
    HINTERNET hRequest = upload->hRequest;
    upload->Sent = HttpSendRequestA(hRequest, 0, 0, &upload->data[0], (DWORD)upload->data.size()) != FALSE;
    DWORD status_code = 0;
    DWORD status_len = sizeof status_code;
    upload->StatusRead = HttpQueryInfoA(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status_code,
                                        &status_len, 0) != FALSE;
    upload->status_code = status_code;
    if (!IsSuccess(status_code)) {
        // Zero until the query fills it: a header block that does not fit,
        // or a request that got no answer, leaves it empty.
        DWORD buf_len = sizeof upload->status_buf;
        upload->HeadersRead =
            HttpQueryInfoA(hRequest, HTTP_QUERY_RAW_HEADERS_CRLF, upload->status_buf, &buf_len, 0) != FALSE;
        char body[16384];
        DWORD read = 0;
        while (upload->Body.size() < kMaxKeptBody) {
            const DWORD wanted = (DWORD)std::min<size_t>(kMaxKeptBody - upload->Body.size(), sizeof body - 1);
            if (!InternetReadFile(hRequest, body, wanted, &read) || read == 0) break;
            // Each piece is text: it ends at its first NUL.
            upload->Body.append(body, strnlen(body, read));
        }
    }
    Release(upload);
    return 0;
}

// Keeps the server's answer beside the dump: its raw header block, a line
// feed, then its body. Without an upload that ended there is no answer to
// keep: the file holds the line feed alone.
void WriteResponse(const UploadExchange* upload, const std::string& name) {
    FILE* file = fopen(name.c_str(), "wb");
    if (file == NULL) return;
    if (upload && !upload->HeadersRead)
        REPORT_VERIFY_FAILED("HttpQueryInfo(hRequest,HTTP_QUERY_RAW_HEADERS_CRLF, status_buf,&buf_len,0)");
    fprintf(file, "%s\n", upload ? upload->status_buf : "");
    if (upload) fwrite(upload->Body.data(), 1, upload->Body.size(), file);
    fclose(file);
}

// Packs the dump, its description and the game's log, the log bounded. A
// log that cannot be packed at all is left out, so that the dump and its
// description still go.
bool Pack(std::vector<unsigned char>& data, const char* const* Filenames, unsigned count) {
    const unsigned long long bounds[3] = {kWholeFile, kWholeFile, kUploadedLogBound};
    if (CompressArchive(data, Filenames, count, bounds)) return true;
    if (count < 3) return false;
    std::vector<unsigned char>().swap(data);
    return CompressArchive(data, Filenames, 2, bounds);
}

// Packs and sends over an open request. The dump stays beside its
// description whatever happens; the player is told where when the server
// did not take the upload. An upload given up on closes the request.
void SendReport(HINTERNET& hRequest, const std::string& path8, const std::string& descriptionName) {
    const char* Filenames[3] = {path8.c_str(), descriptionName.c_str(), DumpLogPath.c_str()};
    UploadExchange* upload = new UploadExchange;
    upload->hRequest = hRequest;
    std::vector<unsigned char>& data = upload->data;
    const bool packed = Pack(data, Filenames, DumpLogPath.empty() ? 2 : 3);
    if (!packed) REPORT_VERIFY_FAILED("CompressArchive(data,Filenames,DumpLogPath.empty()?2:3)");
    // An archive that failed part-way is broken, and a server might take it
    // all the same and answer with success: nothing is sent, and the player
    // learns where the dump lies.
    if (!packed || data.empty()) {
        delete upload;
        ShowDumpLocation(kNotUploaded);
        return;
    }

    HttpAddRequestHeadersA(hRequest, "Content-Type: binary/octet-stream\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD);
    char contentLength[64];
    snprintf(contentLength, sizeof contentLength, "Content-Length: %d\r\n", (int)data.size());
    HttpAddRequestHeadersA(hRequest, contentLength, (DWORD)-1, HTTP_ADDREQ_FLAG_ADD);

    // The stall bounds of the request end a server that goes silent, but
    // not one that trickles: the upload as a whole is bounded here, by the
    // wait for the thread that sends it. Without that thread nothing would
    // bound it, so the upload is then given up on at once.
    bool ended = false;
    HANDLE sender = CreateThread(NULL, 0, SendUpload, upload, 0, NULL);
    if (sender == NULL) {
        Release(upload);  // the share of the sender that never ran
    } else {
        ended = WaitForSingleObject(sender, kUploadLimitMs) == WAIT_OBJECT_0;
        CloseHandle(sender);
    }
    if (!ended) {
        // Windows ends the calls in progress on a request that is closed;
        // Wine's WinINet lets them run on, and the sending thread with them.
        InternetCloseHandle(hRequest);
        hRequest = NULL;
        Release(upload);
        ShowDumpLocation(kNotUploadedWhileConnected);
        WriteResponse(NULL, path8 + ".response");
        return;
    }
    if (!upload->Sent) REPORT_VERIFY_FAILED("HttpSendRequest(hRequest,0,0,&data[0],data.size())");
    if (!upload->StatusRead)
        REPORT_VERIFY_FAILED(
            "HttpQueryInfo(hRequest,HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status_code,&status_len,0)");
    if (!IsSuccess(upload->status_code)) {
        ShowDumpLocation(kNotUploadedWhileConnected);
        WriteResponse(upload, path8 + ".response");
    }
    Release(upload);
}

// Connects to the upload URL's host and opens the PUT before anything is
// packed; a URL that cannot be used ends the report silently.
void Upload(const std::string& path8, const std::string& descriptionName) {
    char scheme[16];
    char hostName[256];
    char urlPath[256];
    URL_COMPONENTSA url;
    ZeroMemory(&url, sizeof url);
    url.dwStructSize = sizeof url;
    url.lpszScheme = scheme;
    url.dwSchemeLength = sizeof scheme;
    url.lpszHostName = hostName;
    url.dwHostNameLength = sizeof hostName;
    url.lpszUrlPath = urlPath;
    url.dwUrlPathLength = sizeof urlPath;
    if (!InternetCrackUrlA(DumpUploadUrl.c_str(), (DWORD)DumpUploadUrl.size(), 0, &url)) return;

    HINTERNET internet = InternetOpenA("MorvatilHelper", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    if (internet == NULL) return;
    // Always plain HTTP on port 80, whatever scheme and port the URL names.
    HINTERNET connection = InternetConnectA(internet, hostName, INTERNET_DEFAULT_HTTP_PORT, NULL, NULL,
                                            INTERNET_SERVICE_HTTP, 0, 1);
    if (connection != NULL) {
        const char* acceptTypes[] = {"*/*", NULL};
        HINTERNET hRequest = HttpOpenRequestA(connection, "PUT", urlPath, NULL, NULL, acceptTypes,
                                              INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                                                  INTERNET_FLAG_NO_UI,
                                              1);
        if (hRequest != NULL) {
            // Set on the request itself: Wine's WinINet does not pass these
            // on from the internet handle.
            DWORD stall = kUploadStallMs;
            InternetSetOptionA(hRequest, INTERNET_OPTION_SEND_TIMEOUT, &stall, sizeof stall);
            InternetSetOptionA(hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &stall, sizeof stall);
            SendReport(hRequest, path8, descriptionName);
            if (hRequest != NULL) InternetCloseHandle(hRequest);
        }
        InternetCloseHandle(connection);
    }
    InternetCloseHandle(internet);
}

}  // namespace

void ReportCrash() {
    ASSERT(!DumpFilePath.empty());
    MessageBoxA(NULL, kApology, kCrashCaption, MB_SYSTEMMODAL);

    const std::string path8 = AnsiPath(DumpFilePath);
    ASSERT(!path8.empty());
    const std::string descriptionName = path8 + ".txt";

    WriteDescription(descriptionName, AskForDescription());

    if (DumpUploadUrl.empty()) {
        ShowDumpLocation(kNotUploaded);
        return;
    }
    Upload(path8, descriptionName);
}
