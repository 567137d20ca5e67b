// The action column (build card, build line, Play/Update, the lines under it), the
// footer, and what happens behind the button: applying an update, starting the game
// and waiting for it, and packing the logs.
#include <imgui.h>

#include <thread>

#include "launcher/delta.h"
#include "launcher/gamerun.h"
#include "launcher/manifest.h"
#include "launcher/log.h"
#include "launcher/name.h"
#include "launcher/os/focus.h"
#include "launcher/os/gamebusy.h"
#include "launcher/os/open.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "launcher/uistate.h"
#include "launcher/version.h"

namespace zorv::ui {

namespace {

// How long the mark set by playAction lasts after a recheck asked for by hand.
constexpr auto kFlash = std::chrono::milliseconds(800);

// Wide enough for a pixel count times a byte count.
__extension__ using Wide = __int128;

Box playButton(Frame& f) {
  // The enabled flag and the word are worked out once, as the box is built, and copied into the
  // painter. The frame itself is held by reference, so the box must not outlive it.
  const bool enabled = buttonEnabled(f.s, f.nameOK);
  const std::string word(actionWord(f.s));
  // The measured width centres the word: in a button 300 wide, a word of 80 starts 110 from the
  // left edge.
  const float tw = f.fonts.lay(Face::Orbitron, 18, word, 0, 1).size.w;
  Box b = leaf({0, 54});
  b.hit = static_cast<int>(Hit::Play);
  b.paint = [&f, enabled, word, tw](const Rect& r) {
    if (enabled) {
      f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = f.over(r) ? kHotHover : kHot, .radius = 4});
    } else {
      boxOps(f, r, kIdleButton);
    }
    f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x + (r.w - tw) / 2, r.y + (r.h - 18) / 2, tw, 18},
                      .colour = enabled ? kOnHot : kMuted, .face = Face::Orbitron, .size = 18, .text = word});
  };
  return fillCross(std::move(b));
}

// A track of the column's width with the part done over it, in whole pixels.
Box progressBar(Frame& f) {
  Box b = leaf({0, 2});
  b.paint = [&f](const Rect& r) {
    f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = kEdge});
    // With no known total the bare track is left, and the division below never meets a zero.
    if (f.s.Total <= 0) return;
    const float k = f.fonts.scale();
    const auto widthPx = static_cast<std::int64_t>(r.w * k);
    // Keeps the fill inside the track when the count runs past the total or below zero.
    const auto done = std::clamp<std::int64_t>(f.s.Done, 0, f.s.Total);
    // Multiplying before dividing keeps the fraction: 500 pixels with 1 of 3 done gives 166, where
    // dividing first would give 0. The 128-bit product of two 64-bit numbers cannot overflow.
    const auto fillPx = static_cast<std::int64_t>(static_cast<Wide>(widthPx) * done / f.s.Total);
    if (fillPx > 0) {
      // The pixel count goes back to dp, the unit of the other rectangles, without losing the
      // rounding to whole pixels.
      f.list.push_back({.kind = Op::Kind::Fill, .rect = {r.x, r.y, static_cast<float>(fillPx) / k, r.h}, .colour = kHot});
    }
  };
  return fillCross(std::move(b));
}

// A word that takes clicks, in the footer's recipe: Exo2 11 sp, muted, the text colour
// under the pointer (off: the off colour, whatever the pointer). padRight 0 puts the
// word flush with the right edge of its column.
Box textButton(Frame& f, std::string word, Hit hit, bool on = true, float padRight = 10) {
  const TextLines laid = f.fonts.lay(Face::Exo2, 11, word, 0, 1);
  const ImFont* font = f.fonts.font(Face::Exo2, 11);
  // The baseline is the 2 of top padding plus the font's ascent brought to 11 sp. Without a font
  // the full size stands in for the ascent.
  Box b = leaf({laid.size.w + 10 + padRight, laid.size.h + 4}, 2 + (font ? font->Ascent / font->FontSize * 11 : 11));
  // A word that is off still registers its hit area, since "on" changes just the colour. Whoever
  // handles the click must test the condition again, as frame does for REPAIR.
  b.hit = static_cast<int>(hit);
  b.paint = [&f, on, padRight, word = std::move(word)](const Rect& r) {
    const Colour c = !on ? kOff : f.over(r) ? kText : kMuted;
    f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x + 10, r.y + 2, r.w - 10 - padRight, 11}, .colour = c,
                      .face = Face::Exo2, .size = 11, .text = word});
  };
  return b;
}

