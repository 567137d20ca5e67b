// Channels ("live" and "ptr"), the resolved run options, and the saved settings
// (settings.json in the install folder). Pure functions apart from the settings
// file; safe from any thread. Options is a plain value, copied freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kPtr = "ptr";

struct ChannelResult {
  std::string channel;  // "live" or "ptr" when err is empty
  Error err;
};
// Trims and lowers text: "" gives live, "live" and "ptr" themselves; anything else
// is the error "--channel is live or ptr, not %q" with the text as typed.
ChannelResult normChannel(std::string_view text);
// "ptr" when the address's path (before any query) ends with "/ptr/latest.json",
// else "live".
std::string channelFromManifest(std::string_view url);
// The channel's manifest address: base unchanged for live, for a ptr base, or for a
// base without "/"; otherwise base's last path segment replaced by "ptr/latest.json",
// base's query kept after it (siblingAddress).
std::string channelManifest(std::string_view base, std::string_view channel);
// The channel folder: root/ptr for ptr, root itself otherwise.
std::filesystem::path channelDir(const std::filesystem::path& root, std::string_view channel);

// The resolved run options of one launcher run.
struct Options {
  std::string ManifestURL;         // the manifest this run follows (per channel)
  std::string BaseManifest;        // the --manifest value as given
  std::string Channel;             // "live" or "ptr"
  std::filesystem::path Root;      // the install folder
  std::filesystem::path Dir;       // the channel folder
  std::string ExeName;             // the game executable's file name inside game/
  bool NoSelf = false;             // never replace the launcher
  std::filesystem::path Self;      // the running launcher, links resolved; may be empty
  std::vector<std::string> SelfArgs;  // this launcher's arguments after the program name
  // The trusted Ed25519 public keys (32 raw bytes each) that manifests, feeds and
  // indexes must be signed with; empty: the host's documents are taken unsigned.
  std::vector<std::string> Keys;
  // The player's download cap in bytes a second (settings.json "maxRate", or
  // --max-rate for one run); 0 for none. The launcher sets downloadBucket from it.
  std::int64_t MaxRate = 0;

  // The folder of launcher-wide files: Root, or Dir when Root is empty.
  const std::filesystem::path& root() const { return Root.empty() ? Dir : Root; }
  // A copy set up for channel: its manifest address and channel folder.
  Options forChannel(std::string_view channel) const;
};

// Whether some argument begins with prefix ("--nickname=x" begins with "--nick").
bool hasArg(const std::vector<std::string>& args, std::string_view prefix);

struct Manifest;
// The game arguments with "--channel=ptr" (a ptr manifest), "--connect=" and "--port="
// (the manifest's server) added, unless an argument already names them. A new list;
// without a manifest the list unchanged.
std::vector<std::string> connectArgs(const Manifest* m, const std::vector<std::string>& args);

// Saved user choices.
struct Settings {
  std::string Channel;  // "live" or "ptr"
  std::string Name;     // cleaned player name; may be empty
  // "maxRate": the download cap in bytes a second, as a number or as text with a K, M
  // or G ("5M"); 0 when absent or 0. One that does not read is ignored, and
  // MaxRateError says why (for the log); so does a file that is not JSON at all.
  std::int64_t MaxRate = 0;
  std::string MaxRateError;
};

std::filesystem::path settingsPath(const std::filesystem::path& root);
// Never fails: a missing, unreadable or malformed file gives the defaults (live, no
// name); fields that decode are used. The channel is ptr only for exactly "ptr".
Settings readSettings(const std::filesystem::path& root);
// Writes {"channel", "name"} (name left out when empty) indented by two spaces,
// without a trailing line feed, replacing the file whole; the other members of the
// file as it stands (maxRate, say) are kept after them.
Error writeSettings(const std::filesystem::path& root, std::string_view channel, std::string_view name);

}  // namespace zorv
