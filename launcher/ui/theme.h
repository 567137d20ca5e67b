// The window's palette and the type sizes its texts use. Constants only.
#pragma once

#include <utility>
#include <vector>

#include "launcher/ui/paint.h"
#include "launcher/uistate.h"

namespace zorv::ui {

inline constexpr Colour kBackground{0x07090DFF};    // the whole window, under everything
inline constexpr Colour kCard{0x0B1220E1};          // the news and build cards
inline constexpr Colour kEdge{0x1C2A40FF};          // outlines, rules, the selected channel, the track
inline constexpr Colour kField{0x080B13EB};         // the chip, the name field, the channel switch
inline constexpr Colour kAccent{0x2F8CFFFF};        // the wordmark's "//", card headings
inline constexpr Colour kLightAccent{0x5CADFFFF};   // the tag line, note heads
inline constexpr Colour kSelection{0x123868FF};     // selected text in the name field
inline constexpr Colour kIdleButton{0x080B13EB};   // the Play button while it is not enabled
inline constexpr Colour kText{0xE8EDF3FF};          // main text
inline constexpr Colour kMuted{0x8C9EB3FF};         // secondary text, hints, the focused field
inline constexpr Colour kSoft{0xBEC9D6FF};          // body text of the later notes
inline constexpr Colour kHot{0xE8622AFF};           // the enabled Play button, progress, a bad run
inline constexpr Colour kHotHover{0xF5763CFF};      // the enabled Play button under the pointer
inline constexpr Colour kOnHot{0x140A05FF};         // the word on the enabled Play button
inline constexpr Colour kAlarm{0xFF7366FF};         // a bad name, failing states
inline constexpr Colour kOff{0x282E38FF};           // an unselected channel while the switch is off
inline constexpr Colour kOverlay{0x07090D82};       // over the backdrop
inline constexpr Colour kScrollTrack{0x1C2A4078};   // the news list's scroll bar
inline constexpr Colour kScrollThumb{0x8C9EB3AA};

// A wording colour as a palette colour.
inline Colour colourOf(Rgba c) {
  return Colour{static_cast<std::uint32_t>(c.R) << 24 | static_cast<std::uint32_t>(c.G) << 16 |
                static_cast<std::uint32_t>(c.B) << 8 | c.A};
}

// Every typeface and size (sp) the window draws; one atlas entry each.
inline const std::vector<std::pair<Face, float>>& typeSizes() {
  static const std::vector<std::pair<Face, float>> sizes = {
      {Face::Orbitron, 38}, {Face::Orbitron, 18}, {Face::Orbitron, 13}, {Face::Orbitron, 12},
      {Face::Orbitron, 11}, {Face::Exo2, 20},     {Face::Exo2, 18},     {Face::Exo2, 16},
      {Face::Exo2, 14},     {Face::Exo2, 12},     {Face::Exo2, 11},     {Face::Exo2, 10},
      {Face::Inter, 14},    {Face::Inter, 12},    {Face::Inter, 11},
  };
  return sizes;
}

}  // namespace zorv::ui
