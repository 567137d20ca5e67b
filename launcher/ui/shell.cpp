// The OS window and its event loop. Frames are drawn on demand: after input (a few,
// so that hover and the text field settle), on a redraw request from a state change
// or a timer, and when the window is exposed or resized. An idle window waits in
// SDL_WaitEvent and draws nothing.
#include "launcher/ui/shell.h"

#include <GL/gl.h>
// GL_CLAMP_TO_EDGE is OpenGL 1.2: Windows' gl.h stops at 1.1, and Mesa's includes this itself.
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <stb_image.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/base/format.h"
#include "launcher/base/utf8.h"
#include "launcher/flow.h"
#include "launcher/log.h"
#include "launcher/main.h"
#include "launcher/news.h"
#include "launcher/os/files.h"
#include "launcher/os/msgbox.h"
#include "launcher/os/scale.h"
#include "launcher/ui/assets.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "launcher/update.h"

namespace zorv::ui {

namespace {

constexpr int kSettleFrames = 2;  // frames drawn after input
const auto startedAt = std::chrono::steady_clock::now();

double sinceStart() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startedAt).count();
}

Uint32 redrawEvent = 0, closeEvent = 0, minimiseEvent = 0;

void push(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}

Uint32 redrawTimer(Uint32, void*) {
  push(redrawEvent);
  return 0;  // once
}

Error sdlError(std::string_view what) { return errorf("%s: %s", what, SDL_GetError()); }

// The OS window with its GL context and ImGui, set up in order; torn down by the OS.
struct Shell {
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  Fonts fonts;
  float scale = 1;  // pixels per dp
  GLuint backdrop = 0;
  long frames = 0;
  bool trace = std::getenv("ZORVANTIS_FRAME_TRACE") != nullptr;
};

// What is made beside the window's own start, on a thread of its own: the font
// atlas at the desktop scale, the faces' character maps and the decoded backdrop. Neither touches ImGui's
// context or OpenGL, so the two starts overlap.
struct Prepared {
  ImFontAtlas* atlas = new ImFontAtlas();  // given to ImGui's context; kept until the process ends
  Fonts fonts;
  Error err;
  stbi_uc* pixels = nullptr;  // the backdrop as RGBA, or nullptr when it does not decode
  int w = 0, h = 0;
};

// The texts the first frame is likely to show, from the channel folder (the notes the
// last run kept, the installed build), taken into the atlas before it is first built,
// so that the first frame need not build it again for letters beyond Latin.
void learnKnownTexts(Fonts& fonts, const std::filesystem::path& dir) {
  constexpr std::size_t kWhole = 1 << 20;
  if (const FileText f = readFile(dir / "news.json", 256 * 1024); !f.err) {  // the feed's own limit
    for (const NewsItem& item : parseNews(f.bytes).news.Items) {
      fonts.learn(shown(item.Title + " " + item.Body + " " + item.Build + " " + item.Tag, kWhole));
    }
  }
  if (const auto installed = readInstalled(dir)) fonts.learn(shown(installed->Build, kWhole));
}

void prepare(Prepared& p, float scale, const std::filesystem::path& dir) {
  carried(U' ');  // the faces' character maps, read here rather than at the first frame
  learnKnownTexts(p.fonts, dir);
  p.err = p.fonts.build(*p.atlas, typeSizes(), scale);
  if (!p.err) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    p.atlas->GetTexDataAsRGBA32(&px, &w, &h);  // the texture's bytes, made here rather than at the first frame
  }
  const EmbeddedFile file = backdropPicture();
  int n = 0;
  p.pixels = stbi_load_from_memory(file.bytes.data(), static_cast<int>(file.bytes.size()), &p.w, &p.h, &n, 4);
}

