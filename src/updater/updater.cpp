/*
 * Reads an update manifest, decodes minisign public keys and signatures, checks packages against
 * them, streams downloads to disk and installs verified packages. A caller gets a Release (address
 * plus signature text) from read_manifest, decodes the trusted key with parse_public_key and the
 * release's signature with parse_signature. PackageVerifier then takes create, any number of
 * update calls with the package bytes, and one finish. finish checks an Ed25519 signature over the
 * package's BLAKE2b-512 digest and a second signature over the trusted comment. PackageDownload
 * writes each chunk to a file while feeding the same verifier, and deletes the file on any
 * refusal. install_package verifies the file again from disk before handing it to the platform
 * installer.
 */
#include "updater/updater.h"

#include "base/base64.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velkor::updater {

namespace {

// A decoded key line holds 2 algorithm bytes, an 8-byte key id and the 32-byte Ed25519 public key,
// which makes 42 bytes.
constexpr std::size_t kKeyLineLength = 2 + 8 + 32;
// A decoded signature line holds 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519
// signature, which makes 74 bytes.
constexpr std::size_t kSignatureLineLength = 2 + 8 + 64;
// The trailing space is part of the prefix, so the trusted comment that is kept, and later signed
// over, starts after it.
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment:";

// The lines of a minisign file; a final line feed ends the last line and a carriage return before a
// line feed is dropped.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // The last line is pushed before this check, so "a\r\nb" gives ["a","b"]. A final '\n'
        // leaves the text empty and ends the loop, so "a\n" gives ["a"], while "a\n\nb" keeps the
        // empty middle line.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Callers keep this string alive while split_lines' views into it are in use, because the views
// point into its buffer.
std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Only ASCII A–Z are changed, whatever the locale, so a scheme such as "HTTPS" compares equal to
// "https".
std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

using PkeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContextPointer = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Ed25519 signs the message itself, so no digest algorithm is passed to the init call. Any failure
// to build the key or the context reads as a failed check, with no separate error.
bool ed25519_verify(
    const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message)
{
    PkeyPointer pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
    MdContextPointer context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !context)
        return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// An absent key and a JSON null both give an empty optional; any other non-string value is a
// failure that names the key.
Result<std::optional<std::string>> optional_text(const nlohmann::json& manifest, const char* key)
{
    auto found = manifest.find(key);
    if (found == manifest.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return fail(std::string("the update manifest's `") + key + "` is not a text");
    return std::optional<std::string>(found->get<std::string>());
}

} // namespace

// The key is joined from compile-time choices, for example "linux-x86_64" or "windows-aarch64".
// Any system that is neither Windows nor Apple counts as linux, and an unrecognised architecture
// gives "<os>-unknown".
std::string_view platform_key()
{
#if defined(_WIN32)
#define VELKOR_OS_NAME "windows"
#elif defined(__APPLE__)
#define VELKOR_OS_NAME "darwin"
#else
#define VELKOR_OS_NAME "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define VELKOR_ARCH_NAME "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELKOR_ARCH_NAME "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define VELKOR_ARCH_NAME "i686"
#elif defined(__arm__)
#define VELKOR_ARCH_NAME "armv7"
#else
#define VELKOR_ARCH_NAME "unknown"
#endif
    return VELKOR_OS_NAME "-" VELKOR_ARCH_NAME;
#undef VELKOR_OS_NAME
#undef VELKOR_ARCH_NAME
}

Result<void> require_https(std::string_view url, std::string_view what)
{
    auto separator = url.find("://");
    bool https = separator != std::string_view::npos && lower_ascii(url.substr(0, separator)) == "https";
    bool has_host = https && separator + 3 < url.size() && url[separator + 3] != '/' && url[separator + 3] != '?'
        && url[separator + 3] != '#';
    if (!https || !has_host)
        return fail(std::string(what) + " must be an https address: " + std::string(url));
    return {};
}

Result<std::optional<Release>> read_manifest(
    std::string_view json_text, std::string_view platform, const SemanticVersion& current)
{
    // Parsing with exceptions turned off yields a discarded value on bad input instead of
    // throwing.
    auto manifest = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (manifest.is_discarded())
        return fail(std::string("the update manifest is not valid JSON"));
    if (!manifest.is_object())
        return fail(std::string("the update manifest is not a JSON object"));

    auto version = manifest.find("version");
    if (version == manifest.end())
        return fail(std::string("the update manifest has no `version`"));
    if (!version->is_string())
        return fail(std::string("the update manifest's `version` is not a text"));
    Release release;
    release.version = version->get<std::string>();
    auto parsed = SemanticVersion::parse(release.version);
    if (!parsed)
        return fail("the update manifest's version \"" + release.version + "\" is not a semantic version");

    auto notes = optional_text(manifest, "notes");
    if (!notes)
        return fail(notes.error());
    release.notes = std::move(notes.value());
    auto pub_date = optional_text(manifest, "pub_date");
    if (!pub_date)
        return fail(pub_date.error());
    release.pub_date = std::move(pub_date.value());

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail(std::string("the update manifest has no `platforms` object"));

    // Version, notes, pub_date and platforms are all checked before this comparison, so a
    // malformed manifest fails even when it is not newer. The platform entry below is only looked
    // at when the manifest's version is newer than current.
    if (parsed->compare(current) <= 0)
        return std::optional<Release>();

    auto entry = platforms->find(platform);
    if (entry == platforms->end())
        return fail("the update manifest has no package for " + std::string(platform));
    if (!entry->is_object())
        return fail("the update manifest's entry for " + std::string(platform) + " is not an object");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string())
        return fail("the update manifest's entry for " + std::string(platform) + " has no `url` text");
    // An empty signature text counts as missing.
    if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
        return fail("the update manifest's entry for " + std::string(platform) + " has no `signature` text");
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    // The package address must pass require_https, or the whole release is refused.
    if (auto https = require_https(release.url, "the update package address"); !https)
        return fail(https.error());
    return std::optional<Release>(std::move(release));
}

