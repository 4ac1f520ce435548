// The updater's readers: the release manifest, the minisign key and signature files, the package check,
// and the version order. The first input byte picks the part (its value modulo 4):
//   0: a manifest text. What it offers is newer than the installed version, fetched over https, and kept
//      under a plain file name.
//   1: the Base64 text of a key file and of a signature file.
//   2: a package and a trusted comment, signed here with our own Ed25519 key in minisign's format, then
//      maybe damaged in one chosen way: the check passes exactly when nothing was damaged, with the
//      text that names the damage.
//   3: two version texts, ordered as semantic versioning orders them.

#include "fuzz_support.h"

#include "base/app_config.h"
#include "updater/updater.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using velkor::fuzz::require;
namespace updater = velkor::updater;

namespace {

// The installed version is parsed once and dereferenced unchecked, which relies on "1.1.0" always
// parsing.
const velkor::SemanticVersion& installed()
{
    static const auto version = *velkor::SemanticVersion::parse("1.1.0");
    return version;
}

void check_manifest(std::string_view text)
{
    // The result is either an error, an empty value meaning nothing is offered, or a release.
    auto read = updater::read_manifest(text, updater::platform_key(), installed());
    if (!read) {
        require(!read.error().empty(), "a refused manifest says why");
        return;
    }
    if (!*read)
        return;
    const auto& release = **read;
    auto version = velkor::SemanticVersion::parse(release.version);
    // The offer must be strictly newer than the installed 1.1.0; equal versions compare 0 and
    // fail.
    require(version && version->compare(installed()) > 0, "only a newer version is offered", release.version);
    require(updater::require_https(release.url, "package").ok(), "packages come over https", release.url);
    require(!release.signature.empty(), "a package comes with a signature");
    auto name = updater::package_file_name(release.url);
    // The derived file name must be non-empty, must not start with a dot, must be at most 128
    // characters, and must use only letters, digits, '.', '-' and '_'. That rules out slashes,
    // backslashes, colons and a leading "..".
    require(!name.empty() && name.front() != '.' && name.size() <= 128
            && std::all_of(name.begin(), name.end(),
                [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                        || c == '-' || c == '_';
                }),
        "the package's file name cannot leave its folder", name);
}

void check_key_files(FuzzedDataProvider& input)
{
    // The key text takes at most 256 bytes and the signature text takes the rest.
    auto key = updater::parse_public_key(input.ConsumeRandomLengthString(256));
    auto signature = updater::parse_signature(input.ConsumeRemainingBytesAsString());
    if (key && signature) {
        auto verifier = updater::PackageVerifier::create(*key, *signature);
        // A verifier finished without any package bytes fed to it must not report success.
        if (verifier)
            require(!verifier->finish().ok(), "a signature not made by the key does not verify");
    }
}

// --- minisign, written here from its file format -----------------------------------------------------

std::string base64(std::string_view bytes)
{
    // Four output characters per three input bytes, rounded up, plus one for the NUL that
    // EVP_EncodeBlock writes: 8 bytes give 13, trimmed to the returned 12.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

struct SigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key { nullptr, &EVP_PKEY_free };
    // A fixed 8-byte id, written into both the key file and the signature file so that they match
    // unless the KeyId damage changes the signature's copy.
    std::string key_id = std::string("\x7d\xff\x46\x89\xa0\xd2\x72\x79", 8);
    std::string public_key;
};

const SigningKey& signing_key()
{
    // Built once from a fixed seed so every run signs with the same key; byte i of the seed is (i
    // * 29 + 7) mod 256, so it starts 7, 36, 65.
    static const SigningKey made = [] {
        SigningKey k;
        std::array<unsigned char, 32> seed {};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i * 29 + 7);
        k.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        require(k.key != nullptr, "the fuzzer's key is made");
        k.public_key.resize(32);
        std::size_t length = 32;
        // Fills the 32 raw public key bytes that go into the key file.
        EVP_PKEY_get_raw_public_key(k.key.get(), reinterpret_cast<unsigned char*>(k.public_key.data()), &length);
        return k;
    }();
    return made;
}