// The OS window and its OpenGL 3.3 core context.
Error openWindow(Shell& sh) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return sdlError("no display");
  // Without a display SDL falls back to drivers that draw nowhere; a window there
  // would leave the player with a launcher that runs unseen.
  const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if (driver == "offscreen" || driver == "dummy") return Error::make("no display to show a window on");
  redrawEvent = SDL_RegisterEvents(3);
  if (redrawEvent == static_cast<Uint32>(-1)) return sdlError("events");
  closeEvent = redrawEvent + 1;
  minimiseEvent = redrawEvent + 2;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const auto px = [&](float dp) { return static_cast<int>(dp * sh.scale + 0.5f); };
  sh.win = SDL_CreateWindow("ZORVANTIS", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, px(960), px(620),
                            SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!sh.win) return sdlError("window");
  SDL_SetWindowMinimumSize(sh.win, px(720), px(480));
  sh.gl = SDL_GL_CreateContext(sh.win);
  if (!sh.gl) return sdlError("OpenGL 3.3");
  SDL_GL_MakeCurrent(sh.win, sh.gl);
  SDL_GL_SetSwapInterval(1);
  return Error();
}

float drawableRatio(SDL_Window* win) {
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(win, &ww, &wh);
  SDL_GL_GetDrawableSize(win, &dw, &dh);
  return ww > 0 && dw > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1;
}

// The atlas again for the current scale; the drawable's own ratio sharpens the glyphs.
Error buildFonts(Shell& sh) {
  const float ratio = drawableRatio(sh.win);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  if (Error err = sh.fonts.build(*ImGui::GetIO().Fonts, typeSizes(), sh.scale, ratio)) return err;
  ImGui::GetIO().FontGlobalScale = 1 / ratio;
  if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return Error::make("the font texture does not load");
  return Error();
}

// ImGui over the window, with the prepared atlas and the backdrop's texture.
Error startImGui(Shell& sh, Prepared& p, Window& w) {
  if (p.err) return p.err;
  ImGui::CreateContext(p.atlas);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is stored
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  if (!ImGui_ImplSDL2_InitForOpenGL(sh.win, sh.gl)) return Error::make("the window's input does not start");
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return Error::make("OpenGL 3.3: the renderer does not start");
  sh.fonts = p.fonts;
  // A drawable with more pixels than the window wants sharper glyphs; the first
  // frame makes the texture either way.
  if (const float ratio = drawableRatio(sh.win); ratio != 1) {
    if (Error err = sh.fonts.build(*io.Fonts, typeSizes(), sh.scale, ratio)) return err;
    io.FontGlobalScale = 1 / ratio;
  }
  w.hasBack = p.pixels != nullptr;
  if (!w.hasBack) return Error();
  glGenTextures(1, &sh.backdrop);
  glBindTexture(GL_TEXTURE_2D, sh.backdrop);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, p.w, p.h, 0, GL_RGBA, GL_UNSIGNED_BYTE, p.pixels);
  stbi_image_free(p.pixels);
  p.pixels = nullptr;
  w.backdrop = reinterpret_cast<void*>(static_cast<std::intptr_t>(sh.backdrop));
  return Error();
}

