#pragma once
// minisign public keys and signatures, verified with libsodium. A key file is two lines (an
// untrusted comment, then base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key); a
// signature file four (an untrusted comment; base64 of the algorithm, the key id and the
// 64-byte signature; the trusted comment; base64 of the global signature over the signature
// and the trusted comment). The algorithm "ED" signs the BLAKE2b-512 hash of the file,
// the legacy "Ed" the file itself.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vorlix::update::minisign {

using KeyId = std::array<unsigned char, 8>;

// As minisign prints it: the id read as a little-endian number, in upper-case hex.
std::string key_id_text(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};

    // The key file's text, base64-encoded as a whole (how the configuration carries it).
    static Result<PublicKey> from_base64_file(std::string_view base64);
    static Result<PublicKey> from_file(std::string_view text);
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};

    // The .minisig file's text, base64-encoded as a whole (how a release manifest carries it).
    static Result<Signature> from_base64_file(std::string_view base64);
    static Result<Signature> from_file(std::string_view text);
};

// Refuses a signature by another key before any cryptography.
Result<void> check_key_id(const PublicKey& key, const Signature& signature);

// Key id, then the signature over `message` (hashed first for "ED"), then the global
// signature over the signature and the trusted comment; each refusal has its own text.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const unsigned char> message);

}  // namespace vorlix::update::minisign
