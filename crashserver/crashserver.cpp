#include "crashserver/crashserver.h"

#include <algorithm>
#include <new>

#include "crashserver/dumpwriter.h"

namespace {

const DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
const DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
const DWORD kPipeBufferSize = 64;

HANDLE HandleFromValue(uint32_t value) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// Guards every server's list of queued clean-ups and the server pointer of
// each. It is the process's, not a server's: a clean-up that starts after
// its server has gone can still take it and learn that it has.
SRWLOCK CleanupGate = SRWLOCK_INIT;

// How long the destructor waits for each thing that may still run: an
// operation on the pipe to end, the queued clean-ups to finish.
const DWORD kPipeOperationBoundMs = 2000;
// How often a wait for the game's dumps looks again for a request that the
// game has made and its thread has yet to take up.
const DWORD kGameDumpsPollMs = 50;
const DWORD kCleanupsBoundMs = 10000;

// The values of a reply name handles in the game's table, not in ours: only
// the game's copies are closed, from here, for a reply the game never gets.
void CloseHandlesInClient(HANDLE process, const HelperPipeMessage& reply) {
    const uint32_t values[] = {reply.DumpRequestHandle, reply.DumpGeneratedHandle, reply.ServerAliveHandle};
    for (uint32_t value : values)
        if (value) DuplicateHandle(process, HandleFromValue(value), NULL, NULL, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
}

}  // namespace

// A clean-up queued on the thread pool: its record, what to do with it, and
// its server until the server stops waiting for it. Under CleanupGate.
struct CrashServer::QueuedCleanup {
    CrashServer* Server;
    CrashClient* Client;
    CleanupFn Cleanup;
    bool Started;
};

CrashServer::CrashServer(const std::wstring& pipeName, SECURITY_ATTRIBUTES* pipeSecurity,
                         ConnectCallbackFn connectCb, void* connectCbContext, DumpCallbackFn dumpCb,
                         void* dumpCbContext, ExitCallbackFn exitCb, void* exitCbContext, bool generateDumps,
                         const std::wstring* dumpDirectory, const wchar_t* dumpFilePrefix)
    : PipeBusy(false),
      PipeName(pipeName),
      PipeSecurity(pipeSecurity),
      Pipe(NULL),
      PipeThread(NULL),
      StopServing(NULL),
      ServerAliveMutex(NULL),
      ConnectCb(connectCb),
      ConnectCbContext(connectCbContext),
      DumpCb(dumpCb),
      DumpCbContext(dumpCbContext),
      ExitCb(exitCb),
      ExitCbContext(exitCbContext),
      GenerateDumps(generateDumps),
      Writer(NULL),
      State(CrashServerState::Uninitialized),
      ShuttingDown(false),
      CurrentClient(NULL),
      PendingCleanups(0),
      CleanupsIdle(NULL),
      GameProcessId(0),
      GameDumps(NULL),
      GameDumpsChanged(NULL),
      StringsAnswer(SetClientStringsAnswer),
      StepTimer(NULL),
      StepBounded(false),
      StepDeadline(0) {
    ZeroMemory(&PipeOverlapped, sizeof PipeOverlapped);
    InitializeCriticalSection(&ClientsLock);
    InitializeCriticalSection(&StepLock);
    if (dumpDirectory) Writer = new DumpWriter(*dumpDirectory, dumpFilePrefix);
}

CrashServer::~CrashServer() {
    EnterCriticalSection(&StepLock);
    ShuttingDown = true;
    if (Pipe) DisconnectNamedPipe(Pipe);
    LeaveCriticalSection(&StepLock);

    // The pipe's thread takes no step once it has seen the shutdown, and it
    // releases the server-alive mutex as it ends. Its steps never wait.
    if (PipeThread) {
        SetEvent(StopServing);
        WaitForSingleObject(PipeThread, INFINITE);
        CloseHandle(PipeThread);
        PipeThread = NULL;
    }
    if (Pipe) {
        FinishPipeOperation();
        CloseHandle(Pipe);
        Pipe = NULL;
    }

    // The records leave the list first, so that no lock is held while their
    // running callbacks are waited for; a clean-up still queued then finds
    // its record gone and leaves the freeing to us.
    EnterCriticalSection(&ClientsLock);
    std::vector<CrashClient*> remaining;
    remaining.swap(Clients);
    LeaveCriticalSection(&ClientsLock);
    for (CrashClient* client : remaining) client->CancelWaits();

    WaitForCleanups(&remaining);

    for (CrashClient* client : remaining) delete client;
    EnterCriticalSection(&ClientsLock);
    for (CrashClient* client : Clients) delete client;
    Clients.clear();
    LeaveCriticalSection(&ClientsLock);

    if (ServerAliveMutex) CloseHandle(ServerAliveMutex);
    if (PipeOverlapped.hEvent) CloseHandle(PipeOverlapped.hEvent);
    if (StepTimer) CloseHandle(StepTimer);
    if (CleanupsIdle) CloseHandle(CleanupsIdle);
    if (StopServing) CloseHandle(StopServing);
    if (GameDumpsChanged) CloseHandle(GameDumpsChanged);
    DeleteCriticalSection(&ClientsLock);
    DeleteCriticalSection(&StepLock);
    delete Writer;
}

void CrashServer::FinishPipeOperation() {
    // An operation still in flight writes its result into PipeOverlapped
    // when it ends; that must land before this object goes away. Its end
    // signals the event, which nothing else signals once the wait is gone.
    HANDLE event = PipeOverlapped.hEvent;
    if (!event) return;
    ResetEvent(event);
    if (HasOverlappedIoCompleted(&PipeOverlapped)) return;
    CancelIoEx(Pipe, NULL);
    const ULONGLONG deadline = GetTickCount64() + kPipeOperationBoundMs;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline || WaitForSingleObject(event, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0)
            return;
        ResetEvent(event);
        if (HasOverlappedIoCompleted(&PipeOverlapped)) return;
    }
}