std::string package_file_name(std::string_view url)
{
    auto end = url.find_first_of("?#");
    auto path = url.substr(0, end);
    auto scheme = path.find("://");
    if (scheme != std::string_view::npos)
        path.remove_prefix(scheme + 3);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return "update-package";
    auto name = path.substr(slash + 1);
    bool plain = !name.empty() && name.size() <= 128 && name.front() != '.'
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                   || c == '_';
           });
    return plain ? std::string(name) : std::string("update-package");
}

// The text is Base64 of a whole minisign key file. It must split into exactly two lines (a final
// line feed adds none): an untrusted comment, then Base64 of the 42-byte key line.
Result<PublicKey> parse_public_key(std::string_view base64_text)
{
    auto file = base64_decode_canonical(base64_text);
    if (!file)
        return fail(std::string("the update public key is not valid Base64"));
    auto text = as_text(*file);
    auto lines = split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedCommentPrefix))
        return fail(std::string("the update public key is not a minisign public key"));
    auto key_line = base64_decode_canonical(lines[1]);
    if (!key_line || key_line->size() != kKeyLineLength)
        return fail(std::string("the update public key's key line is not 42 bytes of Base64"));
    // A public key's algorithm tag is "Ed"; the signature's own tag is judged later by
    // PackageVerifier::create.
    if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd')
        return fail(std::string("the update public key is not an Ed25519 key"));
    PublicKey key;
    // The key id sits at bytes 2–9 and the public key at bytes 10–41.
    std::copy_n(key_line->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(key_line->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

// Expects exactly four lines: untrusted comment, 74-byte signature line, trusted comment, 64-byte
// global signature. The algorithm tag is copied as found and is only judged by
// PackageVerifier::create.
Result<Signature> parse_signature(std::string_view base64_text)
{
    auto file = base64_decode_canonical(base64_text);
    if (!file)
        return fail(std::string("the update signature is not valid Base64"));
    auto text = as_text(*file);
    auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedCommentPrefix))
        return fail(std::string("the update signature is not a minisign signature"));
    auto signature_line = base64_decode_canonical(lines[1]);
    if (!signature_line || signature_line->size() != kSignatureLineLength)
        return fail(std::string("the update signature's signature line is not 74 bytes of Base64"));
    if (!lines[2].starts_with(kTrustedCommentPrefix))
        return fail(std::string("the update signature has no trusted comment"));
    auto global = base64_decode_canonical(lines[3]);
    if (!global || global->size() != 64)
        return fail(std::string("the update signature's global signature is not 64 bytes of Base64"));

    Signature signature;
    std::copy_n(signature_line->begin(), 2, signature.algorithm.begin());
    std::copy_n(signature_line->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(signature_line->begin() + 10, signature.signature.size(), signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
    std::copy_n(global->begin(), signature.global_signature.size(), signature.global_signature.begin());
    return signature;
}

// Writes the bytes in reverse order as upper-case hex, two digits per byte. Bytes 01 02 03 04 05
// 06 07 08 give "0807060504030201".
std::string key_id_hex(const KeyId& key_id)
{
    constexpr const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
        hex += digits[*byte >> 4];
        hex += digits[*byte & 15];
    }
    return hex;
}

// --- PackageVerifier ------------------------------------------------------------------------------

struct PackageVerifier::State {
    PublicKey key;
    Signature signature;
    // Null after finish, which makes any later update or finish fail.
    MdContextPointer digest { nullptr, &EVP_MD_CTX_free };
};

PackageVerifier::PackageVerifier(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

PackageVerifier::~PackageVerifier() = default;
PackageVerifier::PackageVerifier(PackageVerifier&&) noexcept = default;
PackageVerifier& PackageVerifier::operator=(PackageVerifier&&) noexcept = default;

// "Ed" is refused and only "ED" is accepted, where the signed message is the package's BLAKE2b-512
// digest. The key ids must match before any digest work starts, so a package signed by another key
// fails before it is read.
Result<PackageVerifier> PackageVerifier::create(const PublicKey& key, const Signature& signature)
{
    if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
        return fail(
            std::string("the update signature uses the legacy algorithm \"Ed\" (not prehashed), which is refused"));
    if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D')
        return fail(std::string("the update signature uses an unknown algorithm"));
    if (signature.key_id != key.key_id)
        return fail("the update package was signed by another key (key id " + key_id_hex(signature.key_id)
            + ", trusted key " + key_id_hex(key.key_id) + ")");

    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = signature;
    state->digest.reset(EVP_MD_CTX_new());
    if (!state->digest || EVP_DigestInit_ex(state->digest.get(), EVP_blake2b512(), nullptr) != 1)
        return fail(std::string("cannot start the BLAKE2b-512 digest"));
    return PackageVerifier(std::move(state));
}

// Feeds bytes into the running digest in order; it fails once finish has run.
Result<void> PackageVerifier::update(std::span<const std::uint8_t> bytes)
{
    if (!m_state->digest || EVP_DigestUpdate(m_state->digest.get(), bytes.data(), bytes.size()) != 1)
        return fail(std::string("cannot digest the update package"));
    return {};
}

// Finalizes the 64-byte digest and drops the context, so finish succeeds at most once. The package
// signature is checked against the digest, and the global signature against the 64 signature bytes
// followed by the trusted comment text.
Result<void> PackageVerifier::finish()
{
    std::array<std::uint8_t, 64> digest {};
    unsigned int length = 0;
    if (!m_state->digest || EVP_DigestFinal_ex(m_state->digest.get(), digest.data(), &length) != 1
        || length != digest.size())
        return fail(std::string("cannot digest the update package"));
    m_state->digest.reset();

    const auto& signature = m_state->signature;
    bool package_ok = ed25519_verify(m_state->key, signature.signature, digest);

    // Order matters: signature bytes first, then the comment, or the global signature cannot
    // match.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    bool global_ok = ed25519_verify(m_state->key, signature.global_signature, global_message);

    // The global signature tells a damaged package (its signature still stands) from a signature that
    // the trusted key never made.
    if (!package_ok && global_ok)
        return fail(std::string("the update package does not match its signature (altered or damaged)"));
    // With both checks failing, the signature itself did not come from the trusted key.
    if (!package_ok)
        return fail(std::string("the update signature does not verify with the trusted public key"));
    if (!global_ok)
        return fail(std::string("the update signature's trusted comment does not verify"));
    return {};
}

// Reads the file in 65536-byte chunks. A short final read sets eof but gcount still gives its
// bytes; for a 100000-byte file that is 65536, then 34464. bad() marks a real read error apart
// from reaching the end.
Result<void> verify_file(const std::filesystem::path& file, const PublicKey& key, const Signature& signature)
{
    auto verifier = PackageVerifier::create(key, signature);
    if (!verifier)
        return fail(verifier.error());
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail("cannot read the update package " + path_to_utf8(file));
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        if (auto updated = verifier->update({ reinterpret_cast<const std::uint8_t*>(buffer.data()), got }); !updated)
            return updated;
    }
    if (in.bad())
        return fail("cannot read the update package " + path_to_utf8(file));
    return verifier->finish();
}

// --- PackageDownload ------------------------------------------------------------------------------

PackageDownload::PackageDownload(std::filesystem::path file, PackageVerifier verifier,
    std::optional<std::uint64_t> declared_length, std::uint64_t size_cap)
    : m_file(std::move(file))
    , m_verifier(std::move(verifier))
    , m_declared_length(declared_length)
    , m_size_cap(size_cap)
{
}

// Removes the file unless finish succeeded or the object was moved from.
PackageDownload::~PackageDownload()
{
    abandon();
}

// The source is marked done so its destructor does not delete the file that this object now owns.
PackageDownload::PackageDownload(PackageDownload&& other) noexcept
    : m_file(std::move(other.m_file))
    , m_out(std::move(other.m_out))
    , m_verifier(std::move(other.m_verifier))
    , m_declared_length(other.m_declared_length)
    , m_size_cap(other.m_size_cap)
    , m_received(other.m_received)
    , m_done(other.m_done)
{
    other.m_done = true;
}

PackageDownload& PackageDownload::operator=(PackageDownload&& other) noexcept
{
    if (this != &other) {
        // Our own unfinished file is deleted before we take over the other's.
        abandon();
        m_file = std::move(other.m_file);
        m_out = std::move(other.m_out);
        m_verifier = std::move(other.m_verifier);
        m_declared_length = other.m_declared_length;
        m_size_cap = other.m_size_cap;
        m_received = other.m_received;
        m_done = other.m_done;
        other.m_done = true;
    }
    return *this;
}

// The signature and the declared length are checked before the file is created, so a refused
// package leaves nothing on disk. The file is truncated if it already exists.
Result<PackageDownload> PackageDownload::create(std::filesystem::path file, const PublicKey& key,
    const Signature& signature, std::optional<std::uint64_t> declared_length, std::uint64_t size_cap)
{
    auto verifier = PackageVerifier::create(key, signature);
    if (!verifier)
        return fail(verifier.error());
    if (declared_length && *declared_length > size_cap)
        return fail("the update package is larger than the size limit of " + std::to_string(size_cap)
            + " bytes (declared " + std::to_string(*declared_length) + ")");
    PackageDownload download(std::move(file), std::move(verifier.value()), declared_length, size_cap);
    download.m_out = std::make_unique<std::ofstream>(download.m_file, std::ios::binary | std::ios::trunc);
    if (!*download.m_out) {
        auto message = "cannot create the download file " + path_to_utf8(download.m_file);
        // abandon marks the download done and removes whatever the failed open may have left at
        // the path.
        download.abandon();
        return fail(std::move(message));
    }
    return download;
}

// The new total is checked before writing, so a chunk that would overrun is refused whole. With a
// declared 1000 bytes and 900 received, a 200-byte chunk gives 1100 and is refused. Each refusal
// deletes the file, and later calls fail as already ended.
Result<void> PackageDownload::append(std::span<const std::uint8_t> bytes)
{
    if (m_done)
        return fail(std::string("the update download has already ended"));
    std::uint64_t total = m_received + bytes.size();
    if (m_declared_length && total > *m_declared_length)
        return refuse("the update package is longer than its declared length of " + std::to_string(*m_declared_length)
            + " bytes");
    if (total > m_size_cap)
        return refuse("the update package exceeds the size limit of " + std::to_string(m_size_cap) + " bytes");
    m_out->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!*m_out)
        return refuse("cannot write the download file " + path_to_utf8(m_file));
    if (auto updated = m_verifier->update(bytes); !updated)
        return refuse(updated.error());
    // The count grows only after both the write and the digest succeeded.
    m_received = total;
    return {};
}

