/*
 * Collects what a crash server's callbacks report, and starts and watches a suspended game
 * process, for tests to inspect. The recorder's three static callbacks each append a record under
 * one lock, then signal an auto-reset event that WaitForExits sleeps on. A Session builds its game
 * first, while the game is still suspended. It then builds a CrashServer on the pipe named after
 * the game's pid, passing the recorder as every callback's context, and starts it. Free helpers
 * read report lines, list dump files, poll a condition and check a minidump's header and stream
 * directory against the file's size.
 */
#include "gamesession.h"

#include <dbghelp.h>
#include <stdio.h>

#include <algorithm>

#include "responder.h"

namespace crashtest {

// Auto-reset event: one SetEvent wakes a single wait. WaitForExits rechecks the list after every
// wake, so a leftover signal from an earlier call only costs one extra loop.
Recorder::Recorder() : changed_(CreateEventW(NULL, FALSE, FALSE, NULL)) {
    InitializeCriticalSection(&lock_);
}

Recorder::~Recorder() {
    CloseHandle(changed_);
    DeleteCriticalSection(&lock_);
}

void __cdecl Recorder::OnConnect(void* context, const CrashClient* client) {
    Recorder* self = static_cast<Recorder*>(context);
    EnterCriticalSection(&self->lock_);
    self->connects_.push_back(client->GetProcessId());
    LeaveCriticalSection(&self->lock_);
    // Signalled after the lock is released, so a woken waiter always finds the new record in the
    // list.
    SetEvent(self->changed_);
}

// The record is built before the lock is taken. The path and the entry texts are stored as owned
// strings; entriesArray keeps only the address the client handed back.
void __cdecl Recorder::OnDump(void* context, const CrashClient* client, const std::wstring* dumpPath) {
    Recorder* self = static_cast<Recorder*>(context);
    DumpCall call;
    call.pid = client->GetProcessId();
    call.hasPath = dumpPath != nullptr;
    if (dumpPath) call.path = *dumpPath;
    call.hasUrl = client->GetUploadUrl() != nullptr;
    if (call.hasUrl) call.url = client->GetUploadUrl();
    call.hasLog = client->GetLogPath() != nullptr;
    if (call.hasLog) call.log = client->GetLogPath();
    uint32_t count = 0;
    const KeyValueEntry* entries = client->GetEntries(&count);
    call.entriesArray = entries;
    for (uint32_t i = 0; entries && i < count; ++i) {
        // The game's bytes are not trusted to hold NULs.
        const KeyValueEntry& e = entries[i];
        // wcsnlen stops at TextUnits. A name that fills every unit with no NUL becomes a string of
        // exactly TextUnits characters.
        call.entries.emplace_back(std::wstring(e.Name, wcsnlen(e.Name, KeyValueEntry::TextUnits)),
                                  std::wstring(e.Value, wcsnlen(e.Value, KeyValueEntry::TextUnits)));
    }
    EnterCriticalSection(&self->lock_);
    self->dumps_.push_back(call);
    LeaveCriticalSection(&self->lock_);
    SetEvent(self->changed_);
}

void __cdecl Recorder::OnExit(void* context, const CrashClient* client) {
    Recorder* self = static_cast<Recorder*>(context);
    ExitCall call;
    call.pid = client->GetProcessId();
    // Read without the lock. It is zero until Session sets recorder.server after the server has
    // been built.
    call.clientsAtCall = self->server ? self->server->ClientCount() : 0;
    EnterCriticalSection(&self->lock_);
    self->exits_.push_back(call);
    LeaveCriticalSection(&self->lock_);
    SetEvent(self->changed_);
}

std::vector<DWORD> Recorder::Connects() {
    EnterCriticalSection(&lock_);
    std::vector<DWORD> copy = connects_;
    LeaveCriticalSection(&lock_);
    return copy;
}

std::vector<DumpCall> Recorder::Dumps() {
    EnterCriticalSection(&lock_);
    std::vector<DumpCall> copy = dumps_;
    LeaveCriticalSection(&lock_);
    return copy;
}

std::vector<ExitCall> Recorder::Exits() {
    EnterCriticalSection(&lock_);
    std::vector<ExitCall> copy = exits_;
    LeaveCriticalSection(&lock_);
    return copy;
}

// The subtraction is unsigned, so a GetTickCount wraparound still gives the true elapsed time. For
// example, with a 1000 ms bound, a check at 300 ms waits at most 700 ms more.
bool Recorder::WaitForExits(size_t n, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (Exits().size() >= n) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        WaitForSingleObject(changed_, timeoutMs - elapsed);
    }
}

Game::Game(const std::string& items) {
    ZeroMemory(&pi_, sizeof pi_);
    std::string dir = testsupport::MakeTempDir("game");
    // Relies on MakeTempDir returning a path that ends with a separator.
    reportPath_ = dir + "report.txt";
    std::string line = "\"" + testsupport::ExeDir() + "Morvatil.exe\" --report=\"" + reportPath_ + "\" " + items;
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    // A zeroed pi_ makes started() false and turns Resume, WaitExit and the destructor into
    // no-ops.
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si, &pi_))
        ZeroMemory(&pi_, sizeof pi_);
}