void CrashServer::WaitForCleanups(std::vector<CrashClient*>* records) {
    if (!CleanupsIdle) return;
    if (WaitForSingleObject(CleanupsIdle, kCleanupsBoundMs) != WAIT_OBJECT_0) {
        // Those that have not started by now are let go: they find no
        // server when they start and touch nothing, and their records are
        // freed here. Those running use the server until they end, so they
        // are waited for.
        AcquireSRWLockExclusive(&CleanupGate);
        for (auto it = Cleanups.begin(); it != Cleanups.end();) {
            QueuedCleanup* item = *it;
            if (item->Started) {
                ++it;
                continue;
            }
            item->Server = NULL;
            if (std::find(records->begin(), records->end(), item->Client) == records->end())
                records->push_back(item->Client);
            it = Cleanups.erase(it);
            if (InterlockedDecrement(&PendingCleanups) == 0) SetEvent(CleanupsIdle);
        }
        ReleaseSRWLockExclusive(&CleanupGate);
        WaitForSingleObject(CleanupsIdle, INFINITE);
    }
    // The last clean-up sets the event under the lock: once we have had
    // the lock, it is done with this server.
    AcquireSRWLockExclusive(&CleanupGate);
    ReleaseSRWLockExclusive(&CleanupGate);
}

bool CrashServer::Start() {
    if (State != CrashServerState::Uninitialized) return false;
    State = CrashServerState::Idle;

    CleanupsIdle = CreateEventW(NULL, TRUE, TRUE, NULL);
    StopServing = CreateEventW(NULL, TRUE, FALSE, NULL);
    GameDumpsChanged = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!CleanupsIdle || !StopServing || !GameDumpsChanged) return false;
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!event) return false;
    PipeOverlapped.hEvent = event;
    StepTimer = CreateWaitableTimerW(NULL, FALSE, NULL);
    if (!StepTimer) return false;

    HANDLE pipe = CreateNamedPipeW(PipeName.c_str(), kPipeOpenMode, kPipeMode, 1, kPipeBufferSize, kPipeBufferSize, 0,
                                   PipeSecurity);
    if (pipe == INVALID_HANDLE_VALUE) {
        PipeBusy = GetLastError() == ERROR_PIPE_BUSY;
        return false;
    }
    Pipe = pipe;

    // The pipe is served by a thread of the server's own, which lives as long
    // as the server: it issues every listen and owns the server-alive mutex,
    // and both end with the thread that made them (a thread of the system's
    // pool may be retired while the server still runs). Its first step, the
    // first listen, is over before Start returns.
    HANDLE firstStep = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!firstStep) return false;
    FirstStepDone = firstStep;
    PipeThread = CreateThread(NULL, 0, ServePipe, this, 0, NULL);
    if (PipeThread) WaitForSingleObject(firstStep, INFINITE);
    FirstStepDone = NULL;
    CloseHandle(firstStep);
    return PipeThread != NULL && State != CrashServerState::Error;
}

