/*
 * Reads minisign public key and signature files, given as text or wrapped once more in base64,
 * into fixed-size arrays, and checks a message against them with libsodium. A key file has two
 * lines and a signature file four. Each base64 payload is split by offset with copy_into after its
 * size has been checked. verify() first needs the key ids to match. It then checks the Ed25519
 * signature over the message, or over its BLAKE2b hash for the prehashed algorithm. Last, it
 * checks a second signature over the first signature followed by the trusted comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vorlix::update::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
    // Thread-safe and idempotent; fails only when the system has no randomness source,
    // which verification does not use.
    if (sodium_init() < 0) std::abort();
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // Room for the decoded bytes with slack for padding: 56 characters allow 45 bytes. The real
    // length comes back in length.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored and the whole text must be consumed, so spaces or trailing data
    // make the input invalid.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// A whole file carried as base64; `what` names it in the refusal.
Result<std::string> decode_file(std::string_view base64, std::string_view what) {
    const auto bytes = decode_base64(base64);
    if (!bytes) return failf("{} is not valid base64", what);
    return std::string(bytes->begin(), bytes->end());
}

// The file's lines without their line ends ("\n" or "\r\n"); a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a line end is kept: "a\nb\n" gives two lines and "a\n\nb" gives
        // three.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, const std::vector<unsigned char>& in, std::size_t offset) {
    // Callers check the vector's size first; this copies exactly N bytes starting at offset.
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

// No leading zeros, as minisign prints it, so a message's id matches the maintainer's tool.
std::string key_id_text(const KeyId& id) {
    std::uint64_t number = 0;
    // The id is read as little-endian, so its last byte becomes the most significant: bytes 01 00
    // 00 00 00 00 00 00 print as "1".
    for (auto it = id.rbegin(); it != id.rend(); ++it) number = (number << 8) | *it;
    return fmt::format("{:X}", number);
}

Result<PublicKey> PublicKey::from_base64_file(std::string_view base64) {
    VX_TRY(const auto text, decode_file(base64, "The update public key"));
    return from_file(text);
}

Result<PublicKey> PublicKey::from_file(std::string_view text) {
    const auto lines = lines_of(text);
    // Exactly two lines are required, so a trailing newline is accepted but nothing else may
    // follow the key.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return fail("The update public key is not a minisign public key file");
    const auto raw = decode_base64(lines[1]);
    // Two bytes of algorithm, then an eight-byte key id, then the 32-byte Ed25519 key.
    if (!raw || raw->size() != 2 + 8 + 32) return fail("The update public key is not a minisign public key file");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("The update public key is not an Ed25519 minisign key");
    PublicKey key;
    copy_into(key.id, *raw, 2);
    copy_into(key.key, *raw, 10);
    return key;
}

Result<Signature> Signature::from_base64_file(std::string_view base64) {
    VX_TRY(const auto text, decode_file(base64, "The update signature"));
    return from_file(text);
}

Result<Signature> Signature::from_file(std::string_view text) {
    const auto lines = lines_of(text);
    // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
    // the global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("The update signature is not a minisign signature file");
    const auto raw = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64)
        return fail("The update signature is not a minisign signature file");
    Signature sig;
    // "ED" marks a signature over the BLAKE2b hash of the file; "Ed" marks one over the file
    // itself.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.algorithm = Algorithm::Prehashed;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.algorithm = Algorithm::Legacy;
    else return fail("The update signature uses an unknown algorithm");
    copy_into(sig.key_id, *raw, 2);
    copy_into(sig.signature, *raw, 10);
    // The text after the "trusted comment: " prefix, which the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global, 0);
    return sig;
}

Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.id)
        return failf("The update is signed with key {}, not with the configured key {}",
                     key_id_text(signature.key_id), key_id_text(key.id));
    return {};
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const unsigned char> message) {
    ensure_sodium();
    // Checked first so that a wrong key is reported with both ids rather than as a bad signature.
    VX_CHECK(check_key_id(key, signature));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    std::span<const unsigned char> signed_bytes = message;
    if (signature.algorithm == Algorithm::Prehashed) {
        crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
        // The prehashed form signs the 64-byte hash instead of the message.
        signed_bytes = hash;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                    key.key.data()) != 0)
        return fail("The update package does not match its signature");
    // Both signatures must verify. This one binds the trusted comment to the signature, so the
    // comment cannot be changed on its own.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return fail("The trusted comment of the update signature does not verify");
    return {};
}

}  // namespace vorlix::update::minisign
