// Runs the file dialogs and the write-protection check on a thread of their
// own while a responder answers them, and puts the stand-in Perforce client
// first on the PATH.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "responder.h"

namespace dialogtest {

// Starts `r`, runs `call` on a thread of its own and waits for both; a call
// still running after the bound, or a step that failed, fails the test.
// Whatever `call` writes must outlive a call that never returns: capture
// shared state by value.
void RunAnswered(const std::function<void()>& call, testsupport::Responder& r, DWORD ms = 20000);

// The file-name edit of a file dialog.
HWND NameEdit(HWND dialog);
// The "Look in" box: the name of the folder the dialog shows.
std::string FolderShown(HWND dialog);
// The list view inside the dialog's shell view; NULL when there is none.
HWND FileList(HWND dialog);
// True once the hook has handled the dialog's first notification: its file
// list shows the details view (Wine's own first view is the list). Acting
// earlier races the dialog's set-up.
bool WaitReady(HWND dialog);
// Replaces the file name with `name`, presses `button` and waits for the
// dialog to go.
bool Choose(HWND dialog, const std::string& name, const char* button);

// A responder step for a box: records nothing more than Describe does and
// presses `button`.
bool Answer(const testsupport::SeenWindow& box, const char* button);

// The stand-in "p4": while this lives, p4.exe of the build's p4stub
// directory comes first on the PATH, logs each start into a file of `dir`
// and, in `clearMode`, clears the read-only attribute of the file it is given.
class P4StandIn {
public:
    struct Call {
        std::string commandLine;
        std::vector<std::string> argv;
    };
    P4StandIn(const std::string& dir, bool clearMode);
    ~P4StandIn();
    std::vector<Call> Calls() const;

private:
    std::string log_;
    std::string oldPath_;
};

// A small file, made read-only or writable.
bool MakeFile(const std::string& path, bool readOnly);
bool IsReadOnly(const std::string& path);
// The names in a directory, sorted, "." and ".." left out.
std::vector<std::string> Listing(const std::string& dir);

// Fails the test on any assertion report nobody took.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir_;  // a fresh directory with a trailing '\'
};

}  // namespace dialogtest