// PAUSE while a game download runs (not while it unpacks), RESUME while paused.
bool pausable(const Snapshot& s) {
  // A total not yet known counts as still downloading. So 400 of 1000 can be paused, while 1000 of
  // 1000 cannot, unless the work is already paused and needs its RESUME.
  if (s.Phase != PhaseInstalling && s.Phase != PhaseUpdating) return false;
  return s.Paused || s.Total <= 0 || s.Done < s.Total;
}

// Chooses between two layouts: the bar with its progress line while work runs, otherwise the
// state's sentence with at most one note above it. The note is the window's own if it has one,
// then the last run's verdict, then the host line.
Box underButton(Frame& f) {
  if (busy(f.s)) {
    // The weight gives the line the width that PAUSE leaves over, so a long text is cut short and
    // does not push the word out.
    Box line = weighted(label(f, shown(progressLine(f.s), 200), Face::Inter, 12, kMuted), 1);
    if (!pausable(f.s)) return column({progressBar(f), gap(6), std::move(line)});
    Box pause = textButton(f, f.s.Paused ? "RESUME" : "PAUSE", Hit::Pause, true, 0);
    return column({progressBar(f), gap(6), fillCross(row({std::move(line), gap(8), std::move(pause)}, Align::Baseline))});
  }
  const Wording said = sentence(f.s, f.nameOK);
  Box sentenceBox = label(f, shown(said.Text), Face::Inter, 12, colourOf(said.Colour), 3);
  std::string note = f.w.note;
  if (note.empty() && !f.s.LastRun.empty()) note = f.s.LastRun + "   Use Send logs below.";
  if (note.empty()) note = hostLine(f.s);
  if (note.empty()) return sentenceBox;
  // The alarm flag counts only while the window's note has text. startGameFromWindow clears the
  // note but not the flag, and a leftover flag must not colour the verdict or the host line.
  const Colour c = f.w.noteAlarm && !f.w.note.empty() ? kAlarm : f.s.LastRun.empty() ? kMuted : kHot;
  return column({label(f, shown(note), Face::Inter, 12, c, 3), gap(4), std::move(sentenceBox)});
}

}  // namespace

Box action(Frame& f) {
  const Wording line = buildLine(f.s);
  return column({buildCard(f), filler(), label(f, shown(line.Text, 300), Face::Inter, 12, colourOf(line.Colour), 1),
                 gap(8), playButton(f), gap(10), fillCross(underButton(f))});
}

Box footer(Frame& f) {
  std::string version = std::string("launcher ") + launcherVersion;
  if (!f.s.Build.empty()) version += "   \u00B7   build " + shown(f.s.Build, 100);
  std::string source;
  // The address is shown only when the launcher does not use its built-in manifest. A trailing
  // "/latest.json" is cut, so "host/ptr/latest.json" reads "host/ptr".
  if (f.w.o.BaseManifest != builtinManifestURL) {
    source = f.w.o.ManifestURL;
    if (source.ends_with("/latest.json")) source.resize(source.size() - std::string_view("/latest.json").size());
  }
  // This only dims the word. The click itself is held back by the same two conditions in frame.
  const bool canRepair = repairable(f.s) && !f.w.repairing;
  return row({label(f, version, Face::Inter, 11, kMuted, 1), filler(), textButton(f, "REPAIR", Hit::Repair, canRepair),
              textButton(f, "SEND LOGS", Hit::Logs), gap(14), label(f, shown(source, 300), Face::Inter, 11, kMuted, 1)},
             Align::Middle);
}

