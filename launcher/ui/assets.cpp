/*
 * Hands out the files linked into the program as EmbeddedFile values, each a fixed name with a
 * span over its byte array, so a call copies no file contents.
 */
#include "launcher/ui/assets.h"

namespace zorv {

namespace assets {
extern const unsigned char orbitron[], exo2[], inter[], backdrop[];
// The sizes are symbols of their own because sizeof cannot be applied to an array declared without
// its length.
extern const std::size_t orbitron_size, exo2_size, inter_size, backdrop_size;
}  // namespace assets

EmbeddedFile orbitronFont() { return {"fonts/Orbitron-Regular.ttf", {assets::orbitron, assets::orbitron_size}}; }
EmbeddedFile exo2Font() { return {"fonts/Exo2-Regular.ttf", {assets::exo2, assets::exo2_size}}; }
EmbeddedFile interFont() { return {"fonts/Inter-Regular.ttf", {assets::inter, assets::inter_size}}; }
EmbeddedFile backdropPicture() { return {"backdrop.png", {assets::backdrop, assets::backdrop_size}}; }

}  // namespace zorv
