// The helper splits its command line itself and picks its job from it.
#pragma once

enum { kMaxArguments = 10 };

// Splits `text` in place into at most kMaxArguments arguments: white space
// separates them, double quotes group them, and an argument that begins with
// a quote loses both quotes when its first closing quote is its last byte.
// Writes terminators into `text`; the pointers in `argv` point into it.
// Arguments beyond the tenth are dropped. Returns the count.
int SplitCommandLine(char* text, char* argv[kMaxArguments]);

// Splits a copy of the command line and runs the job it names; anything else
// shows the usage message. Returns the process exit code.
int RunCommandLine(const char* commandLine);
