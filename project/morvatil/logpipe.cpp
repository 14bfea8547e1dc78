#include "logpipe.h"

#include <stdint.h>
#include <string.h>

#include "tarnkellib/misc/asserthandler.h"

namespace {

const DWORD kOpenMode = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
const DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
const DWORD kPipeBufferSize = 4096;

// Messages that are already waiting are taken in one turn, up to this many,
// before the main loop looks at the game again.
const unsigned kReadsPerTurn = 256;

// Whether the file at `path` ends in the middle of a line.
bool FileEndsMidLine(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return false;
    bool mid = false;
    if (fseek(file, -1, SEEK_END) == 0) {
        const int last = fgetc(file);
        mid = last != EOF && last != '\n';
    }
    fclose(file);
    return mid;
}

}  // namespace

LogPipeServer::LogPipeServer()
    : LogPipe(INVALID_HANDLE_VALUE),
      GamePid(0),
      LogFile(NULL),
      State(AwaitingConnection),
      Pending(false),
      ConnectedAtOnce(false),
      SkippingOversized(false),
      Unflushed(false) {
    ZeroMemory(&Overlapped, sizeof Overlapped);
}

LogPipeServer::~LogPipeServer() {
    Close();
    CloseLogFile();
}

bool LogPipeServer::Open(const wchar_t* name, DWORD gamePid) {
    GamePid = gamePid;
    State = AwaitingConnection;
    LogPipe = CreateNamedPipeW(name, kOpenMode, kPipeMode, 1, kPipeBufferSize, kPipeBufferSize, 0, NULL);
    Overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (LogPipe == INVALID_HANDLE_VALUE) return false;
    if (!Overlapped.hEvent) {
        // Without an event nothing would tell the loop that a message came.
        // The pipe goes, so that the game's connect fails instead of writing
        // into a pipe that nobody reads.
        Close();
        return false;
    }
    Listen();
    return true;
}

void LogPipeServer::Listen() {
    State = AwaitingConnection;
    if (ConnectNamedPipe(LogPipe, &Overlapped)) {
        Pending = true;  // completed already; the event says so
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        Pending = true;
    } else if (error == ERROR_PIPE_CONNECTED) {
        // A client connected in between, and no completion will come for
        // that: the event is set for it, so that it is taken as any other.
        Pending = true;
        ConnectedAtOnce = true;
        SetEvent(Overlapped.hEvent);
    }
}

void LogPipeServer::OnConnected() {
    ULONG client = 0;
    if (GetNamedPipeClientProcessId(LogPipe, &client) && client == GamePid) {
        State = AwaitingLogPath;
        return;
    }
    // Not the game: whatever it wrote is dropped with its connection, unread,
    // and the pipe waits for the game again.
    DisconnectNamedPipe(LogPipe);
    Listen();
}

HANDLE LogPipeServer::Event() const {
    return LogPipe != INVALID_HANDLE_VALUE ? Overlapped.hEvent : NULL;
}

bool LogPipeServer::StartRead() {
    if (ReadFile(LogPipe, Buffer, MaxMessage, NULL, &Overlapped)) {
        Pending = true;
        return true;
    }
    const DWORD error = GetLastError();
    // A message longer than any LogPipeMessage completes its read with
    // ERROR_MORE_DATA, and the event is set as for any completion.
    if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
        Pending = true;
        return true;
    }
    // Failed at once (the game has closed its end): nothing is in flight and
    // nothing will set the event; it is cleared whatever the failed call left
    // in it, so that the loop waits for the game alone.
    Pending = false;
    ResetEvent(Overlapped.hEvent);
    return false;
}

