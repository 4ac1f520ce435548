/*
 * Keeps one AES-256-GCM key for capture files in the system credential store and seals and opens
 * capture data with it. init_stored_key reads the key first; only when none is stored does it take
 * a file lock in the app data folder, read again, make a random key, store it and answer with what
 * the store reads back. CaptureKeyCell caches that key for the process after the first successful
 * fetch, and capture_key_cell is the shared cell that CaptureSealer::begin(), encrypt_capture and
 * decrypt_capture draw on. A sealer is used as begin, any number of seal calls, then finish, and
 * its tag goes after the ciphertext, the layout decrypt_with_key expects.
 */
#include "capture/capture_key.h"

#include "base/app_handle.h"
#include "platform/credential_store.h"
#include "platform/data_dir.h"
#include "platform/file_lock.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velkor {

namespace {

// The account name under which the key sits in the credential store, paired with the service name;
// it also names the lock file, as "capture-key.lock".
constexpr const char* kKeyUser = "capture-key";
// One fixed text: the caller learns nothing about why sealing or opening failed.
constexpr const char* kCipherFailure = "aead operation failed";

// Frees the context on every return path of decrypt_with_key, the early failures included.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A random source that fails leaves nothing safe to do: no key, no nonce.
void fill_random(std::span<std::uint8_t> bytes)
{
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::fputs("the system's cryptographic random source failed\n", stderr);
        std::abort();
    }
}

SecureStoreError store_error(SecureStoreError::Kind kind, std::string message)
{
    return SecureStoreError { kind, std::move(message) };
}

} // namespace

// InvalidKeyMaterial shows no message; the return after the switch covers a kind value outside the
// enum.
std::string SecureStoreError::display_text() const
{
    switch (kind) {
    case Kind::Keyring:
        return "keyring error: " + message;
    case Kind::InvalidKeyMaterial:
        return "invalid key material";
    case Kind::Encryption:
        return "encryption error: " + message;
    case Kind::Decryption:
        return "decryption error: " + message;
    }
    return message;
}

// Three outcomes: a store failure becomes a Keyring error with the store's text; nothing stored is
// a success with an empty optional; stored text that is not canonical base64, or decodes to any
// length other than CaptureKey's, is InvalidKeyMaterial.
Result<std::optional<CaptureKey>, SecureStoreError> load_stored_key(
    std::string_view user, std::string_view service, const platform::StoreCallOptions& options)
{
    auto stored = platform::read_credential(service, user, options);
    if (!stored)
        return fail(store_error(SecureStoreError::Kind::Keyring, stored.error()));
    if (!stored->has_value())
        return std::optional<CaptureKey>();
    auto bytes = base64_decode_canonical(**stored);
    if (!bytes || bytes->size() != CaptureKey().size())
        return fail(store_error(SecureStoreError::Kind::InvalidKeyMaterial, {}));
    CaptureKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return std::optional<CaptureKey>(key);
}

Result<void, SecureStoreError> store_stored_key(
    std::string_view user, const CaptureKey& key, std::string_view service, const platform::StoreCallOptions& options)
{
    // Written as base64, the form load_stored_key decodes.
    auto written = platform::write_credential(service, user, base64_encode(key), options);
    if (!written)
        return fail(store_error(SecureStoreError::Kind::Keyring, written.error()));
    return {};
}

Result<CaptureKey, SecureStoreError> init_stored_key(
    std::string_view user, std::string_view service, const platform::StoreCallOptions& options)
{
    // Every call of this use, the wait for the lock included, is answered by one deadline.
    const platform::StoreCallOptions use = options.for_one_use();
    // Once a key exists this read answers every call, and no lock is taken.
    auto loaded = load_stored_key(user, service, use);
    if (!loaded)
        return fail(std::move(loaded).error());
    if (loaded->has_value())
        return **loaded;

    // Processes meeting at their first use would each make a key, and which one a later read answers is
    // the store's choice. Under the lock, the first one makes it and the others find it.
    auto folder = platform::app_data_dir(service);
    if (!folder)
        return fail(store_error(SecureStoreError::Kind::Keyring, folder.error()));
    // The lock is bounded by the same deadline as the store calls, so a holder that never lets go
    // cannot stall this call past it.
    auto lock = platform::take_file_lock(*folder / (std::string(user) + ".lock"), use.deadline());
    if (!lock)
        return fail(store_error(SecureStoreError::Kind::Keyring, lock.error()));
    // An outer failure is an error taking the lock; an empty inner value means the deadline passed
    // first, reported with the store's timeout text.
    if (!*lock)
        return fail(store_error(SecureStoreError::Kind::Keyring, platform::credential_store_timeout_text(use.timeout)));
    // Another process may have stored its key between the first read and taking the lock.
    loaded = load_stored_key(user, service, use);
    if (!loaded)
        return fail(std::move(loaded).error());
    if (loaded->has_value())
        return **loaded;

    CaptureKey key;
    // fill_random aborts the process rather than returning, so no key from a failed source is ever
    // stored.
    fill_random(key);
    if (auto stored = store_stored_key(user, key, service, use); !stored)
        return fail(std::move(stored).error());
    // The key in use is the one the store answers with from now on: where a writer without the lock (an
    // earlier version, another client) got there too, its key is the one every later read finds.
    auto written = load_stored_key(user, service, use);
    if (!written)
        return fail(std::move(written).error());
    // A store that took the write yet answers nothing is an error; the locally made key is not
    // used.
    if (!written->has_value())
        return fail(store_error(SecureStoreError::Kind::Keyring, "the stored key could not be read back"));
    return **written;
}

