// The crash-dump server: serves the helper pipe on which games register, and
// writes a minidump of a registered game when it asks for one. The pipe is
// served on a thread of the server's own, and so are the dump requests of
// the game it is for; other processes' requests and the clean-ups run on the
// system thread pool.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "crashserver/crashclient.h"
#include "crashserver/helperpipemessage.h"

class DumpWriter;

// Where the callbacks run: the connect callback on the pipe's thread; the
// dump callback on the thread that served the request (a wait thread of the
// system's pool, or for the game the thread of its record), or, for a dump
// handed on without its unfinished twin, on the thread that calls
// LeaveOutUnfinishedTwins; the exit callback on a work item of the pool. The
// connect and dump callbacks are called under the client-list lock (a game's
// texts change under it), so they should be brief; none may destroy the
// server.
typedef void(__cdecl* ConnectCallbackFn)(void* context, const CrashClient* client);
// `dumpPath` is NULL when no file was written; both pointers are borrowed for the call.
typedef void(__cdecl* DumpCallbackFn)(void* context, const CrashClient* client, const std::wstring* dumpPath);
typedef void(__cdecl* ExitCallbackFn)(void* context, const CrashClient* client);

enum class CrashServerState : uint32_t {
    Uninitialized = 0,
    Error = 1,
    Idle = 2,
    Connecting = 3,
    Connected = 4,
    Reading = 5,
    ReadDone = 6,
    Writing = 7,
    WriteDone = 8,
    ReadingAck = 9,
    Disconnecting = 10,
};

class CrashServer {
public:
    // With no dump directory there is no writer, and a server that generates
    // dumps then fails every request.
    CrashServer(const std::wstring& pipeName, SECURITY_ATTRIBUTES* pipeSecurity, ConnectCallbackFn connectCb,
                void* connectCbContext, DumpCallbackFn dumpCb, void* dumpCbContext, ExitCallbackFn exitCb,
                void* exitCbContext, bool generateDumps, const std::wstring* dumpDirectory,
                const wchar_t* dumpFilePrefix);
    // Stops serving and frees everything. The pipe's operation in flight and
    // the queued clean-ups are waited for within fixed limits: a clean-up
    // still queued when its limit has passed is let go and touches nothing
    // when it starts. A dump being written, and a clean-up that has started
    // (which waits for its record's dump), are waited for without bound: a
    // dump that never comes back holds the destructor for good. Never call
    // it from one of the server's callbacks.
    ~CrashServer();
    CrashServer(const CrashServer&) = delete;
    CrashServer& operator=(const CrashServer&) = delete;

    // True when the server is serving. Called once, by the owner.
    bool Start();

    // Every step of a connection that waits for the client is bounded: a
    // game does its whole exchange in milliseconds, and the one pipe
    // instance must not be held by a client that stops halfway.
    enum : DWORD { StepTimeoutMs = 5000 };
    // Registered records at most: each costs handles, two waits and, once
    // its game asks for a dump, up to a megabyte of copied entries.
    enum : size_t { MaxClients = 64 };
    // Records of one process at most: a game registers once or a few times,
    // and no other process can then use up the records the game needs; it
    // takes MaxClients / MaxClientsPerProcess live processes to fill them.
    enum : size_t { MaxClientsPerProcess = 8 };

    // The game the server is for; called before Start. Its registrations
    // always find room (other processes together leave it
    // MaxClientsPerProcess records), its dump requests are served on a
    // thread of their own, and its dumps go through dbghelp ahead of those
    // of other processes.
    void SetGameProcess(DWORD processId);
    // Waits, within the bound, until no dump of the game is asked for or
    // being written, other than one handed on already without its twin;
    // true when none is.
    bool WaitForGameDumps(DWORD timeoutMs);
    // Every dump of the game whose normal file is whole and kept while its
    // full-memory twin is still being written is handed to the dump
    // callback now, on this thread, as a dump whose twin was left out. The
    // twin is removed, whatever its call gives when it comes back (or as
    // the process ends); its game's dump-generated event is set then.
    void LeaveOutUnfinishedTwins();

    // Set by a Start that failed because another process serves the name.
    bool PipeBusy;

    // Registered games now.
    size_t ClientCount();

