// Identity store: the node's one Bitcoin key pair, kept as WIF text in
// "privatekey.wif" in the configuration directory ("." + program name in the
// home directory that the user database reports, not $HOME).
//
// The file holds the WIF text and nothing else, not even a line ending. It is
// created exclusively (an existing file is never overwritten, a corrupt one
// never replaced) with permission 0600, in a directory created with 0700.
//
// Every operation has a form that takes the configuration directory, so that
// tests and tools choose where the identity lives; the program-name forms
// resolve the user's directory and call them. Called once at start-up; the
// functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/bitcoin/keypair.h"

namespace fenwox::common::identity {

using bitcoin::KeyPairPtr;

inline constexpr std::string_view IdentityFileName = "privatekey.wif";

// The cause of an open error for a missing file; look for it with `is`.
inline const base::Error ErrNotExist = base::Error::sentinel("file does not exist");

// Home directory of the current user joined with "." + programName, or
// "Failed to query current user from OS: %v".
base::Result<std::string> getMainConfigDir(std::string_view programName);

// Reads and decodes an identity file. An open error is returned unchanged
// (a missing file wraps ErrNotExist); "error reading from %#v: %v", also for
// anything but a regular file ("... is a named pipe, not a regular file"),
// which is refused without waiting on it; "error loading key from %#v: %v"
// for content that is no key (the file is named, its text never shown).
base::Result<KeyPairPtr> LoadIdentityFrom(const std::string& path, uint8_t addrVersion);

// Stores `key` as configDir/privatekey.wif, creating the directory if needed,
// never overwriting a file.
base::Result<void> saveIdentity(const std::string& configDir, const bitcoin::KeyPair& key);
// Stores `key` as WIF text in a new file at `path` (exclusive creation, mode
// 0600, synced); the directory must exist. Other key files (the market's
// trusted key) use the same form as the identity.
base::Result<void> saveKeyFile(const std::string& path, const bitcoin::KeyPair& key);
// Creates `dir` and missing parents with mode 0700; an existing directory is fine.
base::Result<void> makeConfigDirs(const std::string& dir);

// The stored identity, or a new compressed one when there is no file. A new
// key is returned even when storing it failed, with that error beside it;
// other load errors give no key. Ends the process (status 1, logged) when no
// random key can be made.
struct LoadedIdentity {
  KeyPairPtr Key;     // null when loading failed
  base::Error Error;  // no error, a load error or the storing error
};
LoadedIdentity LoadOrCreateIdentityIn(const std::string& configDir, uint8_t addrVersion);
LoadedIdentity LoadOrCreateIdentity(std::string_view programName, uint8_t addrVersion);

// As LoadOrCreateIdentity, but any error is logged through the standard line
// logger and ends the process with status 1: the node cannot run without an
// identity. Start-up logs the address itself ("Own Fenwox account: ...").
KeyPairPtr MustLoadOrCreateIdentityIn(const std::string& configDir, uint8_t addrVersion);
KeyPairPtr MustLoadOrCreateIdentity(std::string_view programName, uint8_t addrVersion);

}  // namespace fenwox::common::identity