// A short download is refused only when a length was declared; without one, only the size cap
// bounds the file. Closing flushes the file before the signature is judged, and only a full
// success keeps the file.
Result<std::filesystem::path> PackageDownload::finish()
{
    if (m_done)
        return fail(std::string("the update download has already ended"));
    if (m_declared_length && m_received < *m_declared_length)
        return refuse("the update package download ended early: " + std::to_string(m_received) + " of "
            + std::to_string(*m_declared_length) + " bytes");
    m_out->close();
    if (m_out->fail())
        return refuse("cannot write the download file " + path_to_utf8(m_file));
    if (auto verified = m_verifier->finish(); !verified)
        return refuse(verified.error());
    m_done = true;
    return m_file;
}

// Runs at most once because of m_done; a removal error is ignored.
void PackageDownload::abandon()
{
    if (m_done)
        return;
    m_done = true;
    if (m_out)
        m_out->close();
    std::error_code ignored;
    std::filesystem::remove(m_file, ignored);
}

// Every refusal goes through abandon, so a download that fails for its content or for writing
// leaves no file behind.
Failure<std::string> PackageDownload::refuse(std::string message)
{
    abandon();
    return fail(std::move(message));
}

// --- install --------------------------------------------------------------------------------------

Result<platform::InstallMode> parse_install_mode(std::string_view text)
{
    // The names are matched exactly, with case counted.
    if (text == "passive")
        return platform::InstallMode::Passive;
    if (text == "basicUi")
        return platform::InstallMode::BasicUi;
    if (text == "quiet")
        return platform::InstallMode::Quiet;
    return fail("unknown install mode \"" + std::string(text) + "\"");
}

// The package is verified again from disk, and a file that fails is deleted. After installing, it
// is removed only when the outcome is Replaced; any other outcome, or a failure of install_update,
// leaves it in place.
Result<platform::InstallOutcome> install_package(const std::filesystem::path& package, const PublicKey& key,
    const Signature& signature, const std::filesystem::path& target, platform::InstallMode mode)
{
    std::error_code ignored;
    if (auto verified = verify_file(package, key, signature); !verified) {
        std::filesystem::remove(package, ignored);
        return fail(verified.error());
    }
    auto outcome = platform::install_update({ package, target, mode });
    if (outcome && outcome.value() == platform::InstallOutcome::Replaced)
        std::filesystem::remove(package, ignored);
    return outcome;
}

} // namespace velkor::updater
