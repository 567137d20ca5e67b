// The launcher's standard streams as the entry point sets them up (see
// console_*.cpp). ignoreBrokenPipe is called once, at start, before other threads
// run; stdinIsTerminal is safe from any thread.
#pragma once

namespace zorv {

// Makes a write to a pipe whose reader has gone fail with an error instead of ending
// the process. Nothing to do where the system never ends a process for that.
void ignoreBrokenPipe();

// Whether standard input is an interactive terminal (a console window), so that
// waiting for the player to press Enter can end; false for a file, a pipe or the
// null device.
bool stdinIsTerminal();

}  // namespace zorv