void CrashServer::SetGameProcess(DWORD processId) {
    GameProcessId = processId;
    if (Writer) Writer->SetFirstProcess(processId);
}

bool CrashServer::IsGame(DWORD processId) const {
    return GameProcessId != 0 && processId == GameProcessId;
}

size_t CrashServer::ClientCount() {
    EnterCriticalSection(&ClientsLock);
    size_t count = Clients.size();
    LeaveCriticalSection(&ClientsLock);
    return count;
}

DWORD WINAPI CrashServer::ServePipe(void* context) {
    CrashServer* self = static_cast<CrashServer*>(context);
    // Owned by this thread: the games' copies become signalled when it
    // releases it at shutdown, or abandoned if the thread dies.
    self->ServerAliveMutex = CreateMutexW(NULL, TRUE, NULL);
    EnterCriticalSection(&self->StepLock);
    if (self->ServerAliveMutex)
        self->RunStep();
    else
        self->State = CrashServerState::Error;
    LeaveCriticalSection(&self->StepLock);
    SetEvent(self->FirstStepDone);

    for (;;) {
        // Once the machine has failed, the pipe and its event are gone, and
        // only the shutdown is waited for: the mutex stays owned until then,
        // as the registered games are still served.
        HANDLE waits[3] = {self->StopServing, self->PipeOverlapped.hEvent, self->StepTimer};
        const DWORD count = waits[1] ? 3 : 1;
        const DWORD signalled = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (signalled == WAIT_OBJECT_0 + 1)
            self->Dispatch();
        else if (signalled == WAIT_OBJECT_0 + 2)
            self->OnStepTimer();
        else
            break;
    }
    if (self->ServerAliveMutex) ReleaseMutex(self->ServerAliveMutex);
    return 0;
}

void CrashServer::Dispatch() {
    EnterCriticalSection(&StepLock);
    if (!ShuttingDown) RunStep();
    LeaveCriticalSection(&StepLock);
}

void CrashServer::MoveTo(CrashServerState next) {
    StepBounded = false;
    State = next;
    if (!SetEvent(PipeOverlapped.hEvent)) State = CrashServerState::Error;
}

void CrashServer::WaitFor(CrashServerState next) {
    // The completion of the operation in flight signals the event. Only a
    // game that has yet to connect may take as long as it likes.
    State = next;
    BoundStep(next == CrashServerState::Connecting ? 0 : static_cast<DWORD>(StepTimeoutMs));
}

void CrashServer::Fail() {
    StepBounded = false;
    SetEvent(PipeOverlapped.hEvent);
    State = CrashServerState::Error;
}

void CrashServer::BoundStep(DWORD ms) {
    StepBounded = ms != 0;
    if (!StepBounded) {
        CancelWaitableTimer(StepTimer);
        return;
    }
    StepDeadline = GetTickCount64() + ms;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    SetWaitableTimer(StepTimer, &due, 0, NULL, NULL, FALSE);
}