std::string sign(std::string_view message)
{
    // Ed25519 takes no separate digest, so init passes null for it and EVP_DigestSign signs the
    // whole message in one call. The result must be 64 bytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    bool signed_ok = context
        && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signing_key().key.get()) == 1
        && EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            == 1;
    require(signed_ok && length == 64, "the fuzzer signs");
    return signature;
}

std::string blake2b512(std::string_view bytes)
{
    std::string digest(64, '\0');
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
        nullptr);
    return digest;
}

enum class Damage { None, Package, Comment, KeyId, Legacy, Signature };

void check_signed_package(FuzzedDataProvider& input)
{
    // The damage kind is taken first, then the comment, the chunk size, and finally the package,
    // which takes every remaining byte.
    auto damage = static_cast<Damage>(input.ConsumeIntegralInRange(0, 5));
    std::string comment = input.ConsumeRandomLengthString(64);
    // Line breaks are dropped because the trusted comment occupies a single line of the signature
    // file and a break would end it early.
    std::erase_if(comment, [](char c) { return c == '\n' || c == '\r'; });
    auto chunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    std::string package = input.ConsumeRemainingBytesAsString();

    const auto& key = signing_key();
    std::string algorithm = "ED";
    std::string key_id = key.key_id;
    // The package signature covers the package's BLAKE2b-512 digest, and the global signature
    // covers that signature followed by the comment. Both are made before any damage, so each
    // damage breaks one stated link.
    std::string package_signature = sign(blake2b512(package));
    std::string global_signature = sign(package_signature + comment);
    std::string signed_comment = comment;
    switch (damage) {
    case Damage::None:
        break;
    case Damage::Package:
        // An empty package has no byte to flip, so it counts as undamaged and must verify.
        if (package.empty())
            damage = Damage::None;
        else
            package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
        break;
    case Damage::Comment:
        signed_comment += "!";
        break;
    case Damage::KeyId:
        // Only the signature file's copy of the key id changes; the key file keeps the original.
        key_id[0] = static_cast<char>(key_id[0] ^ 0x80);
        break;
    case Damage::Legacy:
        algorithm = "Ed";
        break;
    case Damage::Signature:
        package_signature[5] = static_cast<char>(package_signature[5] ^ 0x10);
        break;
    }

    // The key file is an untrusted comment line followed by the Base64 of "Ed", the key id and the
    // public key.
    std::string key_file
        = "untrusted comment: minisign public key\n" + base64("Ed" + key.key_id + key.public_key) + "\n";
    std::string signature_file = "untrusted comment: signature from the fuzzer\n"
        + base64(algorithm + key_id + package_signature) + "\ntrusted comment: " + signed_comment + "\n"
        + base64(global_signature) + "\n";
    // The readers take the Base64 text of a whole file, so each file written here is encoded once
    // more before it is read.
    auto public_key = updater::parse_public_key(base64(key_file));
    require(public_key.ok(), "a minisign key file reads", key_file);
    auto signature = updater::parse_signature(base64(signature_file));
    require(signature.ok(), "a minisign signature file reads", signature_file);
    require(signature->trusted_comment == signed_comment, "the trusted comment reads as written", signed_comment);

    auto verifier = updater::PackageVerifier::create(*public_key, *signature);
    // Key-id and algorithm damage must be refused when the verifier is created, before any package
    // byte, with a message naming the cause.
    if (damage == Damage::KeyId || damage == Damage::Legacy) {
        require(!verifier.ok()
                && verifier.error().find(damage == Damage::KeyId ? "another key" : "legacy") != std::string::npos,
            "a signature of another key or of the legacy algorithm is refused before any download",
            verifier.ok() ? "" : verifier.error());
        return;
    }
    require(verifier.ok(), "a signature of the trusted key is taken", verifier.ok() ? "" : verifier.error());
    std::string_view rest = package;
    // The package is fed in chunks of 1 to 64 bytes, so the verdict must not depend on how the
    // bytes are split. An empty package feeds nothing.
    while (!rest.empty()) {
        auto part = rest.substr(0, chunk);
        auto fed = verifier->update({ reinterpret_cast<const std::uint8_t*>(part.data()), part.size() });
        require(fed.ok(), "the package digests");
        rest.remove_prefix(part.size());
    }
    auto verdict = verifier->finish();
    const char* expected = "";
    switch (damage) {
    case Damage::Package:
        expected = "does not match its signature";
        break;
    case Damage::Comment:
        expected = "trusted comment does not verify";
        break;
    case Damage::Signature:
        expected = "does not verify with the trusted public key";
        break;
    default:
        break;
    }
    if (damage == Damage::None)
        require(verdict.ok(), "an undamaged package verifies", verdict.ok() ? "" : verdict.error());
    else
        require(!verdict.ok() && verdict.error().find(expected) != std::string::npos, "damage is found and named",
            verdict.ok() ? "verified" : verdict.error());
}

