#pragma once
// Starts an external program in a clean child: standard descriptors on
// /dev/null, no other descriptor of ours, no library path when asked, never
// the error-report setting of the host. Programs are given as argument
// vectors; a shell runs only a command text a caller built itself.
#include <string>
#include <vector>

namespace Mount {

struct CommandRunner;

CommandRunner* CreateCommandRunner();
void DestroyCommandRunner(CommandRunner* runner);
// The program (looked up along PATH) and its arguments, first the program.
void SetCommandArguments(CommandRunner* runner, const std::vector<std::string>& arguments);
void SetCommandText(CommandRunner* runner, const std::string& text);
void SetDropLibraryPath(CommandRunner* runner, bool drop);

// The child's process id, or -1 (both or neither of text and arguments set,
// or fork failed). A started runner answers its child again.
int RunCommand(CommandRunner* runner);
// The exit code 0-255; -1 for a signal or a failed wait.
int WaitForExit(int pid);
int RunAndWait(CommandRunner* runner);

int StartShellCommand(const std::string& command, bool dropLibraryPath);
int RunShellCommand(const std::string& command, bool dropLibraryPath);
// The argument vector run to its end: the exit code, or -1.
int RunProgram(const std::vector<std::string>& arguments, bool dropLibraryPath);

// Sees the argument vector of every child about to start ("/bin/sh", "-c",
// text for a command text). Answering -2 starts the program; any other
// value starts a child that only exits with that code (a stand-in).
using CommandHook = int (*)(const std::vector<std::string>& arguments, void* context);
void SetCommandHook(CommandHook hook, void* context);

}  // namespace Mount