void CrashServer::OnStepTimer() {
    EnterCriticalSection(&StepLock);
    if (StepBounded && !ShuttingDown && Pipe) {
        const ULONGLONG now = GetTickCount64();
        if (now < StepDeadline) {
            // A timer set for a step that has ended since, or one that fired
            // a little early: the step that waits now keeps its own bound.
            BoundStep(static_cast<DWORD>(StepDeadline - now));
        } else {
            // The client stopped halfway. Its operation ends as if it had
            // gone away, and the step that collects it disconnects.
            StepBounded = false;
            CancelIoEx(Pipe, &PipeOverlapped);
        }
    }
    LeaveCriticalSection(&StepLock);
}

void CrashServer::RunStep() {
    DWORD transferred = 0;
    switch (State) {
    case CrashServerState::Error:
        if (!ShuttingDown && Pipe) {
            // Final: no game can connect again. Registered games keep their
            // own waits and are still served.
            CloseHandle(Pipe);
            CloseHandle(PipeOverlapped.hEvent);
            Pipe = NULL;
            PipeOverlapped.hEvent = NULL;
        }
        break;

    case CrashServerState::Idle:
        if (!ResetEvent(PipeOverlapped.hEvent)) {
            Fail();
            break;
        }
        if (ConnectNamedPipe(Pipe, &PipeOverlapped)) {
            Fail();
            break;
        }
        switch (GetLastError()) {
        case ERROR_PIPE_CONNECTED:
            MoveTo(CrashServerState::Connected);
            break;
        case ERROR_IO_PENDING:
            WaitFor(CrashServerState::Connecting);
            break;
        case ERROR_NO_DATA:
            // A game connected and closed its end before we listened: drop
            // that connection and listen again instead of giving up the pipe.
            MoveTo(CrashServerState::Disconnecting);
            break;
        default:
            Fail();
            break;
        }
        break;

    case CrashServerState::Connecting:
        if (GetOverlappedResult(Pipe, &PipeOverlapped, &transferred, FALSE))
            MoveTo(CrashServerState::Connected);
        else if (GetLastError() != ERROR_IO_INCOMPLETE)
            MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::Connected:
        ZeroMemory(&Message, sizeof Message);
        if (ReadFile(Pipe, &Message, sizeof Message, NULL, &PipeOverlapped) || GetLastError() == ERROR_IO_PENDING)
            WaitFor(CrashServerState::Reading);
        else
            MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::Reading:
        if (GetOverlappedResult(Pipe, &PipeOverlapped, &transferred, FALSE) && transferred == sizeof Message)
            MoveTo(CrashServerState::ReadDone);
        else
            MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::ReadDone:
        ProcessRequest();
        break;

    case CrashServerState::Writing:
        if (GetOverlappedResult(Pipe, &PipeOverlapped, &transferred, FALSE))
            MoveTo(CrashServerState::WriteDone);
        else
            MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::WriteDone:
        if (ReadFile(Pipe, &Message, sizeof Message, NULL, &PipeOverlapped))
            MoveTo(CrashServerState::ReadingAck);
        else if (GetLastError() == ERROR_IO_PENDING)
            WaitFor(CrashServerState::ReadingAck);
        else
            MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::ReadingAck:
        if (GetOverlappedResult(Pipe, &PipeOverlapped, &transferred, FALSE) && ConnectCb) {
            // A game that ends right after its acknowledgement has its record
            // freed by the clean-up; the lock keeps it alive for the call.
            EnterCriticalSection(&ClientsLock);
            if (std::find(Clients.begin(), Clients.end(), CurrentClient) != Clients.end())
                ConnectCb(ConnectCbContext, CurrentClient);
            LeaveCriticalSection(&ClientsLock);
        }
        MoveTo(CrashServerState::Disconnecting);
        break;

    case CrashServerState::Disconnecting:
        CurrentClient = NULL;
        PipeOverlapped.Internal = 0;
        PipeOverlapped.InternalHigh = 0;
        PipeOverlapped.Offset = 0;
        PipeOverlapped.OffsetHigh = 0;
        if (!ResetEvent(PipeOverlapped.hEvent) || !DisconnectNamedPipe(Pipe)) {
            Fail();
            break;
        }
        if (!ShuttingDown) MoveTo(CrashServerState::Idle);
        break;

    default:
        State = CrashServerState::Error;
        break;
    }
}

