#pragma once
// The capture key (32 bytes kept in the credential store, cached for the life of the process) and the
// AES-256-GCM sealing of one capture file. Nothing else touches the key.

#include "base/app_handle.h"
#include "base/base64.h"
#include "platform/credential_store.h"
#include "platform/result.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's cipher context (EVP_CIPHER_CTX).
struct evp_cipher_ctx_st;

namespace velkor {

using CaptureKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kCaptureNonceSize = 12;
inline constexpr std::size_t kCaptureTagSize = 16;

struct SecureStoreError {
    enum class Kind { Keyring, InvalidKeyMaterial, Encryption, Decryption };
    Kind kind { Kind::Keyring };
    std::string message; // the store's or the cipher's text; empty for InvalidKeyMaterial

    // "keyring error: ", "invalid key material", "encryption error: " or "decryption error: " + message
    std::string display_text() const;
};

struct SealedCapture {
    std::vector<std::uint8_t> nonce; // 12 bytes
    std::vector<std::uint8_t> ciphertext; // as long as the plaintext, then the 16-byte tag
};

// The credential is addressed by (service, "capture-key"); the service is the application identifier
// everywhere but in tests, which keep their keys apart. One use of a key (a load, or the load, store and
// read-back that make one) is given up once the options' time limit has passed since its start (a
// keyring error); tests shorten it.

// Any 32-byte key kept the capture key's way: a credential addressed by (service, `user`) holding the
// key's canonical Base64 text. The capture key is the one with the user "capture-key".
Result<std::optional<CaptureKey>, SecureStoreError> load_stored_key(
    std::string_view user, std::string_view service, const platform::StoreCallOptions& options = {});
Result<void, SecureStoreError> store_stored_key(std::string_view user, const CaptureKey& key, std::string_view service,
    const platform::StoreCallOptions& options = {});
// Loads the key, or makes and stores one only when the store has none at all, locked or not; the key in
// use is then the one read back from the store. A stored key is never replaced. Making one is done under
// a lock in the service's data folder, so processes meeting at their first use end with one key.
Result<CaptureKey, SecureStoreError> init_stored_key(
    std::string_view user, std::string_view service, const platform::StoreCallOptions& options = {});

// The stored key; nullopt when the store has no such credential.
Result<std::optional<CaptureKey>, SecureStoreError> load_capture_key(
    std::string_view service = kAppIdentifier, const platform::StoreCallOptions& options = {});
Result<void, SecureStoreError> store_capture_key(
    const CaptureKey& key, std::string_view service = kAppIdentifier, const platform::StoreCallOptions& options = {});
// Loads the key, or makes and stores one only when the store has none. A stored key is never replaced.
Result<CaptureKey, SecureStoreError> init_capture_key(
    std::string_view service = kAppIdentifier, const platform::StoreCallOptions& options = {});

// A once-cell over init_capture_key: filled by the first successful initialisation, never changed after;
// a failed one leaves it empty for the next caller. Concurrent first callers wait for the one initialising.
class CaptureKeyCell final {
public:
    explicit CaptureKeyCell(std::string service, platform::StoreCallOptions store_options = {});
    CaptureKeyCell(const CaptureKeyCell&) = delete;
    CaptureKeyCell& operator=(const CaptureKeyCell&) = delete;

    Result<CaptureKey, SecureStoreError> get();

private:
    std::string m_service;
    platform::StoreCallOptions m_store_options;
    std::mutex m_mutex;
    std::atomic<bool> m_filled { false };
    CaptureKey m_key {};
};

// CAPTURE_KEY: the process-wide cell for the application's own credential.
CaptureKeyCell& capture_key_cell();

Result<SealedCapture, SecureStoreError> encrypt_capture(std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>, SecureStoreError> decrypt_capture(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext_and_tag);

// The sealing of encrypt_capture in pieces, for a file written as it is made: the nonce, each piece's
// ciphertext as it comes, the tag at the end. Errors as encrypt_capture's.
class CaptureSealer final {
public:
    // With the capture key.
    static Result<CaptureSealer, SecureStoreError> begin();
    static Result<CaptureSealer, SecureStoreError> begin(const CaptureKey& key);

    const std::array<std::uint8_t, kCaptureNonceSize>& nonce() const { return m_nonce; }
    // The ciphertext of the next plaintext.size() bytes into `out`, as many bytes.
    Result<void, SecureStoreError> seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    Result<std::array<std::uint8_t, kCaptureTagSize>, SecureStoreError> finish();

private:
    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    CaptureSealer() = default;
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> m_context;
    std::array<std::uint8_t, kCaptureNonceSize> m_nonce {};
    std::uint64_t m_sealed { 0 };
};

// Lower-level pieces, public for the tests and the benchmark.
Result<SealedCapture, SecureStoreError> encrypt_with_key(
    const CaptureKey& key, std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>, SecureStoreError> decrypt_with_key(
    const CaptureKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext_and_tag);

} // namespace velkor
