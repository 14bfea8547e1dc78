// The log pipe: the game streams its log text on it, and the helper appends
// that text to the game's log file. One pipe message carries one
// LogPipeMessage: a 16-bit little-endian count, then that many bytes of text.
// The first message with text names the log file; later ones are appended.
// Served from the main thread with one overlapped operation at a time.
#pragma once

#include <windows.h>
#include <stdio.h>

#include <string>

enum LogPipeState {
    AwaitingConnection = 0,
    AwaitingLogPath = 1,  // the next message with text names the log file
    Logging = 2,
};

class LogPipeServer {
public:
    enum : DWORD {
        MaxMessage = 65537,  // the count and 65,535 bytes of text
        // After the game has ended, everything it wrote is in the pipe
        // already, ahead of anything else, and is read in moments. Whatever
        // still comes after this long is written by some other process that
        // holds the game's end open, and the drain stops.
        DrainLimitMs = 5000,
    };

    LogPipeServer();
    // Closes the pipe, its event and the log file.
    ~LogPipeServer();
    LogPipeServer(const LogPipeServer&) = delete;
    LogPipeServer& operator=(const LogPipeServer&) = delete;

    // Creates the pipe and the event of its operations and starts listening.
    // Only the process `gamePid` is served: any other client is disconnected
    // unread, and the pipe listens again. False when the pipe cannot be
    // served; the game's log then goes nowhere.
    bool Open(const wchar_t* name, DWORD gamePid);

    // What the main loop waits on besides the game; NULL when nothing is served.
    HANDLE Event() const;
    // The event was signalled: takes what completed, and every message that
    // is already waiting in the pipe, and leaves one read in flight.
    void Serve();
    // The game has ended: takes the operation in flight and then every
    // message still in the pipe, until the pipe is empty and broken, for no
    // longer than DrainLimitMs.
    void Drain();

    // True when text was appended since the log file was last flushed.
    bool HasUnflushedText() const { return Unflushed; }
    void FlushLogFile();
    // Appends a line of the helper's own to the log file, when one is open,
    // on a line of its own: after a line break when the log does not end in
    // one.
    void AppendNote(const char* line);
    void CloseLogFile();
    // Cancels the operation in flight and closes the pipe and its event.
    void Close();

    LogPipeState GetState() const { return State; }

private:
    void Listen();
    void OnConnected();
    bool StartRead();
    bool TakeCompleted();
    void OnCompleted(DWORD bytes);
    void OnFailed(DWORD error);
    void HandleMessage(DWORD BytesRead);

    HANDLE LogPipe;
    DWORD GamePid;
    FILE* LogFile;
    OVERLAPPED Overlapped;
    LogPipeState State;
    bool Pending;            // a connect or read on Overlapped is in flight
    bool ConnectedAtOnce;    // a client connected before the connect was asked for
    bool SkippingOversized;  // the rest of a message too long for any LogPipeMessage
    bool Unflushed;
    std::string LogFilePath;  // of LogFile, once open
    // The text is terminated in place after its last byte.
    char Buffer[MaxMessage + 1];
};