// True when the message's process id is the process at the other end of the
// pipe, and not ours. A registration opens the process it names with all
// access and duplicates our handles into it, and a game's strings decide what
// its crash report packs and where it is sent: neither is done on another
// process's word.
bool CrashServer::SentByNamedProcess() {
    ULONG clientPid = 0;
    return GetNamedPipeClientProcessId(Pipe, &clientPid) && clientPid == Message.Id &&
           clientPid != GetCurrentProcessId();
}

bool CrashServer::HasRoomFor(DWORD processId) {
    EnterCriticalSection(&ClientsLock);
    const size_t own = std::count_if(Clients.begin(), Clients.end(),
                                     [processId](const CrashClient* c) { return c->ProcessId == processId; });
    const size_t others = std::count_if(Clients.begin(), Clients.end(),
                                        [this](const CrashClient* c) { return !IsGame(c->ProcessId); });
    // Other processes leave the game's share free: however many of them
    // register, the game can.
    const bool room = own < MaxClientsPerProcess && Clients.size() < MaxClients &&
                      (IsGame(processId) || GameProcessId == 0 || others < MaxClients - MaxClientsPerProcess);
    LeaveCriticalSection(&ClientsLock);
    return room;
}

void CrashServer::ProcessRequest() {
    if (Message.Tag == HelperPipeMessage::SetClientStrings) {
        bool matched = false;
        const bool own = SentByNamedProcess();
        EnterCriticalSection(&ClientsLock);
        for (CrashClient* client : Clients) {
            if (!own || client->ProcessId != Message.Id) continue;
            // Each text on its own: one that is too long leaves only its field.
            client->SetUploadUrl(Message.Text1);
            client->SetLogPath(Message.Text2);
            matched = true;
            break;
        }
        LeaveCriticalSection(&ClientsLock);
        if (!matched) {
            MoveTo(CrashServerState::Disconnecting);
            return;
        }
        if (WriteFile(Pipe, &StringsAnswer, sizeof StringsAnswer, NULL, &PipeOverlapped) ||
            GetLastError() == ERROR_IO_PENDING)
            WaitFor(CrashServerState::Disconnecting);
        else
            MoveTo(CrashServerState::Disconnecting);
        return;
    }

    if (Message.Tag != HelperPipeMessage::RegisterRequest || !Message.Id || !Message.ThreadIdAddress ||
        !Message.ExceptionPointersAddress || !Message.AssertionInfoAddress || !SentByNamedProcess() ||
        !HasRoomFor(Message.Id)) {
        MoveTo(CrashServerState::Disconnecting);
        return;
    }
    const CrashClient::CustomInfo custom = {Message.EntriesAddress, Message.EntryCount};
    CrashClient* client =
        new (std::nothrow) CrashClient(this, Message.Id, Message.DumpType, Message.ThreadIdAddress,
                                       Message.ExceptionPointersAddress, Message.AssertionInfoAddress, custom);
    if (!client) {
        MoveTo(CrashServerState::Disconnecting);
        return;
    }
    if (!client->Initialize()) {
        MoveTo(CrashServerState::Disconnecting);
        delete client;
        return;
    }
    bool writeStarted = false;
    if (!SendRegistrationReply(client, &writeStarted)) {
        // A reply already in flight uses PipeOverlapped: its completion, not
        // us, signals the disconnect.
        if (writeStarted)
            WaitFor(CrashServerState::Disconnecting);
        else
            MoveTo(CrashServerState::Disconnecting);
        DropFailedClient(client);
        return;
    }
    CurrentClient = client;
    WaitFor(CrashServerState::Writing);
}