Result<std::optional<CaptureKey>, SecureStoreError> load_capture_key(
    std::string_view service, const platform::StoreCallOptions& options)
{
    return load_stored_key(kKeyUser, service, options);
}

Result<void, SecureStoreError> store_capture_key(
    const CaptureKey& key, std::string_view service, const platform::StoreCallOptions& options)
{
    return store_stored_key(kKeyUser, key, service, options);
}

Result<CaptureKey, SecureStoreError> init_capture_key(
    std::string_view service, const platform::StoreCallOptions& options)
{
    return init_stored_key(kKeyUser, service, options);
}

CaptureKeyCell::CaptureKeyCell(std::string service, platform::StoreCallOptions store_options)
    : m_service(std::move(service))
    , m_store_options(std::move(store_options))
{
}

Result<CaptureKey, SecureStoreError> CaptureKeyCell::get()
{
    // Acquire pairs with the release store below: a caller that sees true also sees the m_key
    // written before it.
    if (m_filled.load(std::memory_order_acquire))
        return m_key;
    // Holding the lock through the store's round trip makes concurrent first users wait; a failure
    // leaves the cell empty, so the next caller (a waiting one included) tries again.
    std::lock_guard lock(m_mutex);
    // Relaxed is enough here because the mutex orders this read after any fill made under the same
    // mutex.
    if (m_filled.load(std::memory_order_relaxed))
        return m_key;
    auto key = init_capture_key(m_service, m_store_options);
    if (!key)
        return key;
    m_key = *key;
    m_filled.store(true, std::memory_order_release);
    return m_key;
}

CaptureKeyCell& capture_key_cell()
{
    // Built once on first use, with kAppIdentifier as the service and default store options; the
    // language makes that construction thread-safe.
    static CaptureKeyCell cell { kAppIdentifier };
    return cell;
}

namespace {

auto encryption_error()
{
    return fail(store_error(SecureStoreError::Kind::Encryption, kCipherFailure));
}

} // namespace

void CaptureSealer::ContextDeleter::operator()(evp_cipher_ctx_st* context) const
{
    EVP_CIPHER_CTX_free(context);
}

// A key store failure passes through unchanged and no cipher context is made.
Result<CaptureSealer, SecureStoreError> CaptureSealer::begin()
{
    auto key = capture_key_cell().get();
    if (!key)
        return fail(std::move(key).error());
    return begin(*key);
}

Result<CaptureSealer, SecureStoreError> CaptureSealer::begin(const CaptureKey& key)
{
    // The cipher is chosen first without key or nonce, then the nonce length set, then key and
    // nonce given; the length has to be set before the nonce is supplied.
    CaptureSealer sealer;
    sealer.m_context.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* context = sealer.m_context.get();
    if (!context || EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return encryption_error();
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kCaptureNonceSize, nullptr) != 1)
        return encryption_error();
    // Each sealer draws a fresh random nonce, which the caller must keep with the file through
    // nonce() to open it later.
    fill_random(sealer.m_nonce);
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), sealer.m_nonce.data()) != 1)
        return encryption_error();
    return sealer;
}

