// The peer of bench/window.sh: the launcher's own window drawn the way Dear ImGui's
// SDL2 + OpenGL3 example draws, a whole frame on every turn of the loop (poll
// events, NewFrame, build, render, swap) whether anything changed or not. The window
// is opened as the launcher's shell opens it (SDL2, an OpenGL 3.3 core context, the
// FreeType atlas of every face and size, the backdrop texture), and each frame runs
// zorv::ui::frame over a fixed snapshot: ready to play, 20 notes in the feed.
//
// Usage: window_bench run          draws until the window closes or a signal ends it
//        window_bench time N       draws N frames after a warm-up, prints their median
//        window_bench bare         only opens the window and its GL context, clears it
//                                  once and ends: the floor for memory and start-up
//
// Standard error gets "frame 1 T ms" (T: ms since the program's start, taken the same
// way as the launcher's ZORVANTIS_FRAME_TRACE), "rss K KiB anon A KiB file F KiB" read
// just after the first frame (file: mapped files and shared memory), "atlas W x H"
// for the font texture, "renderer NAME" for OpenGL's, and "step NAME T ms" at the end
// of each step of the start-up. `time` prints "frame median M ms p90 P ms over N
// frames" to standard output, M being the time of one draw: ImGui's NewFrame,
// frame() with the painting, ImGui's render and the swap.
#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/flow.h"
#include "launcher/news.h"
#include "launcher/os/scale.h"
#include "launcher/ui/assets.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point startedAt = Clock::now();
volatile std::sig_atomic_t stopping = 0;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void step(const char* name) { std::fprintf(stderr, "step %s %.1f ms\n", name, msSince(startedAt)); }

// A field of /proc/self/status in KiB ("VmRSS:", "RssAnon:"); -1 when it is missing.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// A feed of n notes, each with a head, bullets and a paragraph, like the makers write.
std::shared_ptr<const zorv::News> feed(int n) {
  auto news = std::make_shared<zorv::News>();
  for (int i = 0; i < n; i++) {
    const std::string build = std::to_string(1100 - i);
    news->Items.push_back({.Date = "2024-05-" + std::to_string(10 + i % 20),
                           .Title = "Build " + build + ": the Velmorine Gap and fixes",
                           .Body = "NEW MAPS\n- Velmorine Gap, a long valley with two bridges\n- Night variants of Harrow "
                                   "and Kessel\n\nFIXES\n- A crash on join when the server was full\n- Audio cut out "
                                   "after alt-tab\n\nThanks to everyone who sent logs this week.",
                           .Build = build,
                           .Tag = i == 0 ? "next" : ""});
  }
  return news;
}

struct Peer {
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  zorv::ui::Fonts fonts;
  float scale = 1;
  GLuint backdrop = 0;
};

// Start-up as in the launcher's shell; false after printing what failed.
bool open(Peer& p) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return std::fprintf(stderr, "SDL: %s\n", SDL_GetError()), false;
  step("sdl-init");
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  p.scale = zorv::desktopScale();
  const auto px = [&](float dp) { return static_cast<int>(dp * p.scale + 0.5f); };
  p.win = SDL_CreateWindow("ZORVANTIS", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, px(960), px(620),
                           SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!p.win) return std::fprintf(stderr, "window: %s\n", SDL_GetError()), false;
  step("window");
  p.gl = SDL_GL_CreateContext(p.win);
  if (!p.gl) return std::fprintf(stderr, "OpenGL 3.3: %s\n", SDL_GetError()), false;
  SDL_GL_MakeCurrent(p.win, p.gl);
  SDL_GL_SetSwapInterval(1);
  step("gl-context");
  std::fprintf(stderr, "renderer %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(p.win, p.gl) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
    return std::fprintf(stderr, "ImGui backends do not start\n"), false;
  }
  step("imgui");
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(p.win, &ww, &wh);
  SDL_GL_GetDrawableSize(p.win, &dw, &dh);
  const float ratio = ww > 0 && dw > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1;
  if (zorv::Error err = p.fonts.build(*ImGui::GetIO().Fonts, zorv::ui::typeSizes(), p.scale, ratio)) {
    return std::fprintf(stderr, "fonts: %s\n", err.message().c_str()), false;
  }
  ImGui::GetIO().FontGlobalScale = 1 / ratio;
  step("fonts");
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  std::fprintf(stderr, "atlas %d x %d\n", atlas.TexWidth, atlas.TexHeight);
  const zorv::EmbeddedFile file = zorv::backdropPicture();
  int w = 0, h = 0, n = 0;
  stbi_uc* pixels = stbi_load_from_memory(file.bytes.data(), static_cast<int>(file.bytes.size()), &w, &h, &n, 4);
  if (!pixels) return std::fprintf(stderr, "the backdrop does not decode\n"), false;
  step("backdrop-decode");
  glGenTextures(1, &p.backdrop);
  glBindTexture(GL_TEXTURE_2D, p.backdrop);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  stbi_image_free(pixels);
  step("backdrop-upload");
  return true;
}