    // Takes the record out of the list and frees it, with no exit callback.
    void DiscardClient(CrashClient* client);

private:
    static DWORD WINAPI ServePipe(void* context);
    void Dispatch();
    void RunStep();
    void MoveTo(CrashServerState next);
    void WaitFor(CrashServerState next);
    void Fail();
    void BoundStep(DWORD ms);
    void OnStepTimer();
    bool IsGame(DWORD processId) const;

    void ProcessRequest();
    bool SentByNamedProcess();
    bool HasRoomFor(DWORD processId);
    bool SendRegistrationReply(CrashClient* client, bool* writeStarted);
    bool BuildReply(CrashClient* client, HelperPipeMessage* reply);
    bool DuplicateHandlesIntoClient(CrashClient* client, HelperPipeMessage* reply);
    bool RegisterClient(CrashClient* client);
    void DropFailedClient(CrashClient* client);
    bool TakeClient(CrashClient* client);

    static void CALLBACK ClientExited(void* context, BOOLEAN timedOut);
    void RemoveExitedClient(CrashClient* client);
    void DiscardFailedClient(CrashClient* client);

    // A clean-up of one record, queued on the thread pool.
    struct QueuedCleanup;
    typedef void (CrashServer::*CleanupFn)(CrashClient* client);
    bool QueueCleanup(CrashClient* client, CleanupFn cleanup);
    static DWORD WINAPI RunCleanup(void* context);
    void FinishCleanup(QueuedCleanup* item);
    // What the destructor waits for, each within its bound.
    void FinishPipeOperation();
    void WaitForCleanups(std::vector<CrashClient*>* records);

    static void CALLBACK DumpRequested(void* context, BOOLEAN timedOut);
    static DWORD WINAPI ServeGameDumps(void* context);
    // Under ClientsLock: whether the record is in the GameDumps list.
    bool IsServingGameDump(const CrashClient* client) const;
    bool GameDumpsPending();
    bool ServeDumpRequest(CrashClient* client);
    bool WriteClientDump(CrashClient* client, std::wstring* dumpPath, std::wstring* fullDumpPath);
    // Calls the dump callback, once per request; under ClientsLock.
    void HandOn(CrashClient* client, const std::wstring* dumpPath, CrashClient::Twin twin);

    CRITICAL_SECTION ClientsLock;
    std::vector<CrashClient*> Clients;
    std::wstring PipeName;
    SECURITY_ATTRIBUTES* PipeSecurity;
    HANDLE Pipe;
    // The pipe's thread, what stops it, and what it sets once its first
    // step is over (during Start only).
    HANDLE PipeThread;
    HANDLE StopServing;
    HANDLE FirstStepDone;
    HANDLE ServerAliveMutex;
    ConnectCallbackFn ConnectCb;
    void* ConnectCbContext;
    DumpCallbackFn DumpCb;
    void* DumpCbContext;
    ExitCallbackFn ExitCb;
    void* ExitCbContext;
    bool GenerateDumps;
    DumpWriter* Writer;
    std::atomic<CrashServerState> State;
    std::atomic<bool> ShuttingDown;
    OVERLAPPED PipeOverlapped;
    HelperPipeMessage Message;
    CrashClient* CurrentClient;
    // The clean-ups queued and not yet finished, their number, and an event
    // set while there are none; all under a lock of the whole process, which
    // a clean-up that starts after its server has gone can still take.
    volatile LONG PendingCleanups;
    std::vector<QueuedCleanup*> Cleanups;
    HANDLE CleanupsIdle;
    // The game's process id (0: none), its records whose requests are being
    // served now (a list through CrashClient::NextGameDump, under
    // ClientsLock; a record stays alive while its request is served), and
    // an event set each time one ends.
    DWORD GameProcessId;
    CrashClient* GameDumps;
    HANDLE GameDumpsChanged;

    // Buffers of the two writes; each stays put until its write has completed.
    HelperPipeMessage Reply;
    uint32_t StringsAnswer;
    // One step of the pipe machine at a time: the destructor marks the
    // shutdown between steps.
    CRITICAL_SECTION StepLock;
    // The bound on the step that waits for the client: a timer and when the
    // step is over (GetTickCount64); none while StepBounded is clear. Under
    // StepLock.
    HANDLE StepTimer;
    bool StepBounded;
    ULONGLONG StepDeadline;
};
