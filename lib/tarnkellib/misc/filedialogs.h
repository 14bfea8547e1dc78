// The system's common open and save dialogs for tools built on the library:
// single-file dialogs working on a caller's path buffer, a save dialog that
// checks the chosen file may be written (offering to check a read-only file
// out of Perforce), and a multi-select open dialog. Every dialog is enlarged
// and shows its file list in the details view when it comes up.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarnkellib {

// Shows the open dialog (`open`) or the save dialog, starting with the full
// form of `path` as its file name. `filter` holds the platform's pairs of
// NUL-terminated display text and pattern, ended by an empty string;
// `defaultExtension` is added to a typed name without one (both may be NULL).
// On success the chosen full path replaces `path`, which must hold MAX_PATH
// bytes, and the result is true; on cancel or failure `path` is untouched.
bool FileDialog(char* path, bool open, const char* filter, const char* defaultExtension);

// As FileDialog; a save then asks what CheckWritable asks about the chosen
// file (with `askOverwrite`), and the result is its answer. The chosen path
// is in `path` whatever the answer.
bool FileDialogChecked(char* path, bool open, const char* filter, const char* defaultExtension);

// True when the file at `path` may be written now: it does not exist, or it
// is writable and (with `askOverwrite`) the user agreed to replace it. A
// read-only file is offered to "p4 edit" (the Perforce client found on the
// PATH), to be made writable, or to be left alone. False when the user
// declined or the file stays read-only.
bool CheckWritable(const char* path, bool askOverwrite);

// The multi-select open dialog, starting in `initialDir`: the full paths of
// the chosen files in the dialog's order, or an empty list on cancel or
// failure.
std::vector<std::string> OpenFilesDialog(const char* initialDir, const char* filter);

// The hook of every dialog above: the first notification that finds the
// dialog's file list enlarges the dialog to 1024 x 768 and selects the
// details view. Always 0, so the dialog's own handling goes on.
UINT_PTR CALLBACK FileDialogHook(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace tarnkellib
