// The window's embedded files: the three typefaces and the backdrop picture, built
// into the program from assets/ (cmake/embed.cmake), so that nothing is read from
// disk or downloaded at run time. Constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zorv {

struct EmbeddedFile {
  std::string_view name;  // the file's name under assets/
  std::span<const unsigned char> bytes;
};

// The Regular Orbitron, Exo 2 and Inter TrueType fonts (SIL Open Font License,
// texts under assets/fonts/).
EmbeddedFile orbitronFont();
EmbeddedFile exo2Font();
EmbeddedFile interFont();
// The backdrop: an 8-bit RGB PNG of 1672 x 941 pixels (scripts/backdrop.py).
EmbeddedFile backdropPicture();

}  // namespace zorv