bool CrashServer::SendRegistrationReply(CrashClient* client, bool* writeStarted) {
    Reply = HelperPipeMessage();
    if (!BuildReply(client, &Reply)) return false;
    if (!WriteFile(Pipe, &Reply, sizeof Reply, NULL, &PipeOverlapped) && GetLastError() != ERROR_IO_PENDING) {
        CloseHandlesInClient(client->Process, Reply);
        return false;
    }
    *writeStarted = true;
    return RegisterClient(client);
}

bool CrashServer::BuildReply(CrashClient* client, HelperPipeMessage* reply) {
    reply->Tag = HelperPipeMessage::RegisterReply;
    reply->Id = GetCurrentProcessId();
    return DuplicateHandlesIntoClient(client, reply);
}

bool CrashServer::DuplicateHandlesIntoClient(CrashClient* client, HelperPipeMessage* reply) {
    struct Copy {
        HANDLE Source;
        uint32_t* Target;
        DWORD Access;
    };
    const Copy copies[] = {
        {client->DumpRequestEvent, &reply->DumpRequestHandle, EVENT_MODIFY_STATE},
        {client->DumpGeneratedEvent, &reply->DumpGeneratedHandle, SYNCHRONIZE | EVENT_MODIFY_STATE},
        {ServerAliveMutex, &reply->ServerAliveHandle, SYNCHRONIZE},
    };
    for (const Copy& copy : copies) {
        HANDLE inClient = NULL;
        if (!DuplicateHandle(GetCurrentProcess(), copy.Source, client->Process, &inClient, copy.Access, FALSE, 0)) {
            CloseHandlesInClient(client->Process, *reply);
            *reply = HelperPipeMessage();
            return false;
        }
        *copy.Target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inClient));
    }
    return true;
}

bool CrashServer::RegisterClient(CrashClient* client) {
    if (IsGame(client->ProcessId)) {
        // The game's requests are served on a thread of their own: the
        // system's wait threads serve many waits each, and a dump of another
        // process there may not come back (under Wine, of one that died
        // while it was dumped).
        client->StopDumps = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (!client->StopDumps) return false;
        client->DumpThread = CreateThread(NULL, 0, ServeGameDumps, client, 0, NULL);
        if (!client->DumpThread) return false;
    } else if (!RegisterWaitForSingleObject(&client->DumpRequestWait, client->DumpRequestEvent, DumpRequested, client,
                                            INFINITE, WT_EXECUTELONGFUNCTION | WT_EXECUTEINWAITTHREAD)) {
        client->DumpRequestWait = NULL;
        return false;
    }
    // Under the lock: a game that has already ended fires its exit wait at
    // once, and its clean-up must find the record in the list.
    EnterCriticalSection(&ClientsLock);
    bool registered = RegisterWaitForSingleObject(&client->ProcessExitWait, client->Process, ClientExited, client,
                                                  INFINITE, WT_EXECUTEONLYONCE) != FALSE;
    if (registered)
        Clients.push_back(client);
    else
        client->ProcessExitWait = NULL;
    LeaveCriticalSection(&ClientsLock);
    return registered;
}

void CrashServer::DropFailedClient(CrashClient* client) {
    if (!client->DumpRequestWait && !client->DumpThread) {
        delete client;
        return;
    }
    // Its dump-request wait may already be serving a request on another wait
    // thread; waiting for that here would stall this one. A work item frees
    // the record once the wait is gone.
    if (QueueCleanup(client, &CrashServer::DiscardFailedClient)) return;
    // No work item to be had: the record stays with the registered ones until
    // the server is destroyed, as a record whose clean-up could not be queued.
    EnterCriticalSection(&ClientsLock);
    Clients.push_back(client);
    LeaveCriticalSection(&ClientsLock);
}

void CrashServer::DiscardFailedClient(CrashClient* client) {
    DiscardClient(client);
}

