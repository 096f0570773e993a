// Opening the system's own files (klvstats.*): never through a final symbolic link, and only
// when what the name holds is a regular file.
//
// A link planted under one of these names would have the system write its dump or listing
// into whatever the link points at, and a FIFO or a device would make a reader wait or read
// for ever; both are refused instead. The open itself never waits (O_NONBLOCK, cleared once
// the file is known to be regular).
#pragma once

#include <cstdio>

namespace area {

// open(2) of an own file with `flags` (O_CREAT takes mode 0644). Returns the descriptor, or -1
// with errno set (ELOOP for a link, EINVAL for anything but a regular file).
int openOwnFile(const char* path, int flags);

// The same as a stream: "r" to read, "a" to append (created when missing).
FILE* openOwnStream(const char* path, const char* mode);

}  // namespace area
