// The channel manifest (latest.json): its record, reading rules, fetch, the cache
// copy in the channel folder, and the wording of network failures for the player.
// Every function may run on any thread; fetches share nothing. Cache reads and
// writes happen under the flow lock, so two writers never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The build index, for updates that download only what changed; URL "" when the
  // host publishes none. Patches turn the index of an older build, named by its
  // SHA-256, into this one (launcher/index.h).
  struct IndexPatchRef {
    std::string From;
    std::string URL;
    std::int64_t Size = 0;
    bool operator==(const IndexPatchRef&) const = default;
  };
  struct IndexRef {
    std::string URL;
    std::string Sha256;
    std::int64_t Size = 0;
    std::vector<IndexPatchRef> Patches;
    bool operator==(const IndexRef&) const = default;
  };
  IndexRef Index;
  // The channel's next build, published ahead of its release so that launchers can
  // pre-load it: "next": {"build", "zip", "size", "sha256", "index"?, "releaseAt"}.
  // Build is "" when the manifest names none, or names one that does not read (a
  // member that older launchers ignore never stops this one either).
  struct Upcoming {
    std::string Build;
    std::string Zip;
    std::int64_t Size = 0;
    std::string Sha256;
    IndexRef Index;
    std::string ReleaseAt;  // RFC 3339
    bool operator==(const Upcoming&) const = default;
  };
  Upcoming Next;
  // Why the manifest's "next" member was left out ("its sha256 is not 64 hex
  // digits", "it names the current build"); "" when it had none or it was taken.
  // Not compared, not part of the cache copy.
  std::string NextIgnored;
  // The "sequence" of the manifest, as fetchTrustedManifest took it; 0 when it gave
  // none or was not fetched that way. Not part of the cache copy.
  std::int64_t Sequence = 0;

  bool operator==(const Manifest& o) const;
};

struct ManifestResult {
  Manifest manifest;
  Error err;
};

// Reads the document: keys match without regard to case, unknown keys are ignored,
// null leaves a field empty, a member of the wrong type fails the whole document
// ("manifest: bad json: %w"); build, zip and sha256 must be non-empty ("manifest:
// build, zip and sha256 are required"), sha256 64 hex digits in either case
// ("manifest: sha256 %q is not 64 hex digits"), and a server port, when given (not
// 0), within 1-65535 ("manifest: server port %d is outside 1-65535"). Each refusal
// holds an error of kind BadAnswer whose message says what was wrong
// ("manifest: not valid JSON", "manifest: cannot read ...").
ManifestResult parseManifest(std::string_view bytes);

// The manifest as it will read once its next build is released: that build's
// build, zip, size, sha256 and index in place of the current ones, and no next.
Manifest releasedManifest(const Manifest& m);
// Whether the next build is released by now, without waiting for the host to say so:
// its releaseAt has passed by the later of now and the manifest's published time (a
// clock set late still releases once the host has published past the hour), and,
// when the manifest expires, releaseAt lies at or before its expiry, so that a clock
// set days ahead cannot release a build its host has not vouched for that far.
bool releaseDue(const Manifest& m, std::string_view expires, std::chrono::system_clock::time_point now);

// Whether text is 64 hex digits, either case.
bool isSha256Hex(std::string_view text);

// Makes the manifest's addresses (zip, index, its patches, the launcher's url)
// absolute against manifestURL, the address the manifest was fetched from, by the
// rules for relative references (resolveAddress). An address that does not read or
// names a scheme other than http and https is refused ("manifest: the zip address %q
// is not an http or https address", of kind BadAnswer); m is then partly resolved.
Error resolveManifestAddresses(Manifest& m, const std::string& manifestURL);

// GETs the manifest (Cache-Control: no-cache, Accept-Encoding: identity, the
// launcher's User-Agent; 15 s for the whole exchange). Only status 200 is accepted;
// at most 1 MiB of body is read. The addresses in it come back absolute
// (resolveManifestAddresses).
ManifestResult fetchManifestCtx(const Context& ctx, const std::string& url);
// The same, never cancelled.
ManifestResult fetchManifest(const std::string& url);

// ---- Signed documents ----
//
// A host may sign what it publishes: beside each document lies its detached
// signature (latest.json.sig beside latest.json), the base64 of an Ed25519
// signature over the document's exact bytes. A signed manifest also carries
// "sequence", raised by every publish of its channel, and may carry "expires", an
// RFC 3339 time. A launcher built with trusted keys takes only what one of them
// signed; without keys, documents are taken as served.