// Reached by a click on Play and by Enter in the name editor, so it tests the button's state
// itself. When the button is off and no work, game or check is running, the press asks for a new
// check instead.
void playAction(Frame& f) {
  if (buttonEnabled(f.s, f.nameOK)) {
    if (f.s.Phase == PhaseUpdateReady) applyUpdate(f.w);
    else startGameFromWindow(f.w);
  } else if (!busy(f.s) && !inGame(f.s) && f.s.Phase != PhaseChecking) {
    f.w.st.Recheck();
    f.w.flash = f.now.add(kFlash);
    // Asks for a frame at the moment the flash ends, because nothing else may cause a redraw then.
    // The callback may be unset, like the others in req.
    if (f.w.req.redrawAt) f.w.req.redrawAt(f.w.flash);
  }
}

void applyUpdate(Window& w) {
  // Runs on a detached thread so that the window keeps drawing. The state is captured by reference
  // and must outlive the thread; the close callback is a copy, so the thread does not touch the
  // Window.
  std::thread([&st = w.st, close = w.req.close] {
    if (st.ApplyUpdate() && close) close();
  }).detach();
}

void startGameFromWindow(Window& w) {
  if (Error err = startGame(w.st, nickArgs(w.name.data(), w.gameArgs))) {
    // A copy started outside the launcher comes to the front, where the system lets it.
    if (err.message() == kGameAlreadyRunning) (void)focusProcessWindow(gameProcesses(w.st.snapshot().GameExe));
    // The failure is put into the shared state, phase and error in one set call, so no snapshot
    // shows the problem without its reason.
    w.st.set([&](State::Fields& s) {
      s.Phase = PhaseProblem;
      s.Err = err;
    });
    return;
  }
  // The thread below keeps its own share of the run, so the run stays alive until waitGame
  // returns, even if the state lets go of it.
  const std::shared_ptr<const GameRun> run = w.st.snapshot().Game;
  if (!run) return;
  // gameDone becomes ready once the waiting thread has finished with the state. The promise is
  // shared because both this function and the thread hold it.
  auto done = std::make_shared<std::promise<void>>();
  w.gameDone = done->get_future().share();
  w.note.clear();
  std::thread([&st = w.st, run, root = w.o.root(), done] {
    const RunFacts facts = waitGame(*run, root);
    // The verdict is stored before GameExited is called, so the line about a bad run is already
    // there when the game counts as over.
    if (facts.verdict.bad) st.set([&](State::Fields& s) { s.LastRun = facts.verdict.sentence; });
    st.GameExited();
    // Must stay last: whoever waits on gameDone may rely on the thread making no further use of
    // the state.
    done->set_value();
  }).detach();
  if (w.req.minimise) w.req.minimise();
}

void sendLogs(Window& w) {
  if (w.packing) return;  // one bundle at a time
  // The job is shared by the window and the thread, and the lambda copies all else it needs, so
  // the packing does not depend on the Window staying alive.
  auto job = std::make_shared<Window::Packing>();
  const auto pack = [job, root = w.o.root(), redraw = w.req.redraw] {
    const Collected c = collectLogs(root, godotUserDir());
    {
      std::lock_guard lock(job->mu);
      // On failure the archive path stays empty, which tells takePackedLogs that there is no file
      // to reveal.
      if (c.err) {
        logf("send logs: %v", c.err);
        job->note = "no logs to send yet: " + c.err.message();
      } else {
        logf("send logs: %s (%d files)", c.archive, c.files);
        job->note = "logs saved: " + c.archive.string() + " - attach that file to a message to Drevo";
        job->archive = c.archive;
      }
      job->done = true;
    }
    // Called after the lock is released, because the frame it brings about takes the same lock in
    // takePackedLogs.
    if (redraw) redraw();
  };
  // Set before the thread starts, so a second click is turned away at once and a quick result has
  // a place to be found.
  w.packing = job;
  w.note = "packing the logs";
  w.noteAlarm = false;
  try {
    // The thread gets a copy of pack, so the original can still be called if no thread can be
    // started. In that case the window stands still until the packing ends, and the next frame
    // picks up the result as usual.
    std::thread(pack).detach();
  } catch (const std::system_error& e) {
    logf("send logs: no thread to pack on (%s); packing here", e.what());
    pack();
  }
}

