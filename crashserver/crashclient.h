// One registered game inside the crash server: its process, the two events
// it shares with the game, the addresses in its memory that a dump needs and
// the two texts it hands over later.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "crashserver/crashrecords.h"
#include "crashserver/dumpwriter.h"

class CrashServer;

class CrashClient {
public:
    // The game's array of KeyValueEntry: where it lies and how many it holds.
    struct CustomInfo {
        uint32_t Address;
        uint32_t Count;
    };
    enum : size_t { TextSize = 512 };
    // A count from the game above this is capped: its entries are copied on
    // every dump request, and an unchecked count could ask for gigabytes.
    enum : uint32_t { MaxEntries = 4096 };

    CrashClient(CrashServer* server, DWORD processId, DWORD dumpType, uint32_t threadIdAddress,
                uint32_t exceptionPointersAddress, uint32_t assertionInfoAddress, const CustomInfo& customInfo);
    ~CrashClient();
    CrashClient(const CrashClient&) = delete;
    CrashClient& operator=(const CrashClient&) = delete;

    // Opens the game and makes the two events; false on the first failure.
    bool Initialize();

    // False for NULL or for a text without a NUL in its first 512 bytes,
    // which leaves the field as it was.
    bool SetUploadUrl(const char* text);
    bool SetLogPath(const char* text);
    // The text, or NULL when none was given.
    const char* GetUploadUrl() const;
    const char* GetLogPath() const;

    DWORD GetProcessId() const { return ProcessId; }
    DWORD GetDumpType() const { return DumpType; }
    // What became of the full-memory twin of the dump handed on.
    enum class Twin {
        KeptOrNone,  // kept, or none was asked for
        NotWhole,    // left out: it could not be written whole
        Unfinished,  // left out: still being written when the dump was handed on
    };
    // For the dump callback: whether the full-memory twin of the dump handed
    // on was left out, and why.
    Twin TwinState() const { return LastTwin; }
    uint32_t GetAssertionInfoAddress() const { return AssertionInfoAddress; }
    HANDLE GetProcess() const { return Process; }
    HANDLE GetDumpRequestEvent() const { return DumpRequestEvent; }
    HANDLE GetDumpGeneratedEvent() const { return DumpGeneratedEvent; }

    // Four bytes out of the game; true only when all four arrived.
    bool ReadExceptionPointers(uint32_t* value) const;
    bool ReadCrashThreadId(uint32_t* value) const;

    // Copies the game's entries and stamps "ptime"; run on each dump request.
    void RefreshEntries();
    void UpdateUptimeEntry();
    // The copied entries with "ptime" last, or NULL before the first request.
    const KeyValueEntry* GetEntries(uint32_t* count) const;

    // Unregisters both waits, or stops the game's dump thread, waiting for a
    // callback or a dump that is running.
    void CancelWaits();

private:
    friend class CrashServer;

    bool SetText(char (&field)[TextSize], const char* text);
    bool ReadWord(uint32_t address, uint32_t* value) const;

    CrashServer* Server;
    DWORD ProcessId;
    DWORD DumpType;
    uint32_t ExceptionPointersAddress;
    uint32_t AssertionInfoAddress;
    uint32_t EntriesAddress;
    uint32_t EntryCount;
    KeyValueEntry* Entries;
    uint32_t ThreadIdAddress;
    HANDLE Process;
    HANDLE DumpRequestEvent;
    HANDLE DumpGeneratedEvent;
    HANDLE DumpRequestWait;
    // The game's requests are served by a thread of their own instead of
    // DumpRequestWait; StopDumps ends it.
    HANDLE DumpThread;
    HANDLE StopDumps;
    HANDLE ProcessExitWait;
    // The dump being written for this record, one at a time.
    TwinProgress Progress;
    // Under the server's ClientsLock: the dump of the request being served
    // has been handed to the dump callback already, without its twin (false
    // between requests); and what TwinState answers.
    bool DumpHandedOn;
    Twin LastTwin;
    // Under ClientsLock: the next record of the game's whose request is
    // being served (the server's GameDumps list).
    CrashClient* NextGameDump;
    FILETIME StartTime;
    char UploadUrl[TextSize];
    char LogPath[TextSize];
};