// One turn of the loop after the events: a whole frame, rendered and swapped. With
// steps, each part's end is printed (the first frame makes the GL objects).
void draw(Peer& p, zorv::ui::Window& w, bool steps = false) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  if (steps) step("first-newframe");
  int ww = 0, wh = 0;
  SDL_GetWindowSize(p.win, &ww, &wh);
  zorv::ui::Frame f(w, w.st.snapshot(), p.fonts, w.st.clock().now(),
                    {static_cast<float>(ww) / p.scale, static_cast<float>(wh) / p.scale});
  zorv::ui::readPointer(f);
  zorv::ui::frame(f);
  zorv::ui::paint(f.list, *ImGui::GetBackgroundDrawList(), p.fonts, w.backdrop);
  ImGui::Render();
  if (steps) step("first-build");
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(p.win, &dw, &dh);
  glViewport(0, 0, dw, dh);
  glClearColor(0x07 / 255.f, 0x09 / 255.f, 0x0D / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (steps) step("first-render");
  SDL_GL_SwapWindow(p.win);
}

// Empties the event queue; false once the window was closed.
bool pollEvents() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_QUIT) return false;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) return false;
  }
  return stopping == 0;
}

// The floor under both: the same OS window and GL context, cleared and swapped once,
// with no ImGui, fonts or backdrop. Prints its resident memory after the swap.
int bareWindow() {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return std::fprintf(stderr, "SDL: %s\n", SDL_GetError()), 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* win = SDL_CreateWindow("ZORVANTIS", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960, 620,
                                     SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  SDL_GLContext gl = win ? SDL_GL_CreateContext(win) : nullptr;
  if (!gl) return std::fprintf(stderr, "window: %s\n", SDL_GetError()), 1;
  SDL_GL_MakeCurrent(win, gl);
  glClearColor(0x07 / 255.f, 0x09 / 255.f, 0x0D / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(win);
  std::fprintf(stderr, "frame 1 %.1f ms\n", msSince(startedAt));
  std::fprintf(stderr, "rss %ld KiB anon %ld KiB file %ld KiB\n", statusKiB("VmRSS:"), statusKiB("RssAnon:"),
               statusKiB("RssFile:") + statusKiB("RssShmem:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long frames = mode == "time" && argc > 2 ? std::atol(argv[2]) : 0;
  if (mode == "bare") return bareWindow();
  if (mode != "run" && !(mode == "time" && frames > 0)) {
    std::fprintf(stderr, "usage: window_bench run | window_bench time FRAMES | window_bench bare\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });

  // Lives until the process ends, like the launcher's.
  auto* st = new zorv::State();
  st->set([](zorv::State::Fields& f) {
    f.Phase = zorv::PhaseReady;
    f.Build = "1100";
    f.Installed = true;
    f.Channel = "live";
    f.News = feed(20);
  });
  zorv::Options o;
  o.Channel = "live";
  o.Root = "/nonexistent/zorvantis-window-bench";  // no settings: the name field starts empty
  auto* w = new zorv::ui::Window(*st, o, {});
  w->req.redraw = [] {};
  w->req.redrawAt = [](zorv::Time) {};
  w->req.close = [] {};
  w->req.minimise = [] {};

  Peer p;
  if (!open(p)) return 1;
  w->hasBack = true;
  w->backdrop = reinterpret_cast<void*>(static_cast<std::intptr_t>(p.backdrop));

  if (!pollEvents()) return 0;
  draw(p, *w, true);
  std::fprintf(stderr, "frame 1 %.1f ms\n", msSince(startedAt));
  std::fprintf(stderr, "rss %ld KiB anon %ld KiB file %ld KiB\n", statusKiB("VmRSS:"), statusKiB("RssAnon:"),
               statusKiB("RssFile:") + statusKiB("RssShmem:"));

  if (mode == "run") {
    while (pollEvents()) draw(p, *w);
    return 0;
  }
  // Warm-up first: shaders, caches and the driver's lazy work settle in the first frames.
  for (int i = 0; i < 30 && pollEvents(); i++) draw(p, *w);
  std::vector<double> times;
  for (long i = 0; i < frames && pollEvents(); i++) {
    const auto t = Clock::now();
    draw(p, *w);
    times.push_back(msSince(t));
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("frame median %.3f ms p90 %.3f ms over %zu frames\n", times[times.size() / 2],
              times[times.size() * 9 / 10], times.size());
  return 0;
}
