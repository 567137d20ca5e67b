// Values fixed when the launcher is built: its version, its build identifier and
// the maker's addresses. Set through CMake cache variables (see README.md).
#pragma once

namespace zorv {

// The launcher's own version, "1.2.0" unless the build sets another.
extern const char* const launcherVersion;
// The build identifier: a letter, six digits, a hyphen and eight hex digits
// ("g261215-3fa9c01b": the commit's date as yymmdd and its hash).
extern const char* const buildStamp;
// The built-in manifest address: an HTTPS address whose path is "/latest.json".
extern const char* const builtinManifestURL;
// The address of the developers' notes web page.
extern const char* const developerNotesURL;
// The makers' trusted Ed25519 public keys: base64 of 32 bytes each, separated by
// commas (two during a key rotation). Empty: manifests are not signed, and the
// launcher takes them as the host serves them.
extern const char* const trustedPublicKeys;

}  // namespace zorv
