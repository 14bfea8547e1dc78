// Swaps one entry of a test program's import table, so that the program's
// calls of a system or C runtime function reach a stand-in for a while.
#pragma once

#include <windows.h>

#include <string.h>

namespace testsupport {

// Sends this program's calls of one imported function to `replacement` while
// it lives. The library is linked into the program, so its calls of the
// system go through the program's import table, where the entry is swapped.
// Given a loaded module, the entry is swapped in that module's table instead,
// so that its own calls (a system DLL's) reach the stand-in.
class ImportPatch {
public:
    ImportPatch(const char* dll, const char* function, void* replacement, HMODULE module = NULL) {
        BYTE* base = reinterpret_cast<BYTE*>(module ? module : GetModuleHandleA(NULL));
        const IMAGE_NT_HEADERS* nt =
            reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        const IMAGE_IMPORT_DESCRIPTOR* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
        for (; imports.VirtualAddress && d->Name; ++d) {
            if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || !d->OriginalFirstThunk) continue;
            const IMAGE_THUNK_DATA* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (size_t i = 0; names[i].u1.AddressOfData; ++i) {
                if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
                const IMAGE_IMPORT_BY_NAME* name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
                if (strcmp(reinterpret_cast<const char*>(name->Name), function) == 0) {
                    slot_ = reinterpret_cast<void**>(&slots[i].u1.Function);
                    original_ = Swap(replacement);
                    return;
                }
            }
        }
    }
    ~ImportPatch() {
        if (slot_) Swap(original_);
    }
    bool Applied() const { return slot_ != NULL; }
    void* Original() const { return original_; }

private:
    void* Swap(void* value) {
        DWORD protection = 0;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
        void* previous = InterlockedExchangePointer(slot_, value);
        VirtualProtect(slot_, sizeof *slot_, protection, &protection);
        return previous;
    }

    void** slot_ = NULL;
    void* original_ = NULL;
};

}  // namespace testsupport