bool CrashServer::QueueCleanup(CrashClient* client, CleanupFn cleanup) {
    QueuedCleanup* item = new (std::nothrow) QueuedCleanup;
    if (!item) return false;
    item->Server = this;
    item->Client = client;
    item->Cleanup = cleanup;
    item->Started = false;
    AcquireSRWLockExclusive(&CleanupGate);
    Cleanups.push_back(item);
    InterlockedIncrement(&PendingCleanups);
    ResetEvent(CleanupsIdle);
    ReleaseSRWLockExclusive(&CleanupGate);
    if (QueueUserWorkItem(RunCleanup, item, 0)) return true;
    FinishCleanup(item);
    return false;
}

DWORD WINAPI CrashServer::RunCleanup(void* context) {
    QueuedCleanup* item = static_cast<QueuedCleanup*>(context);
    AcquireSRWLockExclusive(&CleanupGate);
    CrashServer* server = item->Server;
    item->Started = true;
    ReleaseSRWLockExclusive(&CleanupGate);
    if (server) {
        (server->*item->Cleanup)(item->Client);
        server->FinishCleanup(item);
    } else {
        delete item;
    }
    return 0;
}

void CrashServer::FinishCleanup(QueuedCleanup* item) {
    AcquireSRWLockExclusive(&CleanupGate);
    Cleanups.erase(std::remove(Cleanups.begin(), Cleanups.end(), item), Cleanups.end());
    if (InterlockedDecrement(&PendingCleanups) == 0) SetEvent(CleanupsIdle);
    ReleaseSRWLockExclusive(&CleanupGate);
    delete item;
}

bool CrashServer::TakeClient(CrashClient* client) {
    EnterCriticalSection(&ClientsLock);
    auto end = std::remove(Clients.begin(), Clients.end(), client);
    const bool found = end != Clients.end();
    Clients.erase(end, Clients.end());
    LeaveCriticalSection(&ClientsLock);
    return found;
}

void CrashServer::DiscardClient(CrashClient* client) {
    TakeClient(client);
    delete client;
}

void CALLBACK CrashServer::ClientExited(void* context, BOOLEAN) {
    CrashClient* client = static_cast<CrashClient*>(context);
    // When no work item can be had, the record stays listed until the
    // server is destroyed.
    client->Server->QueueCleanup(client, &CrashServer::RemoveExitedClient);
}

void CrashServer::RemoveExitedClient(CrashClient* client) {
    if (ExitCb) ExitCb(ExitCbContext, client);
    // Not in the list any more when the server's destructor took it; the
    // destructor frees it then.
    if (TakeClient(client)) delete client;
}

void CALLBACK CrashServer::DumpRequested(void* context, BOOLEAN) {
    CrashClient* client = static_cast<CrashClient*>(context);
    client->RefreshEntries();
    const bool served = client->Server->ServeDumpRequest(client);
    // Reset before the game hears back: once it sees its dump-generated
    // event, a request it makes is a new one and must not be wiped out.
    ResetEvent(client->DumpRequestEvent);
    if (served) SetEvent(client->DumpGeneratedEvent);
}

DWORD WINAPI CrashServer::ServeGameDumps(void* context) {
    CrashClient* client = static_cast<CrashClient*>(context);
    CrashServer* self = client->Server;
    // The stop comes first: a record being freed serves no more requests.
    HANDLE waits[2] = {client->StopDumps, client->DumpRequestEvent};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        EnterCriticalSection(&self->ClientsLock);
        client->NextGameDump = self->GameDumps;
        self->GameDumps = client;
        LeaveCriticalSection(&self->ClientsLock);
        DumpRequested(client, FALSE);
        EnterCriticalSection(&self->ClientsLock);
        CrashClient** link = &self->GameDumps;
        while (*link != client) link = &(*link)->NextGameDump;
        *link = client->NextGameDump;
        client->NextGameDump = NULL;
        LeaveCriticalSection(&self->ClientsLock);
        SetEvent(self->GameDumpsChanged);
    }
    return 0;
}

