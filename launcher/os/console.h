// The launcher's standard streams as the entry point sets them up (see
// console_*.cpp). ignoreBrokenPipe and attachParentConsole are called at start,
// before other threads run; stdinIsTerminal is safe from any thread; writeText may
// be called from any thread, one call at a time per stream.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace zorv {

// Opens the null device on standard input, output or error where the launcher was
// started with that descriptor closed, so that the first file it opens never takes
// its place and receives console text. Call first thing, before any file is opened.
// Nothing to do where a program's missing streams stay unused.
void openMissingStandardStreams();

// Makes a write to a pipe whose reader has gone fail with an error instead of ending
// the process. Nothing to do where the system never ends a process for that.
void ignoreBrokenPipe();

// Ends the process soon after a request to end it from outside (SIGTERM, SIGINT or
// SIGHUP here; Ctrl+C, Ctrl+Break or the console's closing on Windows), whatever the
// launcher is doing, a modal box included: last runs on a thread of its own with the
// request's name ("SIGTERM"), then the process ends as the request would have ended
// it. Call once at start; a child process starts with the system's default handling.
void endOnTerminationRequests(std::function<void(std::string_view name)> last);
// Whether such a request has come, so that a wait it cut short (a box whose copy was
// ended) does not go on as if the player had answered: the caller then calls
// awaitRequestedEnd, which returns only where no request came.
bool endRequestedFromOutside();
void awaitRequestedEnd();

// Gives a program that was built without a console of its own (a Windows GUI
// executable) the console of the program that started it, when it has one, so that
// the console modes' lines reach it. Standard streams that already lead somewhere (a
// file or a pipe) are kept. A console that standard output or error reaches is set
// to act on escape sequences (virtual-terminal processing). Nothing to do where every
// program has its parent's standard streams. Calling it again does nothing.
void attachParentConsole();

// Writes UTF-8 text to stream (stdout or stderr) and flushes it. A file or a pipe
// receives the bytes as they are; on Windows a console receives the characters
// (WriteConsoleW), so that they show whatever the console's code page is. Write
// errors are ignored.
void writeText(std::FILE* stream, std::string_view text);

// Whether standard input is an interactive terminal (a console window), so that
// waiting for the player to press Enter can end; false for a file, a pipe or the
// null device.
bool stdinIsTerminal();

// Waits up to waitMs for the player to press Enter on a terminal's standard input,
// and takes what was typed. True when Enter came. False at once when standard input
// is not a terminal. For one thread at a time, which is the only reader meanwhile.
bool enterPressed(int waitMs);

}  // namespace zorv