// Writes plaintext.size() bytes of ciphertext at out, which must have that much room; GCM output
// is the same length as its input.
Result<void, SecureStoreError> CaptureSealer::seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out)
{
    // GCM's limit on one message: 2^36 - 32 bytes.
    m_sealed += plaintext.size();
    // The count only grows, so once past the limit this and every later call on the sealer fail.
    // The limit is 68,719,476,736 − 32 = 68,719,476,704 bytes.
    if (m_sealed > (std::uint64_t(1) << 36) - 32)
        return encryption_error();
    std::size_t written = 0;
    while (written < plaintext.size()) {
        // OpenSSL takes int lengths, so input goes in pieces of at most 1,073,741,823 bytes:
        // 3,221,225,472 bytes take four calls, the last of 3 bytes.
        int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - written, INT_MAX / 2));
        int out_length = 0;
        if (EVP_EncryptUpdate(m_context.get(), out + written, &out_length, plaintext.data() + written, chunk) != 1)
            return encryption_error();
        written += static_cast<std::size_t>(out_length);
    }
    return {};
}

// Must follow the last seal; any output from the final step is treated as a failure, then the tag
// is read from the context.
Result<std::array<std::uint8_t, kCaptureTagSize>, SecureStoreError> CaptureSealer::finish()
{
    // GCM is a stream mode: nothing is held back for the end.
    std::uint8_t rest[16];
    int final_length = 0;
    std::array<std::uint8_t, kCaptureTagSize> tag {};
    if (EVP_EncryptFinal_ex(m_context.get(), rest, &final_length) != 1 || final_length != 0
        || EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_GET_TAG, kCaptureTagSize, tag.data()) != 1)
        return encryption_error();
    return tag;
}

// The buffer is sized once to plaintext plus tag so seal writes straight into it; a 1000-byte
// plaintext gives 1000 ciphertext bytes with the tag starting at offset 1000.
Result<SealedCapture, SecureStoreError> encrypt_with_key(const CaptureKey& key, std::span<const std::uint8_t> plaintext)
{
    auto sealer = CaptureSealer::begin(key);
    if (!sealer)
        return fail(std::move(sealer).error());
    SealedCapture sealed;
    sealed.nonce.assign(sealer->nonce().begin(), sealer->nonce().end());
    sealed.ciphertext.resize(plaintext.size() + kCaptureTagSize);
    if (auto done = sealer->seal(plaintext, sealed.ciphertext.data()); !done)
        return fail(std::move(done).error());
    auto tag = sealer->finish();
    if (!tag)
        return fail(std::move(tag).error());
    std::copy(tag->begin(), tag->end(), sealed.ciphertext.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return sealed;
}

// Wrong nonce length or input shorter than a tag is refused before any cipher work; input that is
// exactly a tag is accepted and authenticates an empty plaintext.
Result<std::vector<std::uint8_t>, SecureStoreError> decrypt_with_key(
    const CaptureKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext_and_tag)
{
    auto decryption_error = [] { return fail(store_error(SecureStoreError::Kind::Decryption, kCipherFailure)); };
    if (nonce.size() != kCaptureNonceSize || ciphertext_and_tag.size() < kCaptureTagSize)
        return decryption_error();
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return decryption_error();
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kCaptureNonceSize, nullptr) != 1)
        return decryption_error();
    if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return decryption_error();

    // The trailing tag is not ciphertext and is left out of the length.
    std::size_t length = ciphertext_and_tag.size() - kCaptureTagSize;
    std::vector<std::uint8_t> plaintext(length);
    std::size_t done = 0;
    while (done < length) {
        int chunk = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX / 2));
        int out_length = 0;
        if (EVP_DecryptUpdate(
                context.get(), plaintext.data() + done, &out_length, ciphertext_and_tag.data() + done, chunk)
            != 1)
            return decryption_error();
        done += static_cast<std::size_t>(out_length);
    }
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    std::array<std::uint8_t, kCaptureTagSize> tag;
    std::copy(ciphertext_and_tag.end() - kCaptureTagSize, ciphertext_and_tag.end(), tag.begin());
    // The expected tag has to be set before the final step, which is where it is checked.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kCaptureTagSize, tag.data()) != 1)
        return decryption_error();
    int final_length = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + done, &final_length) != 1) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return decryption_error();
    }
    return plaintext;
}

// Both use the process-wide key; when it cannot be had, the store's error is returned and no
// cipher work is done.
Result<SealedCapture, SecureStoreError> encrypt_capture(std::span<const std::uint8_t> plaintext)
{
    auto key = capture_key_cell().get();
    if (!key)
        return fail(std::move(key).error());
    return encrypt_with_key(*key, plaintext);
}

Result<std::vector<std::uint8_t>, SecureStoreError> decrypt_capture(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext_and_tag)
{
    auto key = capture_key_cell().get();
    if (!key)
        return fail(std::move(key).error());
    return decrypt_with_key(*key, nonce, ciphertext_and_tag);
}

} // namespace velkor
