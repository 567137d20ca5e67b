/*
 * Maps a channel name to its manifest address, folder and game arguments, and keeps the player's
 * choices in settings.json. Raw text goes through normChannel first, because the other functions
 * compare with kPtr exactly and treat any other value as live. Options::forChannel combines the
 * address and folder rules into one set of options. readSettings and writeSettings go to the file
 * on each call, with the same path and size limit, and cache nothing.
 */
#include "launcher/channel.h"

#include "launcher/base/format.h"
#include "launcher/base/http.h"
#include "launcher/base/json.h"
#include "launcher/base/rate.h"
#include "launcher/base/utf8.h"
#include "launcher/manifest.h"
#include "launcher/name.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

// Trims Unicode white space at both ends.
constexpr std::string_view kPtrManifestTail = "/ptr/latest.json";
// A settings file is a few dozen bytes; anything past this is not ours.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

}  // namespace

ChannelResult normChannel(std::string_view text) {
  std::string lowered;
  for (std::string_view t = trimUnicodeSpace(text); !t.empty();) {
    const Rune r = decodeRune(t);
    // Bytes that do not decode are copied unchanged, so they match neither channel name and end in
    // the error below.
    if (r.cp == kBadRune) lowered.append(t.substr(0, r.size));
    else appendRune(lowered, toLowerRune(r.cp));
    t.remove_prefix(r.size);
  }
  // Text of white space alone is empty after trimming, so it counts as live too.
  if (lowered.empty() || lowered == kLive) return {std::string(kLive), {}};
  if (lowered == kPtr) return {std::string(kPtr), {}};
  return {"", errorf("--channel is live or ptr, not %q", text)};
}

std::string channelFromManifest(std::string_view url) {
  // The query and fragment are the maker's own: only the path tells the channel.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  // The tail's leading slash makes "ptr" a whole path segment: "/ptr/latest.json" matches,
  // "/xptr/latest.json" does not.
  return path.ends_with(kPtrManifestTail) ? std::string(kPtr) : std::string(kLive);
}

std::string channelManifest(std::string_view base, std::string_view channel) {
  if (channel != kPtr) return std::string(base);
  // Without the first test, a base ending in "/ptr/latest.json" would become
  // "/ptr/ptr/latest.json".
  if (channelFromManifest(base) == kPtr || base.find('/') == std::string_view::npos) return std::string(base);
  return siblingAddress(base, "ptr/latest.json");
}

std::filesystem::path channelDir(const std::filesystem::path& root, std::string_view channel) {
  return channel == kPtr ? root / "ptr" : root;
}

Options Options::forChannel(std::string_view channel) const {
  Options o = *this;
  o.Channel = std::string(channel);
  // Derived from BaseManifest and Root, not from the fields being replaced, so switching a ptr
  // copy back to live does not build on the ptr address or folder.
  o.ManifestURL = channelManifest(BaseManifest, channel);
  o.Dir = channelDir(Root, channel);
  return o;
}

bool hasArg(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> connectArgs(const Manifest* m, const std::vector<std::string>& args) {
  if (!m) return args;
  std::vector<std::string> out = args;
  if (m->Channel == kPtr && !hasArg(out, "--channel")) out.push_back("--channel=ptr");
  // The port is added only together with the manifest's address: a player's own "--connect" keeps
  // both out, so this port is never paired with another server.
  if (!m->Server.Address.empty() && !hasArg(out, "--connect")) {
    out.push_back("--connect=" + m->Server.Address);
    if (m->Server.Port > 0) out.push_back("--port=" + std::to_string(m->Server.Port));
  }
  return out;
}

std::filesystem::path settingsPath(const std::filesystem::path& root) { return root / "settings.json"; }

Settings readSettings(const std::filesystem::path& root) {
  Settings s{std::string(kLive), ""};
  const FileText file = readFile(settingsPath(root), kMaxSettingsBytes);
  JsonValue doc;
  std::string why;
  // A read error skips the parse and leaves MaxRateError empty; only text that was read but does
  // not parse sets it.
  if (!file.err && !parseJson(file.bytes, doc, &why)) {
    s.MaxRateError = strf("settings.json does not read as JSON (%s): it counts as empty, with no cap", safeText(why, 80));
    return s;
  }
  if (file.err) return s;
  if (const JsonValue* ch = findKey(doc, "channel"); ch && ch->is_string() && ch->get_ref<const std::string&>() == kPtr) {
    s.Channel = std::string(kPtr);
  }
  if (const JsonValue* name = findKey(doc, "name"); name && name->is_string()) {
    s.Name = cleanName(name->get_ref<const std::string&>());
  }
  if (const JsonValue* rate = findKey(doc, "maxRate"); rate && !rate->is_null()) {
    std::int64_t bytes = 0;
    if (rate->is_number_unsigned() || (rate->is_number_integer() && rate->get<std::int64_t>() >= 0)) {
      bytes = rate->get<std::int64_t>();
    } else if (rate->is_number_float() && (rate->get<double>() == 0 || rate->get<double>() >= 1) &&
               rate->get<double>() < 1e15) {
      // The cast drops the fraction, so 1536.7 gives 1536. The condition refuses 0.5, which would
      // become 0 and mean no cap, and its upper bound keeps the cast within 64 bits.
      bytes = static_cast<std::int64_t>(rate->get<double>());
    } else if (!rate->is_string() || !parseRate(rate->get_ref<const std::string&>(), bytes)) {
      s.MaxRateError = strf("maxRate %s in settings.json is not a rate (bytes a second, or a figure with K, M or G): "
                            "no cap",
                            safeText(rate->dump(), 60));
      // Discards whatever parseRate left in bytes.
      bytes = 0;
    }
    s.MaxRate = bytes;
  }
  return s;
}

Error writeSettings(const std::filesystem::path& root, std::string_view channel, std::string_view name) {
  Json doc = Json::object();
  doc["channel"] = std::string(channel);
  if (!name.empty()) doc["name"] = std::string(name);
  // What else the file holds stays: a cap the player wrote there, say.
  const FileText file = readFile(settingsPath(root), kMaxSettingsBytes);
  Json old;
  // A file that cannot be read, or holds no JSON object, contributes nothing and is replaced by
  // the new members alone.
  if (!file.err && parseJson(file.bytes, old) && old.is_object()) {
    for (const auto& [key, value] : old.items()) {
      // Compared without case, so an old "Name" does not stay beside the new "name". With an empty
      // name the old one is dropped as well, which clears it.
      if (!equalFold(key, "channel") && !equalFold(key, "name")) doc[key] = value;
    }
  }
  return writeFileAtomic(settingsPath(root), dumpJson(doc), 0644);
}

}  // namespace zorv