void pauseAction(Frame& f) {
  // The click is judged by this frame's snapshot, the same one that decided whether the word was
  // drawn.
  if (!pausable(f.s)) return;
  if (!f.s.Paused) {
    f.w.st.pauseDownload();
    return;
  }
  logf("download resumed by the player");
  // The number is taken here and not on the new thread, so the supersede calls follow the order of
  // the clicks, however the threads are scheduled.
  const std::uint64_t number = f.w.st.supersede();
  std::thread([&st = f.w.st, o = f.w.o, close = f.w.req.close, number] {
    if (runFlow(st, o, number) && close) close();
  }).detach();
}

// Turns a report into one line, testing in order: a check that could not be made, a stopped
// repair, then the tally. With 5 files, 2 repaired and 1 not, the tally names the 2 and their
// download, then ", " and the 1 with its reason and path.
std::string repairNote(const VerifyReport& r) {
  if (!r.checked) return "cannot repair: " + r.err.message();
  if (hasKind(r.err, ErrKind::Cancelled)) return "the repair was stopped before it was done";
  std::string line = strf("checked %s files (%s): ", groupDigits(r.files), roughSize(r.bytes));
  if (r.repaired == 0 && r.unrepaired == 0) return line + "all intact";
  if (r.repaired > 0) line += strf("%s repaired, %s downloaded", groupDigits(r.repaired), fetchedWords(r.downloaded));
  if (r.unrepaired > 0) {
    // The short reason first: the note has three lines, and an address would fill them.
    const std::string why = r.err.cause() ? describeNetErr(r.err.cause()) : r.err.message();
    line += strf("%s%s could not be repaired (%s%s)", r.repaired > 0 ? ", " : "", groupDigits(r.unrepaired), why,
                 r.unrepairedPath.empty() ? "" : ": " + shown(r.unrepairedPath, 120));
  }
  return line;
}

// The caller must make sure that no repair is running, since an earlier job would be replaced here
// without a look. The pointer itself is the mark of a running repair: it dims REPAIR and blocks
// the click until takeRepair clears it.
void repairAction(Window& w) {
  auto job = std::make_shared<Window::Repairing>();
  w.repairing = job;
  std::thread([job, &st = w.st, redraw = w.req.redraw] {
    const VerifyReport r = repairGame(st);
    {
      std::lock_guard lock(job->mu);
      job->note = repairNote(r);
      job->alarm = !r.checked || r.unrepaired > 0;
      job->done = true;
    }
    if (redraw) redraw();
  }).detach();
}

void endRepair(Window& w) {
  if (!w.repairing) return;
  // Between files the repair looks at its context; a file being rebuilt is dropped
  // with its temporary copy, and the file it was to replace stays as it was.
  w.st.cancelWork();
  // The wait has an end, so a repair that does not stop cannot hold up the closing window for more
  // than about ten seconds. The steady clock keeps that limit when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      // The lock is held just for the look at the flag and not during the sleep, or the worker
      // could hardly get in to set it.
      std::lock_guard lock(w.repairing->mu);
      if (w.repairing->done) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  logf("repair: still running as the window closed; ending without it");
}

void takeRepair(Window& w) {
  if (!w.repairing) return;
  {
    std::lock_guard lock(w.repairing->mu);
    if (!w.repairing->done) return;
    w.note = w.repairing->note;
    w.noteAlarm = w.repairing->alarm;
  }
  // Dropped only after the lock's scope has ended: the mutex lives inside the job, and this may be
  // its last owner.
  w.repairing.reset();
}

void takePackedLogs(Window& w) {
  if (!w.packing) return;
  // The path is copied out so that the file is revealed with no lock held and the job already
  // dropped.
  std::filesystem::path archive;
  {
    std::lock_guard lock(w.packing->mu);
    if (!w.packing->done) return;
    w.note = w.packing->note;
    w.noteAlarm = false;
    archive = w.packing->archive;
  }
  w.packing.reset();
  if (!archive.empty()) revealFile(archive);
}

}  // namespace zorv::ui