Game::~Game() {
    if (!pi_.hProcess) return;
    // The process is killed only if it is still running. The wait lets it end before its handles
    // are closed.
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(pi_.hProcess, 1);
        WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
}

void Game::Resume() {
    if (pi_.hThread) ResumeThread(pi_.hThread);
}

DWORD Game::WaitExit(DWORD timeoutMs) {
    // A game that never started gives the same 0xFFFFFFFF as a timeout.
    return pi_.hProcess ? testsupport::WaitExitCode(pi_.hProcess, timeoutMs) : 0xFFFFFFFFu;
}

std::vector<std::string> Game::Report() const {
    return ReadLines(reportPath_);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::string text;
    std::vector<std::string> lines;
    if (!testsupport::ReadFileBytes(path, &text)) return lines;
    size_t start = 0;
    // "a\r\nb\n" yields "a" and "b": the loop stops once start reaches the end, so a final newline
    // adds no empty line. "a\n\n" yields "a" and "".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::wstring HelperPipeName(DWORD pid) {
    return L"\\\\.\\pipe\\MorvatilHelperPipe-" + std::to_wstring(pid);
}

std::wstring Widen(const std::string& text) {
    // Each byte becomes one wide unit by value, and Narrow keeps each unit's low byte. A round
    // trip therefore returns ASCII text unchanged.
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += static_cast<char>(c);
    return out;
}

Session::Session(const std::string& items, const ServerOptions& options) : game(items) {
    dumpDir = testsupport::MakeTempDir("dumps");
    // The trailing '\' is dropped before the suffix is added. For example, "C:\t\dumps7\" plus
    // L"\\missing" gives "C:\t\dumps7\missing".
    std::wstring directory = Widen(dumpDir.substr(0, dumpDir.size() - 1)) + options.directorySuffix;
    server.reset(new CrashServer(HelperPipeName(game.pid()), NULL,
                                 options.connectCallback ? Recorder::OnConnect : nullptr, &recorder,
                                 options.dumpCallback ? Recorder::OnDump : nullptr, &recorder,
                                 options.exitCallback ? Recorder::OnExit : nullptr, &recorder,
                                 options.generateDumps, options.dumpDirectory ? &directory : nullptr, kPrefix));
    // Set only after construction, so the exit callback counts clients of a server that already
    // exists.
    recorder.server = server.get();
    if (options.forTheGame) server->SetGameProcess(game.pid());
    // Start is not called when the game failed to start, and serving is then false. The game stays
    // suspended until Run, so its pipe is served before it looks for it.
    serving = game.started() && server->Start();
}

Session::~Session() {
    // The server first: its destructor waits for callbacks that use the recorder.
    server.reset();
}

std::vector<std::string> Session::Run(DWORD timeoutMs) {
    game.Resume();
    game.WaitExit(timeoutMs);
    return game.Report();
}

std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!cond()) {
        // Same unsigned elapsed test as WaitForExits. cond is polled every 5 ms and checked once
        // more before any timeout.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

bool MiniDump::Load(const std::wstring& path) {
    streams_.clear();
    if (!testsupport::ReadFileBytes(Narrow(path), &bytes_)) return false;
    // A file too short for a header, or without the signature, loads no streams. streams_ was
    // cleared above, so an earlier load's streams never remain.
    if (bytes_.size() < sizeof(MINIDUMP_HEADER)) return false;
    MINIDUMP_HEADER header;
    memcpy(&header, bytes_.data(), sizeof header);
    if (header.Signature != 0x504d444d) return false;  // "MDMP"
    // Computed in 64 bits, so an RVA near 4 GiB plus the directory size cannot wrap around and
    // pass the check.
    const uint64_t end =
        static_cast<uint64_t>(header.StreamDirectoryRva) + uint64_t(header.NumberOfStreams) * sizeof(MINIDUMP_DIRECTORY);
    if (end > bytes_.size()) return false;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry;
        memcpy(&entry, bytes_.data() + header.StreamDirectoryRva + i * sizeof entry, sizeof entry);
        // Each stream's range is checked too, so Data's substr never reaches past bytes_.
        if (uint64_t(entry.Location.Rva) + entry.Location.DataSize > bytes_.size()) return false;
        streams_.push_back({entry.StreamType, entry.Location.DataSize, entry.Location.Rva});
    }
    return true;
}

const MiniDump::Stream* MiniDump::Find(uint32_t type) const {
    for (const Stream& s : streams_)
        if (s.type == type) return &s;
    return nullptr;
}

std::string MiniDump::Data(const Stream& stream) const {
    return bytes_.substr(stream.rva, stream.size);
}

std::string LineStartingWith(const std::vector<std::string>& lines, const std::string& prefix, size_t nth) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0 && nth-- == 0) return line;
    return "";
}

}  // namespace crashtest
