// Generation stamps: the 32-hex-character text that both halves of a store on
// disk carry so a catalog is never paired with another save's array file, and
// the short tags derived from them for temporary file names.
#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace kestrava::store {

// A fresh stamp: the first 16 bytes of SHA-256 over the wall clock (u128
// nanoseconds since the epoch, 0 before it), the process id (u32) and a
// process-wide call counter (u64), all little-endian, as 32 lowercase hex
// characters. Two stamps minted by one process always differ.
std::string mint_generation();

// The first 16 characters of a fresh stamp, for the names of temporaries
// (".persist-{}", ".repack-{}", ".copy-{}").
std::string temp_tag();

// Success when both stamps are absent or both are present and byte-equal;
// otherwise MismatchedArtifact with the HDF5 stamp first and the catalog's
// second, an absent one spelled "none".
Status check_generation_pair(const std::optional<std::string>& h5,
                             const std::optional<std::string>& catalog);

}  // namespace kestrava::store
