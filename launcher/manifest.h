// The channel manifest (latest.json): its record, reading rules, fetch, the cache
// copy in the channel folder, and the wording of network failures for the player.
// Every function may run on any thread; fetches share nothing. Cache reads and
// writes happen under the flow lock, so two writers never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/base/context.h"
#include "launcher/base/error.h"

namespace zorv {

struct Manifest {
  std::string Build;      // required, non-empty
  std::string Zip;        // required: the archive's address
  std::int64_t Size = 0;  // the archive's size in bytes; 0 when absent
  std::string Sha256;     // required: 64 hex digits, compared without case
  std::string Published;  // RFC 3339 time, or ""
  std::string Channel;    // "ptr" makes the game start on the test channel
  struct {
    std::string Address;  // "" when no server is named
    std::int64_t Port = 0;
  } Server;
  struct {
    std::string Version;
    std::string URL;
    std::string Sha256;
  } Launcher;

  bool operator==(const Manifest& o) const;
};

struct ManifestResult {
  Manifest manifest;
  Error err;
};

// Reads the document: keys match without regard to case, unknown keys are ignored,
// null leaves a field empty, a member of the wrong type fails the whole document
// ("manifest: bad json: %w"); build, zip and sha256 must be non-empty ("manifest:
// build, zip and sha256 are required").
ManifestResult parseManifest(std::string_view bytes);

// GETs the manifest (Cache-Control: no-cache, the launcher's User-Agent; 15 s for
// the whole exchange). Only status 200 is accepted; at most 1 MiB of body is read.
ManifestResult fetchManifestCtx(const Context& ctx, const std::string& url);
// The same, never cancelled.
ManifestResult fetchManifest(const std::string& url);

// An HTTP exchange that completed with a status the caller does not accept:
// "%s: HTTP %d from %s" with what, the code and the address.
Error httpStatusError(int code, const std::string& url, const std::string& what);

std::filesystem::path manifestCachePath(const std::filesystem::path& dir);
// Writes every key in order, two-space indent, no trailing line feed; failures are silent.
void writeManifestCache(const std::filesystem::path& dir, const Manifest& m);
// The cached manifest, or nullopt when it is missing, unreadable or invalid.
std::optional<Manifest> readManifestCache(const std::filesystem::path& dir);

// The address's host (host:port when a port is written), or the text unchanged.
std::string hostOf(const std::string& url);
// A short lower-case phrase for a network failure ("no DNS answer for NAME",
// "HTTP 503", "connection refused", "timed out", "the connection dropped", ...),
// or for a local fault met on the way ("the disk is full", "no permission to
// write", "the disk is read-only", "too many redirects"); "" for no error.
std::string describeNetErr(const Error& err);

}  // namespace zorv
