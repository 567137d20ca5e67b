// The launcher's window: its record, one frame of drawing with its click handling,
// and the regions every frame lays out (header, identity row, news and build cards,
// action column, footer).
//
// Threads: the window's thread (the process's main thread) owns the Window record
// and runs every frame. Other threads (flows, the apply task, the game waiter) reach
// the window only through the request functions, which any thread may call, and the
// game waiter completes gameDone.
#pragma once

#include <array>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/error.h"
#include "launcher/channel.h"
#include "launcher/flow.h"
#include "launcher/ui/layout.h"
#include "launcher/ui/paint.h"

namespace zorv::ui {

// What the window asks of the OS window; each may be called from any thread.
struct Requests {
  std::function<void()> redraw;          // draw a frame soon
  std::function<void(Time)> redrawAt;    // draw a frame at that time
  std::function<void()> close;           // close the window; the launcher then ends
  std::function<void()> minimise;        // minimise the window
};

// The places in a frame that take clicks, and the name field.
enum class Hit {
  Play,   // the Play/Update button
  Logs,   // SEND LOGS
  Notes,  // ALL NOTES
  Live,   // the Live segment of the channel switch
  Ptr,    // the PTR segment
  Name,   // the name field's text area (the editor is placed over it)
  List,   // the news list
  Pause,  // PAUSE or RESUME at the end of the progress line
  Repair, // REPAIR in the footer
};

// The name field holds at most 16 characters of kNameChars, so 16 bytes.
inline constexpr std::size_t kNameMax = 16;

struct Window {
  Window(State& state, Options options, std::vector<std::string> args);

  // Constant after construction.
  State& st;
  const std::vector<std::string> gameArgs;
  Requests req;  // set before the first frame

  // The window's thread only.
  Options o;                                // replaced by a channel switch
  std::array<char, kNameMax + 1> name{};    // the name field's text, zero-terminated
  std::string note;                         // the outcome of the last Send logs
  // A Send logs in progress: the bundle is packed on a thread of its own, so that the
  // window keeps drawing, and the first frame after it ends takes its outcome.
  struct Packing {
    std::mutex mu;
    bool done = false;              // guarded by mu
    std::string note;               // guarded by mu
    std::filesystem::path archive;  // guarded by mu; empty when packing failed
  };
  std::shared_ptr<Packing> packing;
  bool noteAlarm = false;                   // note tells of something that could not be mended
  // The player's repair, run on a thread of its own; the first frame after it ends
  // takes its outcome into the note.
  struct Repairing {
    std::mutex mu;
    bool done = false;   // guarded by mu
    std::string note;    // guarded by mu
    bool alarm = false;  // guarded by mu
  };
  std::shared_ptr<Repairing> repairing;
  bool focused = false;                     // the OS window had the focus at the last change
  std::shared_future<void> gameDone;        // valid once a game was started from here
  Time flash;                               // the re-check flash deadline
  float newsScroll = 0;                     // the news list's scroll position, dp
  bool dragging = false;                    // the scroll bar's indicator is held
  float dragFrom = 0, dragScroll = 0;       // where the drag began, pointer y and scroll
  bool hasBack = false;                     // the backdrop decoded and is drawn
  void* backdrop = nullptr;                 // its texture for the painter
  Error exitErr;                            // what ended the event loop
};

// Keeps the characters a name may hold, at most kNameMax of them.
std::string filterName(std::string_view text);

// One frame: its inputs, and what it yields. The pointer is in dp.
struct Frame {
  Frame(Window& window, Snapshot snapshot, const Fonts& fonts, Time now, Size size);

  Window& w;
  const Snapshot s;
  const Fonts& fonts;
  const Time now;
  const Size size;  // the window in dp
  float pointerX = -1, pointerY = -1;
  bool pressed = false;  // the main mouse button went down this frame
  float pressX = -1, pressY = -1;
  bool down = false;     // the main mouse button is held
  float wheel = 0;       // wheel notches this frame, up positive
  bool nameOK = false;   // the name verdict taken at the frame's start
  bool nameFocused = false;
  std::map<Hit, Rect> hits;  // where the clickables lie in this frame
  DisplayList list;

  bool over(const Rect& r) const;
  bool clicked(Hit h) const;
};

// Takes the pointer, the button and the wheel from ImGui's state at the display scale.
void readPointer(Frame& f);

// One drawing pass: name editor events, clicks and their actions, then the display
// list of the whole window into f.list. Must run between ImGui::NewFrame and Render.
void frame(Frame& f);

// ---- The regions, each built from the frame's snapshot ----

// A text label: one Text op per line, wrapping to its width, at most maxLines lines
// (0: any). Outside text must be made safe by the caller.
Box label(Frame& f, std::string text, Face face, float size, Colour c, int maxLines = 0);
// A box: a fill in colour and a 1-pixel outline in the edge colour, radius 4.
void boxOps(Frame& f, const Rect& r, Colour fill, float radius = 4);

Box top(Frame& f);
Box identity(Frame& f);
Box body(Frame& f);
Box buildCard(Frame& f);
// The rows of the news list, in item order (one box per item).
std::vector<Box> noteRows(Frame& f);
Box action(Frame& f);
Box footer(Frame& f);

// ---- The actions ----

void saveName(Window& w);
void channelAction(Frame& f, const std::string& channel);
void switchChannel(Window& w, const std::string& channel);
void playAction(Frame& f);
void applyUpdate(Window& w);
void startGameFromWindow(Window& w);
void sendLogs(Window& w);
// PAUSE stops the download where it is; RESUME runs the flow again, which goes on
// from the partial file or the fetched chunks.
void pauseAction(Frame& f);
// Checks and repairs the installed build on a thread of its own (repairGame).
void repairAction(Window& w);
// What a repair found, for the note line: "checked 5,000 files (1.0 GB): all intact".
std::string repairNote(const VerifyReport& r);
// Takes the outcome of a repair that has ended into the note; at each frame's start.
void takeRepair(Window& w);
// As the window closes: stops a repair in progress and waits (up to 10 s) until it
// has let go of the files.
void endRepair(Window& w);
// Takes the outcome of a Send logs that has ended into the note; at each frame's start.
void takePackedLogs(Window& w);

// Outside text made fit for a line of the window (text.cpp): in NFC, without controls
// and invisible format characters, a mark for what no face has, at most max bytes.
std::string shown(std::string_view text, std::size_t max = 600);

}  // namespace zorv::ui
