// Runs a command line through the command processor and waits for it, as the standard
// library's run-a-command service does on the system's platform.
#pragma once

namespace displays {

// Runs `line` and returns when it has ended; its result is not reported. The command
// processor is the program named by COMSPEC, given "/c" and the line as its two arguments.
// Without COMSPEC the default processor runs the line itself: the first word is the program,
// resolved as the system resolves program names ("klvbtren.exe" is the built klvbtren), the
// other words its arguments. Nothing of the line passes through a shell. Cannot fail
// visibly: a processor or program that cannot start simply runs nothing.
void runCommandLine(const char* line);

}  // namespace displays