bool CrashServer::IsServingGameDump(const CrashClient* client) const {
    for (const CrashClient* serving = GameDumps; serving; serving = serving->NextGameDump)
        if (serving == client) return true;
    return false;
}

bool CrashServer::GameDumpsPending() {
    EnterCriticalSection(&ClientsLock);
    bool pending = false;
    // A request being served whose dump has not been handed on. The
    // record is in this list also when a clean-up has taken it out of
    // Clients and waits for its request to end.
    for (const CrashClient* client = GameDumps; client && !pending; client = client->NextGameDump)
        pending = !client->DumpHandedOn;
    for (const CrashClient* client : Clients) {
        if (pending) break;
        // A request the game made that its thread has yet to take up.
        pending = IsGame(client->ProcessId) && !IsServingGameDump(client) &&
                  WaitForSingleObject(client->DumpRequestEvent, 0) == WAIT_OBJECT_0;
    }
    LeaveCriticalSection(&ClientsLock);
    return pending;
}

void CrashServer::LeaveOutUnfinishedTwins() {
    EnterCriticalSection(&ClientsLock);
    for (CrashClient* client = GameDumps; client; client = client->NextGameDump) {
        std::wstring dumpPath;
        if (!client->DumpHandedOn && client->Progress.LeaveOutTwin(&dumpPath))
            HandOn(client, &dumpPath, CrashClient::Twin::Unfinished);
    }
    LeaveCriticalSection(&ClientsLock);
    SetEvent(GameDumpsChanged);
}

bool CrashServer::WaitForGameDumps(DWORD timeoutMs) {
    if (!GameDumpsChanged) return true;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (!GameDumpsPending()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        const ULONGLONG wait = std::min<ULONGLONG>(deadline - now, kGameDumpsPollMs);
        WaitForSingleObject(GameDumpsChanged, static_cast<DWORD>(wait));
    }
}

bool CrashServer::ServeDumpRequest(CrashClient* client) {
    std::wstring dumpPath, fullDumpPath;
    if (GenerateDumps && !WriteClientDump(client, &dumpPath, &fullDumpPath)) return false;
    // What the writer kept of a twin that was asked for.
    CrashClient::Twin twin = CrashClient::Twin::KeptOrNone;
    if (!dumpPath.empty() && (client->DumpType & MiniDumpWithFullMemory) != 0 && fullDumpPath.empty())
        twin = CrashClient::Twin::NotWhole;
    EnterCriticalSection(&ClientsLock);
    // Handed on already when its twin was left out while it was written.
    if (!client->DumpHandedOn) HandOn(client, dumpPath.empty() ? NULL : &dumpPath, twin);
    client->DumpHandedOn = false;  // for the next request
    LeaveCriticalSection(&ClientsLock);
    return true;
}

void CrashServer::HandOn(CrashClient* client, const std::wstring* dumpPath, CrashClient::Twin twin) {
    client->DumpHandedOn = true;
    client->LastTwin = twin;
    // The texts change under ClientsLock; the callback reads them whole.
    if (DumpCb) DumpCb(DumpCbContext, client, dumpPath);
}

bool CrashServer::WriteClientDump(CrashClient* client, std::wstring* dumpPath, std::wstring* fullDumpPath) {
    if (!Writer) return false;
    uint32_t exceptionPointers = 0;
    if (!client->ReadExceptionPointers(&exceptionPointers)) return false;
    uint32_t crashThreadId = 0;
    if (!client->ReadCrashThreadId(&crashThreadId)) return false;
    return Writer->WriteDump(client->Process, client->ProcessId, crashThreadId, GetCurrentThreadId(),
                             reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(exceptionPointers)),
                             reinterpret_cast<const AssertionRecord*>(
                                 static_cast<uintptr_t>(client->AssertionInfoAddress)),
                             client->DumpType, true, dumpPath, fullDumpPath, &client->Progress);
}
