#pragma once
// The envelope around every JSON document the engine stores encrypted (index, snapshot and lock
// files). From repository version 2 on, the plaintext is the byte 0x02 followed by one zstd
// frame of the JSON text; older repositories store the text itself. Readers also accept a bare
// zstd frame and the byte 0x01 followed by the text, which other writers may produce; this
// writer never produces 0x01: a document it cannot compress is stored as plain JSON text.
// Stateless; safe from any thread.

#include <string>

#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

// The repository's JSON envelope from version 2 on: this byte, then one zstd frame of the text
// at this level. Earlier versions store the bare text.
inline constexpr int kFirstCompressedJsonVersion = 2;
inline constexpr uint8_t kJsonEnvelopeZstd = 0x02;
inline constexpr int kJsonCompressionLevel = 3;

// The envelope for `json` (the document's text). Never fails.
Bytes encodeRepositoryJson(const Bytes& json, int repositoryVersion);

// The JSON text inside a decrypted payload (or a file that was never encrypted). `context` names
// the payload (an id or a path) in error details. All failures are code 5: "Empty decrypted
// payload", "Failed to zstd-decompress JSON" (detail: context + ": " + the decoder's text), and
// "Unsupported JSON encoding version" (detail: context + " (version=N)").
ResticResult<Bytes> decodeRepositoryJson(const Bytes& payload, const std::string& context);
// The same for a payload the caller gives up: text that is plain JSON already is handed back
// as it is instead of copied (a tree of a large folder is tens of megabytes).
ResticResult<Bytes> decodeRepositoryJson(Bytes&& payload, const std::string& context);

// Makes encodeRepositoryJson behave as if compression failed, so that tests can reach the path
// a working zstd never takes.
void setJsonCompressionFailureForTesting(bool fail);

}  // namespace brimlow