// One frame. A frame whose texts use characters the atlas does not hold yet is not
// shown: the atlas is built again with them and again is set, so that the loop draws
// the frame anew at once. The frame's clicks were taken; ImGui does not repeat them.
Error draw(Shell& sh, Window& w, bool& again) {
  again = false;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  int ww = 0, wh = 0;
  SDL_GetWindowSize(sh.win, &ww, &wh);
  Frame f(w, w.st.snapshot(), sh.fonts, w.st.clock().now(),
          {static_cast<float>(ww) / sh.scale, static_cast<float>(wh) / sh.scale});
  readPointer(f);
  frame(f);
  if (sh.fonts.learn(f.list)) {
    ImGui::EndFrame();
    const double from = sinceStart();
    if (Error err = buildFonts(sh)) return err;
    if (sh.trace) std::fprintf(stderr, "fonts built again for new characters in %.1f ms\n", sinceStart() - from);
    again = true;
    return Error();
  }
  paint(f.list, *ImGui::GetBackgroundDrawList(), sh.fonts, w.backdrop);
  ImGui::Render();
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(sh.win, &dw, &dh);
  glViewport(0, 0, dw, dh);
  glClearColor(0x07 / 255.f, 0x09 / 255.f, 0x0D / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(sh.win);
  sh.frames++;
  if (sh.trace) std::fprintf(stderr, "frame %ld %.1f ms\n", sh.frames, sinceStart());
  return Error();
}

// The event loop; gives the error that ended it, none after a close.
Error loop(Shell& sh, Window& w) {
  bool dirty = true;
  int settle = 0;
  for (;;) {
    SDL_Event e;
    bool have = dirty || settle > 0 ? SDL_PollEvent(&e) != 0 : SDL_WaitEvent(&e) != 0;
    if (!have && !dirty && settle == 0) return sdlError("waiting for events");
    for (; have; have = SDL_PollEvent(&e) != 0) {
      ImGui_ImplSDL2_ProcessEvent(&e);
      if (e.type == SDL_QUIT || e.type == closeEvent) return Error();
      if (e.type == redrawEvent) dirty = true;
      else if (e.type == minimiseEvent) SDL_MinimizeWindow(sh.win);
      else if (e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP ||
               e.type == SDL_MOUSEWHEEL || e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT) {
        settle = kSettleFrames;
        // ImGui reads keys as held or not at each frame, so a press and its release
        // handled before one frame would be lost: a press is drawn before going on.
        if (e.type == SDL_KEYDOWN || e.type == SDL_MOUSEBUTTONDOWN) break;
      } else if (e.type == SDL_WINDOWEVENT) {
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            return Error();
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            if (!w.focused) w.st.Recheck();
            w.focused = true;
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            w.focused = false;
            break;
          case SDL_WINDOWEVENT_DISPLAY_CHANGED:  // moved to another screen: its scale may differ
            if (const float now = desktopScale(); now != sh.scale) {
              sh.scale = now;
              if (Error err = buildFonts(sh)) return err;
            }
            break;
          default:
            break;
        }
        dirty = true;
      }
    }
    if (dirty || settle > 0) {
      bool again = false;
      if (Error err = draw(sh, w, again)) return err;
      dirty = again;
      if (settle > 0) settle--;
    }
  }
}

[[noreturn]] void end(int status) {
  releaseHeldLock();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void runWindow(const std::vector<std::string>& gameArgs, const Options& o) {
  // Both live until the process ends; the tasks beside the window hold references.
  State* st = new State();
  Window* w = new Window(*st, o, gameArgs);
  const double asked = sinceStart();
  Shell* sh = new Shell();
  sh->scale = desktopScale();
  Prepared* ready = new Prepared();
  std::thread preparing(prepare, std::ref(*ready), sh->scale, o.Dir);
  Error err = openWindow(*sh);
  const double opened = sinceStart();
  preparing.join();
  if (sh->trace) {
    std::fprintf(stderr, "window asked for %.1f ms, open %.1f ms, fonts and backdrop ready %.1f ms\n", asked, opened,
                 sinceStart());
  }
  if (!err) err = startImGui(*sh, *ready, *w);
  if (!err) {
    w->req.redraw = [] { push(redrawEvent); };
    w->req.close = [] { push(closeEvent); };
    w->req.minimise = [] { push(minimiseEvent); };
    w->req.redrawAt = [clock = &st->clock()](Time at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock->now()).count();
      SDL_AddTimer(static_cast<Uint32>(std::max<long long>(1, ms + 1)), redrawTimer, nullptr);
    };
    st->notifyFunc = w->req.redraw;
    st->autoPreload = true;
    std::thread([st, o, close = w->req.close] {
      if (runFlow(*st, o)) close();
    }).detach();
    err = loop(*sh, *w);
  }
  w->exitErr = err;
  if (err) {
    logf("window failed: %v", err);
    // The half-made window goes first: the box is all the player sees.
    if (sh->win) {
      SDL_DestroyWindow(sh->win);
      sh->win = nullptr;
      SDL_PumpEvents();
    }
    messageBox("ZORVANTIS", "The launcher window could not open on this machine:\n" + safeText(err.message(), 600) +
                                "\n\nThe game needs a graphics driver with Vulkan or OpenGL 3.3. Tell Drevo; the log is "
                                "launcher.log in the install folder.");
    end(1);
  }
  // The window goes at once; a game started from it is waited for without one.
  SDL_DestroyWindow(sh->win);
  SDL_PumpEvents();
  endRepair(*w);
  if (w->gameDone.valid()) w->gameDone.wait();
  end(0);
}

}  // namespace zorv::ui