// --- versions ---------------------------------------------------------------------------------------

int sign_of(int order)
{
    // Reduces an order to -1, 0 or 1, so -7 gives -1; compare results then need only agree in
    // sign.
    return (order > 0) - (order < 0);
}

// Semantic versioning's precedence, written from its rules: numbers numerically, a pre-release before its
// release, pre-release identifiers one by one (digits-only ones numerically and before the others).
int reference_order(const velkor::SemanticVersion& a, const velkor::SemanticVersion& b)
{
    // Major, minor and patch are compared numerically, and the first difference decides.
    for (auto [x, y] : { std::pair { a.major, b.major }, { a.minor, b.minor }, { a.patch, b.patch } }) {
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With one or both pre-releases missing: both missing means equal; otherwise the release ranks
    // after the pre-release, so 1.0.0 against 1.0.0-rc gives 1.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
    auto fields = [](std::string_view text) {
        std::vector<std::string_view> out;
        // Splits on every dot and keeps empty fields: "a..b" gives "a", "", "b".
        for (std::size_t start = 0;;) {
            auto dot = text.find('.', start);
            out.push_back(text.substr(start, dot - start));
            if (dot == std::string_view::npos)
                return out;
            start = dot + 1;
        }
    };
    auto digits = [](std::string_view field) {
        return std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto x = fields(a.pre_release), y = fields(b.pre_release);
    for (std::size_t k = 0; k < std::min(x.size(), y.size()); ++k) {
        bool x_number = digits(x[k]), y_number = digits(y[k]);
        if (x_number != y_number)
            return x_number ? -1 : 1;
        if (x_number && x[k].size() != y[k].size()) // no leading zeros: the longer number is larger
            return x[k].size() < y[k].size() ? -1 : 1;
        // Same-length digit fields compare correctly as text, so "12" comes before "19"; other
        // fields compare by byte.
        if (x[k] != y[k])
            return x[k] < y[k] ? -1 : 1;
    }
    // When every shared field is equal, fewer fields rank lower: "alpha" comes before "alpha.1".
    return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

void check_versions(FuzzedDataProvider& input)
{
    auto a = velkor::SemanticVersion::parse(input.ConsumeRandomLengthString(48));
    auto b = velkor::SemanticVersion::parse(input.ConsumeRemainingBytesAsString());
    for (const auto* version : { &a, &b }) {
        if (!*version)
            continue;
        // Writing a parsed version and parsing it again must give the same text and an equal
        // version.
        auto again = velkor::SemanticVersion::parse((*version)->to_string());
        require(again && again->to_string() == (*version)->to_string() && again->compare(**version) == 0,
            "a version writes and reads back as itself", (*version)->to_string());
    }
    if (a && b) {
        // The order must be antisymmetric, reflexive, and agree in sign with reference_order.
        require(sign_of(a->compare(*b)) == -sign_of(b->compare(*a)), "the order is antisymmetric",
            a->to_string() + " vs " + b->to_string());
        require(a->compare(*a) == 0, "a version equals itself", a->to_string());
        require(sign_of(a->compare(*b)) == reference_order(*a, *b), "versions are ordered as semantic versioning says",
            a->to_string() + " vs " + b->to_string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    FuzzedDataProvider input(data + 1, size - 1);
    // The first byte's value modulo 4 picks the part. The manifest reads the raw remaining bytes
    // directly; the other parts draw from the provider.
    switch (data[0] % 4) {
    case 0:
        check_manifest(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        break;
    case 1:
        check_key_files(input);
        break;
    case 2:
        check_signed_package(input);
        break;
    default:
        check_versions(input);
    }
    return 0;
}