bool LogPipeServer::TakeCompleted() {
    if (ConnectedAtOnce) {
        ConnectedAtOnce = false;
        Pending = false;
        OnCompleted(0);
        return true;
    }
    DWORD bytes = 0;
    if (GetOverlappedResult(LogPipe, &Overlapped, &bytes, FALSE)) {
        Pending = false;
        OnCompleted(bytes);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return false;
    Pending = false;
    OnFailed(error);
    return true;
}

void LogPipeServer::OnCompleted(DWORD bytes) {
    if (State == AwaitingConnection) {
        OnConnected();
    } else if (SkippingOversized) {
        // The last piece of a message too long to be a LogPipeMessage; like
        // its first, it is not taken for one.
        SkippingOversized = false;
    } else if (bytes > sizeof(uint16_t)) {
        HandleMessage(bytes);
    }
}

void LogPipeServer::OnFailed(DWORD error) {
    if (State == AwaitingConnection) {
        // The read that follows fails the same way and ends the serving.
        State = AwaitingLogPath;
    } else if (error == ERROR_MORE_DATA) {
        // The rest of the message follows as reads of their own; none of it
        // is text of a LogPipeMessage.
        SkippingOversized = true;
    }
}

void LogPipeServer::HandleMessage(DWORD BytesRead) {
    const uint16_t len = static_cast<uint16_t>(static_cast<unsigned char>(Buffer[0]) |
                                               static_cast<unsigned char>(Buffer[1]) << 8);
    ASSERT(BytesRead == (sizeof(len) + len));
    // Only bytes that arrived are text, and no more than the count says.
    const DWORD end = BytesRead < sizeof(len) + len ? BytesRead : static_cast<DWORD>(sizeof(len) + len);
    Buffer[end] = 0;
    const char* text = Buffer + sizeof(len);
    if (State == AwaitingLogPath) {
        // The path is ANSI code-page text, as the 8-bit runtime calls take it.
        LogFile = fopen(text, "a");
        if (LogFile) LogFilePath = text;
        State = Logging;
    } else if (LogFile) {
        fputs(text, LogFile);
        Unflushed = true;
    }
}

void LogPipeServer::Serve() {
    if (!Pending) {
        // Nothing of ours can have set it; clear it rather than wake for it again.
        ResetEvent(Overlapped.hEvent);
        return;
    }
    for (unsigned turn = 0; turn < kReadsPerTurn; ++turn) {
        if (!Pending || !TakeCompleted()) return;
        // A read that completes at once is taken on the next turn; one that
        // waits leaves it to the event, as does a connect to a client that
        // was turned away.
        if (!Pending) StartRead();
    }
}

void LogPipeServer::Drain() {
    if (LogPipe == INVALID_HANDLE_VALUE) return;
    const ULONGLONG deadline = GetTickCount64() + DrainLimitMs;
    // The operation in flight is taken first: when the game ended, it may
    // hold the game's last message already.
    for (;;) {
        if (!Pending) {
            if (State == AwaitingConnection) return;  // never connected
            if (GetTickCount64() >= deadline) return;
            if (!StartRead()) return;                // empty, and the game's end is closed
        }
        if (TakeCompleted()) continue;
        // A connect still in flight now is one that no game will make.
        if (State == AwaitingConnection) return;
        DWORD waited;
        do {
            const ULONGLONG now = GetTickCount64();
            waited = WaitForSingleObjectEx(Overlapped.hEvent, now < deadline ? (DWORD)(deadline - now) : 0, TRUE);
        } while (waited == WAIT_IO_COMPLETION);
        if (waited != WAIT_OBJECT_0) return;
        if (!TakeCompleted()) {
            ASSERT(GetLastError() != ERROR_IO_PENDING);
            return;
        }
    }
}

void LogPipeServer::FlushLogFile() {
    if (LogFile) fflush(LogFile);
    Unflushed = false;
}

void LogPipeServer::AppendNote(const char* line) {
    if (!LogFile) return;
    // The file as it stands, an earlier run's text included.
    fflush(LogFile);
    if (FileEndsMidLine(LogFilePath.c_str())) fputc('\n', LogFile);
    fputs(line, LogFile);
    Unflushed = true;
}

void LogPipeServer::CloseLogFile() {
    if (LogFile) fclose(LogFile);
    LogFile = NULL;
    Unflushed = false;
}

void LogPipeServer::Close() {
    if (LogPipe != INVALID_HANDLE_VALUE) {
        // A client that connected at once has no operation in flight.
        if (Pending && !ConnectedAtOnce) {
            // The operation writes into Buffer and Overlapped until it ends.
            CancelIoEx(LogPipe, &Overlapped);
            DWORD bytes = 0;
            GetOverlappedResult(LogPipe, &Overlapped, &bytes, TRUE);
        }
        Pending = false;
        ConnectedAtOnce = false;
        CloseHandle(LogPipe);
        LogPipe = INVALID_HANDLE_VALUE;
    }
    if (Overlapped.hEvent) CloseHandle(Overlapped.hEvent);
    Overlapped.hEvent = NULL;
}
