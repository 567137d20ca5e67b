// The launcher's standard streams as the entry point sets them up (see
// console_*.cpp). ignoreBrokenPipe and attachParentConsole are called at start,
// before other threads run; stdinIsTerminal is safe from any thread.
#pragma once

namespace zorv {

// Makes a write to a pipe whose reader has gone fail with an error instead of ending
// the process. Nothing to do where the system never ends a process for that.
void ignoreBrokenPipe();

// Gives a program that was built without a console of its own (a Windows GUI
// executable) the console of the program that started it, when it has one, so that
// the console modes' lines reach it. Standard streams that already lead somewhere (a
// file or a pipe) are kept. Nothing to do where every program has its parent's
// standard streams. Calling it again does nothing.
void attachParentConsole();

// Whether standard input is an interactive terminal (a console window), so that
// waiting for the player to press Enter can end; false for a file, a pipe or the
// null device.
bool stdinIsTerminal();

}  // namespace zorv