// Fetches url + ".sig" (at most 1 KiB, 15 s) and checks it over bytes against keys.
// No keys: no fetch and no error. Errors: the fetch's, "HTTP %d" of the .sig, or "no
// trusted key signed %s"; each is the cause of an error of kind Signature whose
// message is "%s's signature does not verify" with what ("the manifest", ...). With
// dir (the channel folder), the .sig is fetched conditionally on the copy kept there
// (doccache.h), and a kept copy is checked as a fresh one is.
Error checkDetachedSignature(const Context& ctx, const std::string& url, std::string_view bytes,
                             const std::vector<std::string>& keys, const std::string& what,
                             const std::filesystem::path& dir = {});

// The check for the build index of the delta updates: the index at indexURL whose
// bytes were fetched is taken only when its .sig verifies ("the index's signature
// does not verify"); on an error the update falls back to the full archive.
Error checkIndexSignature(const Context& ctx, const std::string& indexURL, std::string_view indexBytes,
                          const std::vector<std::string>& keys, const std::filesystem::path& dir = {});

// The lowest manifest sequence the channel whose folder is dir still takes: the
// higher of the one stored in dir/latest.sequence and the one the installed-build
// record (build.json) was installed from. A store that is missing or does not read
// counts for nothing, so that losing it never lowers the floor below the installed
// build's; 0 when neither holds a number.
std::int64_t readManifestSequence(const std::filesystem::path& dir);

// Whether a manifest that names channel may be followed on the channel in force:
// the same name exactly, or none on live. Without keys a manifest that names no
// channel is taken on either, as unsigned hosts have always published them.
bool manifestChannelFits(std::string_view named, std::string_view inForce, bool signedHost);

// fetchManifestCtx, checked for the channel in force ("live" or "ptr"). A manifest
// that names another channel is refused ("manifest: for channel %q, not %s"); with
// keys a ptr manifest must name its channel, without keys only a named other one is
// refused (manifestChannelFits). With keys the manifest is also refused when its .sig
// does not verify ("the manifest's signature does not verify"), when its "sequence"
// (0 when absent) is lower than readManifestSequence ("manifest: older than one
// already seen"), or when its "expires" is not a readable RFC 3339 time or lies at or
// before now ("manifest: expired at %s by this computer's clock", whose cause, of
// kind Expired, gives the clock's reading). Without keys the sequence counts too, but
// only when the manifest gives one that reads (above 0): a lower one than
// readManifestSequence is refused the same way, none is taken as it is. Every
// refusal is an error of kind Signature (BadAnswer for a manifest that does not read)
// and is logged. An accepted manifest with a sequence raises the stored one and
// carries it in Sequence. A manifest whose next build is due by releaseDue comes
// back released (releasedManifest), with a log line. Callers hold the flow lock, as
// for the cache.
ManifestResult fetchTrustedManifest(const Context& ctx, const std::string& url, std::string_view channel,
                                    const std::vector<std::string>& keys, const std::filesystem::path& dir,
                                    std::chrono::system_clock::time_point now);
// Whether err is a refusal of the host's manifest (its signature, sequence, channel
// or expiry, or an answer that does not read) rather than a failure to reach the host.
bool manifestRefused(const Error& err);

// An HTTP exchange that completed with a status the caller does not accept:
// "%s: HTTP %d from %s" with what, the code and the address.
Error httpStatusError(int code, const std::string& url, const std::string& what, long long retryAfter = -1);

std::filesystem::path manifestCachePath(const std::filesystem::path& dir);
// Writes every key in order, two-space indent, no trailing line feed; failures are silent.
void writeManifestCache(const std::filesystem::path& dir, const Manifest& m);
// The cached manifest, or nullopt when it is missing, unreadable or invalid.
std::optional<Manifest> readManifestCache(const std::filesystem::path& dir);

// The address's host (host:port when a port is written), or the text unchanged.
std::string hostOf(const std::string& url);
// A short lower-case phrase for a network failure ("no DNS answer for NAME",
// "HTTP 503", "connection refused", "timed out", "the connection dropped", ...),
// the message of a refused signed document ("the manifest's signature does not
// verify"), what was wrong with an answer (the message of the BadAnswer error:
// "manifest: not valid JSON", "the host sent the body gzip-coded, which was not asked
// for"), a proxy's fault naming the proxy (the message of the Proxy error), or for a local fault met on the way ("the disk is full", "no permission to
// write", "the disk is read-only", "too many redirects"); "" for no error.
std::string describeNetErr(const Error& err);

}  // namespace zorv
