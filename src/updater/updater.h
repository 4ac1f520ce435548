#pragma once
// The updater's core: the release manifest, the minisign key and signature forms, the streamed signature
// check of a package with its download limits, and the install of a verified package. The network is the
// shell's; this part is plain bytes and files.

#include "base/app_config.h"
#include "platform/updater_install.h"
#include "platform/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::updater {

using KeyId = std::array<std::uint8_t, 8>;

// "<os>-<arch>" of this build, as the manifest's `platforms` keys it: "linux-x86_64", "windows-x86_64".
std::string_view platform_key();

// Only https addresses are fetched. `what` names the address in the message ("update endpoint").
Result<void> require_https(std::string_view url, std::string_view what);

// A release that the manifest offers for this platform.
struct Release {
    std::string version; // as the manifest writes it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature; // Base64 of the minisign signature file
};

// None when the manifest's version is not newer than `current`. Any fault of the manifest (not JSON,
// fields missing or mistyped, no entry for `platform`, a package address that is not https) is an error.
Result<std::optional<Release>> read_manifest(
    std::string_view json_text, std::string_view platform, const SemanticVersion& current);

// The file name a downloaded package is kept under: the last segment of the address's path when it is
// a plain name (installers are told apart by their extension), else "update-package".
std::string package_file_name(std::string_view url);

struct PublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm {};
    KeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// From the Base64 of a minisign public-key file (comment line, then the 42-byte key line).
Result<PublicKey> parse_public_key(std::string_view base64_text);
// From the Base64 of a minisign signature file (comment, 74-byte signature line, trusted comment, 64-byte
// global signature). The algorithm is kept as written; the verifier decides whether it is acceptable.
Result<Signature> parse_signature(std::string_view base64_text);

// A key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_hex(const KeyId& key_id);

// Checks a package against its signature as the bytes arrive: Ed25519 over the BLAKE2b-512 digest of the
// package ("ED"), by the given key, then the global signature over the signature and its trusted comment.
// The algorithm and the key id are checked when it is made, so a refused signature costs no download.
class PackageVerifier final {
public:
    static Result<PackageVerifier> create(const PublicKey& key, const Signature& signature);
    ~PackageVerifier();
    PackageVerifier(PackageVerifier&&) noexcept;
    PackageVerifier& operator=(PackageVerifier&&) noexcept;

    Result<void> update(std::span<const std::uint8_t> bytes);
    Result<void> finish();

private:
    struct State;
    explicit PackageVerifier(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

Result<void> verify_file(const std::filesystem::path& file, const PublicKey& key, const Signature& signature);

// A package being downloaded into `file`, checked as it is written. It refuses more bytes than the declared
// length or than `size_cap`, fewer than the declared length, and a package whose signature does not
// verify. Unless `finish` succeeds, the file is removed: a refused or abandoned download leaves nothing.
class PackageDownload final {
public:
    static Result<PackageDownload> create(std::filesystem::path file, const PublicKey& key, const Signature& signature,
        std::optional<std::uint64_t> declared_length, std::uint64_t size_cap);
    ~PackageDownload();
    PackageDownload(PackageDownload&&) noexcept;
    PackageDownload& operator=(PackageDownload&&) noexcept;

    Result<void> append(std::span<const std::uint8_t> bytes);
    Result<std::filesystem::path> finish();
    void abandon();

    std::uint64_t received() const { return m_received; }

private:
    PackageDownload(std::filesystem::path file, PackageVerifier verifier, std::optional<std::uint64_t> declared_length,
        std::uint64_t size_cap);
    Failure<std::string> refuse(std::string message);

    std::filesystem::path m_file;
    std::unique_ptr<std::ofstream> m_out;
    std::optional<PackageVerifier> m_verifier;
    std::optional<std::uint64_t> m_declared_length;
    std::uint64_t m_size_cap { 0 };
    std::uint64_t m_received { 0 };
    bool m_done { false };
};

// "passive", "basicUi" or "quiet".
Result<platform::InstallMode> parse_install_mode(std::string_view text);

// Checks the package file once more and puts it in place through the platform. A package that does not
// verify is removed and nothing is installed or run.
Result<platform::InstallOutcome> install_package(const std::filesystem::path& package, const PublicKey& key,
    const Signature& signature, const std::filesystem::path& target, platform::InstallMode mode);

} // namespace velkor::updater
